// COM ports on Windows: "\\.\COMn" names the device; the device itself
// (CreateFileW with overlapped I/O and the DCB) comes with the serial layer's
// Windows side. Until then opening fails cleanly: "not available".
#include <windows.h>

#include "platform/serial_port.h"

#include <cstdio>

namespace platform {
namespace {

constexpr char kNotAvailable[] = "serial ports are not available in this build for Windows";

class UnavailableDevice final : public SerialDevice {
public:
    bool Open(const std::string&) override { return Refuse(); }
    bool Adopt(NativeHandle) override { return Refuse(); }
    void Close() override {}
    bool IsOpen() const override { return false; }
    NativeHandle Handle() const override { return kInvalidNativeHandle; }
    bool SaveSettings() override { return Refuse(); }
    bool Configure(const SerialLineSettings&, Shortfall*) override { return Refuse(); }
    bool EnableRs485() override { return false; }
    bool SetRts(bool) override { return Refuse(); }
    bool SetDtr(bool) override { return Refuse(); }
    bool GetModemStatus(uint32_t*) override { return Refuse(); }
    bool Purge() override { return Refuse(); }
    bool Drain() override { return Refuse(); }
    long BytesWaiting() override { return Refuse() ? 0 : -1; }
    bool CheckHangUp() override { return false; }
    long Read(uint8_t*, size_t, uint32_t, uint32_t) override { return Refuse() ? 0 : -1; }
    long ReadAvailable(uint8_t*, size_t) override { return Refuse() ? 0 : -1; }
    long Write(const uint8_t*, size_t, uint32_t) override { return Refuse() ? 0 : -1; }
    int WaitReadable(Event&, uint32_t) override { return -1; }
    void Abort() override {}

private:
    bool Refuse() {
        SetError(kErrorFileNotFound, kNotAvailable);
        return false;
    }
};

}  // namespace

std::string SerialDevicePath(uint32_t port) {
    char name[32];
    std::snprintf(name, sizeof(name), "\\\\.\\COM%u", port);
    return name;
}

std::unique_ptr<SerialDevice> CreateSerialDevice() { return std::make_unique<UnavailableDevice>(); }

}  // namespace platform

// Serial devices: the stand-in for the COM port API, on termios.
//  - COMn names a device: the machine settings section
//    [Software\Brennic Software\Lumox\Ports] maps "COM7=/dev/ttyUSB0"; a port
//    without an entry is /dev/ttyS(n-1).
//  - Open: read/write, no controlling terminal, exclusive (a second opener is
//    refused, root included), the present settings saved; Close restores them.
//  - Configure applies line settings and reports what the device would not
//    take (a pseudo-terminal keeps 8 bits without parity) instead of failing.
//  - Modem-control lines, purge, drain, bytes waiting, and reads and writes
//    with the COM port time-out rules (interval between bytes, total =
//    count x multiplier + constant), ending early when the abort event is set.
//  - Failures keep a Win32-style error code and the system's reason for the
//    calling object (LastError, LastErrorText); nothing here logs.
// SerialDevice is virtual so tests can stand a scripted line between the port
// and a real device. One thread uses a device, except Abort() (any thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/native_types.h"

namespace platform {

class Event;

// Win32 error codes the serial paths report.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorIoPending = 997;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorDeviceNotConnected = 1167;

// Parity codes and stop-bit codes of the line settings (the COM port numbers).
enum : uint8_t { kParityNone = 0, kParityOdd = 1, kParityEven = 2, kParityMark = 3, kParitySpace = 4 };
enum : uint8_t { kOneStopBit = 0, kOne5StopBits = 1, kTwoStopBits = 2 };

struct SerialLineSettings {
    uint32_t baudRate = 9600;
    uint8_t dataBits = 8;  // 7 or 8
    uint8_t parity = kParityNone;
    uint8_t stopBits = kOneStopBit;
    bool rts = false;  // RTS held on while open
    bool dtr = false;  // DTR held on while open
};

// Modem status bits of GetModemStatus.
enum : uint32_t { kModemCts = 0x10, kModemDsr = 0x20, kModemRing = 0x40, kModemDcd = 0x80 };

// The device path of COMn under the machine settings in effect.
std::string SerialDevicePath(uint32_t port);
// The machine settings section of the port mapping.
constexpr const char* kSerialPortsKey = "Software\\Brennic Software\\Lumox\\Ports";

class SerialDevice {
public:
    // What Configure could not apply; the rest is in effect.
    struct Shortfall {
        bool dataBits = false;  // the device kept 8 data bits
        bool parity = false;    // the device kept no parity
        bool stopBits = false;  // the device kept one stop bit
        bool oneAndHalf = false;  // 1.5 stop bits asked: two are used
        bool baudRate = false;  // the rate was refused
        bool modemLines = false;  // RTS/DTR cannot be set (no modem-control lines)
    };

    virtual ~SerialDevice() = default;

    // Opens the device; false with the error kept. A device in use by another
    // opener is refused with kErrorAccessDenied, one that is not a terminal
    // with kErrorInvalidFunction.
    virtual bool Open(const std::string& path) = 0;
    // Takes over an open handle (already configured elsewhere); it is
    // closed by Close like an opened one.
    virtual bool Adopt(NativeHandle handle) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // The system handle, or kInvalidNativeHandle when closed.
    virtual NativeHandle Handle() const = 0;

    // Saves the present settings (restored by Close); false when they cannot be read.
    virtual bool SaveSettings() = 0;
    virtual bool Configure(const SerialLineSettings& settings, Shortfall* shortfall) = 0;
    // Kernel RS-485 mode with RTS raised while sending; false when the port has none.
    virtual bool EnableRs485() = 0;

    // Modem-control lines. False when the device has none (ENOTTY) or fails.
    virtual bool SetRts(bool on) = 0;
    virtual bool SetDtr(bool on) = 0;
    virtual bool GetModemStatus(uint32_t* status) = 0;

    // Drops everything in both directions.
    virtual bool Purge() = 0;
    // Returns once every written byte has left (tcdrain).
    virtual bool Drain() = 0;
    // Bytes in the input queue, or -1 on failure.
    virtual long BytesWaiting() = 0;
    // True when the device hung up or failed (it is then marked lost), without waiting.
    virtual bool CheckHangUp() = 0;

    // Reads up to count bytes: waits at most totalMs for all of them and at
    // most intervalMs between two bytes once the first came (0: no interval
    // limit). Returns the bytes read (fewer on a time-out or an abort) or -1
    // on failure (a device that went away fails with kErrorDeviceNotConnected).
    virtual long Read(uint8_t* buffer, size_t count, uint32_t intervalMs, uint32_t totalMs) = 0;
    // What is there now, up to count bytes, without waiting: 0 when nothing
    // is, -1 on failure (as Read).
    virtual long ReadAvailable(uint8_t* buffer, size_t count) = 0;
    // Writes count bytes within totalMs; the bytes written, or -1 on failure.
    virtual long Write(const uint8_t* data, size_t count, uint32_t totalMs) = 0;
    // For the character watcher, on its own thread: 1 when input is waiting,
    // 0 when the time passed or stop was set, -1 when the device hung up.
    // Records no error, so it may run beside the owner's calls.
    virtual int WaitReadable(Event& stop, uint32_t timeoutMs) = 0;

    // Ends a running Read or Write at once and makes later ones return what
    // is there without waiting, from any thread, until the next Open/Adopt.
    virtual void Abort() = 0;
    // Sleeps about us microseconds in the system, for bytes that take that
    // long on the line; false when Abort ended it (or had been called). A
    // device that cannot sleep this way returns true at once.
    virtual bool Pause(uint32_t us) {
        (void)us;
        return true;
    }

    uint32_t LastError() const { return m_lastError; }
    const std::string& LastErrorText() const { return m_lastErrorText; }
    // True after a failure that means the device is gone (hang-up, EIO).
    bool DeviceLost() const { return m_lost; }

protected:
    // Keeps a failure: its Win32-style code and the system's reason.
    void SetError(uint32_t code, std::string reason) {
        m_lastError = code;
        m_lastErrorText = std::move(reason);
    }
    void ClearLost() { m_lost = false; }
    void MarkLost() { m_lost = true; }

private:
    uint32_t m_lastError = 0;
    std::string m_lastErrorText;
    bool m_lost = false;
};

// The termios device.
std::unique_ptr<SerialDevice> CreateSerialDevice();

}  // namespace platform

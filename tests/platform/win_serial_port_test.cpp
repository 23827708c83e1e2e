// The Windows COM port device where Wine has no port to give: names, a port
// that does not exist, and an adopted call byte stream, the named pipe pair
// that stands in for a pseudo-terminal there (reads with the port's time-out
// rules, writes, what waits, hang-up, abort).
#include "platform/serial_port.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/pty.h"
#include "platform/sync.h"

namespace {

using platform::SerialDevice;

TEST(WinSerialDevice, PortsAreNamedInTheDeviceNamespace) {
    EXPECT_EQ(platform::SerialDevicePath(1), "\\\\.\\COM1");
    EXPECT_EQ(platform::SerialDevicePath(12), "\\\\.\\COM12");
    auto device = platform::CreateSerialDevice();
    EXPECT_FALSE(device->Open(platform::SerialDevicePath(250)));
    EXPECT_EQ(device->LastError(), platform::kErrorFileNotFound);
    EXPECT_FALSE(device->LastErrorText().empty());
    EXPECT_FALSE(device->IsOpen());
}

class AdoptedPipe : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(platform::OpenPtyPair(&pair, &error)) << error;
        platform::NativeHandle slave = platform::OpenPtySlave(pair.slavePath, true, &error);
        ASSERT_NE(slave, platform::kInvalidNativeHandle) << error;
        ASSERT_TRUE(device->Adopt(slave));
    }
    void TearDown() override { platform::ClosePtyPair(&pair); }

    void Send(const std::string& text) {
        ASSERT_EQ(platform::PtyWrite(pair.master, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 1000),
                  static_cast<long>(text.size()));
    }
    std::string Read(size_t count, uint32_t intervalMs, uint32_t totalMs) {
        std::string out(count, '\0');
        const long n = device->Read(reinterpret_cast<uint8_t*>(out.data()), count, intervalMs, totalMs);
        if (n < 0) return "<failed>";
        out.resize(static_cast<size_t>(n));
        return out;
    }

    platform::PtyPair pair;
    std::unique_ptr<SerialDevice> device = platform::CreateSerialDevice();
};

TEST_F(AdoptedPipe, BytesBothWaysAndWhatWaits) {
    const uint8_t frame[] = {'@', '0', '0', '\r'};
    ASSERT_EQ(device->Write(frame, sizeof(frame), 1000), 4);
    uint8_t seen[8] = {};
    EXPECT_EQ(platform::PtyRead(pair.master, seen, sizeof(seen)), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(seen), 4), "@00\r");

    Send("reply\r");
    EXPECT_EQ(device->BytesWaiting(), 6);
    EXPECT_EQ(Read(6, 250, 1000), "reply\r");
    EXPECT_EQ(device->BytesWaiting(), 0);
    uint8_t none[4];
    EXPECT_EQ(device->ReadAvailable(none, sizeof(none)), 0);
    // A pipe has no line settings or modem lines: refused, not pretended.
    EXPECT_FALSE(device->Configure(platform::SerialLineSettings{}, nullptr));
    EXPECT_FALSE(device->SetRts(true));
}

TEST_F(AdoptedPipe, AShortReadKeepsWhatCameAndAPurgeDropsWhatWaits) {
    Send("ab");
    EXPECT_EQ(Read(5, 20, 60), "ab");  // the interval ends it after the last byte
    Send("stale");
    EXPECT_TRUE(device->Purge());
    EXPECT_EQ(device->BytesWaiting(), 0);
}

TEST_F(AdoptedPipe, AbortEndsReadsAtOnceUntilTheNextAdoption) {
    device->Abort();
    EXPECT_EQ(Read(4, 0, 60000), "");
    Send("x");
    EXPECT_EQ(Read(4, 0, 60000), "x");
}

TEST_F(AdoptedPipe, TheFarEndHangingUpIsALostDevice) {
    EXPECT_FALSE(device->CheckHangUp());
    Send("last");
    platform::ClosePtyPair(&pair);
    EXPECT_EQ(Read(4, 250, 1000), "last");  // what came before the hang-up is still read
    EXPECT_EQ(Read(1, 250, 1000), "<failed>");
    EXPECT_TRUE(device->DeviceLost());
    EXPECT_TRUE(device->CheckHangUp());
}

TEST_F(AdoptedPipe, TheWatcherSeesInputAndItsStop) {
    platform::Event stop(platform::Event::Reset::Manual);
    EXPECT_EQ(device->WaitReadable(stop, 20), 0);
    Send("y");
    EXPECT_EQ(device->WaitReadable(stop, platform::kInfinite), 1);
    uint8_t byte = 0;
    EXPECT_EQ(device->ReadAvailable(&byte, 1), 1);
    stop.Set();
    EXPECT_EQ(device->WaitReadable(stop, platform::kInfinite), 0);
}

}  // namespace

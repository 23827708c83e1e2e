// The termios device on pseudo-terminals: COMn mapping, exclusive opening,
// what a pseudo-terminal refuses, restored settings, the read time-out rules
// on the test clock, hang-up and abort.
#include "platform/serial_port.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/clock.h"
#include "platform/sync.h"
#include "tests/support/pty_pair.h"

namespace {

using platform::SerialDevice;
using testing_support::PtyPair;

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/serial_test_XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

TEST(SerialDevicePath, MappedPortsAndTheDefaultName) {
    TempDir dir;
    std::ofstream(dir.path + "/m.conf") << "[Software\\Brennic Software\\Lumox\\Ports]\ncom7=/dev/ttyUSB3\n";
    ::setenv("LUMOX_MACHINE_CONFIG", (dir.path + "/m.conf").c_str(), 1);
    EXPECT_EQ(platform::SerialDevicePath(7), "/dev/ttyUSB3");
    EXPECT_EQ(platform::SerialDevicePath(1), "/dev/ttyS0");
    EXPECT_EQ(platform::SerialDevicePath(9), "/dev/ttyS8");
    EXPECT_EQ(platform::SerialDevicePath(10), "/dev/ttyS9");
    ::setenv("LUMOX_MACHINE_CONFIG", (dir.path + "/missing.conf").c_str(), 1);
    EXPECT_EQ(platform::SerialDevicePath(7), "/dev/ttyS6");
    ::unsetenv("LUMOX_MACHINE_CONFIG");
}

TEST(SerialDevice, OpeningFailuresKeepCodeAndReason) {
    TempDir dir;
    PtyPair pty(dir.path);
    struct Case {
        std::string path;
        uint32_t code;
    };
    auto first = platform::CreateSerialDevice();
    ASSERT_TRUE(first->Open(pty.Link()));
    const Case cases[] = {
        {dir.path + "/nothing", platform::kErrorFileNotFound},
        {"/dev/null", platform::kErrorInvalidFunction},  // not a terminal
        {pty.Link(), platform::kErrorAccessDenied},      // open already (refused also for root)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto device = platform::CreateSerialDevice();
        EXPECT_FALSE(device->Open(c.path));
        EXPECT_EQ(device->LastError(), c.code);
        EXPECT_FALSE(device->LastErrorText().empty());
        EXPECT_FALSE(device->IsOpen());
    }
    first->Close();
    auto again = platform::CreateSerialDevice();
    EXPECT_TRUE(again->Open(pty.Link())) << "closing gives the port free";
}

TEST(SerialDevice, PseudoTerminalTakesWhatItCanEveryTime) {
    TempDir dir;
    PtyPair pty(dir.path);
    auto device = platform::CreateSerialDevice();
    ASSERT_TRUE(device->Open(pty.Link()));
    platform::SerialLineSettings line;
    line.dataBits = 7;
    line.parity = platform::kParityEven;
    line.stopBits = platform::kTwoStopBits;
    line.rts = line.dtr = true;
    // The first call is taken in part, later ones are refused with EINVAL: both go on.
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        SerialDevice::Shortfall s;
        ASSERT_TRUE(device->Configure(line, &s)) << device->LastErrorText();
        EXPECT_TRUE(s.dataBits);
        EXPECT_TRUE(s.parity);
        EXPECT_TRUE(s.modemLines);
        EXPECT_FALSE(s.stopBits);
    }
    line.stopBits = platform::kOne5StopBits;
    SerialDevice::Shortfall s;
    ASSERT_TRUE(device->Configure(line, &s));
    EXPECT_TRUE(s.oneAndHalf);
    EXPECT_FALSE(device->SetRts(true));
    EXPECT_EQ(device->LastError(), platform::kErrorInvalidFunction);
    uint32_t status = 0;
    EXPECT_FALSE(device->GetModemStatus(&status));
    EXPECT_FALSE(device->EnableRs485());
}

TEST(SerialDevice, CloseRestoresTheSettingsFoundAtOpening) {
    TempDir dir;
    PtyPair pty(dir.path);
    int fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    termios before{};
    ::tcgetattr(fd, &before);
    before.c_lflag |= ECHO | ICANON;
    ::tcsetattr(fd, TCSANOW, &before);
    auto device = platform::CreateSerialDevice();
    ASSERT_TRUE(device->Open(pty.Link()));
    ASSERT_TRUE(device->SaveSettings());
    ASSERT_TRUE(device->Configure(platform::SerialLineSettings{}, nullptr));
    termios during{};
    ::tcgetattr(fd, &during);
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON), 0u);
    device->Close();
    termios after{};
    ::tcgetattr(fd, &after);
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON), tcflag_t{ECHO | ICANON});
    ::close(fd);
}

class TimedDevice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(device->Open(pty.Link()));
        ASSERT_TRUE(device->Configure(platform::SerialLineSettings{}, nullptr));
    }
    TempDir dir;
    PtyPair pty{dir.path};
    // The pseudo-terminal hands written bytes on a little later: wait (in real time) until they are queued.
    void Queued(long n) {
        for (int i = 0; i < 400 && device->BytesWaiting() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(device->BytesWaiting(), n);
    }
    std::unique_ptr<SerialDevice> device = platform::CreateSerialDevice();
    platform::TestClock clock{1000000, 2, true};
};

TEST_F(TimedDevice, ReadEndsAtTheTotalOrTheIntervalTimeOut) {
    platform::ScopedClock scoped(clock);
    uint8_t buffer[8] = {};
    // Nothing comes: the total time-out.
    uint64_t start = clock.NowMs();
    EXPECT_EQ(device->Read(buffer, 8, 250, 1008), 0);
    EXPECT_GE(clock.NowMs() - start, 1008u);
    // Part of it comes: the interval after the last byte ends it, long before the total.
    pty.Send("abc");
    Queued(3);
    start = clock.NowMs();
    EXPECT_EQ(device->Read(buffer, 8, 250, 100000), 3);
    EXPECT_LT(clock.NowMs() - start, 1000u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "abc");
    // Everything there: no wait at all.
    pty.Send("12345678");
    Queued(8);
    start = clock.NowMs();
    EXPECT_EQ(device->Read(buffer, 8, 250, 1008), 8);
    EXPECT_EQ(clock.NowMs(), start);
    EXPECT_FALSE(device->DeviceLost());
}

TEST_F(TimedDevice, BytesWaitingPurgeAndDrain) {
    pty.Send("xyz");
    Queued(3);
    EXPECT_TRUE(device->Purge());
    EXPECT_EQ(device->BytesWaiting(), 0);
    const uint8_t frame[] = {'@', '0', '\r'};
    EXPECT_EQ(device->Write(frame, 3, 1000), 3);
    EXPECT_TRUE(device->Drain());
    EXPECT_EQ(pty.Receive(3), std::vector<uint8_t>(frame, frame + 3));
}

TEST_F(TimedDevice, HangUpFailsReadsAndWritesAsDeviceLost) {
    pty.Close();
    uint8_t buffer[4];
    EXPECT_EQ(device->Read(buffer, 4, 250, 1004), -1);
    EXPECT_TRUE(device->DeviceLost());
    EXPECT_EQ(device->LastError(), platform::kErrorDeviceNotConnected);
    EXPECT_EQ(device->Write(buffer, 4, 1004), -1);
    // A new pair behind the link: opening again clears the loss.
    device->Close();
    pty.Make();
    ASSERT_TRUE(device->Open(pty.Link()));
    EXPECT_FALSE(device->DeviceLost());
}

TEST_F(TimedDevice, AbortEndsAWaitingReadAndLaterOnesUntilOpen) {
    uint8_t buffer[4];
    std::thread reader([&] { EXPECT_EQ(device->Read(buffer, 4, 250, 600000), 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    device->Abort();
    reader.join();  // would take ten minutes without the abort
    EXPECT_EQ(device->Read(buffer, 4, 250, 600000), 0);
    device->Close();
    ASSERT_TRUE(device->Open(pty.Link()));
    pty.Send("ab");
    Queued(2);
    platform::ScopedClock scoped(clock);
    EXPECT_EQ(device->Read(buffer, 2, 250, 1002), 2);
}

// The sleep for bytes on their way ends at once when aborted (as Stop does),
// also when the abort came first; bytes that arrive meanwhile do not end it.
TEST_F(TimedDevice, PauseSleepsUntilAborted) {
    pty.Send("ab");
    Queued(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(device->Pause(2000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(2000));
    std::thread pauser([&] { EXPECT_FALSE(device->Pause(600000000)); });  // ten minutes without the abort
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    device->Abort();
    pauser.join();
    EXPECT_FALSE(device->Pause(600000000));
}

TEST_F(TimedDevice, WatcherWaitSeesInputAndStop) {
    platform::Event stop(platform::Event::Reset::Manual);
    EXPECT_EQ(device->WaitReadable(stop, 10), 0);
    pty.Send("a");
    EXPECT_EQ(device->WaitReadable(stop, 5000), 1);
    uint8_t b;
    ASSERT_EQ(device->Read(&b, 1, 250, 1001), 1);
    std::thread setter([&] { stop.Set(); });
    EXPECT_EQ(device->WaitReadable(stop, platform::kInfinite), 0);
    setter.join();
}

}  // namespace

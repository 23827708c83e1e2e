// CSerialPort on a pseudo-terminal (opening, frames, time-outs, echo, drain)
// and on a scripted line that records the modem-control lines a
// pseudo-terminal does not have (RTS toggling, CTS wait, RS-485 mode), with
// the delays measured on the test clock.
#include "physical/serial_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_log.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::PtyPair;
using testing_support::TempLog;

namespace {

// Totals add up over the whole test, because the fixture owns the spy and hands the same one to
// each port built in it. The data callback is left empty, so these tests judge traffic by the
// counts and by the log dumps.
struct CountingSpy : SPhysicalLayerSpy {
    void OnBytesSent(uint32_t n) override { sent += n; }
    void OnBytesReceived(uint32_t n) override { received += n; }
    void OnDataReceived(const uint8_t*, uint32_t) override {}
    std::atomic<uint32_t> sent{0};
    std::atomic<uint32_t> received{0};
};

// A line in front of the real pseudo-terminal device that records the
// modem-control calls, writes and drains with the clock, and answers CTS and
// RS-485 as scripted.
class ScriptedLine : public platform::SerialDevice {
public:
    explicit ScriptedLine(std::vector<std::string>* record) : m_record(record) {}
    bool rs485 = false;
    std::function<bool()> cts = [] { return true; };
    // Runs after the real purge (bytes that arrive while the port drains).
    std::function<void()> afterPurge;
    // A line that keeps talking: when set, input is always waiting and
    // ReadAvailable takes what this gives.
    std::function<long(uint8_t*, size_t)> talk;
    // When set, timed reads come from here (buffer, count, total ms).
    std::function<long(uint8_t*, size_t, uint32_t)> timedRead;

    bool Open(const std::string& path) override { return Pass(m_real->Open(path)); }
    bool Adopt(platform::NativeHandle handle) override { return Pass(m_real->Adopt(handle)); }
    void Close() override { m_real->Close(); }
    bool IsOpen() const override { return m_real->IsOpen(); }
    platform::NativeHandle Handle() const override { return m_real->Handle(); }
    bool SaveSettings() override { return m_real->SaveSettings(); }
    bool Configure(const platform::SerialLineSettings& s, Shortfall* out) override {
        Note(std::string("line rts=") + (s.rts ? "1" : "0") + " dtr=" + (s.dtr ? "1" : "0"));
        return m_real->Configure(s, out);
    }
    bool EnableRs485() override {
        Note(rs485 ? "rs485 on" : "rs485 refused");
        return rs485;
    }
    bool SetRts(bool on) override {
        Note(on ? "RTS up" : "RTS down");
        return true;
    }
    bool SetDtr(bool on) override {
        Note(on ? "DTR up" : "DTR down");
        return true;
    }
    bool GetModemStatus(uint32_t* status) override {
        *status = cts() ? uint32_t{platform::kModemCts} : 0u;
        return true;
    }
    bool Purge() override {
        bool ok = m_real->Purge();
        if (afterPurge) afterPurge();
        return ok;
    }
    bool Drain() override {
        Note("drain");
        return m_real->Drain();
    }
    long BytesWaiting() override { return talk ? 1 : m_real->BytesWaiting(); }
    bool CheckHangUp() override { return m_real->CheckHangUp(); }
    long Read(uint8_t* b, size_t n, uint32_t i, uint32_t t) override {
        return timedRead ? timedRead(b, n, t) : m_real->Read(b, n, i, t);
    }
    long ReadAvailable(uint8_t* b, size_t n) override { return talk ? talk(b, n) : m_real->ReadAvailable(b, n); }
    long Write(const uint8_t* d, size_t n, uint32_t t) override {
        Note("write " + std::to_string(n));
        return m_real->Write(d, n, t);
    }
    int WaitReadable(platform::Event& stop, uint32_t ms) override { return m_real->WaitReadable(stop, ms); }
    void Abort() override { m_real->Abort(); }

private:
    bool Pass(bool ok) { return ok; }
    // Stamps each entry with the milliseconds since this line was built, for example "@5 write 4"
    // for four bytes written 5 ms in. The unsigned subtraction stays right even if the tick count
    // wraps in between.
    void Note(const std::string& what) {
        m_record->push_back("@" + std::to_string(platform::GetTickCount() - m_start) + " " + what);
    }
    std::vector<std::string>* m_record;
    std::unique_ptr<platform::SerialDevice> m_real = platform::CreateSerialDevice();
    // Taken at construction, so the test clock has to be installed before the line is created.
    // Each new line starts again at @0.
    uint32_t m_start = platform::GetTickCount();
};

class SerialPortTest : public ::testing::Test {
protected:
    // FINS defaults: 9600 7E2.
    SerialSettings Defaults() {
        SerialSettings s;
        s.port = 7;
        s.baudrate = 9600;
        s.dataBits = 7;
        // The codes show up in the log as text: with these values Open writes "9600,7,EVEN,2", so
        // parity 2 is EVEN and stop-bit code 2 is two stop bits (0 is one, 1 is one and a half).
        s.parity = 2;
        s.stopBits = 2;
        return s;
    }
    std::vector<std::string> Lines(const char* category) const { return log.MessagesIn(category); }
    // Bytes written to the master are queued a little later: wait until the port sees them.
    void Queued(CSerialPort& port, long n) {
        // Polls for up to 400 x 5 ms, about two seconds. The sleep is a real one, so it also gives
        // the bytes time to arrive while a test clock is installed.
        for (int i = 0; i < 400 && port.Device().BytesWaiting() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // More bytes than n fail as well as fewer. A failed ASSERT here leaves this helper but
        // does not stop the calling test.
        ASSERT_EQ(port.Device().BytesWaiting(), n);
    }

    TempLog log;
    // Needs the log's directory, so log has to be declared first; members are built in declaration
    // order and destroyed in reverse.
    PtyPair pty{log.Directory()};
    CountingSpy spy;
};

TEST_F(SerialPortTest, OpenLogsTheLineAndWhatThePseudoTerminalCouldNotTake) {
    CSerialPort port(log.Globals(), &spy);
    port.Configure(Defaults());
    ASSERT_EQ(port.Open(7), S_OK) << port.ErrorText();
    // A second Open fails and is logged, but it is judged on the port object alone: the line
    // opened before is not reopened.
    EXPECT_EQ(port.Open(7), E_FAIL);
    EXPECT_EQ(port.ErrorText(), "tried to open port COM7 twice");
    std::vector<std::string> lines = Lines("SERIAL");
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Opening COM7:9600,7,EVEN,2 ...");
    // Settings the device cannot take are reported and do not fail the opening, which returned
    // S_OK above. Without that, a 7E2 port could not be tested on a pseudo-terminal.
    EXPECT_THAT(lines, Contains(HasSubstr("does not take 7 data bits, EVEN parity")));
    EXPECT_THAT(lines, Contains(HasSubstr("has no modem-control lines")));
    EXPECT_THAT(lines, Contains("Port opened!"));
    EXPECT_EQ(lines.back(), "ERROR, already opened");
}

TEST_F(SerialPortTest, SettingsOutsideTheirRangeLeaveTheDefaults) {
    struct Case {
        uint32_t dataBits, parity, stopBits;
        const char* line;
    };
    // Each field is judged by itself. In the third row 7 data bits are kept while parity 9 falls
    // back to NONE and stop-bit code 3 to one stop bit; in the second, 6 data bits become 8 while
    // SPACE and 1.5 stay.
    const Case cases[] = {
        {5, 0, 0, "Opening COM7:9600,8,NONE,1 ..."},
        {6, 4, 1, "Opening COM7:9600,8,SPACE,1.5 ..."},
        {7, 9, 3, "Opening COM7:9600,7,NONE,1 ..."},
        {8, 3, 2, "Opening COM7:9600,8,MARK,2 ..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Sets the point from which lines are looked at, so that entry 0 below is this case's
        // opening line and not the first case's.
        log.Mark();
        CSerialPort port(log.Globals(), &spy);
        SerialSettings s = Defaults();
        s.dataBits = c.dataBits;
        s.parity = c.parity;
        s.stopBits = c.stopBits;
        port.Configure(s);
        ASSERT_EQ(port.Open(7), S_OK);
        EXPECT_EQ(Lines("SERIAL").at(0), c.line);
    }
}

TEST_F(SerialPortTest, OpeningFailuresNameTheDeviceAndTheReason) {
    // Takes away the pseudo-terminal, and the next line points the configuration at a file this
    // test does not create. Port 200 is then tried as /dev/ttyS199, one below its number; the test
    // relies on the computer having no such device.
    pty.Close();
    ::setenv("LUMOX_MACHINE_CONFIG", (log.Directory() + "/none.conf").c_str(), 1);
    CSerialPort port(log.Globals(), &spy);
    EXPECT_EQ(port.Open(200), E_FAIL);
    // The number is errno's ENOENT, 2, which is also the Windows code for a file that is not
    // found, so text and number agree on both systems.
    EXPECT_EQ(port.ErrorText(), "failed to open port /dev/ttyS199 (windows error 2): No such file or directory");
    EXPECT_THAT(Lines("SERIAL"), Contains("ERROR, failed to open port /dev/ttyS199 (2): No such file or directory"));
    EXPECT_FALSE(port.IsOpen());
}

TEST_F(SerialPortTest, FrameOutAndReplyInAreCountedAndDumped) {
    CSerialPort port(log.Globals(), &spy);
    port.Configure(Defaults());
    ASSERT_EQ(port.Open(7), S_OK);
    port.SetByteTimeout(1000);
    const std::string frame = "@00FA0800*\r";
    ASSERT_EQ(port.Write(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()), S_OK);
    // Reads at the far end, which proves that the bytes went through the device and were not
    // merely counted.
    std::vector<uint8_t> seen = pty.Receive(frame.size());
    EXPECT_EQ(std::string(seen.begin(), seen.end()), frame);
    pty.Send("@00FA00*\r");
    uint8_t reply[9] = {};
    // Asks for exactly the nine bytes of the reply; a larger count would wait for more and end in
    // a time-out.
    ASSERT_EQ(port.Read(reply, 9, false), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 9), "@00FA00*\r");
    EXPECT_EQ(spy.sent.load(), frame.size());
    EXPECT_EQ(spy.received.load(), 9u);
    EXPECT_EQ(Lines("IO").size(), 2u);  // one TX and one RX dump
}

// Two replies that arrived together: each read up to a CR takes one of them
// (and a CR inside the first only ends its first part), counted and dumped on one line.
TEST_F(SerialPortTest, ReadUpToTakesWhatWasReadAheadUpToTheStopByte) {
    CSerialPort port(log.Globals(), &spy);
    port.Configure(Defaults());
    ASSERT_EQ(port.Open(7), S_OK);
    port.SetByteTimeout(1000);
    const std::string replies = "@00\rFA*\r@01FA*\r";
    pty.Send(replies);
    // All 15 bytes have to be waiting before the first read. Otherwise a read could find half a
    // reply and return a piece that ends without a CR.
    Queued(port, static_cast<long>(replies.size()));
    std::string taken;
    std::vector<uint32_t> pieces;
    // Each pass takes bytes up to and including the next CR: "@00", "FA*" and "@01FA*" with their
    // CRs give 4, 4 and 7, which adds up to 15.
    while (taken.size() < replies.size()) {
        uint8_t piece[64] = {};
        uint32_t got = 0;
        ASSERT_EQ(port.ReadUpTo(piece, sizeof(piece), '\r', &got), S_OK) << "after " << taken;
        taken.append(reinterpret_cast<char*>(piece), got);
        pieces.push_back(got);
    }
    EXPECT_EQ(taken, replies);
    EXPECT_THAT(pieces, ElementsAre(4u, 4u, 7u));
    EXPECT_EQ(spy.received.load(), replies.size());
    EXPECT_EQ(Lines("IO").size(), 1u);
    uint32_t got = 7;
    EXPECT_EQ(port.ReadUpTo(nullptr, 4, '\r', &got), E_POINTER);
    // The address of got merely serves as a non-null buffer, so that the zero size is what gets
    // refused.
    EXPECT_EQ(port.ReadUpTo(reinterpret_cast<uint8_t*>(&got), 0, '\r', &got), E_INVALIDARG);
}

TEST_F(SerialPortTest, ShortReplyTimesOutKeepingWhatCame) {
    // Makes the time-out pass on the test clock instead of in real time. Declared ahead of the
    // scope object and the port, so it outlives both.
    platform::TestClock clock{1000000, 2, true};
    platform::ScopedClock scoped(clock);
    CSerialPort port(log.Globals(), &spy);
    port.Configure(Defaults());
    ASSERT_EQ(port.Open(7), S_OK);
    port.SetByteTimeout(1000);
    pty.Send("@00");
    Queued(port, 3);
    uint8_t reply[10] = {};
    uint64_t start = clock.NowMs();
    EXPECT_EQ(port.Read(reply, 10, false), IO_E_TIMEOUT);
    // Three of ten bytes are there, so the read waits out one 1000 ms byte time-out after them.
    // The extra 10 ms leave room for the clock's own steps.
    EXPECT_LE(clock.NowMs() - start, 10u + 1000u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 3), "@00");
    // Bytes taken before the time-out are counted and stay in the buffer although the read as a
    // whole fails.
    EXPECT_EQ(spy.received.load(), 3u);
    EXPECT_EQ(Lines("IO").back(), "RX:  40 30 30 TIMEOUT");  // the dump, then the time-out on its line
}

TEST_F(SerialPortTest, ClosedPortAndNullBuffers) {
    CSerialPort port(log.Globals(), &spy);
    uint8_t b = 0;
    // The pointer is checked before the state of the port: on this closed port a null buffer gives
    // E_POINTER, a valid one E_FAIL.
    EXPECT_EQ(port.Write(nullptr, 1), E_POINTER);
    EXPECT_EQ(port.Read(nullptr, 1, false), E_POINTER);
    EXPECT_EQ(port.Write(&b, 1), E_FAIL);
    EXPECT_EQ(port.Read(&b, 1, true), E_FAIL);
    // Exactly two lines, so the calls with null buffers leave nothing in this category. The last
    // argument of Read, true in the second call, selects the wording for echo suppression.
    EXPECT_THAT(Lines("IO"), ElementsAre("TX:  ERROR, port is closed!", "RX: ERROR supressing echo, port is closed!"));
    EXPECT_FALSE(port.IsDataAvailable());
}

// Adds a thread that plays the far end of an echoing two-wire line. A test starts it with Echo
// when it wants echoes; without that call the line stays silent, which serves as the missing echo.
class EchoLine : public SerialPortTest {
protected:
    // The far end echoes each byte (transform changes what comes back) until stopped.
    void Echo(std::function<std::vector<uint8_t>(std::vector<uint8_t>)> transform) {
        // The transform is captured by value because Echo returns while the thread is still
        // running and its parameter would be gone.
        m_echo = std::thread([this, transform] {
            while (!m_stop) {
                std::vector<uint8_t> got = pty.Pending();
                if (!got.empty()) pty.Send(transform(got));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // Runs after a failed ASSERT too. The thread uses pty and m_stop, so it has to be joined
    // before the fixture is destroyed; destroying a thread that is still joinable would also end
    // the process.
    void TearDown() override {
        m_stop = true;
        if (m_echo.joinable()) m_echo.join();
    }
    HRESULT Send(CSerialPort& port, const std::string& frame) {
        return port.Write(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    }
    std::atomic<bool> m_stop{false};
    std::thread m_echo;
};

TEST_F(EchoLine, SuppressedEchoIsNeitherCountedNorDumped) {
    CSerialPort port(log.Globals(), &spy);
    SerialSettings s = Defaults();
    s.supressEcho = true;
    port.Configure(s);
    ASSERT_EQ(port.Open(7), S_OK);
    port.SetByteTimeout(1000);
    // Started after the port is open and before the frame is sent, because Send does not return
    // until it has read each byte back.
    Echo([](std::vector<uint8_t> b) { return b; });
    EXPECT_EQ(Send(port, "@00FA*\r"), S_OK);
    EXPECT_EQ(spy.sent.load(), 7u);
    EXPECT_EQ(spy.received.load(), 0u);
    std::vector<std::string> io = Lines("IO");
    // A single TX line means the seven echoed bytes were taken off the line without an RX dump, in
    // keeping with the zero received count.
    ASSERT_EQ(io.size(), 1u);
    EXPECT_THAT(io[0], HasSubstr("TX: "));
}

TEST_F(EchoLine, WrongOrMissingEchoFailsTheFrame) {
    CSerialPort port(log.Globals(), &spy);
    SerialSettings s = Defaults();
    s.supressEcho = true;
    port.Configure(s);
    ASSERT_EQ(port.Open(7), S_OK);
    port.SetByteTimeout(200);
    {
        // Confined to this block: the silent line times out without a real wait, and the real
        // clock is back before the echo thread is needed.
        platform::TestClock clock{1000000, 2, true};
        platform::ScopedClock scoped(clock);
        EXPECT_EQ(Send(port, "@0\r"), IO_E_TIMEOUT);
    }
    std::vector<std::string> io = Lines("IO");
    EXPECT_EQ(io.back(), "RX:  TIMEOUT supressing echoERROR receiving echo for byte 1 of 3 (receive failed, hr = 8004E000)");
    log.Mark();
    // Changes '0' to '1', so "@0" comes back as "@1". Byte 1 matches and byte 2 fails with 31
    // received instead of 30, both in hexadecimal.
    Echo([](std::vector<uint8_t> b) {
        for (uint8_t& c : b)
            if (c == '0') c = '1';
        return b;
    });
    EXPECT_EQ(Send(port, "@0\r"), E_FAIL);
    EXPECT_EQ(Lines("IO").back(), "RX: ERROR receiving echo for byte 2 of 3 (received '31' instead of '30')");
}

TEST_F(SerialPortTest, EchoNotSuppressedEndsUpInTheReply) {
    // A two-wire line that echoes while suppression is off: the reply read sees the echo first.
    CSerialPort port(log.Globals(), &spy);
    port.Configure(Defaults());
    ASSERT_EQ(port.Open(7), S_OK);
    port.SetByteTimeout(1000);
    ASSERT_EQ(port.Write(reinterpret_cast<const uint8_t*>("@0\r"), 3), S_OK);
    // Echo and reply are sent together, as they would arrive from such a line. The three-byte read
    // below gets the echo, and "@OK" stays waiting for the next read.
    pty.Send("@0\r@OK\r");
    uint8_t got[3];
    ASSERT_EQ(port.Read(got, 3, false), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 3), "@0\r");
}

TEST_F(SerialPortTest, BeginTransmitDropsWhatWaitsFromAnEarlierExchange) {
    CSerialPort port(log.Globals(), &spy);
    port.Configure(Defaults());
    ASSERT_EQ(port.Open(7), S_OK);
    port.SetByteTimeout(1000);
    pty.Send("late reply\r");
    // Makes sure the stale bytes have arrived before the transmission begins. Any that came later
    // would escape the discard and turn up in front of the new reply.
    Queued(port, 11);
    ASSERT_TRUE(port.BeginTransmit());
    EXPECT_EQ(port.Device().BytesWaiting(), 0);
    pty.Send("@new\r");
    uint8_t got[5];
    ASSERT_EQ(port.Read(got, 5, false), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 5), "@new\r");
}

TEST_F(SerialPortTest, AdoptedHandleCarriesFramesAndRefusesASecondOne) {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    int fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CSerialPort port(log.Globals(), &spy);
    // From here the port owns the descriptor, so the test does not close it. No settings are
    // given, since the handle comes already opened.
    ASSERT_TRUE(port.AdoptHandle(fd));
    EXPECT_FALSE(port.AdoptHandle(fd));
    port.SetByteTimeout(1000);
    ASSERT_EQ(port.Write(reinterpret_cast<const uint8_t*>("ATD\r"), 4), S_OK);
    EXPECT_EQ(pty.Receive(4), (std::vector<uint8_t>{'A', 'T', 'D', '\r'}));
    pty.Send("OK\r");
    uint8_t got[3];
    ASSERT_EQ(port.Read(got, 3, false), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 3), "OK\r");
    port.Close();  // the adopted handle is closed with the port
    // fcntl fails on a descriptor that is no longer open, which shows that Close released the
    // adopted one rather than just forgetting it.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST_F(SerialPortTest, CommEventIsSetWhenCharactersArrive) {
    CSerialPort port(log.Globals(), &spy);
    port.Configure(Defaults());
    ASSERT_EQ(port.Open(7), S_OK);
    EXPECT_FALSE(port.IsDataAvailable());  // starts the watcher
    pty.Send("x");
    EXPECT_TRUE(port.CommEvent().Wait(5000));
    // The event announces the character without consuming it, so it is still there for the read.
    // That read is also what allows the next arrival to be announced.
    EXPECT_TRUE(port.IsDataAvailable());
    uint8_t b;
    ASSERT_EQ(port.Read(&b, 1, false), S_OK);
    pty.Send("y");
    EXPECT_TRUE(port.CommEvent().Wait(5000)) << "announced again after the read";
    port.Close();  // ends the watcher
    EXPECT_FALSE(port.IsDataAvailable());
}

// ---------------------------------------------------------------- scripted modem-control lines

class ScriptedPort : public SerialPortTest {
protected:
    // Builds a port on a new scripted line, opens it and returns it with an empty record. It may
    // be called twice in a test: the new port is complete before the assignment destroys the old
    // one.
    CSerialPort& Make(const SerialSettings& s, bool rs485 = false) {
        auto line = std::make_unique<ScriptedLine>(&record);
        line->rs485 = rs485;
        // Fetched before the line is moved into the port. The pointer does not own the line and is
        // valid as long as that port exists.
        scripted = line.get();
        port = std::make_unique<CSerialPort>(log.Globals(), &spy, std::move(line));
        port->Configure(s);
        EXPECT_EQ(port->Open(7), S_OK);
        port->SetByteTimeout(1000);
        // Drops the entries made while opening, so the tests compare nothing but what their frames
        // cause.
        record.clear();
        return *port;
    }
    // One frame as the layer sends it.
    bool SendFrame(const std::string& frame) {
        if (!port->BeginTransmit()) return false;
        HRESULT hr = port->Write(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
        // Called even if Write failed, since RTS may be up by then and would otherwise keep the
        // transmitter switched on.
        port->EndTransmit();
        return SUCCEEDED(hr);
    }
    // The order of these members matters: the clock is installed before a line notes its start,
    // and the port is destroyed first, while record and clock still exist.
    platform::TestClock clock{1000000, 2, true};
    platform::ScopedClock scoped{clock};
    std::vector<std::string> record;
    ScriptedLine* scripted = nullptr;
    std::unique_ptr<CSerialPort> port;
};

TEST_F(ScriptedPort, LayerToggleRaisesRtsAroundTheFrameWithItsDelays) {
    SerialSettings s = Defaults();
    s.rts = 2;
    s.delayBeforeMs = 5;
    s.delayAfterMs = 30;
    Make(s);
    EXPECT_EQ(port->Mode(), CSerialPort::kRtsLayerToggle);
    EXPECT_THAT(Lines("SERIAL"), Contains("RTS toggled by the driver (delays or CTS wait configured)"));
    // The drain has to come before the delay after the frame, because a write can return while
    // bytes are still on their way. The 30 ms therefore count from @5 and end at @35.
    ASSERT_TRUE(SendFrame("@00\r"));
    // 5 ms spun before the frame, 30 ms slept after the drain.
    EXPECT_THAT(record, ElementsAre("@0 RTS up", "@5 write 4", "@5 drain", "@35 RTS down"));
}

TEST_F(ScriptedPort, SystemToggleIsTheRs485ModeOrFallsBackToTheLayer) {
    SerialSettings s = Defaults();
    s.rts = 3;
    Make(s, true);
    EXPECT_EQ(port->Mode(), CSerialPort::kRtsSystemToggle);
    ASSERT_TRUE(SendFrame("@0\r"));
    // No RTS entries here: in RS-485 mode the system driver switches the line, and a second toggle
    // by the layer would interfere.
    EXPECT_THAT(record, ElementsAre(::testing::EndsWith("write 3"), ::testing::EndsWith("drain")));
    EXPECT_THAT(Lines("SERIAL"), Contains(HasSubstr("RTS toggled by the system driver (RS-485 mode of")));

    log.Mark();
    // The same setting on a line that refuses RS-485. With both delays left unset, the complete
    // toggle happens at @0.
    Make(s, false);
    EXPECT_EQ(port->Mode(), CSerialPort::kRtsLayerToggle);
    EXPECT_THAT(Lines("SERIAL"), Contains(HasSubstr("has no RS-485 mode")));
    ASSERT_TRUE(SendFrame("@0\r"));
    EXPECT_THAT(record, ElementsAre("@0 RTS up", "@0 write 3", "@0 drain", "@0 RTS down"));
}

TEST_F(ScriptedPort, RtsAndDtrHeldOnOrOff) {
    struct Case {
        uint32_t rts, dtr;
        const char* line;
    };
    // RTS mode 2 opens with the line down because it is raised for each frame. Mode 4 and DTR
    // value 2 also open with their lines down.
    for (const Case& c : {Case{0, 0, "line rts=0 dtr=0"}, Case{1, 1, "line rts=1 dtr=1"}, Case{4, 2, "line rts=0 dtr=0"},
                          Case{2, 0, "line rts=0 dtr=0"}}) {
        SCOPED_TRACE(c.line);
        auto line = std::make_unique<ScriptedLine>(&record);
        record.clear();
        CSerialPort p(log.Globals(), &spy, std::move(line));
        SerialSettings s = Defaults();
        s.rts = c.rts;
        s.dtr = c.dtr;
        p.Configure(s);
        ASSERT_EQ(p.Open(7), S_OK);
        EXPECT_THAT(record, Contains(::testing::EndsWith(c.line)));
    }
}

TEST_F(ScriptedPort, CtsWaitSendsOnceCtsComesOrGivesUpAfterItsTimeOut) {
    SerialSettings s = Defaults();
    s.rts = 2;
    s.waitCts = true;
    s.ctsTimeoutMs = 40;
    Make(s);
    uint32_t start = platform::GetTickCount();
    // CTS comes 10 ms after this point, so RTS goes up at @0 and the write has to wait until @10,
    // well within the 40 ms allowed.
    scripted->cts = [start] { return platform::GetTickCount() - start >= 10; };
    ASSERT_TRUE(SendFrame("@0\r"));
    EXPECT_THAT(record, ElementsAre("@0 RTS up", "@10 write 3", "@10 drain", "@10 RTS down"));

    record.clear();
    scripted->cts = [] { return false; };
    EXPECT_FALSE(SendFrame("@0\r"));
    // No write entry: without CTS the frame is dropped, yet RTS is lowered again so that the next
    // frame starts from a line at rest.
    EXPECT_THAT(record, ElementsAre(::testing::EndsWith("RTS up"), ::testing::EndsWith("RTS down")));
    EXPECT_THAT(Lines("IO"), Contains(::testing::EndsWith("ERROR, CTS not set within 40 ms, frame not sent")));
    EXPECT_EQ(spy.sent.load(), 3u) << "only the first frame went out";
}

TEST_F(ScriptedPort, CtsTimeOutZeroPollsUntilTheClockMoves) {
    SerialSettings s = Defaults();
    s.rts = 2;
    s.waitCts = true;
    Make(s);
    scripted->cts = [] { return false; };
    uint64_t start = clock.NowMs();
    EXPECT_FALSE(SendFrame("@0\r"));
    // With no wait configured, a missing CTS may cost at most 2 ms before the send is refused.
    EXPECT_LE(clock.NowMs() - start, 2u);
}

TEST_F(ScriptedPort, InterFrameDelayWaitsTheRemainderSleepingOrSpinning) {
    SerialSettings s = Defaults();
    s.interframeDelayMs = 50;
    Make(s);
    // Sets the reference for the first case; each later write then serves as the reference for the
    // case after it.
    ASSERT_EQ(port->Write(reinterpret_cast<const uint8_t*>("a"), 1), S_OK);
    struct Case {
        uint64_t after;
        uint64_t wait;
    };
    // The pause already passed counts towards the 50 ms: after 10 ms another 40 are waited, after
    // 45 another 5, after 60 none.
    for (const Case& c : {Case{10, 40}, Case{45, 5}, Case{60, 0}}) {
        SCOPED_TRACE(c.after);
        clock.Advance(c.after);
        uint64_t before = clock.NowMs();
        ASSERT_EQ(port->Write(reinterpret_cast<const uint8_t*>("a"), 1), S_OK);
        EXPECT_EQ(clock.NowMs() - before, c.wait);
    }
}

TEST_F(ScriptedPort, InterByteDelaySendsByteByByteWithADrainEach) {
    SerialSettings s = Defaults();
    s.interbyteDelayUs = 2000;
    Make(s);
    ASSERT_EQ(port->Write(reinterpret_cast<const uint8_t*>("abc"), 3), S_OK);
    // 2000 us is 2 ms, hence the steps @0, @2 and @4. The drain after each byte makes the gap
    // start once the byte is out, not when it is queued.
    EXPECT_THAT(record, ElementsAre("@0 write 1", "@0 drain", "@2 write 1", "@2 drain", "@4 write 1", "@4 drain"));
    EXPECT_EQ(pty.Receive(3), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

// Everything dropped before a frame is counted and dumped, and nothing of it
// is left to start the next reply: bytes read ahead by an earlier read, and
// bytes that arrive while the port drains (read ahead in one piece).
TEST_F(ScriptedPort, DrainedBytesAreCountedDumpedAndNeverLeftForTheReply) {
    Make(Defaults());
    pty.Send("@00*\rstale\r");
    Queued(*port, 11);
    uint8_t first[16] = {};
    uint32_t got = 0;
    ASSERT_EQ(port->ReadUpTo(first, 5, '\r', &got), S_OK);
    ASSERT_EQ(got, 5u);  // "stale\r" stays read ahead
    scripted->afterPurge = [this] {
        pty.Send("late reply\r");
        Queued(*port, 11);
    };
    ASSERT_TRUE(port->BeginTransmit());
    scripted->afterPurge = nullptr;
    EXPECT_EQ(spy.received.load(), 5u + 6u + 11u);
    // One receive dump goes on as long as nothing else is logged.
    EXPECT_THAT(log.Contents(), HasSubstr("RX:  40 30 30 2A 0D 73 74 61 6C 65 0D 6C 61 74 65 20 72 65 70 6C 79 0D"));
    pty.Send("@new\r");
    uint8_t reply[5] = {};
    ASSERT_EQ(port->Read(reply, 5, false), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 5), "@new\r");
}

// A line that never stops talking delays the frame by at most the time-out
// (300 ms here), not by the drain's own 1000 ms.
TEST_F(ScriptedPort, DrainOfALineThatKeepsTalkingEndsWithinTheTimeOut) {
    Make(Defaults());
    port->SetByteTimeout(300);
    scripted->talk = [this](uint8_t* b, size_t n) {
        clock.Advance(10);
        std::fill(b, b + std::min<size_t>(n, 8), uint8_t{'x'});
        return static_cast<long>(std::min<size_t>(n, 8));
    };
    const uint64_t before = clock.NowMs();
    ASSERT_TRUE(port->BeginTransmit());
    scripted->talk = nullptr;
    EXPECT_LE(clock.NowMs() - before, 310u);
    EXPECT_GE(clock.NowMs() - before, 300u);
}

// Each echo byte comes 200 ms after the read for it began, with a byte
// time-out of 300 ms: the echo of 7 bytes is due within 307 ms, so byte 2
// is too late (and the frame fails) instead of the echo taking 1.4 s.
TEST_F(ScriptedPort, SlowEchoIsBoundedAsAWholeNotByteByByte) {
    SerialSettings s = Defaults();
    s.supressEcho = true;
    Make(s);
    port->SetByteTimeout(300);
    const std::string frame = "@00FA*\r";
    size_t echoed = 0;
    scripted->timedRead = [&](uint8_t* b, size_t, uint32_t totalMs) -> long {
        if (totalMs < 200) {
            clock.Advance(totalMs);
            return 0;
        }
        clock.Advance(200);
        b[0] = static_cast<uint8_t>(frame[echoed++]);
        return 1;
    };
    const uint64_t before = clock.NowMs();
    EXPECT_EQ(port->Write(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()), IO_E_TIMEOUT);
    EXPECT_LE(clock.NowMs() - before, 307u);
    EXPECT_EQ(echoed, 1u);
    EXPECT_THAT(Lines("IO"), Contains(HasSubstr("ERROR receiving echo for byte 2 of 7 (receive failed")));
}

TEST(PreciseDelay, ShortSpinsLongSleeps) {
    platform::TestClock clock{1000000, 2, true};
    platform::ScopedClock scoped(clock);
    struct Case {
        bool micro;
        uint32_t amount;
        uint64_t ms;
    };
    // Short and long amounts have to cost the same on the clock whichever way they are waited.
    // Microseconds are compared in whole milliseconds, so 150400 us counts as 150.
    for (const Case& c : {Case{false, 0, 0}, Case{false, 19, 19}, Case{false, 20, 20}, Case{false, 250, 250},
                          Case{true, 0, 0}, Case{true, 5000, 5}, Case{true, 100000, 100}, Case{true, 150400, 150}}) {
        SCOPED_TRACE(c.amount);
        uint64_t before = clock.NowMs();
        if (c.micro)
            PreciseDelayUs(c.amount);
        else
            PreciseDelayMs(c.amount);
        EXPECT_EQ(clock.NowMs() - before, c.ms);
    }
}

// A line whose bytes arrive on a virtual clock a character time apart: a
// pause moves the clock by its length, a timed read to the next byte's
// arrival (one wake-up each), so what a read costs in wake-ups is counted
// without depending on how the machine schedules us.
class PacedLine : public platform::SerialDevice {
public:
    explicit PacedLine(uint64_t charNs) : m_charNs(charNs) {}
    // The frame's first byte arrives afterNs from now, the others follow.
    void Arrive(const std::string& frame, uint64_t afterNs = 1000000) {
        uint64_t at = now + afterNs;
        for (char c : frame) {
            m_due.push_back({at, static_cast<uint8_t>(c)});
            at += m_charNs;
        }
    }
    uint64_t now = 0;
    uint32_t wakes = 0;
    std::vector<uint32_t> pauses;  // microseconds

    bool Open(const std::string&) override { return m_open = true; }
    bool Adopt(platform::NativeHandle) override { return m_open = true; }
    void Close() override { m_open = false; }
    bool IsOpen() const override { return m_open; }
    platform::NativeHandle Handle() const override { return platform::kInvalidNativeHandle; }
    bool SaveSettings() override { return true; }
    bool Configure(const platform::SerialLineSettings&, Shortfall*) override { return true; }
    bool EnableRs485() override { return false; }
    bool SetRts(bool) override { return true; }
    bool SetDtr(bool) override { return true; }
    bool GetModemStatus(uint32_t*) override { return false; }
    bool Purge() override { return true; }
    bool Drain() override { return true; }
    long BytesWaiting() override { return static_cast<long>(Arrived()); }
    bool CheckHangUp() override { return false; }
    long ReadAvailable(uint8_t* b, size_t n) override {
        size_t got = 0;
        while (got < n && Arrived() > 0) {
            b[got++] = m_due.front().second;
            m_due.erase(m_due.begin());
        }
        return static_cast<long>(got);
    }
    long Read(uint8_t* b, size_t n, uint32_t, uint32_t totalMs) override {
        size_t got = static_cast<size_t>(ReadAvailable(b, n));
        while (got < n) {
            if (m_due.empty()) {
                now += uint64_t{totalMs} * 1000000;
                break;
            }
            ++wakes;  // woken by the next byte
            now = std::max(now, m_due.front().first);
            got += static_cast<size_t>(ReadAvailable(b + got, n - got));
        }
        return static_cast<long>(got);
    }
    long Write(const uint8_t*, size_t n, uint32_t) override { return static_cast<long>(n); }
    int WaitReadable(platform::Event&, uint32_t) override { return 0; }
    void Abort() override { m_aborted = true; }
    bool Pause(uint32_t us) override {
        pauses.push_back(us);
        now += uint64_t{us} * 1000;
        return !m_aborted;
    }

private:
    size_t Arrived() const {
        size_t n = 0;
        while (n < m_due.size() && m_due[n].first <= now) ++n;
        return n;
    }
    uint64_t m_charNs;
    std::vector<std::pair<uint64_t, uint8_t>> m_due;
    bool m_open = false;
    bool m_aborted = false;
};

class PacedPort : public SerialPortTest {
protected:
    // A port on a paced line of this rate and format.
    void Make(uint32_t baud, uint32_t dataBits, uint32_t parity, uint32_t stopBits, uint64_t charNs) {
        auto device = std::make_unique<PacedLine>(charNs);
        line = device.get();
        port = std::make_unique<CSerialPort>(log.Globals(), &spy, std::move(device));
        SerialSettings s = Defaults();
        s.baudrate = baud;
        s.dataBits = dataBits;
        s.parity = parity;
        s.stopBits = stopBits;
        port->Configure(s);
        ASSERT_EQ(port->Open(7), S_OK);
        port->SetByteTimeout(1000);
    }
    // Reads one frame up to its CR as the Host Link reader does; its text.
    std::string ReadFrame(uint32_t boundMs = CSerialPort::kNoBound) {
        std::string text;
        while (text.empty() || text.back() != '\r') {
            uint8_t piece[256];
            uint32_t got = 0;
            if (port->ReadUpTo(piece, sizeof piece, '\r', &got, boundMs) != S_OK) break;
            text.append(reinterpret_cast<char*>(piece), got);
        }
        return text;
    }
    PacedLine* line = nullptr;
    std::unique_ptr<CSerialPort> port;
};

std::string Frame(size_t length) { return "@00FA00" + std::string(length - 9, '0') + "*\r"; }

// Once a frame was read, the next one costs a wake-up for its first byte, one
// sleep for the bytes that surely follow (at the line's character time) and
// a wake-up for the last, instead of one wake-up per byte.
TEST_F(PacedPort, FramesAreSleptForAtTheLinesCharacterTime) {
    struct Case {
        const char* what;
        uint32_t baud, dataBits, parity, stopBits;
        uint64_t charNs;  // start, data, parity and stop bits at this rate
    };
    const Case cases[] = {
        {"9600 7E2", 9600, 7, 2, 2, 1145833},
        {"19200 8N1", 19200, 8, 0, 0, 520833},
        {"115200 8O1.5", 115200, 8, 1, 1, 99826},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make(c.baud, c.dataBits, c.parity, c.stopBits, c.charNs);
        EXPECT_EQ(port->CharacterNs(), c.charNs);
        const std::string frame = Frame(47);
        line->Arrive(frame);
        EXPECT_EQ(ReadFrame(), frame);
        EXPECT_TRUE(line->pauses.empty());  // nothing learnt yet: byte by byte
        EXPECT_EQ(port->ExpectedRun(), 47u);
        line->wakes = 0;
        line->Arrive(frame);
        EXPECT_EQ(ReadFrame(), frame);
        // Woken for the first byte and the last; the 45 between slept for at once.
        EXPECT_THAT(line->pauses, ElementsAre(static_cast<uint32_t>((45 * c.charNs + 999) / 1000)));
        EXPECT_EQ(line->wakes, 2u);
        EXPECT_EQ(spy.received.exchange(0), 2 * frame.size());
    }
}

TEST_F(PacedPort, TheSleepFollowsTheShortestRecentFrameAndTheTimeLeft) {
    Make(9600, 7, 2, 2, 1145833);
    for (size_t length : {47, 20}) {
        line->Arrive(Frame(length));
        ASSERT_EQ(ReadFrame(), Frame(length));
    }
    line->pauses.clear();
    line->Arrive(Frame(47));
    EXPECT_EQ(ReadFrame(), Frame(47));
    EXPECT_THAT(line->pauses, ElementsAre(static_cast<uint32_t>((18 * 1145833 + 999) / 1000)));  // the 20 of the shorter
    line->pauses.clear();
    line->Arrive(Frame(47));
    // With 3 ms left at each read, no sleep is longer: a few short ones instead.
    EXPECT_EQ(ReadFrame(3), Frame(47));
    EXPECT_GT(line->pauses.size(), 1u);
    for (uint32_t us : line->pauses) EXPECT_LE(us, 3000u);
}

TEST_F(PacedPort, FastLinesAndAdoptedHandlesAreNotSleptFor) {
    Make(921600, 8, 0, 0, 10850);  // characters shorter than a wake-up is worth
    for (int i = 0; i < 2; ++i) {
        line->Arrive(Frame(47));
        ASSERT_EQ(ReadFrame(), Frame(47));
    }
    EXPECT_TRUE(line->pauses.empty());
    port->Close();
    ASSERT_TRUE(port->AdoptHandle(0));  // a modem's call: its rate is not the port's to know
    EXPECT_EQ(port->CharacterNs(), 0u);
    EXPECT_EQ(port->ExpectedRun(), 0u);
}

}  // namespace

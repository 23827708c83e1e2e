// The line engine against a scripted AT modem on a pseudo-terminal: opening
// a line, dialling with each result code, the call's byte stream, carrier
// loss, hanging up with the escape, and incoming calls. The engine's waits
// run on a test clock that moves only when a test says so.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/message_queue.h"
#include "platform/pty.h"
#include "platform/serial_port.h"
#include "platform/telephony.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using platform::CallHandle;
using platform::LineHandle;

constexpr auto kPatience = 5s;  // real-time bound of every wait of a test

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/telephony_engine_XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

// A Hayes modem on the master side of a pty pair: echoes command lines,
// answers them by a script, and in data mode keeps what it is sent. It is as
// strict as a real modem about the escape: "+++" counts only after guardMs
// without a byte on the line either way, and the OK (command mode) follows
// once guardMs passed after it, on the test clock. It can be made to ignore
// the escape (the "+++" is data), to connect late (a connection armed after
// a dial that a hang-up cuts short), and to go away. The caller closing the
// device is a hang-up (as a DTR drop): the modem leaves data mode.
class FakeModem {
public:
    using Script = std::function<std::string(const std::string&)>;
    static constexpr uint64_t kGuardMs = 1000;

    explicit FakeModem(platform::Clock& clock) : m_clock(clock) {
        std::string error;
        if (!platform::OpenPtyPair(&m_pair, &error)) ADD_FAILURE() << error;
        // Only the caller holds the slave: its close is seen here.
        platform::ClosePtyHandle(&m_pair.slave);
        m_thread = std::thread([this] { Run(); });
    }
    ~FakeModem() { Unplug(); }
    FakeModem(const FakeModem&) = delete;
    FakeModem& operator=(const FakeModem&) = delete;

    const std::string& Path() const { return m_pair.slavePath; }
    // The modem goes away: its line hangs up for the other side.
    void Unplug() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        platform::ClosePtyPair(&m_pair);
    }
    // The reply to a command line (without its CR); AT commands get OK by default.
    void SetScript(Script script) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_script = std::move(script);
    }
    void IgnoreEscape(bool ignore) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_ignoreEscape = ignore;
    }
    // A connection that comes later, unless the caller hangs up first.
    void ArmLateConnect(const std::string& result) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lateConnect = result;
    }
    // Sends the armed connection (and goes to data mode); false when a hang-up cut it short.
    bool FireLateConnect() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_lateConnect.empty()) return false;
        const std::string result = m_lateConnect;
        m_lateConnect.clear();
        m_dataMode = true;
        WriteLocked(result);
        return true;
    }
    void Write(const std::string& raw) {
        std::lock_guard<std::mutex> guard(m_mutex);
        WriteLocked(raw);
    }
    void EnterCommandMode() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_dataMode = false;
    }
    int HangUps() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_hangUps;
    }
    // Waits for the caller to close the device (hang-ups counted from the start).
    bool WaitHangUps(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return m_hangUps >= count; });
    }
    // Waits for the next command lines up to one equal to command ("+++" for the escape).
    bool WaitCommand(const std::string& command, std::chrono::milliseconds within = kPatience) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto end = std::chrono::steady_clock::now() + within;
        for (;;) {
            while (!m_commands.empty()) {
                const std::string next = m_commands.front();
                m_commands.pop_front();
                if (next == command) return true;
            }
            if (m_changed.wait_until(lock, end) == std::cv_status::timeout && m_commands.empty()) return false;
        }
    }
    // The next command line, "<none>" when none comes.
    std::string NextCommand(std::chrono::milliseconds within = kPatience) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, within, [&] { return !m_commands.empty(); })) return "<none>";
        std::string next = m_commands.front();
        m_commands.pop_front();
        return next;
    }
    // The next n bytes received in data mode (fewer when they do not come).
    std::string WaitData(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, kPatience, [&] { return m_data.size() >= n; });
        std::string out = m_data.substr(0, n);
        m_data.erase(0, out.size());
        return out;
    }

private:
    void Run() {
        while (!m_stop) {
            pollfd p{m_pair.master, POLLIN, 0};
            ::poll(&p, 1, 10);
            uint8_t buffer[256];
            const long n = platform::PtyRead(m_pair.master, buffer, sizeof(buffer));
            if (n < 0) {
                CallerGone();
                std::this_thread::sleep_for(2ms);
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_callerPresent = true;
            }
            for (long i = 0; i < n; ++i) Take(static_cast<char>(buffer[i]));
            AcceptEscape();
        }
    }

    void CallerGone() {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (!m_callerPresent) return;
            m_callerPresent = false;
            m_dataMode = false;
            m_plus = 0;
            m_line.clear();
            m_lateConnect.clear();
            ++m_hangUps;
        }
        m_changed.notify_all();
    }

    // A candidate escape becomes command mode once the line stayed quiet after it.
    void AcceptEscape() {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_plus != 3 || m_clock.NowMs() - m_lastLineMs < kGuardMs) return;
            m_plus = 0;
            m_dataMode = false;
            WriteLocked("\r\nOK\r\n");
        }
        m_changed.notify_all();
    }

    void WriteLocked(const std::string& raw) {
        platform::PtyWrite(m_pair.master, reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), 1000);
        m_lastLineMs = m_clock.NowMs();
    }

    void Take(char c) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const uint64_t now = m_clock.NowMs();
        const uint64_t quiet = now - m_lastLineMs;
        m_lastLineMs = now;
        if (m_dataMode) {
            if (c == '+' && !m_ignoreEscape && (m_plus > 0 ? m_plus < 3 : quiet >= kGuardMs)) {
                if (++m_plus == 3) m_commands.push_back("+++");  // heard; taken once the line stays quiet
            } else {
                m_data.append(static_cast<size_t>(m_plus), '+');
                m_plus = 0;
                m_data += c;
            }
            lock.unlock();
            m_changed.notify_all();
            return;
        }
        if (c == '\n') return;
        if (c != '\r') {
            m_line += c;
            return;
        }
        const std::string command = m_line;
        m_line.clear();
        std::string reply;
        if (m_script) reply = m_script(command);
        else if (command.rfind("AT", 0) == 0) reply = "\r\nOK\r\n";
        if (reply.rfind("\r\nCONNECT", 0) == 0) m_dataMode = true;
        m_commands.push_back(command);
        WriteLocked(command + "\r");  // echo
        WriteLocked(reply);
        lock.unlock();
        m_changed.notify_all();
    }

    platform::Clock& m_clock;
    platform::PtyPair m_pair;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Script m_script;
    std::string m_line;
    bool m_dataMode = false;
    bool m_ignoreEscape = false;
    bool m_callerPresent = false;
    int m_hangUps = 0;
    int m_plus = 0;  // "+" of a candidate escape
    uint64_t m_lastLineMs = 0;
    std::string m_lateConnect;
    std::deque<std::string> m_commands;
    std::string m_data;
};

struct Note {
    uint32_t device = 0;
    uint32_t message = 0;
    uintptr_t instance = 0;
    uintptr_t p1 = 0;
    uintptr_t p2 = 0;
    bool operator==(const Note& other) const {
        return device == other.device && message == other.message && instance == other.instance &&
               p1 == other.p1 && p2 == other.p2;
    }
};

void PrintTo(const Note& note, std::ostream* out) {
    *out << "{device " << note.device << ", message " << note.message << ", instance " << note.instance
         << ", p1 0x" << std::hex << note.p1 << ", p2 0x" << note.p2 << std::dec << "}";
}

constexpr uintptr_t kInstance = 0x5eed;

Note Reply(int32_t id, int32_t result) {
    return Note{0, platform::kLineReply, kInstance, static_cast<uintptr_t>(id),
                static_cast<uintptr_t>(static_cast<uint32_t>(result))};
}
Note State(CallHandle call, uint32_t state, uint32_t mode = 0) {
    return Note{call, platform::kLineCallState, kInstance, state, mode};
}

std::deque<Note> g_notes;  // filled by the callback on the test's thread

void Collect(uint32_t device, uint32_t message, uintptr_t instance, uintptr_t p1, uintptr_t p2, uintptr_t) {
    g_notes.push_back(Note{device, message, instance, p1, p2});
}

// The next notification, dispatching this thread's messages meanwhile.
std::optional<Note> NextNote(std::chrono::milliseconds within = kPatience) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (g_notes.empty() && std::chrono::steady_clock::now() < end) {
        platform::MsgWaitForEvents(nullptr, 0, 20);
        platform::DispatchMessages();
    }
    if (g_notes.empty()) return std::nullopt;
    Note note = g_notes.front();
    g_notes.pop_front();
    return note;
}

// The next notification; an empty one when none comes.
Note Next() {
    std::optional<Note> note = NextNote();
    return note ? *note : Note{};
}

// What arrives on a descriptor, until want bytes came or nothing more does.
std::string ReadFor(int fd, size_t want) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (out.size() < want && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        uint8_t buffer[256];
        const long n = platform::PtyRead(fd, buffer, std::min(sizeof(buffer), want - out.size()));
        if (n < 0) break;
        out.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    }
    return out;
}

// True when the descriptor reports the hang-up of its far end.
bool HangsUp(int fd) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) == 1 && (p.revents & POLLHUP)) {
            uint8_t byte;
            return platform::PtyRead(fd, &byte, 1) < 0;
        }
    }
    return false;
}

void WriteFd(int fd, const std::string& text) {
    platform::PtyWrite(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 1000);
}

class LineEngine : public ::testing::Test {
protected:
    LineEngine() : m_scoped(m_clock) {
        m_config = m_dir.path + "/machine.conf";
        std::ofstream(m_config) << "[Software\\Brennic Software\\Lumox\\Modems\\101]\nName=Desk modem\nDevice="
                                << modem.Path()
                                << "\nBaud=9600\nInit=ATZ\nGuardMs=1000\n"
                                   "[Software\\Brennic Software\\Lumox\\Modems\\102]\nName=M\xc3\xb6" "dem\n"
                                   "Device=/nonexistent/tty\nMedia=voice\n";
        ::setenv("LUMOX_MACHINE_CONFIG", m_config.c_str(), 1);
    }
    void SetUp() override {
        g_notes.clear();
        ASSERT_EQ(platform::LineInitialize(&app, &Collect, "test", &count), 0);
    }
    void TearDown() override {
        // Whatever is still open is hung up without waiting for the test.
        m_clock.SetAutoAdvance(true);
        EXPECT_EQ(platform::LineShutdown(app), 0);
        ::unsetenv("LUMOX_MACHINE_CONFIG");
    }

    LineHandle Open() {
        LineHandle line = 0;
        EXPECT_EQ(platform::LineOpen(app, 0, &line, 0x00010004, platform::kCallPrivilegeOwner,
                                     platform::kMediaDataModem, kInstance),
                  0);
        EXPECT_TRUE(modem.WaitCommand("ATZ"));
        return line;
    }

    // Dials number on an open line; the modem's answer to it is its script's.
    CallHandle Dial(LineHandle line, const std::string& number, int32_t* request) {
        CallHandle call = 0;
        *request = platform::LineMakeCall(line, &call, number.c_str(), 0, nullptr);
        EXPECT_GT(*request, 0);
        EXPECT_EQ(modem.NextCommand(), "ATD" + number);
        return call;
    }

    // A connected call and the handle of its byte stream.
    CallHandle Connect(LineHandle line, int* handle, const std::string& answer = "\r\nCONNECT 14400\r\n") {
        modem.SetScript([answer](const std::string& command) {
            return command == "ATD5551234" ? answer : command.rfind("AT", 0) == 0 ? "\r\nOK\r\n" : "";
        });
        int32_t request = 0;
        const CallHandle call = Dial(line, "5551234", &request);
        EXPECT_EQ(Next(), Reply(request, 0));
        EXPECT_EQ(Next(), State(call, platform::kCallStateDialing));
        EXPECT_EQ(Next(), State(call, platform::kCallStateConnected));
        EXPECT_EQ(platform::LineGetCommHandle(call, handle), 0);
        return call;
    }

    // Drops an ended call and frees it.
    void Release(CallHandle call) {
        const int32_t drop = platform::LineDrop(call);
        EXPECT_GT(drop, 0);
        EXPECT_EQ(Next(), Reply(drop, 0));
        EXPECT_EQ(Next(), State(call, platform::kCallStateIdle));
        EXPECT_EQ(platform::LineDeallocateCall(call), 0);
    }

    platform::TestClock m_clock;
    platform::ScopedClock m_scoped;
    TempDir m_dir;
    std::string m_config;
    FakeModem modem{m_clock};
    platform::LineApp app = 0;
    uint32_t count = 0;
};

TEST_F(LineEngine, DevicesVersionsAndCapabilities) {
    ASSERT_EQ(count, 2u);
    struct Version {
        uint32_t low, high;
        int32_t result;
        uint32_t chosen;
    };
    const Version versions[] = {
        {0x00010003, 0x00010004, 0, 0x00010004},
        {0x00010000, 0x00010003, 0, 0x00010003},
        {0x00010003, 0x00020000, 0, 0x00010004},
        {0x00010005, 0x00020000, platform::kLineErrIncompatibleApiVersion, 0},
        {0x00010000, 0x00010002, platform::kLineErrIncompatibleApiVersion, 0},
    };
    for (const Version& v : versions) {
        uint32_t version = 0;
        EXPECT_EQ(platform::LineNegotiateAPIVersion(app, 0, v.low, v.high, &version), v.result) << std::hex << v.low;
        if (v.result == 0) {
            EXPECT_EQ(version, v.chosen);
        }
    }
    uint32_t version = 0;
    EXPECT_EQ(platform::LineNegotiateAPIVersion(app, 2, 0x00010003, 0x00010004, &version),
              platform::kLineErrBadDeviceId);
    EXPECT_EQ(platform::LineNegotiateAPIVersion(app + 1000, 0, 0x00010003, 0x00010004, &version),
              platform::kLineErrInvalAppHandle);

    platform::LineDevCaps caps;
    ASSERT_EQ(platform::LineGetDevCaps(app, 0, 0x00010004, &caps), 0);
    EXPECT_EQ(caps.permanentLineId, 101u);
    EXPECT_EQ(caps.lineName, "Desk modem");
    EXPECT_EQ(caps.stringFormat, platform::kStringFormatAscii);
    EXPECT_EQ(caps.mediaModes, platform::kMediaDataModem);
    ASSERT_EQ(platform::LineGetDevCaps(app, 1, 0x00010003, &caps), 0);
    EXPECT_EQ(caps.permanentLineId, 102u);
    EXPECT_EQ(caps.lineName, "M\xc3\xb6" "dem");
    EXPECT_EQ(caps.stringFormat, platform::kStringFormatUnicode);
    EXPECT_EQ(caps.mediaModes, platform::kMediaInteractiveVoice);
    EXPECT_EQ(platform::LineGetDevCaps(app, 2, 0x00010004, &caps), platform::kLineErrBadDeviceId);
    EXPECT_EQ(platform::LineGetDevCaps(app, 0, 0x00020000, &caps), platform::kLineErrIncompatibleApiVersion);
}

TEST_F(LineEngine, OpenTakesTheInitStringAndCloses) {
    const LineHandle line = Open();
    ASSERT_NE(line, 0u);
    EXPECT_EQ(platform::LineSetStatusMessages(line, 0xBFFFFF, 0x1FF), 0);
    platform::LineAddressStatus status;
    ASSERT_EQ(platform::LineGetAddressStatus(line, 0, &status), 0);
    EXPECT_EQ(status.numInUse, 1u);
    EXPECT_EQ(status.numActiveCalls, 0u);
    EXPECT_EQ(platform::LineGetAddressStatus(line, 1, &status), platform::kLineErrInvalAddress);
    // The device is the line's alone while it is open, and free again once it is closed.
    LineHandle second = 0;
    EXPECT_EQ(platform::LineOpen(app, 0, &second, 0x00010004, 4, platform::kMediaDataModem, 0),
              platform::kLineErrResourceUnavail);
    EXPECT_EQ(platform::LineClose(line), 0);
    EXPECT_EQ(platform::LineClose(line), platform::kLineErrInvalLineHandle);
    EXPECT_EQ(platform::LineSetStatusMessages(line, 0, 0), platform::kLineErrInvalLineHandle);
    EXPECT_NE(Open(), 0u);
}

TEST_F(LineEngine, OpenFailures) {
    modem.SetScript([](const std::string& command) { return command == "ATZ" ? "\r\nERROR\r\n" : ""; });
    struct Case {
        uint32_t device;
        int32_t result;
        const char* reason;  // what LineOpenErrorText says
    };
    const Case cases[] = {
        {0, platform::kLineErrResourceUnavail, "the init string 'ATZ' was answered ERROR"},
        {1, platform::kLineErrResourceUnavail, "cannot open /nonexistent/tty: No such file or directory"},
        {2, platform::kLineErrBadDeviceId, ""},
    };
    for (const Case& c : cases) {
        LineHandle line = 0;
        EXPECT_EQ(platform::LineOpen(app, c.device, &line, 0x00010004, 4, platform::kMediaDataModem, 0), c.result)
            << c.device;
        EXPECT_EQ(platform::LineOpenErrorText(), c.reason);
    }
    LineHandle line = 0;
    EXPECT_EQ(platform::LineOpen(app, 0, &line, 0x00020000, 4, platform::kMediaDataModem, 0),
              platform::kLineErrIncompatibleApiVersion);
    EXPECT_EQ(platform::LineOpen(app, 0, nullptr, 0x00010004, 4, platform::kMediaDataModem, 0),
              platform::kLineErrInvalPointer);
}

TEST_F(LineEngine, OpenWithoutAnAnswerEndsAfterTwoSeconds) {
    modem.SetScript([](const std::string&) { return std::string(); });
    auto opened = std::async(std::launch::async, [this] {
        LineHandle line = 0;
        const int32_t result = platform::LineOpen(app, 0, &line, 0x00010004, 4, platform::kMediaDataModem, 0);
        EXPECT_EQ(platform::LineOpenErrorText(), "no answer to the init string 'ATZ' within 2000 ms");
        return result;
    });
    ASSERT_TRUE(modem.WaitCommand("ATZ"));
    m_clock.Advance(1999);
    EXPECT_EQ(opened.wait_for(50ms), std::future_status::timeout);
    m_clock.Advance(1);
    ASSERT_EQ(opened.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(opened.get(), platform::kLineErrResourceUnavail);
}

TEST_F(LineEngine, ShutdownEndsTheApplication) {
    const LineHandle line = Open();
    ASSERT_EQ(platform::LineShutdown(app), 0);
    EXPECT_EQ(platform::LineClose(line), platform::kLineErrInvalLineHandle);
    uint32_t version = 0;
    EXPECT_EQ(platform::LineNegotiateAPIVersion(app, 0, 0x00010003, 0x00010004, &version),
              platform::kLineErrInvalAppHandle);
    ASSERT_EQ(platform::LineInitialize(&app, &Collect, "test", &count), 0);  // for TearDown
    uint32_t none = 0;
    EXPECT_EQ(platform::LineInitialize(nullptr, &Collect, "test", &none), platform::kLineErrInvalPointer);
    platform::LineApp other = 0;
    EXPECT_EQ(platform::LineInitialize(&other, nullptr, "test", &none), platform::kLineErrInvalPointer);
}

}  // namespace

namespace {

TEST_F(LineEngine, EachDialResultEndsTheCallWithItsMode) {
    struct Case {
        const char* number;
        const char* answer;
        int32_t reply;
        uint32_t mode;
    };
    const Case cases[] = {
        {"5550100", "BUSY", 0, platform::kDisconnectBusy},
        {"5550101", "NO ANSWER", 0, platform::kDisconnectNoAnswer},
        {"5550102", "NO DIALTONE", 0, platform::kDisconnectNoDialtone},
        {"T5550106", "NO DIAL TONE", 0, platform::kDisconnectNoDialtone},
        {"5550104", "NO CARRIER", 0, platform::kDisconnectNoAnswer},
        {"5550103", "ERROR", platform::kLineErrOperationFailed, platform::kDisconnectUnknown},
    };
    modem.SetScript([&cases](const std::string& command) -> std::string {
        for (const Case& c : cases)
            if (command == std::string("ATD") + c.number) return std::string("\r\n") + c.answer + "\r\n";
        return command.rfind("AT", 0) == 0 ? "\r\nOK\r\n" : "";
    });
    const LineHandle line = Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        int32_t request = 0;
        const CallHandle call = Dial(line, c.number, &request);
        EXPECT_EQ(Next(), Reply(request, c.reply));
        if (c.reply == 0) {
            EXPECT_EQ(Next(), State(call, platform::kCallStateDialing));
        }
        EXPECT_EQ(Next(), State(call, platform::kCallStateDisconnected, c.mode));
        platform::LineCallInfo info;
        ASSERT_EQ(platform::LineGetCallInfo(call, &info), 0);
        EXPECT_EQ(info.callState, platform::kCallStateDisconnected);
        EXPECT_EQ(info.rate, 0u);
        Release(call);
        EXPECT_EQ(platform::LineGetCallInfo(call, &info), platform::kLineErrInvalCallHandle);
    }
}

TEST_F(LineEngine, ADialWithoutAResultIsRepliedToAndGivenUp) {
    const LineHandle line = Open();
    modem.SetScript([](const std::string& command) { return command.empty() ? "\r\nNO CARRIER\r\n" : ""; });
    int32_t request = 0;
    const CallHandle call = Dial(line, "5550105", &request);
    // The modem kept the command: the reply follows after a second.
    m_clock.Advance(999);
    EXPECT_FALSE(NextNote(50ms));
    m_clock.Advance(1);
    EXPECT_EQ(Next(), Reply(request, 0));
    EXPECT_EQ(Next(), State(call, platform::kCallStateDialing));
    m_clock.Advance(58999);
    EXPECT_FALSE(NextNote(50ms));
    m_clock.Advance(1);
    EXPECT_EQ(modem.NextCommand(), "");  // the dial is aborted
    EXPECT_EQ(Next(), State(call, platform::kCallStateDisconnected, platform::kDisconnectUnknown));
    Release(call);
}

TEST_F(LineEngine, AConnectedCallCarriesBytesBothWays) {
    const LineHandle line = Open();
    int handle = -1;
    const CallHandle call = Connect(line, &handle);
    platform::LineCallInfo info;
    ASSERT_EQ(platform::LineGetCallInfo(call, &info), 0);
    EXPECT_EQ(info.rate, 14400u);
    EXPECT_EQ(info.callState, platform::kCallStateConnected);
    platform::LineAddressStatus status;
    ASSERT_EQ(platform::LineGetAddressStatus(line, 0, &status), 0);
    EXPECT_EQ(status.numActiveCalls, 1u);

    const std::string frame = "@00FA0000000000101820000000002*\r\x00\xff"s;
    WriteFd(handle, frame);
    EXPECT_EQ(modem.WaitData(frame.size()), frame);
    const std::string answer = "@00FA00400000000001018000000012345*\r\n\x03"s;
    modem.Write(answer);
    EXPECT_EQ(ReadFor(handle, answer.size()), answer);
    // Each handle asked for is a new one of the same stream.
    int second = -1;
    ASSERT_EQ(platform::LineGetCommHandle(call, &second), 0);
    EXPECT_NE(second, handle);
    ::close(second);
    ::close(handle);
}

TEST_F(LineEngine, TheFarEndsCarrierLossEndsTheCall) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // each read by the engine before the next is sent
        std::string delivered;            // what the caller gets before the hang-up
    };
    const Case cases[] = {
        {"split after a partial match", {"tail\r\nNO NO ", "CARRIER\r\n"}, "tail\r\nNO NO "},
        {"in the same read as the last reply", {"last*\r\r\nNO CARRIER\r\n"}, "last*\r\r\n"},
    };
    const LineHandle line = Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int handle = -1;
        const CallHandle call = Connect(line, &handle);
        std::string got;
        for (size_t i = 0; i + 1 < c.pieces.size(); ++i) {
            modem.Write(c.pieces[i]);
            got += ReadFor(handle, c.pieces[i].size());
        }
        modem.EnterCommandMode();
        modem.Write(c.pieces.back());
        EXPECT_EQ(Next(), State(call, platform::kCallStateDisconnected, platform::kDisconnectNormal));
        got += ReadFor(handle, c.delivered.size() - got.size());
        EXPECT_EQ(got, c.delivered);
        // The stream stays for the caller to read the rest, for two seconds.
        m_clock.Advance(2000);
        EXPECT_TRUE(HangsUp(handle));
        int again = -1;
        EXPECT_EQ(platform::LineGetCommHandle(call, &again), platform::kLineErrInvalCallState);
        ::close(handle);
        Release(call);
    }
}

// The escape waits for a second without a byte on the line either way: from
// the CONNECT, or from the far end's last data.
TEST_F(LineEngine, DropUsesTheEscapeWithItsGuardTimesAndHangsUp) {
    struct Case {
        const char* name;
        uint64_t farEndDataAtMs;  // 0: none after the CONNECT
    };
    const Case cases[] = {{"quiet since the CONNECT", 0}, {"the far end sent data later", 700}};
    const LineHandle line = Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int handle = -1;
        const CallHandle call = Connect(line, &handle);
        if (c.farEndDataAtMs != 0) {
            m_clock.Advance(c.farEndDataAtMs);
            modem.Write("xy");
            EXPECT_EQ(ReadFor(handle, 2), "xy");  // the engine has read it
        }
        const int32_t drop = platform::LineDrop(call);
        ASSERT_GT(drop, 0);
        EXPECT_TRUE(HangsUp(handle));
        // A second of silence before the escape: an early "+++" would be data to the modem.
        EXPECT_EQ(modem.NextCommand(50ms), "<none>");
        m_clock.Advance(500);
        EXPECT_EQ(modem.NextCommand(50ms), "<none>");
        m_clock.Advance(600);
        EXPECT_EQ(modem.NextCommand(), "+++");
        // ATH follows the modem's OK, which comes after a second of silence.
        m_clock.Advance(500);
        EXPECT_EQ(modem.NextCommand(50ms), "<none>");
        m_clock.Advance(600);
        EXPECT_EQ(modem.NextCommand(), "ATH");
        EXPECT_EQ(Next(), Reply(drop, 0));
        EXPECT_EQ(Next(), State(call, platform::kCallStateIdle));
        EXPECT_EQ(platform::LineDeallocateCall(call), 0);
        ::close(handle);
    }
}

// A modem that leaves the escape or ATH unanswered may still be online: the
// device is closed (a DTR drop on a real line; a pty has no DTR of its own)
// and opened again, and the drop is done only when the init string is
// answered. Otherwise the drop fails and the line closes.
TEST_F(LineEngine, AHangUpTheModemLeavesUnansweredIsDoneOnlyOnceTheModemAnswersAgain) {
    struct Case {
        const char* name;
        bool ignoresEscape;
        bool answersInit;
    };
    const Case cases[] = {
        {"ATH unanswered", false, true},
        {"the escape ignored", true, true},
        {"the init string unanswered as well", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modem.SetScript([](const std::string& command) {
            return command == "ATD5551234" ? "\r\nCONNECT 14400\r\n" : command.rfind("AT", 0) == 0 ? "\r\nOK\r\n" : "";
        });
        g_notes.clear();
        const LineHandle line = Open();
        int handle = -1;
        const CallHandle call = Connect(line, &handle);
        modem.IgnoreEscape(c.ignoresEscape);
        modem.SetScript([&c](const std::string& command) {
            if (command == "ATH") return "";
            if (command == "ATZ") return c.answersInit ? "\r\nOK\r\n" : "";
            return command.rfind("AT", 0) == 0 ? "\r\nOK\r\n" : "";
        });
        const int hangUps = modem.HangUps();
        const int32_t drop = platform::LineDrop(call);
        ASSERT_GT(drop, 0);
        EXPECT_TRUE(HangsUp(handle));
        m_clock.Advance(1100);
        if (c.ignoresEscape) {
            EXPECT_EQ(modem.WaitData(3), "+++");
            m_clock.Advance(3100);  // no OK within the guard time and two seconds
        } else {
            EXPECT_EQ(modem.NextCommand(), "+++");
            m_clock.Advance(1100);
            EXPECT_EQ(modem.NextCommand(), "ATH");
            m_clock.Advance(2000);  // ATH unanswered
        }
        ASSERT_TRUE(modem.WaitHangUps(hangUps + 1));
        EXPECT_FALSE(NextNote(50ms));  // not done while the device is closed
        m_clock.Advance(500);
        EXPECT_EQ(modem.NextCommand(), "ATZ");
        if (c.answersInit) {
            EXPECT_EQ(Next(), Reply(drop, 0));
            EXPECT_EQ(Next(), State(call, platform::kCallStateIdle));
        } else {
            m_clock.Advance(2000);
            EXPECT_EQ(Next(), Reply(drop, platform::kLineErrOperationFailed));
            EXPECT_EQ(Next(), State(call, platform::kCallStateIdle));
            EXPECT_EQ(Next(), (Note{line, platform::kLineClose, kInstance, 0, 0}));
        }
        EXPECT_EQ(platform::LineDeallocateCall(call), 0);
        ::close(handle);
        EXPECT_EQ(platform::LineClose(line), 0);
        modem.IgnoreEscape(false);
        modem.EnterCommandMode();
    }
}

// A modem whose dial goes on after the abort's CR (it connects late) is
// known idle only after the device was closed and it answered again.
TEST_F(LineEngine, ADialAbortLeftUnansweredEndsOnlyOnceTheModemIsIdle) {
    const LineHandle line = Open();
    modem.SetScript([](const std::string& command) {
        if (command == "ATD5551234") return "\r\nCONNECT 14400\r\n";
        return command.rfind("AT", 0) == 0 && command != "ATD5550105" ? "\r\nOK\r\n" : "";
    });
    int32_t request = 0;
    const CallHandle call = Dial(line, "5550105", &request);
    modem.ArmLateConnect("\r\nCONNECT 9600\r\n");
    m_clock.Advance(1000);
    EXPECT_EQ(Next(), Reply(request, 0));
    EXPECT_EQ(Next(), State(call, platform::kCallStateDialing));
    const int hangUps = modem.HangUps();
    const int32_t drop = platform::LineDrop(call);
    ASSERT_GT(drop, 0);
    EXPECT_EQ(modem.NextCommand(), "");  // the abort
    m_clock.Advance(2000);
    ASSERT_TRUE(modem.WaitHangUps(hangUps + 1));
    m_clock.Advance(500);
    EXPECT_EQ(modem.NextCommand(), "ATZ");
    EXPECT_EQ(Next(), Reply(drop, 0));
    EXPECT_EQ(Next(), State(call, platform::kCallStateIdle));
    EXPECT_FALSE(modem.FireLateConnect());  // the hang-up cut the connection short
    EXPECT_EQ(platform::LineDeallocateCall(call), 0);
    int handle = -1;
    Connect(line, &handle);  // the next dial is the modem's
    ::close(handle);
}

TEST_F(LineEngine, ARingOffersACallThatIsAnswered) {
    modem.SetScript([](const std::string& command) {
        return command == "ATA" ? "\r\nCONNECT 9600\r\n" : command.rfind("AT", 0) == 0 ? "\r\nOK\r\n" : "";
    });
    ASSERT_NE(Open(), 0u);
    modem.Write("\r\nRING\r\n\r\nRING\r\n");
    const Note offered = Next();
    const CallHandle call = offered.device;
    ASSERT_NE(call, 0u);
    EXPECT_EQ(offered, State(call, platform::kCallStateOffering));
    const int32_t accept = platform::LineAccept(call);
    ASSERT_GT(accept, 0);
    EXPECT_EQ(Next(), Reply(accept, 0));  // one offer for both rings
    const int32_t answer = platform::LineAnswer(call);
    ASSERT_GT(answer, 0);
    EXPECT_EQ(platform::LineAnswer(call), platform::kLineErrInvalCallState);
    EXPECT_EQ(modem.NextCommand(), "ATA");
    EXPECT_EQ(Next(), Reply(answer, 0));
    EXPECT_EQ(Next(), State(call, platform::kCallStateConnected));
    platform::LineCallInfo info;
    ASSERT_EQ(platform::LineGetCallInfo(call, &info), 0);
    EXPECT_EQ(info.rate, 9600u);
    int handle = -1;
    ASSERT_EQ(platform::LineGetCommHandle(call, &handle), 0);
    modem.Write("@00RD*\r");
    EXPECT_EQ(ReadFor(handle, 7), "@00RD*\r");
    ::close(handle);
}

TEST_F(LineEngine, DeallocatingACallBeingDialledAbortsItAndFreesTheLine) {
    const LineHandle line = Open();
    modem.SetScript([](const std::string& command) {
        if (command.empty()) return "\r\nNO CARRIER\r\n";
        return command == "ATD5551234" ? "\r\nCONNECT 2400\r\n" : "";
    });
    int32_t first = 0;
    const CallHandle abandoned = Dial(line, "5550105", &first);
    EXPECT_EQ(platform::LineDeallocateCall(abandoned), 0);
    EXPECT_EQ(modem.NextCommand(), "");
    int32_t second = 0;
    const CallHandle call = Dial(line, "5551234", &second);
    EXPECT_NE(call, abandoned);
    // Nothing more of the abandoned call than its reply.
    EXPECT_EQ(Next(), Reply(first, 0));
    EXPECT_EQ(Next(), Reply(second, 0));
    EXPECT_EQ(Next(), State(call, platform::kCallStateDialing));
    EXPECT_EQ(Next(), State(call, platform::kCallStateConnected));
}

TEST_F(LineEngine, AModemThatGoesAwayEndsTheCallAndTheLine) {
    const LineHandle line = Open();
    int handle = -1;
    const CallHandle call = Connect(line, &handle);
    modem.Unplug();
    EXPECT_EQ(Next(), State(call, platform::kCallStateDisconnected, platform::kDisconnectUnknown));
    EXPECT_EQ(Next(), (Note{line, platform::kLineClose, kInstance, 0, 0}));
    EXPECT_TRUE(HangsUp(handle));
    ::close(handle);
    Release(call);
    CallHandle next = 0;
    EXPECT_EQ(platform::LineMakeCall(line, &next, "5551234", 0, nullptr), platform::kLineErrResourceUnavail);
    EXPECT_EQ(platform::LineClose(line), 0);
}

TEST_F(LineEngine, CallRequestsThatAreRefused) {
    const LineHandle line = Open();
    CallHandle call = 0;
    struct Case {
        const char* number;
        int32_t result;
    };
    const std::string tooLong(65, '5');
    const Case cases[] = {
        {"5551234\rATH", platform::kLineErrInvalAddress},  // a number cannot add commands
        {"555;H", platform::kLineErrInvalAddress},
        {"", platform::kLineErrInvalAddress},
        {tooLong.c_str(), platform::kLineErrInvalAddress},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::LineMakeCall(line, &call, c.number, 0, nullptr), c.result);
    EXPECT_EQ(platform::LineMakeCall(line, &call, nullptr, 0, nullptr), platform::kLineErrInvalAddress);
    EXPECT_EQ(platform::LineMakeCall(line, nullptr, "1", 0, nullptr), platform::kLineErrInvalPointer);
    EXPECT_EQ(platform::LineMakeCall(line + 1000, &call, "1", 0, nullptr), platform::kLineErrInvalLineHandle);
    platform::LineCallParams voice;
    voice.mediaMode = platform::kMediaInteractiveVoice;
    EXPECT_EQ(platform::LineMakeCall(line, &call, "1", 0, &voice), platform::kLineErrInvalMediaMode);

    modem.SetScript([](const std::string&) { return std::string(); });
    int32_t request = 0;
    call = Dial(line, "(555) 01-23,W#*", &request);  // nothing of the refused ones reached the modem
    CallHandle other = 0;
    EXPECT_EQ(platform::LineMakeCall(line, &other, "1", 0, nullptr), platform::kLineErrCallUnavail);
    int handle = -1;
    EXPECT_EQ(platform::LineGetCommHandle(call, &handle), platform::kLineErrInvalCallState);
    EXPECT_EQ(platform::LineAnswer(call), platform::kLineErrInvalCallState);
    EXPECT_EQ(platform::LineAccept(call), platform::kLineErrInvalCallState);
    EXPECT_EQ(platform::LineDrop(call + 1000), platform::kLineErrInvalCallHandle);
    EXPECT_EQ(platform::LineDeallocateCall(call + 1000), platform::kLineErrInvalCallHandle);
}

}  // namespace

namespace {

// The modem-control lines a pty lacks: DCD is what the test says, and a DTR
// drop makes the modem hang up (DCD off) unless it ignores DTR.
std::atomic<bool> g_dcd{true};
std::atomic<bool> g_dtrHangsUp{true};
std::atomic<int> g_dtrDrops{0};

class ModemLines final : public platform::SerialDevice {
public:
    static std::unique_ptr<platform::SerialDevice> Make() { return std::make_unique<ModemLines>(); }

    bool Open(const std::string& path) override { return m_real->Open(path); }
    bool Adopt(platform::NativeHandle handle) override { return m_real->Adopt(handle); }
    void Close() override { m_real->Close(); }
    bool IsOpen() const override { return m_real->IsOpen(); }
    platform::NativeHandle Handle() const override { return m_real->Handle(); }
    bool SaveSettings() override { return m_real->SaveSettings(); }
    bool Configure(const platform::SerialLineSettings& settings, Shortfall* shortfall) override {
        return m_real->Configure(settings, shortfall);
    }
    bool EnableRs485() override { return false; }
    bool SetRts(bool) override { return true; }
    bool SetDtr(bool on) override {
        if (!on) {
            if (g_dtrHangsUp) g_dcd = false;
            ++g_dtrDrops;
        }
        return true;
    }
    bool GetModemStatus(uint32_t* status) override {
        *status = g_dcd ? static_cast<uint32_t>(platform::kModemDcd) : 0u;
        return true;
    }
    bool Purge() override { return m_real->Purge(); }
    bool Drain() override { return m_real->Drain(); }
    long BytesWaiting() override { return m_real->BytesWaiting(); }
    bool CheckHangUp() override { return m_real->CheckHangUp(); }
    long Read(uint8_t* buffer, size_t count, uint32_t intervalMs, uint32_t totalMs) override {
        return m_real->Read(buffer, count, intervalMs, totalMs);
    }
    long ReadAvailable(uint8_t* buffer, size_t count) override { return m_real->ReadAvailable(buffer, count); }
    long Write(const uint8_t* data, size_t count, uint32_t totalMs) override {
        return m_real->Write(data, count, totalMs);
    }
    int WaitReadable(platform::Event& stop, uint32_t timeoutMs) override {
        return m_real->WaitReadable(stop, timeoutMs);
    }
    void Abort() override { m_real->Abort(); }

private:
    std::unique_ptr<platform::SerialDevice> m_real = platform::CreateSerialDevice();
};

class LineEngineWithModemLines : public LineEngine {
protected:
    void SetUp() override {
        g_dcd = true;
        g_dtrHangsUp = true;
        g_dtrDrops = 0;
        platform::SetLineDeviceFactory(&ModemLines::Make);
        LineEngine::SetUp();
    }
    void TearDown() override {
        LineEngine::TearDown();
        platform::SetLineDeviceFactory(nullptr);
    }
};

bool DtrDropped() {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (g_dtrDrops == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return g_dtrDrops > 0;
}

TEST_F(LineEngineWithModemLines, CarrierDetectGoingOffEndsTheCall) {
    const LineHandle line = Open();
    int handle = -1;
    const CallHandle call = Connect(line, &handle);
    g_dcd = false;
    m_clock.Advance(200);
    EXPECT_EQ(Next(), State(call, platform::kCallStateDisconnected, platform::kDisconnectNormal));
    m_clock.Advance(2000);
    EXPECT_TRUE(HangsUp(handle));
    ::close(handle);
    Release(call);
}

TEST_F(LineEngineWithModemLines, DropLowersDtrAndEscapesOnlyWhenTheCarrierStays) {
    const LineHandle line = Open();
    for (const bool hangsUp : {true, false}) {
        SCOPED_TRACE(hangsUp);
        g_dcd = true;
        g_dtrHangsUp = hangsUp;
        g_dtrDrops = 0;
        int handle = -1;
        const CallHandle call = Connect(line, &handle);
        const int32_t drop = platform::LineDrop(call);
        ASSERT_GT(drop, 0);
        EXPECT_TRUE(HangsUp(handle));
        ASSERT_TRUE(DtrDropped());
        m_clock.Advance(500);
        if (!hangsUp) {
            m_clock.Advance(1100);
            EXPECT_EQ(modem.NextCommand(), "+++");
            m_clock.Advance(1100);
            EXPECT_EQ(modem.NextCommand(), "ATH");
        }
        EXPECT_EQ(Next(), Reply(drop, 0));
        EXPECT_EQ(Next(), State(call, platform::kCallStateIdle));
        if (hangsUp) {
            EXPECT_EQ(modem.NextCommand(50ms), "<none>");
            modem.EnterCommandMode();  // as the modem did on the DTR drop
        }
        EXPECT_EQ(platform::LineDeallocateCall(call), 0);
        ::close(handle);
    }
}

}  // namespace

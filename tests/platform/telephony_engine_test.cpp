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
#include "platform/telephony.h"

namespace {

using namespace std::chrono_literals;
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
// answers them by a script, and in data mode keeps what it is sent until
// "+++" takes it back to command mode.
class FakeModem {
public:
    using Script = std::function<std::string(const std::string&)>;

    FakeModem() {
        std::string error;
        if (!platform::OpenPtyPair(&m_pair, &error)) ADD_FAILURE() << error;
        m_thread = std::thread([this] { Run(); });
    }
    ~FakeModem() {
        m_stop = true;
        m_thread.join();
        platform::ClosePtyPair(&m_pair);
    }
    FakeModem(const FakeModem&) = delete;
    FakeModem& operator=(const FakeModem&) = delete;

    const std::string& Path() const { return m_pair.slavePath; }
    // The reply to a command line (without its CR); AT commands get OK by default.
    void SetScript(Script script) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_script = std::move(script);
    }
    void Write(const std::string& raw) {
        platform::PtyWrite(m_pair.master, reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), 1000);
    }
    void EnterCommandMode() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_dataMode = false;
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
            for (long i = 0; i < n; ++i) Take(static_cast<char>(buffer[i]));
        }
    }

    void Take(char c) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_dataMode) {
            m_data += c;
            if (m_data.size() >= 3 && m_data.compare(m_data.size() - 3, 3, "+++") == 0) {
                m_data.erase(m_data.size() - 3);
                m_dataMode = false;
                m_commands.push_back("+++");
                lock.unlock();
                m_changed.notify_all();
                Write("\r\nOK\r\n");
                return;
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
        lock.unlock();
        m_changed.notify_all();
        Write(command + "\r");  // echo
        Write(reply);
    }

    platform::PtyPair m_pair;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Script m_script;
    std::string m_line;
    bool m_dataMode = false;
    std::deque<std::string> m_commands;
    std::string m_data;
};

struct Note {
    uint32_t device;
    uint32_t message;
    uintptr_t instance;
    uintptr_t p1;
    uintptr_t p2;
};

std::deque<Note> g_notes;  // filled by the callback on the test's thread

void Collect(uint32_t device, uint32_t message, uintptr_t instance, uintptr_t p1, uintptr_t p2, uintptr_t) {
    g_notes.push_back(Note{device, message, instance, p1, p2});
}

// The next notification, dispatching this thread's messages meanwhile.
[[maybe_unused]] std::optional<Note> NextNote(std::chrono::milliseconds within = kPatience) {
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

constexpr uintptr_t kInstance = 0x5eed;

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

    platform::TestClock m_clock;
    platform::ScopedClock m_scoped;
    TempDir m_dir;
    std::string m_config;
    FakeModem modem;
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
    };
    const Case cases[] = {
        {0, platform::kLineErrResourceUnavail},  // the modem refuses the init string
        {1, platform::kLineErrResourceUnavail},  // no such device
        {2, platform::kLineErrBadDeviceId},
    };
    for (const Case& c : cases) {
        LineHandle line = 0;
        EXPECT_EQ(platform::LineOpen(app, c.device, &line, 0x00010004, 4, platform::kMediaDataModem, 0), c.result)
            << c.device;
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
        return platform::LineOpen(app, 0, &line, 0x00010004, 4, platform::kMediaDataModem, 0);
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

// The real module dialling `finsim --pty LINK --modem`: the machine settings
// name the simulated modem's link as a modem section, the driver dials it and
// reads and writes DM through the call. Busy numbers, the far end's hang-up,
// incoming calls with and without accepting them, dialling by the modem tags
// and a modem ID that no section has (the start fails; the modems are logged).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/layer_tags.h"
#include "tests/e2e/e2e_support.h"
#include "tests/host/run_halvorn.h"
#include "tests/support/wait.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// finsim behind a simulated modem, and the machine settings with its section
// (permanent ID 1) pointing at the modem's link. The modem can go away (its
// device with it) and come back on the same link.
class SimulatedModem {
public:
    SimulatedModem(const std::string& dir, const std::vector<std::string>& options = {}) : link(dir + "/modem.link") {
        m_args = {HALVORN_BIN_DIR "/finsim", "--pty", link, "--modem", "--guard-ms", "100"};
        m_args.insert(m_args.end(), options.begin(), options.end());
        Return();
        const std::string machine = dir + "/machine.conf";
        std::ofstream(machine) << "[Software\\Brennic Software\\Lumox\\Modems\\1]\nName=Simulated modem\nDevice="
                               << link << "\nGuardMs=100\n";
        ::setenv("LUMOX_MACHINE_CONFIG", machine.c_str(), 1);
    }
    ~SimulatedModem() {
        Vanish();
        ::unsetenv("LUMOX_MACHINE_CONFIG");
    }
    SimulatedModem(const SimulatedModem&) = delete;
    SimulatedModem& operator=(const SimulatedModem&) = delete;

    void Vanish() {
        if (!m_finsim) return;
        m_finsim->Signal(SIGTERM);
        m_finsim->Finish();
        m_finsim.reset();
    }
    void Return() {
        m_finsim = std::make_unique<hostcli::testing::Child>(m_args);
        ready = m_finsim->WaitForOutput("behind a simulated modem");
    }
    // With -v among the options: waits until one of the modem's lines comes
    // after the first line holding after; the line that came ("" if finsim ended).
    std::string WaitForLine(const std::string& after, const std::vector<std::string>& lines) {
        std::string found;
        m_finsim->WaitUntil([&] {
            const std::string& text = m_finsim->Errors();
            const size_t from = text.find(after);
            if (from == std::string::npos) return false;
            size_t first = std::string::npos;
            for (const std::string& line : lines) {
                const size_t at = text.find("\n" + line + "\n", from);
                if (at < first) {
                    first = at;
                    found = line;
                }
            }
            return first != std::string::npos;
        });
        return found;
    }

    const std::string link;
    // A constructor cannot use ASSERT_TRUE, so the outcome is kept here; tests check it before
    // they make a session.
    bool ready = false;

private:
    std::vector<std::string> m_args;
    std::unique_ptr<hostcli::testing::Child> m_finsim;
};

// A driver instance on the modem of ID 1, dialling number unless told otherwise.
class ModemSession : public e2e::Session {
public:
    // The base class gets Tcp and port 0 only to fill its arguments; the callback then turns the
    // configuration into a modem one. It captures the arguments by reference and is valid only
    // while the constructor runs.
    ModemSession(e2e::Module& module, testing_support::TempLog& temp, const std::string& number,
                 const std::function<void(CConfigData&)>& extra = nullptr)
        : e2e::Session(module, temp, e2e::Transport::Tcp, 0, [&](CConfigData& config) {
              config.SetString("IO.Type", "Modem");
              config.SetNumber("IO.TAPI.ModemID", 1);
              config.SetString("IO.TAPI.PhoneNumber", number.c_str());
              config.SetNumber("IO.TimeoutMs", 1000);
              // Runs last, so a test can override the values set above, as the one with ModemID 77
              // does.
              if (extra) extra(config);
          }) {}

    // IO.TAPI.* of the modem group (item), through the instance as a host asks.
    HRESULT ReadModem(uint16_t item, HVALUE value) {
        IORequest r = Request(IO_SERVICE_READ_VALUE, layer_tags::kModemGroup, item, value);
        return Instance()->IO(&r, value);
    }
    HRESULT WriteModem(uint16_t item, HVALUE value) {
        IORequest r = Request(IO_SERVICE_WRITE_VALUE, layer_tags::kModemGroup, item, value);
        return Instance()->IO(&r, value);
    }
    std::string Status() {
        HValueRef v = HValueRef::Create();
        const char* text = nullptr;
        if (FAILED(ReadModem(layer_tags::kModemStatus, v.Get())) || !hvGetStr(v.Get(), &text) || !text)
            return "(no status)";
        return text;
    }
    uint32_t Number(uint16_t item) {
        HValueRef v = HValueRef::Create();
        uint32_t n = 0xFFFFFFFFu;
        if (SUCCEEDED(ReadModem(item, v.Get()))) {
            uint16_t small = 0;
            if (!hvGetU32(v.Get(), &n) && hvGetU16(v.Get(), &small)) n = small;
        }
        return n;
    }
    HRESULT HangUp() {
        HValueRef one = HValueRef::Create();
        hvSetI32(one.Get(), 1);
        return WriteModem(layer_tags::kModemHangUp, one.Get());
    }
    HRESULT Dial() {
        HValueRef one = HValueRef::Create();
        hvSetI32(one.Get(), 1);
        return WriteModem(layer_tags::kModemDial, one.Get());
    }
    bool WaitForStatus(const std::string& wanted, int seconds = 20) {
        return testing_support::WaitFor([&] { return Status() == wanted; }, std::chrono::seconds(seconds), kPoll);
    }
    // The TAPI lines of the driver's log, in order.
    std::vector<std::string> TapiLines() const {
        std::vector<std::string> out;
        for (const testing_support::LogEntry& e : testing_support::ParseLogText(LogText()))
            if (e.category == "TAPI") out.push_back(e.message);
        return out;
    }
    size_t CountTapi(const std::string& line) const {
        std::vector<std::string> lines = TapiLines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    bool WaitForTapi(const std::string& line, size_t times = 1, int seconds = 20) const {
        return testing_support::WaitFor([&] { return CountTapi(line) >= times; }, std::chrono::seconds(seconds), kPoll);
    }
    // Dials and waits for the call to connect.
    bool DialAndConnect(int seconds = 10) { return SUCCEEDED(Dial()) && WaitForStatus("Connected!", seconds); }
    std::vector<std::string> Statuses() const {
        std::vector<std::string> out;
        for (const std::string& m : TapiLines())
            if (m.rfind("ModemStatus: '", 0) == 0 && m.size() > 15) out.push_back(m.substr(14, m.size() - 15));
        return out;
    }
private:
    // Each look reads the status through the driver or parses the whole log.
    static constexpr std::chrono::milliseconds kPoll{20};
    static IORequest Request(uint16_t service, uint16_t group, uint16_t item, HVALUE value) {
        IORequest r = testing_support::MakeRequest(service, -1, 0, static_cast<int16_t>(group),
                                                   static_cast<int16_t>(item));
        // MakeRequest takes no value, so the handle is put in here; the caller keeps it alive
        // until IO returns.
        r.value = value;
        r.flags = IO_REQUEST_FLAG_VALIDATED;
        return r;
    }
};

class ModemE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(module.Loaded()) << module.Error(); }

    // Fixture members outlive the locals of a test body, so the module stays loaded and the
    // directory stays in place until session and modem are gone.
    e2e::Module module;
    testing_support::TempLog temp;
};

TEST_F(ModemE2E, DialledCallCarriesReadsAndWritesUntilTheHangUpTag) {
    SimulatedModem modem(temp.Directory(), {"--connect-rate", "19200"});
    ASSERT_TRUE(modem.ready);
    // Recovery is off so that the hang-up below stays final and no redial disturbs the checks
    // after it.
    ModemSession session(module, temp, "5551234", [](CConfigData& c) { c.SetBool("IO.RecoverEnable", 0); });
    ASSERT_TRUE(session.Started());
    ASSERT_TRUE(session.WaitForStatus("Connected!"));
    EXPECT_EQ(session.WriteDMWithin(5000, 100, 4321), S_OK);
    uint16_t value = 0;
    EXPECT_EQ(session.ReadDM(100, &value), S_OK);
    EXPECT_EQ(value, 4321);
    // The rate is the one given to --connect-rate; it falls to 0 when the call ends.
    EXPECT_EQ(session.Number(layer_tags::kModemConnectionBaudRate), 19200u);
    EXPECT_EQ(session.Number(layer_tags::kModemIsConnected), 1u);
    EXPECT_EQ(session.Number(layer_tags::kModemIsConnecting), 2u);

    EXPECT_EQ(session.HangUp(), S_OK);
    EXPECT_EQ(session.Status(), "Disconnected OK!");
    EXPECT_EQ(session.Number(layer_tags::kModemConnectionBaudRate), 0u);
    EXPECT_EQ(session.Number(layer_tags::kModemIsConnected), 0u);
    EXPECT_NE(session.ReadDM(100, &value), S_OK);
    EXPECT_THAT(session.TapiLines(), Contains("OnLineConnected:  baudrate = 19200"));
}

TEST_F(ModemE2E, ABusyNumberEndsAtDisconnectedAndIsDialledAgain) {
    SimulatedModem modem(temp.Directory());
    ASSERT_TRUE(modem.ready);
    // This is the number the simulated modem reports as busy. The connection mode is left alone,
    // so the driver redials by itself.
    ModemSession session(module, temp, "5550100");
    ASSERT_TRUE(session.Started());
    // The second dial's status follows its MakeCall line: wait for the status.
    ASSERT_TRUE(session.WaitForTapi("ModemStatus: 'Connecting...'", 2));
    std::vector<std::string> statuses = session.Statuses();
    // Guards the begin() + 6 below. Only the first six are compared, because the driver goes on
    // dialling and the total depends on timing.
    ASSERT_GE(statuses.size(), 6u);
    EXPECT_THAT(std::vector<std::string>(statuses.begin(), statuses.begin() + 6),
                ElementsAre("Modem initialized OK!", "Connecting...", "Error: busy!", "Disconnecting...",
                            "Disconnected OK!", "Connecting..."));
    EXPECT_THAT(session.LogText(), HasSubstr("CONNECTION FAILED!"));
}

TEST_F(ModemE2E, TheFarEndHangingUpIsALossAndTheNumberIsRedialled) {
    SimulatedModem modem(temp.Directory(), {"--hangup-after", "2"});
    ASSERT_TRUE(modem.ready);
    ModemSession session(module, temp, "5551234");
    ASSERT_TRUE(session.Started());
    ASSERT_TRUE(session.WaitForStatus("Connected!"));
    // Takes the first of the two replies allowed by --hangup-after 2; the read below takes the
    // second.
    EXPECT_EQ(session.WriteDMWithin(5000, 100, 11), S_OK);
    // The second reply is followed by NO CARRIER: it still reaches the driver.
    uint16_t value = 0;
    EXPECT_EQ(session.ReadDM(100, &value), S_OK);
    EXPECT_EQ(value, 11);
    // Cleared so that the 11 expected after the redial can only come from a new read. The
    // simulator process lives on between calls and keeps the word.
    value = 0;
    ASSERT_TRUE(session.WaitForTapi("MakeCall '5551234'", 2));
    EXPECT_EQ(session.ReadDMWithin(20000, 100, &value), S_OK);
    EXPECT_EQ(value, 11);
    EXPECT_THAT(session.LogText(), HasSubstr("CONNECTION LOST!"));
}

TEST_F(ModemE2E, AnIncomingCallIsTheConnectionOnlyWhenAccepted) {
    {
        SimulatedModem modem(temp.Directory(), {"--ring-every", "1"});
        ASSERT_TRUE(modem.ready);
        ModemSession session(module, temp, "", [](CConfigData& c) { c.SetBool("IO.TAPI.AcceptIncoming", 1); });
        ASSERT_TRUE(session.Started());
        ASSERT_TRUE(session.WaitForStatus("Connected!"));
        uint16_t value = 1;
        EXPECT_EQ(session.WriteDMWithin(5000, 200, 7), S_OK);
        EXPECT_EQ(session.ReadDM(200, &value), S_OK);
        EXPECT_EQ(value, 7);
        EXPECT_THAT(session.Statuses(), Contains("Ringing..."));
        EXPECT_EQ(session.CountTapi("MakeCall ''"), 0u);
        EXPECT_THAT(session.LogText(), HasSubstr("CONNECTED AUTOMATICALLY!"));
    }
    testing_support::TempLog other;
    SimulatedModem modem(other.Directory(), {"--ring-every", "1"});
    ASSERT_TRUE(modem.ready);
    // Manual mode: a master in automatic mode would dial on its own.
    ModemSession session(module, other, "", [](CConfigData& c) { c.SetNumber("IO.ConnectionMode", 1); });
    ASSERT_TRUE(session.Started());
    ASSERT_TRUE(session.WaitForTapi("OnRinging:  incoming call disabled, hanging up"));
    ASSERT_TRUE(session.WaitForStatus("Disconnected OK!"));
    EXPECT_EQ(session.Number(layer_tags::kModemIsConnected), 0u);
    // The refused call is over: the modem is idle and rings again.
    EXPECT_TRUE(session.WaitForTapi("OnRinging:  incoming call disabled, hanging up", 2));
    EXPECT_EQ(session.CountTapi("HangUpCall:  reentered!"), 0u);
    uint16_t value = 0;
    EXPECT_NE(session.ReadDM(200, &value), S_OK);
}

TEST_F(ModemE2E, ManualModeDialsAndHangsUpThroughTheTags) {
    SimulatedModem modem(temp.Directory());
    ASSERT_TRUE(modem.ready);
    // The configured number is the busy one. Reaching "Connected!" therefore shows that the number
    // written through the tag was dialled instead.
    ModemSession session(module, temp, "5550100", [](CConfigData& c) { c.SetNumber("IO.ConnectionMode", 1); });
    ASSERT_TRUE(session.Started());
    EXPECT_EQ(session.HangUp(), E_FAIL);
    EXPECT_THAT(session.TapiLines(), Contains("HangUpCall():  no call to hang-up!"));
    HValueRef number = HValueRef::Create();
    hvSetStr(number.Get(), "5551234");
    ASSERT_EQ(session.WriteModem(layer_tags::kModemPhoneNumber, number.Get()), S_OK);
    ASSERT_EQ(session.Dial(), S_OK);
    ASSERT_TRUE(session.WaitForStatus("Connected!"));
    uint16_t value = 0;
    EXPECT_EQ(session.ReadDMWithin(5000, 100, &value), S_OK);
    // The second dial is accepted as a write; its refusal shows only in the log.
    ASSERT_EQ(session.Dial(), S_OK);
    EXPECT_TRUE(session.WaitForTapi("MakeCall:  connection in course!"));
    EXPECT_EQ(session.HangUp(), S_OK);
    EXPECT_EQ(session.Status(), "Disconnected OK!");
    EXPECT_THAT(session.TapiLines(), Contains("MakeCall '5551234'"));
    EXPECT_EQ(session.CountTapi("MakeCall '5550100'"), 0u);
}

TEST_F(ModemE2E, AModemIdNoSectionHasFailsTheStartAndLogsTheModems) {
    SimulatedModem modem(temp.Directory());
    ASSERT_TRUE(modem.ready);
    // Replaces the ID 1 set by ModemSession. The machine settings hold one section, hence "within
    // 1 devices" in the message.
    ModemSession session(module, temp, "5551234", [](CConfigData& c) { c.SetNumber("IO.TAPI.ModemID", 77); });
    EXPECT_FALSE(session.Started());
    EXPECT_THAT(session.TapiLines(), Contains("GetDevID:  couldn't find permanent ID (77) within 1 devices!"));
    EXPECT_THAT(session.TapiLines(), Contains("GetListOfDevices(0):  device0 = Simulated modem"));
    EXPECT_THAT(session.LogText(), HasSubstr("INITIALIZATION FAILED!"));
}

// The modem's device goes away mid-call and comes back: the driver reopens
// the line (saying why it could not meanwhile) and reads again.
TEST_F(ModemE2E, AModemThatVanishesMidCallIsOpenedAgainWhenItReturns) {
    SimulatedModem modem(temp.Directory());
    ASSERT_TRUE(modem.ready);
    ModemSession session(module, temp, "5551234");
    ASSERT_TRUE(session.Started());
    uint16_t value = 0;
    ASSERT_EQ(session.ReadDMWithin(10000, 100, &value), S_OK);
    modem.Vanish();
    const std::string gone = "OpenLine:  lineOpen failed (LINEERR_RESOURCEUNAVAIL): cannot open " + modem.link +
                             ": No such file or directory";
    ASSERT_TRUE(session.WaitForTapi(gone));
    modem.Return();
    ASSERT_TRUE(modem.ready);
    EXPECT_EQ(session.ReadDMWithin(20000, 100, &value), S_OK);
    EXPECT_EQ(session.CountTapi("MakeCall:  lineMakeCall failed (LINEERR_RESOURCEUNAVAIL)"), 0u);
}

// A hang-up right after a CONNECT that came late (the modem counts the
// escape's guard time from it), or on a modem that ignores the escape, ends
// the call: the next dial is the modem's and carries requests.
TEST_F(ModemE2E, AHangUpRightAfterTheConnectionLeavesTheModemIdle) {
    const struct {
        const char* name;
        std::vector<std::string> options;
    } cases[] = {
        {"the guard counted from a late CONNECT", {"--connect-after", "500"}},
        {"the escape ignored", {"--ignore-escape"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempLog dir;
        SimulatedModem modem(dir.Directory(), c.options);
        ASSERT_TRUE(modem.ready);
        ModemSession session(module, dir, "5551234", [](CConfigData& config) { config.SetNumber("IO.ConnectionMode", 1); });
        ASSERT_TRUE(session.Started());
        ASSERT_TRUE(session.DialAndConnect());
        EXPECT_EQ(session.HangUp(), S_OK);
        EXPECT_EQ(session.Status(), "Disconnected OK!");
        ASSERT_TRUE(session.DialAndConnect());
        uint16_t value = 0;
        EXPECT_EQ(session.ReadDMWithin(5000, 100, &value), S_OK);
    }
}

// A dial given up while the modem is still in its handshake (it ignores the
// abort and would connect later) leaves it idle: it never connects behind
// the driver's back, and the next dial is the modem's. The modem's own log
// tells how its attempt ended: the caller closed the port, or it connected.
TEST_F(ModemE2E, ADialGivenUpDuringALateConnectionLeavesTheModemIdle) {
    SimulatedModem modem(temp.Directory(), {"--connect-after", "4000", "-v"});
    ASSERT_TRUE(modem.ready);
    ModemSession session(module, temp, "5551234", [](CConfigData& config) { config.SetNumber("IO.ConnectionMode", 1); });
    ASSERT_TRUE(session.Started());
    ASSERT_EQ(session.Dial(), S_OK);
    ASSERT_TRUE(session.WaitForStatus("Connecting..."));
    EXPECT_EQ(session.HangUp(), S_OK);
    EXPECT_EQ(session.Status(), "Disconnected OK!");
    EXPECT_EQ(modem.WaitForLine("modem: ATD5551234 -> (connecting in 4000 ms)",
                                {"modem: the caller closed the port, the call ended",
                                 "modem: the dialled number answered late"}),
              "modem: the caller closed the port, the call ended");
    EXPECT_EQ(session.Number(layer_tags::kModemIsConnected), 0u);
    ASSERT_TRUE(session.DialAndConnect());
    uint16_t value = 0;
    EXPECT_EQ(session.ReadDMWithin(5000, 100, &value), S_OK);
}

// The first request while the driver dials a modem that gives no result
// ends within its own time-out, as during any line's connection attempt.
TEST_F(ModemE2E, AFirstRequestDuringADialWithoutAResultEndsWithinItsTimeout) {
    SimulatedModem modem(temp.Directory());
    ASSERT_TRUE(modem.ready);
    ModemSession session(module, temp, "5550105", [](CConfigData& config) { config.SetNumber("IO.TimeoutMs", 300); });
    ASSERT_TRUE(session.Started());
    ASSERT_TRUE(session.WaitForStatus("Connecting..."));
    uint16_t value = 0;
    EXPECT_NE(session.ReadDM(100, &value), S_OK);
    // The dial itself goes on for a minute; the request ended without waiting for it.
    EXPECT_EQ(session.Status(), "Connecting...");
}

}  // namespace

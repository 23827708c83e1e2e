// The halvorn command and the real module against `finsim --pty` over Host
// Link on a pseudo-terminal: COM7 mapped to finsim's link in the machine
// settings, the FINS serial defaults (9600 7E2), reads and writes of several
// data types; and a line that echoes, which needs echo suppression.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/host/run_halvorn.h"
#include "tests/support/temp_log.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

int Halvorn(const std::string& settings, const std::string& arguments, const std::string& dir, std::string* out) {
    const std::string capture = dir + "/halvorn.out";
    const std::string command = "'" HALVORN_BIN_DIR "/halvorn' --settings '" + settings + "' " + arguments + " >'" +
                                capture + "' 2>&1";
    int status = std::system(command.c_str());
    *out = testing_support::ReadFileText(capture);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// finsim on a pseudo-terminal behind dir/plc.link, COM7 mapped to it, and a
// settings file pointing the driver at COM7 with its log on.
class SerialPlc {
public:
    SerialPlc(const std::string& dir, bool echo, const std::vector<std::string>& faults = {})
        : m_dir(dir), m_link(dir + "/plc.link") {
        std::vector<std::string> args = {HALVORN_BIN_DIR "/finsim", "--pty", m_link};
        if (echo) args.push_back("--echo");
        args.insert(args.end(), faults.begin(), faults.end());
        m_finsim = std::make_unique<hostcli::testing::Child>(args);
        ready = m_finsim->WaitForOutput("finsim: Host Link on pseudo-terminal");
        const std::string machine = dir + "/machine.conf";
        ::setenv("LUMOX_MACHINE_CONFIG", machine.c_str(), 1);
        settings = dir + "/s.cfg";
        std::string out;
        ready = ready && Run("config port COM7 " + m_link, &out) == 0 && Run("config init", &out) == 0 &&
                Run("config target serial://COM7", &out) == 0 && Run("config set IO.Log.Enable 1 --type bool", &out) == 0 &&
                Run("config set IO.Log.Filename '" + dir + "/driver.log'", &out) == 0;
    }
    ~SerialPlc() {
        m_finsim->Signal(SIGTERM);
        m_finsim->Finish();
        ::unsetenv("LUMOX_MACHINE_CONFIG");
    }
    int Run(const std::string& arguments, std::string* out) { return Halvorn(settings, arguments, m_dir, out); }
    std::string Log() const { return testing_support::ReadFileText(m_dir + "/driver.log"); }

    bool ready = false;
    std::string settings;

private:
    std::string m_dir;
    std::string m_link;
    std::unique_ptr<hostcli::testing::Child> m_finsim;
};

TEST(SerialE2E, WritesAndReadsOfSeveralTypesOverAPseudoTerminal) {
    testing_support::TempLog temp;
    SerialPlc plc(temp.Directory(), false);
    ASSERT_TRUE(plc.ready);
    struct Case {
        const char* tag;
        const char* value;
        const char* shown;
    };
    const Case cases[] = {
        {"D100", "1234", "1234"},
        {"D200:i32", "-70000", "-70000"},
        {"D300:f32", "2.5", "2.5"},
        {"D400:str6", "'abcdef'", "abcdef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        std::string out;
        ASSERT_EQ(plc.Run(std::string("write ") + c.tag + " " + c.value, &out), 0) << out;
        ASSERT_EQ(plc.Run(std::string("read ") + c.tag, &out), 0) << out;
        EXPECT_THAT(out, HasSubstr(c.shown));
    }
    std::string log = plc.Log();
    EXPECT_THAT(log, HasSubstr("Opening COM7:9600,7,EVEN,2 ..."));
    EXPECT_THAT(log, HasSubstr("Port opened!"));
}

TEST(SerialE2E, AnEchoingLineNeedsEchoSuppression) {
    testing_support::TempLog temp;
    SerialPlc plc(temp.Directory(), true);
    ASSERT_TRUE(plc.ready);
    std::string out;
    EXPECT_EQ(plc.Run("read D100", &out), 1) << out;
    EXPECT_THAT(out, HasSubstr("ERROR"));
    ASSERT_EQ(plc.Run("config set IO.Serial.SupressEcho 1 --type bool", &out), 0) << out;
    ASSERT_EQ(plc.Run("write D100 4321", &out), 0) << out;
    ASSERT_EQ(plc.Run("read D100", &out), 0) << out;
    EXPECT_THAT(out, HasSubstr("4321"));
}

TEST(SerialE2E, ALineThatAnswersBadlyFailsEachReadWithinItsTimeOut) {
    struct Case {
        std::vector<std::string> faults;
        const char* logged;  // what the driver's log names
    };
    const Case cases[] = {
        {{"--drop-every", "1"}, " TIMEOUT"},                  // answers nothing
        {{"--close-mid-reply-every", "1"}, " TIMEOUT"},       // half a frame
        {{"--bad-fcs-every", "1"}, "Bad FCS in the reply"},   // corrupted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults[0]);
        testing_support::TempLog temp;
        SerialPlc plc(temp.Directory(), false, c.faults);
        ASSERT_TRUE(plc.ready);
        std::string out;
        ASSERT_EQ(plc.Run("config set IO.TimeoutMs 200", &out), 0) << out;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(plc.Run("read D100", &out), 1) << out;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_THAT(plc.Log(), HasSubstr(c.logged));
    }
    // Noise before each reply is passed over: the reads work.
    testing_support::TempLog temp;
    SerialPlc plc(temp.Directory(), false, {"--noise"});
    ASSERT_TRUE(plc.ready);
    std::string out;
    EXPECT_EQ(plc.Run("read D100", &out), 0) << out;
}

}  // namespace

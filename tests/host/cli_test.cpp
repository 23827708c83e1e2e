// The halvorn command run as a child process against the built driver module.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/frontends.h"
#include "tests/host/run_halvorn.h"

namespace hostcli {
namespace {

using testing::Child;
using testing::ProcessResult;
using testing::RunProcess;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class HalvornCommand : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/halvorn-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_settings = m_dir + "/s.cfg";
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::vector<std::string> Args(std::vector<std::string> rest) const {
        std::vector<std::string> args = {std::string(HALVORN_BIN_DIR) + "/halvorn", "--settings", m_settings};
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    }
    ProcessResult Run(std::vector<std::string> rest, const std::string& input = "") const {
        return RunProcess(Args(std::move(rest)), input, m_dir);
    }
    // A configuration that starts without a network: the driver goes OFFLINE.
    void InitOffline(const std::string& extra = "") {
        ASSERT_EQ(Run({"config", "init"}).status, 0);
        ASSERT_EQ(Run({"config", "set", "IO.Type", "None"}).status, 0);
        if (!extra.empty()) {
            std::ofstream out(m_settings, std::ios::app);
            out << extra;
        }
    }
    std::vector<std::string> Logs() const {
        std::vector<std::string> names;
        DIR* d = opendir(m_dir.c_str());
        while (dirent* e = d ? readdir(d) : nullptr) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.substr(n.size() - 4) == ".log") names.push_back(n);
        }
        if (d) closedir(d);
        return names;
    }

    std::string m_dir;
    std::string m_settings;
};

TEST_F(HalvornCommand, InitWritesTheDriverDefaultsAndGetPrintsDumpText) {
    ProcessResult init = Run({"config", "init"});
    ASSERT_EQ(init.status, 0) << init.err;
    std::string file = ReadFile(m_settings);
    EXPECT_NE(file.find("\nIO.Type = str:'Ethernet'\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\nIO.TimeoutMs = u32:1000\n"), std::string::npos) << file;

    EXPECT_EQ(Run({"config", "get", "IO.Type"}).out, "'Ethernet'\n");
    EXPECT_EQ(Run({"config", "get", "io.timeoutms"}).out, "1000\n");

    ProcessResult again = Run({"config", "init"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    EXPECT_EQ(ReadFile(m_settings), file);

    ProcessResult missing = Run({"config", "get", "IO.NoSuchKey"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no parameter 'IO.NoSuchKey'"), std::string::npos) << missing.err;
}

TEST_F(HalvornCommand, OlderKeysAreMigratedAndSavedBack) {
    WriteFile(m_settings, "# plant 7\nIO.msTimeout = u32:3000\nIO.RecoverPeriod = u32:5\nIO.Type = str:'None'\n");
    ProcessResult show = Run({"config", "show"});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_NE(show.out.find("IO.TimeoutMs = 3000\n"), std::string::npos) << show.out;
    std::string file = ReadFile(m_settings);
    EXPECT_EQ(file.rfind("# plant 7\n", 0), 0u) << "the comment block stays: " << file;
    EXPECT_NE(file.find("\nIO.TimeoutMs = u32:3000\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\nIO.RecoverPeriodSec = u32:5\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("msTimeout"), std::string::npos) << file;
}

TEST_F(HalvornCommand, UnchangedSettingsAreNotRewritten) {
    // No IO.msTimeout: the driver neither changes nor saves the value.
    const std::string text = "IO.RecoverPeriod = u32:5   # old key, kept\n\n# note\nIO.Type=str:'None'\n";
    WriteFile(m_settings, text);
    ASSERT_EQ(Run({"config", "show"}).status, 0);
    ASSERT_EQ(Run({"validate", "IO.WorkOnline"}).status, 0);
    EXPECT_EQ(ReadFile(m_settings), text);
}

TEST_F(HalvornCommand, DamagedSettingsAreRefusedAndLeftUntouched) {
    const std::string text = "IO.Type = str:'None'\nIO.TimeoutMs = u64:5\n";
    WriteFile(m_settings, text);
    for (std::vector<std::string> cmd : {std::vector<std::string>{"config", "show"},
                                         std::vector<std::string>{"config", "set", "IO.TimeoutMs", "5"},
                                         std::vector<std::string>{"exec"}}) {
        ProcessResult r = Run(cmd, "start\nstop\n");
        EXPECT_EQ(r.status, 1) << cmd[0];
        EXPECT_NE(r.err.find(m_settings + ":2: unknown type 'u64'"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(ReadFile(m_settings), text);

    ProcessResult none = RunProcess({std::string(HALVORN_BIN_DIR) + "/halvorn", "--settings", m_dir + "/nope.cfg",
                                     "config", "show"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("config init"), std::string::npos) << none.err;
}

TEST_F(HalvornCommand, ADialogThatCannotBeShownPrintsTheReasonTheDriverLogged) {
    ASSERT_EQ(Run({"config", "init"}).status, 0);
    const std::string before = ReadFile(m_settings);
    // The child inherits the environment: no display of any kind.
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (const char* value = getenv(name)) saved.emplace_back(name, value);
        unsetenv(name);
    }
    ProcessResult r = Run({"config", "dialog"});
    for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the configuration dialog could not be shown: drvDriverDialog() - ERROR: the configuration "
                         "dialog is not available: no display"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("cancelled"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(m_settings), before);
}

TEST_F(HalvornCommand, SetKeepsTheStoredTypeAndDeleteRemoves) {
    ASSERT_EQ(Run({"config", "init"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* line;  // expected in the file afterwards
    };
    const Case cases[] = {
        {{"config", "set", "IO.TimeoutMs", "3000"}, 0, "IO.TimeoutMs = u32:3000"},
        {{"config", "set", "IO.Type", "Serial"}, 0, "IO.Type = str:'Serial'"},
        {{"config", "set", "IO.Log.Enable", "on", "--type", "bool"}, 0, "IO.Log.Enable = i32:1"},
        {{"config", "set", "IO.Ethernet.MainIP", "10"}, 0, "IO.Ethernet.MainIP = str:'10'"},
        {{"config", "set", "Fins.PlcType", "1"}, 0, "Fins.PlcType = u32:1"},
        {{"config", "set", "My.Ratio", "r64:0.25"}, 0, "My.Ratio = r64:0.25"},
        {{"config", "set", "IO.TimeoutMs", "fast"}, 1, "IO.TimeoutMs = u32:3000"},
        {{"config", "set", "IO.TimeoutMs", "1", "--type", "u64"}, 2, "IO.TimeoutMs = u32:3000"},
        // Keys not in the file take the schema's type; ranges refuse what the driver cannot use.
        {{"config", "set", "IO.Ethernet.PingEnable", "true"}, 0, "IO.Ethernet.PingEnable = i32:1"},
        {{"config", "set", "IO.Serial.RTS", "2"}, 0, "IO.Serial.RTS = u32:2"},
        {{"config", "set", "IO.Ethernet.MainPort", "70000"}, 1, "IO.Ethernet.MainPort = u32:9600"},
        {{"config", "set", "IO.Ethernet.ListenPort", "u32:65536"}, 1, nullptr},
        {{"config", "delete", "My.Ratio"}, 0, nullptr},
        {{"config", "delete", "My.Ratio"}, 1, nullptr},
    };
    for (const Case& c : cases) {
        ProcessResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[2] << ": " << r.err;
        if (c.line) {
            EXPECT_NE(ReadFile(m_settings).find(std::string("\n") + c.line + "\n"), std::string::npos) << c.line;
        }
    }
    EXPECT_EQ(ReadFile(m_settings).find("My.Ratio"), std::string::npos);
    EXPECT_EQ(ReadFile(m_settings).find("IO.Ethernet.ListenPort"), std::string::npos);
    ProcessResult refused = Run({"config", "set", "IO.Ethernet.MainPort", "70000"});
    EXPECT_NE(refused.err.find("IO.Ethernet.MainPort: 70000 is out of range; it takes a number from 0 to 65535"),
              std::string::npos)
        << refused.err;
}

// Mistakes a person makes, each refused before anything is stored or sent,
// saying what was expected; the simulator sees no request at all.
TEST_F(HalvornCommand, BadInputIsRefusedSayingWhatWasExpected) {
    finsim::Server plc;
    finsim::ServerOptions options;
    options.udp = {"127.0.0.1", 0};
    std::string error;
    ASSERT_TRUE(plc.Start(options, &error)) << error;
    ASSERT_EQ(Run({"config", "init"}).status, 0);
    ASSERT_EQ(Run({"config", "target", "udp://127.0.0.1:" + std::to_string(plc.UdpPort()), "--fins", "0.1.0"}).status, 0);
    ASSERT_TRUE(plc.Model().WriteWord(0x82, 110, 0x4142));
    const std::string file = ReadFile(m_settings);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;  // in the output or the error output
    };
    const Case cases[] = {
        {{"config", "set", "IO.TimoutMs", "500"}, 1, "'IO.TimoutMs' is no key of the driver (did you mean 'IO.TimeoutMs'?)"},
        {{"config", "set", "IO.TimoutMs", "u32:500"}, 1, "did you mean 'IO.TimeoutMs'?"},
        {{"config", "set", "IO.Type", "Ethernett"}, 1, "'Ethernett' is not a choice (did you mean 'Ethernet'?)"},
        {{"config", "set", "IO.Serial.DataBits", "9"}, 1, "IO.Serial.DataBits: 9 is out of range; it takes one of 7 or 8"},
        {{"config", "set", "IO.Serial.Parity", "9"}, 1, "it takes one of 0 (None), 1 (Odd), 2 (Even)"},
        {{"config", "set", "IO.Serial.Parity", "Evn"}, 1, "did you mean 'Even'?"},
        {{"config", "set", "IO.TimeoutMs", "999999"}, 1, "999999 is out of range; it takes a number from 0 to 60000"},
        {{"config", "set", "IO.TimeoutMs", "str:'x'"}, 1, "a text is not a number"},
        {{"config", "set", "IO.Log.Enable", "maybe"}, 1, "'maybe' is not a boolean"},
        {{"config", "set", "Fins.AddressList.0", "1.2.300"}, 1, "'1.2.300' is no FINS address"},
        // --fins takes what Fins.AddressList.N takes, so no run after it notes the stored address.
        {{"config", "target", "udp://plc:9600", "--fins", "1.2.300"}, 2, "--fins is NET.NODE.UNIT"},
        {{"config", "target", "udp://plc:9600", "--fins", "0010.0.0"}, 2, "--fins is NET.NODE.UNIT"},
        {{"config", "set", "", "5"}, 2, "config set needs a key"},
        {{"write", "PLC.Clock", "2024-05-17T10:30"}, 1, "ERROR PLC.Clock: a time (UTC) is expected"},
        {{"write", "CIO10.04", "2"}, 1, "ERROR CIO10.04: a bit takes 0 or 1"},
        {{"write", "PLC.Model", "x"}, 1, "ERROR PLC.Model: read only"},
        {{"write", "PLC.Status", "0"}, 1, "ERROR PLC.Status: read only"},
        {{"write", "IO.PhysicalLayerStatus", "1"}, 1, "ERROR IO.PhysicalLayerStatus: read only: the driver validates"},
        {{"write", "D110:str4", "toolongtext"}, 1, "the text has 11 characters and the tag holds 4"},
        {{"write", "D100", "str:'abc'"}, 1, "ERROR D100: a u16 number is expected, not a text"},
        {{"write", "D100", "-5"}, 1, "ERROR D100: "},
        {{"read", "D100", "--jsn"}, 2, "unknown option '--jsn' for read (did you mean '--json'?)"},
        {{"poll", "D100", "--cout", "3"}, 2, "did you mean '--count'?"},
        {{"raed", "D100"}, 2, "unknown command 'raed' (did you mean 'read'?)"},
        {{"config", "target", "serial:///dev/halvorn-none"}, 2, "no COM port is mapped to /dev/halvorn-none"},
    };
    for (const Case& c : cases) {
        ProcessResult r = Run(c.args);
        const std::string shown = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(r.status, c.status) << shown << ": " << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << shown << ": " << r.out << r.err;
    }
    EXPECT_EQ(ReadFile(m_settings), file) << "nothing was stored";
    EXPECT_EQ(plc.Requests(), 0u) << "nothing was sent";
    uint16_t word = 0;
    ASSERT_TRUE(plc.Model().ReadWord(0x82, 110, &word));
    EXPECT_EQ(word, 0x4142);

    // What the help texts list is taken: a choice by its name, a bit as true, the
    // clock as a time, options after the command, the settings from HALVORN_SETTINGS.
    EXPECT_EQ(Run({"config", "set", "IO.Serial.Parity", "Even"}).out, "IO.Serial.Parity = 2\n");
    EXPECT_EQ(Run({"config", "set", "IO.Type", "ethernet"}).out, "IO.Type = 'Ethernet'\n");
    EXPECT_EQ(Run({"write", "CIO10.04", "true"}).status, 0);
    EXPECT_EQ(Run({"write", "PLC.Clock", "2024-05-17T10:30:00Z"}).status, 0);
    ProcessResult after = RunProcess({std::string(HALVORN_BIN_DIR) + "/halvorn", "read", "CIO10.04", "--settings", m_settings});
    EXPECT_EQ(after.out, "1\n") << after.err;
    ProcessResult fromEnvironment = RunProcess(
        {"/usr/bin/env", "HALVORN_SETTINGS=" + m_settings, std::string(HALVORN_BIN_DIR) + "/halvorn", "config", "get", "IO.Serial.Parity"});
    EXPECT_EQ(fromEnvironment.out, "2\n") << fromEnvironment.err;
}

// A hand-edited file: a bare value is refused with the line's form; a slip of a
// key and a value the driver cannot use are named on every run.
TEST_F(HalvornCommand, HandEditedSettingsAreCheckedAgainstTheSchema) {
    WriteFile(m_settings, "IO.Type = str:'None'\nIO.Ethernet.MainIP = 127.0.0.1\n");
    ProcessResult bare = Run({"config", "show"});
    EXPECT_EQ(bare.status, 1);
    EXPECT_NE(bare.err.find(":2: unknown type '127.0.0.1'; a line is NAME = TYPE:VALUE, e.g. "
                            "IO.Ethernet.MainIP = str:'127.0.0.1'"),
              std::string::npos)
        << bare.err;
    WriteFile(m_settings, "IO.Type = str:'None'\nIO.TimoutMs = u32:500\nIO.TimeoutMs = u32:99999\nMy.Own = u32:1\n");
    ProcessResult notes = Run({"config", "get", "IO.Type"});
    EXPECT_EQ(notes.status, 0);
    EXPECT_NE(notes.err.find("'IO.TimoutMs' is no key of the driver (did you mean 'IO.TimeoutMs'?)"), std::string::npos)
        << notes.err;
    EXPECT_NE(notes.err.find("IO.TimeoutMs: 99999 is out of range"), std::string::npos) << notes.err;
    EXPECT_EQ(notes.err.find("My.Own"), std::string::npos) << "a key of the host's own is left alone: " << notes.err;
    // Mending a key is not noted as wrong on the way; the other one still is.
    ProcessResult mend = Run({"config", "set", "IO.TimeoutMs", "500"});
    EXPECT_EQ(mend.status, 0);
    EXPECT_EQ(mend.err.find("99999"), std::string::npos) << mend.err;
    EXPECT_NE(mend.err.find("IO.TimoutMs"), std::string::npos) << mend.err;
    EXPECT_EQ(Run({"config", "delete", "IO.TimoutMs"}).err, "");
}

TEST_F(HalvornCommand, RewritesGoThroughALinkAndKeepPermissions) {
    const std::string real = m_dir + "/real.cfg";
    WriteFile(real, "IO.Type = str:'None'\nIO.TimeoutMs = u32:1000\n");
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(symlink("real.cfg", m_settings.c_str()), 0);
    ProcessResult r = Run({"config", "set", "IO.TimeoutMs", "2500"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat link {};
    ASSERT_EQ(lstat(m_settings.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link stays a link";
    struct stat target {};
    ASSERT_EQ(stat(real.c_str(), &target), 0);
    EXPECT_EQ(target.st_mode & 0777, 0640u);
    EXPECT_NE(ReadFile(real).find("\nIO.TimeoutMs = u32:2500\n"), std::string::npos) << ReadFile(real);
    std::vector<std::string> names;
    DIR* d = opendir(m_dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    if (d) closedir(d);
    EXPECT_EQ(names.size(), 2u) << "no temporary file is left behind";
}

TEST_F(HalvornCommand, ExecWritesStartAndStopToTheDatedLog) {
    InitOffline();
    ASSERT_EQ(Run({"config", "set", "IO.Log.Enable", "1", "--type", "bool"}).status, 0);
    ASSERT_EQ(Run({"config", "set", "IO.Log.Filename", m_dir + "/fins_%DATE%.log"}).status, 0);
    ProcessResult r = Run({"exec"}, "start\nstop\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OK\nOK\n");
    std::vector<std::string> logs = Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(std::regex_match(logs[0], std::regex("fins_[0-9]{4}_[0-9]{2}_[0-9]{2}\\.log"))) << logs[0];
    std::string log = ReadFile(m_dir + "/" + logs[0]);
    size_t name = log.find("DRIVER\tDriver name:  Halvorn v2.0.2 (LumoxLib v2.0.37)");
    size_t version = log.find("DRIVER\tLumoxLib version 2.0.37");
    size_t start = log.find("DRIVER\tdrvStartComm(0,0,0,0)");
    size_t stop = log.find("DRIVER\tdrvStopComm(0,0,0,0)");
    ASSERT_NE(name, std::string::npos) << log;
    ASSERT_NE(version, std::string::npos) << log;
    ASSERT_NE(start, std::string::npos) << log;
    ASSERT_NE(stop, std::string::npos) << log;
    EXPECT_LT(name, version);
    EXPECT_LT(version, start);
    EXPECT_LT(start, stop);
}

// A log file in a folder that does not exist: the driver says so once, the
// LOG status reads 0, and halvorn passes the reason on as a warning.
TEST_F(HalvornCommand, ALogFileThatCannotBeOpenedIsAWarningAndTheLogStatusIsOff) {
    InitOffline();
    const std::string missing = m_dir + "/no-such-folder/fins.log";
    ASSERT_EQ(Run({"config", "set", "IO.Log.Enable", "1", "--type", "bool"}).status, 0);
    ASSERT_EQ(Run({"config", "set", "IO.Log.Filename", missing}).status, 0);
    ProcessResult r = Run({"exec"}, "start\nstatus LOG\nstatus LOGFILE\nstop\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OK\n0\n" + missing + "\nOK\n");
    EXPECT_EQ(r.err, "halvorn: warning: Cannot open the log file '" + missing +
                         "': No such file or directory; the log stays closed.\n");
    EXPECT_TRUE(Logs().empty());
}

TEST_F(HalvornCommand, ExecPrintsOneResultLinePerCommandAndFailsOnErrors) {
    InitOffline();
    const std::string input =
        "# requests before start fail with the driver's code\n"
        "read 0.111.100.0\n"
        "\n"
        "validate IO.WorkOnline\n"
        "validate -1.0.0.1[4]\n"
        "validate -1.0.2.0\n"
        "start\n"
        "read IO.WorkOnline\n"
        "read IO.LumoxEvent\n"
        "write IO.TimeoutMs 3000\n"
        "read IO.TimeoutMs\n"
        "write IO.SetConfigurationParameters str:'IO.TimeoutMs' u32:5\n"
        "read IO.TimeoutMs\n"
        "status LOG\n"
        "status log\n"
        "frobnicate\n"
        "read 0.1.2\n"
        "sleep 1\n"
        "stop\n";
    ProcessResult r = Run({"exec"}, input);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out,
              "ERROR 0.111.100.0: the driver is not started (hr=8004E010 IO_E_NOT_STARTED)\n"
              "-1.0.0.4 I32 rw\n"
              "-1.0.0.1[4] HVAL rw\n"
              "ERROR -1.0.2.0: Tag(65535.0.2.0).Validate = ERROR (80004005) (hr=80004005 E_FAIL)\n"
              "OK\n"
              "0\n"
              "\n"
              "OK\n"
              "3000\n"
              "OK\n"
              "5\n"
              "0\n"
              "ERROR log: drvGetStatus('log') = error, invalid parameter (hr=80070057 E_INVALIDARG)\n"
              "ERROR unknown command 'frobnicate'\n"
              "ERROR tag '0.1.2': numbers are N1.N2.N3.N4 (four numbers), e.g. 0.111.100.0\n"
              "OK\n"
              "OK\n");
    // Changes made through the started driver live in its copy only.
    EXPECT_EQ(Run({"config", "get", "IO.TimeoutMs"}).out, "1000\n");

    ProcessResult ok = Run({"exec"}, "start\nread IO.WorkOnline\nstop\n");
    EXPECT_EQ(ok.status, 0);
}

TEST_F(HalvornCommand, SingleRequestsStartAndStopTheDriver) {
    InitOffline();
    ProcessResult read = Run({"read", "IO.WorkOnline"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "0\n");
    ProcessResult write = Run({"write", "IO.WorkOnline", "0"});
    EXPECT_EQ(write.status, 0) << write.err;
    EXPECT_EQ(write.out, "OK\n");
    // Validation refuses the numbers before any request is made.
    ProcessResult bad = Run({"read", "-1.1.0.0"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "ERROR -1.1.0.0: Tag(65535.1.0.0).Validate = ERROR (80004005) (hr=80004005 E_FAIL)\n");
}

TEST_F(HalvornCommand, PollReadsEveryTagEachRound) {
    InitOffline();
    ASSERT_EQ(Run({"config", "set", "IO.Log.Enable", "1", "--type", "bool"}).status, 0);
    ASSERT_EQ(Run({"config", "set", "IO.Log.Filename", m_dir + "/poll.log"}).status, 0);
    ProcessResult r = Run({"poll", "IO.WorkOnline", "-1.0.0.2", "--interval", "1", "--count", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"((\d\d:\d\d:\d\d\.\d{3} (IO\.WorkOnline|-1\.0\.0\.2) 0\n){4})")))
        << r.out;
    // Each tag is validated once, not on every round.
    std::string log = ReadFile(m_dir + "/poll.log");
    size_t validations = 0;
    for (size_t at = log.find(".Validate = "); at != std::string::npos; at = log.find(".Validate = ", at + 1))
        ++validations;
    EXPECT_EQ(validations, 2u) << log;
    // A tag the driver refuses stops the poll before the driver starts.
    ProcessResult bad = Run({"poll", "IO.WorkOnline", "IO.NoSuchTag", "--count", "1"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out,
              "ERROR IO.NoSuchTag: the driver has no tag of that name; Tag('IO.NoSuchTag').Validate = ERROR (80004001) "
              "(hr=80004001 E_NOTIMPL)\n");
    EXPECT_EQ(Run({"poll", "--count", "1"}).status, 2);
}

TEST_F(HalvornCommand, BrowsePrintsTheImportTreeAsAnOutline) {
    InitOffline();
    ProcessResult r = Run({"browse"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {"Lumox/\n", "\n  General/\n", "\n    IO.LumoxEvent  r  [4]\n", "\n      .0 EventType\n",
                             "\n      .3 EventDescription\n", "\n    IO.WorkOnline  rw\n",
                             "\n    IO.SetConfigurationParameters  w\n", "\n  Statistics/\n",
                             "\n    IO.Stats.Total.BytesSent  r\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
}

TEST_F(HalvornCommand, FriendlyAddressesNeedAConfiguredTarget) {
    InitOffline();
    ProcessResult r = Run({"read", "D100"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("ERROR D100: no FINS destination is configured"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("config target"), std::string::npos) << r.out;

    ProcessResult t = Run({"config", "target", "udp://127.0.0.1:9601"});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(Run({"config", "get", "IO.Type"}).out, "'Ethernet'\n");
    EXPECT_EQ(Run({"config", "get", "IO.Ethernet.Transport"}).out, "'UDP'\n");
    EXPECT_EQ(Run({"config", "get", "IO.Ethernet.MainIP"}).out, "'127.0.0.1'\n");
    EXPECT_EQ(Run({"config", "get", "IO.Ethernet.MainPort"}).out, "9601\n");
    EXPECT_EQ(Run({"config", "get", "IO.Ethernet.UseIPv6"}).out, "0\n");
    // An IPv6 address turns the driver's IPv6 switch on, any other host off again.
    ASSERT_EQ(Run({"config", "target", "udp://[::1]:9601"}).status, 0);
    EXPECT_EQ(Run({"config", "get", "IO.Ethernet.MainIP"}).out, "'::1'\n");
    EXPECT_EQ(Run({"config", "get", "IO.Ethernet.UseIPv6"}).out, "1\n");
    EXPECT_EQ(Run({"config", "get", "Fins.AddressListSize"}).out, "1\n");
    EXPECT_EQ(Run({"config", "get", "Fins.AddressList.0"}).out, "'0.0.0'\n");
    // An existing destination list is kept unless --fins names one.
    ASSERT_EQ(Run({"config", "target", "tcp://plc:9600"}).status, 0);
    EXPECT_EQ(Run({"config", "get", "Fins.AddressList.0"}).out, "'0.0.0'\n");
    ASSERT_EQ(Run({"config", "target", "tcp://plc:9600", "--fins", "1.2.0"}).status, 0);
    EXPECT_EQ(Run({"config", "get", "Fins.AddressList.0"}).out, "'1.2.0'\n");
    EXPECT_EQ(Run({"config", "get", "IO.Ethernet.Transport"}).out, "'TCP'\n");

    ProcessResult v = Run({"validate", "D100:i32"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.out, "0.3111.100.0 HVAL rw\n");

    // On a CV PLC the EM banks above 7 and the EM bits would land on other areas.
    ASSERT_EQ(Run({"config", "set", "Fins.PlcType", "1"}).status, 0);
    EXPECT_EQ(Run({"validate", "E7_0"}).out, "0.124.0.0 HVAL rw\n");
    for (const char* tag : {"E8_0", "E0_5.1"}) {
        ProcessResult cv = Run({"validate", tag});
        EXPECT_EQ(cv.status, 1) << tag;
        EXPECT_NE(cv.out.find("EM words of banks 0 to 7 only"), std::string::npos) << cv.out;
    }
}

TEST_F(HalvornCommand, ARunWithAnEthernetLayerEndsCleanly) {
    // Nothing listens on the port: the read fails, and the program must still end
    // normally after the driver's layer thread and pool were in use.
    ASSERT_EQ(Run({"config", "init"}).status, 0);
    ASSERT_EQ(Run({"config", "target", "udp://127.0.0.1:9"}).status, 0);
    ProcessResult r = Run({"exec"}, "start\nread D100\nstop\n");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.substr(0, 3), "OK\n");
    EXPECT_NE(r.out.find("\nERROR D100: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" (hr=80004005 E_FAIL)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// The signal watcher, the reading thread and the driver's threads meet here.
using HalvornInterruptConcurrency = HalvornCommand;

TEST_F(HalvornInterruptConcurrency, CtrlCEndsALongExecCleanly) {
    InitOffline();
    ASSERT_EQ(Run({"config", "set", "IO.Log.Enable", "1", "--type", "bool"}).status, 0);
    ASSERT_EQ(Run({"config", "set", "IO.Log.Filename", m_dir + "/run.log"}).status, 0);
    Child child(Args({"exec"}), m_dir);
    child.Write("start\nsleep 600000\nread IO.WorkOnline\n");
    ASSERT_TRUE(child.WaitForOutput("OK\n"));
    child.Signal(SIGINT);
    ProcessResult r = child.Finish();
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.out, "OK\n") << "nothing runs after the interrupted sleep";
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    EXPECT_NE(ReadFile(m_dir + "/run.log").find("drvStopComm(0,0,0,0)"), std::string::npos);
}

TEST_F(HalvornInterruptConcurrency, CtrlCEndsAPollThatHasNoCount) {
    InitOffline();
    ASSERT_EQ(Run({"config", "set", "IO.Log.Enable", "1", "--type", "bool"}).status, 0);
    ASSERT_EQ(Run({"config", "set", "IO.Log.Filename", m_dir + "/poll.log"}).status, 0);
    Child child(Args({"poll", "IO.WorkOnline", "--interval", "50"}), m_dir);
    ASSERT_TRUE(child.WaitForOutput(" IO.WorkOnline 0\n"));
    child.Signal(SIGINT);
    ProcessResult r = child.Finish();
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(ReadFile(m_dir + "/poll.log").find("drvStopComm(0,0,0,0)"), std::string::npos);
}

// A PLC that takes every datagram and never answers.
class SilentUdpPeer {
public:
    SilentUdpPeer() {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
    }
    ~SilentUdpPeer() {
        if (m_fd >= 0) close(m_fd);
    }
    uint16_t Port() const { return m_port; }
    // Whether a request arrived (a bound far below IO.TimeoutMs, in case none comes).
    bool RequestArrived() {
        pollfd p{m_fd, POLLIN, 0};
        char buf[2048];
        return poll(&p, 1, 20000) == 1 && recv(m_fd, buf, sizeof buf, 0) > 0;
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// A time-out names where and how long; a port nobody serves is told apart from a silent PLC.
TEST_F(HalvornCommand, AFailedReadSaysWhereItWentAndHowLongItWaited) {
    ASSERT_EQ(Run({"config", "init"}).status, 0);
    ASSERT_EQ(Run({"config", "set", "IO.TimeoutMs", "200"}).status, 0);
    uint16_t closedPort = 0;
    {
        SilentUdpPeer gone;
        closedPort = gone.Port();
    }
    SilentUdpPeer silent;
    const struct {
        uint16_t port;
        std::string expected;
    } cases[] = {
        {silent.Port(), "no reply from 127.0.0.1:" + std::to_string(silent.Port()) + " (UDP) within 200 ms (IO.TimeoutMs)"},
        {closedPort, "nothing serves FINS/UDP at 127.0.0.1:" + std::to_string(closedPort) + " (UDP)"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Run({"config", "target", "udp://127.0.0.1:" + std::to_string(c.port)}).status, 0);
        ProcessResult r = Run({"read", "D100"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.rfind("ERROR D100: " + c.expected, 0), 0u) << r.out;
    }
}

// Runs halvorn with its error output, and with output too its output, on a
// terminal (a pseudo-terminal of the test's own); returns what it showed.
std::string OnATerminal(const std::vector<std::string>& args, bool output = false) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no pty";
    const std::string slavePath = ptsname(master);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
        int null = open("/dev/null", O_RDWR);
        if (slave < 0 || null < 0) _exit(126);
        dup2(null, 0);
        dup2(output ? slave : null, 1);
        dup2(slave, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string shown;
    for (;;) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child (the last holder of the slave) has ended
        shown.append(buf, static_cast<size_t>(n));
    }
    waitpid(pid, nullptr, 0);
    close(master);
    return shown;
}

// A person at a terminal sees the connection progress on the error output
// and monitor redrawn in place; a pipe gets neither.
TEST_F(HalvornCommand, ATerminalShowsProgressAndAMonitorRedrawnInPlace) {
    finsim::Server plc;
    finsim::ServerOptions options;
    options.tcp = {"127.0.0.1", 0};
    std::string error;
    ASSERT_TRUE(plc.Start(options, &error)) << error;
    ASSERT_EQ(Run({"config", "init"}).status, 0);
    ASSERT_EQ(Run({"config", "target", "tcp://127.0.0.1:" + std::to_string(plc.TcpPort()), "--fins", "0.1.0"}).status, 0);
    const std::string shown = OnATerminal(Args({"read", "D100"}));
    for (const char* line : {"halvorn: CONNECTING...", "halvorn: connecting socket to '127.0.0.1'", "halvorn: CONNECTED!"})
        EXPECT_NE(shown.find(line), std::string::npos) << line << " in: " << shown;
    EXPECT_EQ(shown.find("TERMINAT"), std::string::npos) << "the stop is no progress: " << shown;
    EXPECT_EQ(Run({"read", "D100"}).err, "");

    // monitor draws its table over the previous one on a terminal: up three lines, each cleared.
    const std::string view = OnATerminal(Args({"monitor", "D100", "D101", "--count", "2", "--interval", "1"}), true);
    EXPECT_NE(view.find("\x1b[3F\x1b[2KTAG"), std::string::npos) << view;
}

// One signal while a request waits for a reply that would take IO.TimeoutMs
// (30 s) ends it at once: the driver goes offline and is stopped, and the
// status tells the signal. Left alone, the read would end after 30 s with 1.
TEST_F(HalvornInterruptConcurrency, OneSignalEndsARequestWaitingForASilentPeer) {
    struct Case {
        const char* name;
        std::vector<std::string> command;
        std::string input;
        int sig;
        int status;
    };
    const Case cases[] = {
        {"read, Ctrl-C", {"read", "D100"}, "", SIGINT, 130},
        {"poll, SIGTERM", {"poll", "D100", "--interval", "10"}, "", SIGTERM, 143},
        {"exec, SIGTERM", {"exec"}, "start\nread D100\nread D101\n", SIGTERM, 143},
    };
    ASSERT_EQ(Run({"config", "init"}).status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilentUdpPeer peer;
        ASSERT_NE(peer.Port(), 0);
        ASSERT_EQ(Run({"config", "target", "udp://127.0.0.1:" + std::to_string(peer.Port()), "--fins", "0.1.0"}).status, 0);
        ASSERT_EQ(Run({"config", "set", "IO.TimeoutMs", "30000"}).status, 0);
        ASSERT_EQ(Run({"config", "set", "IO.Log.Enable", "1"}).status, 0);
        ASSERT_EQ(Run({"config", "set", "IO.Log.Filename", m_dir + "/signal.log"}).status, 0);
        std::remove((m_dir + "/signal.log").c_str());
        Child child(Args(c.command), m_dir);
        child.Write(c.input);
        ASSERT_TRUE(peer.RequestArrived());
        child.Signal(c.sig);
        ProcessResult r = child.Finish();
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find("ERROR D100: interrupted, the driver was taken offline"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("D101"), std::string::npos) << "nothing runs after the interrupt: " << r.out;
        EXPECT_NE(r.err.find("halvorn: interrupted, stopping"), std::string::npos) << r.err;
        // The layer was stopped under the pending read, not after its time-out.
        const std::string log = ReadFile(m_dir + "/signal.log");
        const size_t stopping = log.find("Stopping physical layer thread...");
        const size_t failed = log.find("Tag(0.111.100.0).ReadValue = ERROR");
        EXPECT_TRUE(stopping != std::string::npos && failed != std::string::npos && stopping < failed) << log;
        EXPECT_NE(log.find("drvStopComm(0,0,0,0)", failed == std::string::npos ? 0 : failed), std::string::npos) << log;
    }
}

// The dialog's loop takes no signal itself: SIGTERM closes it, unsaved. The signal
// is sent once the dialog's library is loaded, so it finds the dialog being shown.
TEST_F(HalvornInterruptConcurrency, SigtermEndsTheConfigurationDialogUnsaved) {
    if (access(HALVORN_BIN_DIR "/libhalvorn-dialogs.so", R_OK) != 0) GTEST_SKIP() << "built without the Qt dialog";
    InitOffline();
    const std::string before = ReadFile(m_settings);
    std::vector<std::string> args = {"/usr/bin/env", "QT_QPA_PLATFORM=offscreen"};
    for (std::string& a : Args({"config", "dialog"})) args.push_back(std::move(a));
    Child child(args, m_dir);
    ASSERT_TRUE(child.WaitUntilMapped("libhalvorn-dialogs.so"));
    child.Signal(SIGTERM);
    ProcessResult r = child.Finish();
    EXPECT_EQ(r.status, 143) << r.err;
    EXPECT_NE(r.err.find("halvorn: interrupted, the dialog is closed without saving"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(m_settings), before);
}

// Runs halvorn with LUMOX_MACHINE_CONFIG naming machine settings of the test's own.
class HalvornDialUp : public HalvornCommand {
protected:
    void SetUp() override {
        HalvornCommand::SetUp();
        m_machine = m_dir + "/lumox.conf";
    }
    ProcessResult RunWithMachine(std::vector<std::string> rest, const std::string& input = "") const {
        std::vector<std::string> args = {"/usr/bin/env", "LUMOX_MACHINE_CONFIG=" + m_machine};
        for (std::string& a : Args(std::move(rest))) args.push_back(std::move(a));
        return RunProcess(args, input, m_dir);
    }
    std::string m_machine;
};

TEST_F(HalvornDialUp, ModemsListsTheModemSectionsOrSaysWhereToAddOne) {
    WriteFile(m_machine,
              "[Software\\Brennic Software\\Lumox\\Ports]\nCOM7=/dev/ttyUSB1\n"
              "[Software\\Brennic Software\\Lumox\\Modems\\12]\nName=Plant 2\nDevice=/dev/ttyUSB0\n"
              "[Software\\Brennic Software\\Lumox\\Modems\\spare]\nDevice=/dev/ttyS3\n"
              "[Software\\Brennic Software\\Lumox\\Modems\\3]\nDevice=/dev/ttyS2\nMedia=voice\n");
    ProcessResult list = RunWithMachine({"modems"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out,
              "ID  NAME     DEVICE        MEDIA\n"
              "12  Plant 2  /dev/ttyUSB0  data\n"
              "3   No Name  /dev/ttyS2    voice\n");
    ProcessResult json = RunWithMachine({"modems", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out,
              "{\"id\":12,\"name\":\"Plant 2\",\"device\":\"/dev/ttyUSB0\",\"media\":\"data\"}\n"
              "{\"id\":3,\"name\":null,\"device\":\"/dev/ttyS2\",\"media\":\"voice\"}\n");

    std::remove(m_machine.c_str());
    ProcessResult none = RunWithMachine({"modems"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("no modems are configured in " + m_machine + " (the file does not exist)"), std::string::npos)
        << none.err;
    EXPECT_NE(none.err.find("[Software\\Brennic Software\\Lumox\\Modems\\ID]"), std::string::npos) << none.err;
    ProcessResult help = RunWithMachine({"modems", "--help"});
    EXPECT_NE(help.out.find("Device=/dev/ttyUSB0\n"), std::string::npos) << help.out;
    EXPECT_EQ(RunWithMachine({"modems", "--all"}).status, 2);
}

// Machine settings that are no file (a FIFO nobody writes) are named at once,
// not waited on; an entry written twice is changed where the driver reads it,
// and the user is told.
TEST_F(HalvornDialUp, MachineSettingsThatAreNoFileOrHoldDuplicatesAreSaidSo) {
    ASSERT_EQ(::mkfifo(m_machine.c_str(), 0600), 0);
    ProcessResult fifo = RunWithMachine({"modems"});
    EXPECT_EQ(fifo.status, 1);
    EXPECT_EQ(fifo.err, "halvorn: cannot read " + m_machine + ": not a regular file\n");
    ProcessResult port = RunWithMachine({"config", "port", "COM7", "/dev/new"});
    EXPECT_EQ(port.status, 1);
    EXPECT_NE(port.err.find("not a regular file"), std::string::npos) << port.err;

    std::remove(m_machine.c_str());
    WriteFile(m_machine, "[Software\\Brennic Software\\Lumox\\Ports]\nCOM7=/dev/a\nCOM7=/dev/b\n");
    port = RunWithMachine({"config", "port", "COM7", "/dev/new"});
    EXPECT_EQ(port.status, 0) << port.err;
    EXPECT_EQ(port.err, "halvorn: warning: " + m_machine +
                            " holds COM7 2 times; the last one is what the driver reads, and it was changed\n");
    EXPECT_EQ(ReadFile(m_machine), "[Software\\Brennic Software\\Lumox\\Ports]\nCOM7=/dev/a\nCOM7=/dev/new\n");
}

TEST_F(HalvornDialUp, ModemTargetNotesAModemTheDriverWillNotFind) {
    ASSERT_EQ(Run({"config", "init"}).status, 0);
    WriteFile(m_machine, "[Software\\Brennic Software\\Lumox\\Modems\\3]\nDevice=/dev/ttyS2\n");
    ProcessResult known = RunWithMachine({"config", "target", "modem://3/555%200199"});
    EXPECT_EQ(known.status, 0) << known.err;
    EXPECT_EQ(known.err, "");
    EXPECT_NE(known.out.find("IO.TAPI.PhoneNumber = '555 0199'\n"), std::string::npos) << known.out;
    ProcessResult unknown = RunWithMachine({"config", "target", "modem://4/5550199"});
    EXPECT_EQ(unknown.status, 0) << "the target is stored anyway";
    EXPECT_NE(unknown.err.find("note: no modem has the ID 4 in " + m_machine), std::string::npos) << unknown.err;
    EXPECT_EQ(Run({"config", "get", "IO.TAPI.ModemID"}).out, "4\n");
    EXPECT_EQ(Run({"config", "get", "IO.Type"}).out, "'Modem'\n");
    // A refused target changes nothing.
    EXPECT_EQ(RunWithMachine({"config", "target", "modem://3/12%0D%0AATH"}).status, 2);
    EXPECT_EQ(Run({"config", "get", "IO.TAPI.ModemID"}).out, "4\n");
}

TEST_F(HalvornDialUp, DialAndHangupFailClearlyWithoutAUsableModem) {
    InitOffline();
    struct Case {
        const char* name;
        std::vector<std::string> setup;  // a config command run first (empty: none)
        std::string machine;             // the machine settings file's text (empty: no file)
        std::vector<std::string> command;
        int status;
        const char* err;  // expected in standard error (or, with an empty err, "" there)
        const char* out;  // expected in standard output
    };
    const std::string modem3 = "[Software\\Brennic Software\\Lumox\\Modems\\3]\nDevice=" + m_dir + "/no-such-tty\n";
    const Case cases[] = {
        {"not a modem", {}, modem3, {"dial"}, 1, "dial needs IO.Type 'Modem' (it is 'None')", ""},
        {"hang up, not a modem", {}, modem3, {"hangup"}, 1, "hangup needs IO.Type 'Modem'", ""},
        {"no modems", {"config", "target", "modem://0/5550199"}, "", {"dial", "5550199"}, 1,
         "cannot dial: no modems are configured in", ""},
        {"another modem", {"config", "target", "modem://9/5550199"}, modem3, {"dial"}, 1,
         "cannot dial: no modem has the ID 9", ""},
        // The modem's device is missing: the driver cannot start its layer.
        {"no device", {"config", "target", "modem://3/5550199"}, modem3, {"dial", "--wait", "5"}, 1,
         "note: modem 3 is the device '", "ERROR start: OpenLine:  lineOpen failed"},
        {"two numbers", {}, modem3, {"dial", "1", "2"}, 2, "usage: dial [NUMBER] [--wait SECONDS]", ""},
        {"no wait", {}, modem3, {"dial", "--wait", "0"}, 2, "--wait needs a number of seconds", ""},
        {"hang up what", {}, modem3, {"hangup", "now"}, 2, "hangup takes no arguments", ""},
    };
    for (const Case& c : cases) {
        if (!c.setup.empty()) {
            ASSERT_EQ(RunWithMachine(c.setup).status, 0) << c.name;
        }
        if (c.machine.empty()) std::remove(m_machine.c_str());
        else WriteFile(m_machine, c.machine);
        ProcessResult r = RunWithMachine(c.command);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << c.name << ": " << r.out;
    }
}

TEST_F(HalvornDialUp, ExecDialAndHangupNeedAStartedModemLayer) {
    InitOffline();
    ProcessResult r = Run({"exec"}, "dial 5550199\nstart\ndial '555 0199' --wait 1\ndial 1 2\nhangup\nstop\n");
    EXPECT_EQ(r.status, 1);
    const std::string noModem =
        "ERROR IO.TAPI.ModemStatus: no modem answers (the driver needs IO.Type 'Modem' and must be ONLINE) "
        "(hr=80004005 E_FAIL)\n";
    EXPECT_EQ(r.out, "ERROR IO.TAPI.ModemStatus: the driver is not started (hr=8004E010 IO_E_NOT_STARTED)\n"
                     "OK\n" +
                         noModem + "ERROR usage: dial [NUMBER] [--wait SECONDS]\n" + noModem + "OK\n");
}

TEST_F(HalvornCommand, HelpAndUsageErrors) {
    ProcessResult help = RunProcess({std::string(HALVORN_BIN_DIR) + "/halvorn", "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"config target", "0.111.100.0[10].3", "D100:i32", "E2_100", "str:'", "--interval",
                             "modem://ID/NUMBER", "ras://HOST:PORT/AT-COMMAND", "dial [NUMBER]", "hangup", "modems"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    ProcessResult cmdHelp = Run({"exec", "--help"});
    EXPECT_EQ(cmdHelp.status, 0);
    EXPECT_NE(cmdHelp.out.find("setstatus NAME VALUE"), std::string::npos);
    EXPECT_NE(cmdHelp.out.find("dial [NUMBER] [--wait S]"), std::string::npos);
    for (const char* command : {"dial", "hangup", "modems"}) {
        ProcessResult h = Run({"help", command});
        EXPECT_EQ(h.status, 0) << command;
        EXPECT_EQ(h.out.rfind(command, 0), 0u) << h.out;
    }
    // help COMMAND and COMMAND --help print the same, the tag notation with a tag's command.
    for (const char* command : {"read", "dial"}) {
        ProcessResult h = Run({"help", command});
        EXPECT_EQ(h.out, Run({command, "--help"}).out) << command;
        EXPECT_EQ(h.out.find("D100:i32") != std::string::npos, std::string(command) == "read") << h.out;
    }
    ProcessResult slip = Run({"raed", "--help"});
    EXPECT_EQ(slip.status, 2);
    EXPECT_NE(slip.err.find("unknown command 'raed' (did you mean 'read'?)"), std::string::npos) << slip.err;

    EXPECT_EQ(RunProcess({std::string(HALVORN_BIN_DIR) + "/halvorn", "config", "show"}).status, 2);
    EXPECT_EQ(Run({"dance"}).status, 2);
    EXPECT_EQ(Run({"read"}).status, 2);
    ProcessResult badDriver = Run({"--driver", m_dir + "/missing.so", "config", "init"});
    EXPECT_EQ(badDriver.status, 1);
    EXPECT_NE(badDriver.err.find("cannot load the driver"), std::string::npos) << badDriver.err;
}

}  // namespace
}  // namespace hostcli

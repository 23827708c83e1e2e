// The halvorn command against the simulated PLC, over UDP and over Host Link on TCP.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/frontends.h"
#include "tests/host/run_halvorn.h"
#include "tests/support/loopback.h"

namespace hostcli {
namespace {

using testing::ProcessResult;
using testing::RunProcess;

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The name becomes the last part of the test's name, so it may hold only letters, digits and
// underscores.
struct Transport {
    const char* name;
    bool udp;
};

// Every test gets a directory, a settings file and a simulated PLC of its own. Each Run is a
// separate process, so the settings file and the PLC's memory are all that one run can hand to the
// next within a test.
class HalvornAgainstPlc : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/halvorn-plc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // Only the endpoint of the transport under test is set. Its port 0 lets the system choose
        // a free one, so tests running side by side do not collide.
        finsim::ServerOptions options;
        (GetParam().udp ? options.udp : options.tcp) = finsim::Endpoint{"127.0.0.1", 0};
        // Has to agree with the node in the destination 0.1.0 that is passed to config target
        // below.
        options.node = 1;
        std::string error;
        ASSERT_TRUE(m_server.Start(options, &error)) << error;
        // The real port is known only once the server has started, which is why the target URL is
        // put together after Start.
        uint16_t port = GetParam().udp ? m_server.UdpPort() : m_server.TcpPort();
        ASSERT_EQ(Run({"config", "init"}).status, 0);
        std::string url = std::string(GetParam().udp ? "udp" : "tcp") + "://127.0.0.1:" + std::to_string(port);
        ProcessResult target = Run({"config", "target", url, "--fins", "0.1.0"});
        ASSERT_EQ(target.status, 0) << target.err;
    }
    // The server is stopped before the directory goes. The result of rm is checked, so a directory
    // that cannot be removed fails the test instead of piling up in /tmp.
    void TearDown() override {
        m_server.Stop();
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Puts --settings ahead of the command words so that every call works on the same file. The
    // child also runs inside the test's directory, and input becomes the whole of its standard
    // input, which is then closed.
    ProcessResult Run(std::vector<std::string> rest, const std::string& input = "") const {
        std::vector<std::string> args = {std::string(HALVORN_BIN_DIR) + "/halvorn", "--settings", m_dir + "/s.cfg"};
        args.insert(args.end(), rest.begin(), rest.end());
        return RunProcess(args, input, m_dir);
    }

    std::string m_dir;
    // Belongs to the test process, so its memory outlives the commands that write to it.
    finsim::Server m_server;
};

// The writing process has ended before the reading one starts, so 1234 can only come back from the
// PLC and not from anything the driver remembered.
TEST_P(HalvornAgainstPlc, WhatOneRunWritesTheNextReads) {
    ProcessResult w = Run({"write", "D100", "1234"});
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_EQ(w.out, "OK\n");
    ProcessResult r = Run({"read", "D100"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1234\n");
    // The same word through the numeric notation, and in the driver's rendering.
    EXPECT_EQ(Run({"read", "0.111.100.0"}).out, "1234\n");
    EXPECT_EQ(Run({"read", "D100", "--raw"}).out, "array(1;HVAL) {1234}\n");

    ProcessResult j = Run({"read", "D100", "--json"});
    ASSERT_EQ(j.status, 0) << j.err;
    nlohmann::json o = nlohmann::json::parse(j.out);
    EXPECT_EQ(o["tag"], "D100");
    EXPECT_EQ(o["numbers"], "0.111.100.0");
    EXPECT_EQ(o["type"], "U16");
    EXPECT_EQ(o["value"], 1234);
    EXPECT_EQ(o["quality"], 192);
    // Only the shape is checked, since the time changes from run to run: three digits of
    // milliseconds and a closing Z.
    EXPECT_TRUE(std::regex_match(o["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << o["timestamp"];
    EXPECT_TRUE(o["error"].is_null());

    // A count turns the value into an array, the type into array(U16), and adds [3] to the
    // numbers. Only the first word was written; the two after it are still 0 in the new PLC.
    ProcessResult block = Run({"read", "D100", "3", "--json"});
    nlohmann::json b = nlohmann::json::parse(block.out);
    EXPECT_EQ(b["numbers"], "0.111.100.0[3]");
    EXPECT_EQ(b["type"], "array(U16)");
    EXPECT_EQ(b["value"], nlohmann::json::parse("[1234,0,0]"));
}

TEST_P(HalvornAgainstPlc, DataTypesBlocksAndBitsRoundTripInOneSession) {
    // Some answers differ from what was written. BCD 1234 is stored as hexadecimal 1234, which
    // reads as 4660 when taken as a plain word. Writing 20 30 from index 1 turns 1 2 3 4 into 1 20
    // 30 4, and two words from index 2 are then 30 4. Bit 3 of CIO10 has the value 8, and the text
    // is filled up with blanks to its 10 characters.
    const std::string input =
        "start\n"
        "write D200:f32 2.5\n"
        "read D200:f32\n"
        "write D300:str10 'Hi there'\n"
        "read D300:str10\n"
        "write D400:i32 -70000\n"
        "read D400:i32\n"
        "write D402:bcd 1234\n"
        "read 0.111.402.0\n"
        "write D500[4] 1 2 3 4\n"
        "write D500[4].1 20 30\n"
        "read D500[4]\n"
        "read D500[4].2 2\n"
        "write CIO10.03 1\n"
        "read CIO10\n"
        "write D100 -1\n"
        "stop\n";
    // Plain values are what write takes back; --raw keeps the driver's rendering.
    struct Form {
        // Null stands for no option, the plain form.
        const char* option;
        const char* expected;
    };
    const Form forms[] = {
        {nullptr,
         "OK\n"
         "OK\n"
         "2.5\n"
         "OK\n"
         "Hi there  \n"
         "OK\n"
         "-70000\n"
         "OK\n"
         "4660\n"
         "OK\n"
         "OK\n"
         "1 20 30 4\n"
         "30 4\n"
         "OK\n"
         "8\n"
         "ERROR D100: value '-1' is out of range for u16 (0 to 65535)\n"
         "OK\n"},
        {"--raw",
         "OK\n"
         "OK\n"
         "array(1;HVAL) {2.5}\n"
         "OK\n"
         "array(1;HVAL) {'Hi there  '}\n"
         "OK\n"
         "array(1;HVAL) {-70000}\n"
         "OK\n"
         "array(1;HVAL) {4660}\n"
         "OK\n"
         "OK\n"
         "array(4;HVAL) {1,20,30,4}\n"
         "array(2;HVAL) {30,4}\n"
         "OK\n"
         "array(1;HVAL) {8}\n"
         "ERROR D100: value '-1' is out of range for u16 (0 to 65535)\n"
         "OK\n"},
    };
    // The second pass meets the values the first one left in the PLC. That does no harm, because
    // the session writes each address before it reads it.
    for (const Form& f : forms) {
        std::vector<std::string> args = {"exec"};
        if (f.option) args.push_back(f.option);
        ProcessResult r = Run(args, input);
        // One refused write is enough for status 1, but it does not end the session: the stop
        // after it still answers OK.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, f.expected) << (f.option ? f.option : "plain");
    }
}

TEST_P(HalvornAgainstPlc, FailuresSayWhy) {
    struct Case {
        std::vector<std::string> args;
        const char* reason;  // a part of the line after "ERROR TAG: "
        // Searched for together with a line feed, so the code has to be the last thing on its
        // line.
        const char* code;
    };
    const Case cases[] = {
        {{"read", "IO.NoSuchTag"}, "the driver has no tag of that name; Tag('IO.NoSuchTag').Validate = ERROR", "(hr=80004001 E_NOTIMPL)"},
        // The PLC refuses the address with end code 1103 (address range).
        {{"read", "D32760[100]"}, "Returned end-code [1103h]", "(hr=80004005 E_FAIL)"},
        {{"read", "0.111.65000.0"}, "Returned end-code [1103h]", "(hr=80004005 E_FAIL)"},
    };
    // Taken before the failing reads and compared after them. The comparison must stay ahead of
    // the time-out change further down, which alters the file on purpose.
    const std::string settings = ReadFile(m_dir + "/s.cfg");
    for (const Case& c : cases) {
        ProcessResult r = Run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        std::string prefix = "ERROR " + c.args[1] + ": ";
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // line begins with the prefix.
        EXPECT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string(c.code) + "\n"), std::string::npos) << r.out;
    }
    // The reasons come without turning the user's log on: the settings stay as they were.
    EXPECT_EQ(ReadFile(m_dir + "/s.cfg"), settings);
    // A reply that never comes.
    ASSERT_EQ(Run({"config", "set", "IO.TimeoutMs", "100"}).status, 0);
    // With dropEvery at 1 no request gets its reply. The fault is set on the running server, so
    // the port in the settings stays valid and the command fails by waiting, not by being refused.
    finsim::ServerOptions drop;
    drop.dropEvery = 1;
    m_server.SetFaults(drop);
    ProcessResult t = Run({"read", "D100", "--json"});
    EXPECT_EQ(t.status, 1);
    // In JSON form the failure is still one object on standard output, with a null value and the
    // reason as text, so a reader of the output need not expect a second format.
    nlohmann::json o = nlohmann::json::parse(t.out);
    EXPECT_TRUE(o["value"].is_null());
    EXPECT_NE(o["error"].get<std::string>().find("TIMEOUT"), std::string::npos) << t.out;
}

TEST(HalvornWithoutPlc, ARefusedConnectionNamesTheAddress) {
    char pattern[] = "/tmp/halvorn-refused-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    testing_support::RefusingPort refusing;
    std::string port = std::to_string(refusing.port);
    auto run = [&](std::vector<std::string> rest) {
        std::vector<std::string> args = {std::string(HALVORN_BIN_DIR) + "/halvorn", "--settings", dir + "/s.cfg"};
        args.insert(args.end(), rest.begin(), rest.end());
        return RunProcess(args, "", dir);
    };
    ASSERT_EQ(run({"config", "init"}).status, 0);
    ASSERT_EQ(run({"config", "target", "tcp://127.0.0.1:" + port}).status, 0);
    ProcessResult r = run({"read", "D100"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("ERROR D100: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("WSAECONNREFUSED"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("'127.0.0.1' on port " + port), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(hr=80004005 E_FAIL)\n"), std::string::npos) << r.out;
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

// --json is JSON whatever the PLC holds: a Latin-1 text (0xE9 is no UTF-8)
// comes out with U+FFFD for the byte, and the numbers of D32768 are unsigned.
TEST_P(HalvornAgainstPlc, JsonIsValidForAnyTextThePlcHolds) {
    ASSERT_TRUE(m_server.Model().WriteWord(0x82, 110, 0x43E9));  // "C", then a Latin-1 e-acute
    ASSERT_TRUE(m_server.Model().WriteWord(0x82, 111, 0x2241));  // a quote, "A"
    ProcessResult r = Run({"read", "D110:str4", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json o = nlohmann::json::parse(r.out);  // throws on invalid JSON or UTF-8
    EXPECT_EQ(o["value"], "C\xEF\xBF\xBD\"A");
    EXPECT_EQ(o["numbers"], "0.7111.110.4");

    ProcessResult failed = Run({"read", "D32768", "--json"});
    EXPECT_EQ(failed.status, 1);
    nlohmann::json f = nlohmann::json::parse(failed.out);
    EXPECT_EQ(f["numbers"], "0.111.32768.0");
    EXPECT_TRUE(f["value"].is_null());
    EXPECT_EQ(f["hr"], "80004005");
    EXPECT_FALSE(f["error"].get<std::string>().empty());
}

// What a person watching sees: an end code with its meaning, PLC.Status in
// words, poll --changes printing a tag only when it changed, monitor's table,
// and the summary each ends with.
TEST_P(HalvornAgainstPlc, ReadsAndPollsExplainThemselves) {
    ProcessResult range = Run({"read", "D32768"});
    EXPECT_EQ(range.status, 1);
    EXPECT_NE(range.out.find("end-code [1103h] (parameter error: address range error"), std::string::npos) << range.out;
    EXPECT_EQ(Run({"read", "PLC.Status"}).out.rfind("PROGRAM mode, stopped; no fatal error; no non-fatal error", 0), 0u);

    // D100 stays as it is; the bytes sent grow with every read.
    ProcessResult changes = Run({"poll", "D100", "IO.Stats.Total.BytesSent", "--changes", "--count", "3", "--interval", "1"});
    ASSERT_EQ(changes.status, 0) << changes.err;
    std::istringstream lines(changes.out);
    int d100 = 0, sent = 0;
    for (std::string line; std::getline(lines, line);) {
        d100 += line.find(" D100 ") != std::string::npos;
        sent += line.find(" IO.Stats.Total.BytesSent ") != std::string::npos;
    }
    EXPECT_EQ(d100, 1) << changes.out;
    EXPECT_EQ(sent, 3) << changes.out;
    EXPECT_NE(changes.err.find("halvorn: poll: 6 reads, 0 failed; latency min "), std::string::npos) << changes.err;

    ProcessResult monitor = Run({"monitor", "D100", "PLC.Status", "--count", "2", "--interval", "1"});
    ASSERT_EQ(monitor.status, 0) << monitor.err;
    EXPECT_TRUE(std::regex_search(monitor.out, std::regex("^TAG +VALUE +CHANGES\nD100 +0 +0\nPLC.Status +PROGRAM mode")))
        << monitor.out;
    EXPECT_EQ(monitor.out.find("\x1b["), std::string::npos) << "no redrawing into a pipe";
    EXPECT_NE(monitor.err.find("halvorn: monitor: 4 reads, 0 failed"), std::string::npos) << monitor.err;
}

TEST_P(HalvornAgainstPlc, PollShowsTheLinkConnected) {
    ProcessResult r = Run({"poll", "D100", "IO.PhysicalLayerStatus", "--interval", "1", "--count", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    // TIME TAG VALUE
    std::regex line(R"((\d\d:\d\d:\d\d\.\d{3}) (D100 0|IO\.PhysicalLayerStatus 2))");
    std::istringstream lines(r.out);
    // Two tags in two rounds make four lines. The pattern accepts the tags in either order, so it
    // is the exact --raw text below that fixes the order within a round.
    int count = 0;
    for (std::string l; std::getline(lines, l); ++count) EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_EQ(count, 4) << r.out;

    ProcessResult raw = Run({"poll", "D100", "IO.PhysicalLayerStatus", "--interval", "1", "--count", "2", "--raw"});
    EXPECT_EQ(raw.out,
              "D100 = array(1;HVAL) {0}\nIO.PhysicalLayerStatus = 2\n"
              "D100 = array(1;HVAL) {0}\nIO.PhysicalLayerStatus = 2\n");

    ProcessResult json = Run({"poll", "D100", "IO.PhysicalLayerStatus", "--interval", "1", "--count", "1", "--json"});
    std::istringstream objects(json.out);
    std::string first, second;
    // One round gives one object per tag, in the order of the arguments. A missing line has to end
    // the test here, because parsing an empty text would throw.
    ASSERT_TRUE(std::getline(objects, first) && std::getline(objects, second)) << json.out;
    EXPECT_EQ(nlohmann::json::parse(first)["value"], 0);
    EXPECT_EQ(nlohmann::json::parse(second)["tag"], "IO.PhysicalLayerStatus");
    EXPECT_EQ(nlohmann::json::parse(second)["value"], 2);
}

// Runs each TEST_P above once per transport, with the transport's name at the end of the test
// name.
INSTANTIATE_TEST_SUITE_P(Transports, HalvornAgainstPlc,
                         ::testing::Values(Transport{"Udp", true}, Transport{"HostLinkTcp", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hostcli

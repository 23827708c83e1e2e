// halvorn demo run as a child process, as make demo runs it: the simulator in
// its own process, the real driver module loaded with dlopen.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/directory.h"
#include "platform/file_content.h"
#include "tests/host/run_halvorn.h"

namespace hostcli {
namespace {

using testing::ProcessResult;
using testing::RunProcess;

// Runs the built halvorn binary as a child process and judges it by its exit status, its printed
// text and the files it leaves. Each test gets a fresh directory with a tmp subdirectory inside;
// Demo passes that subdirectory to the child as TMPDIR, and LeftInTmp then lists what the run left
// there. Files a test wants to keep, such as a settings file, go directly under m_dir and so don't
// count as leftovers. Section cuts the printed text into its headed parts, so a check can't be met
// by a line from another part. One test repeats over three transports, while the others cover
// reused settings, kept files and failing runs.
class HalvornDemo : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/halvorn-demo-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_tmp = m_dir + "/tmp";
        ASSERT_EQ(mkdir(m_tmp.c_str(), 0700), 0);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The demo with its temporary directory under our own, so what it leaves is seen.
    ProcessResult Demo(std::vector<std::string> rest) const {
        // Going through env sets TMPDIR for the child alone; the environment of the test process
        // stays unchanged.
        std::vector<std::string> args = {"/usr/bin/env", "TMPDIR=" + m_tmp, std::string(HALVORN_BIN_DIR) + "/halvorn"};
        args.insert(args.end(), rest.begin(), rest.end());
        return RunProcess(args, "", m_dir);
    }
    std::vector<std::string> LeftInTmp() const { return platform::ListDirectory(m_tmp); }

    std::string m_dir;
    std::string m_tmp;
};

// The lines of the section under the heading that starts with title.
std::string Section(const std::string& out, const std::string& title) {
    // The leading newline ties the match to the start of a line. A missing heading gives an empty
    // string, which makes the callers' searches for text fail.
    size_t at = out.find("\n== " + title);
    if (at == std::string::npos) return "";
    // Starting one past the heading keeps it from finding itself; the last section runs to the end
    // of the output.
    size_t end = out.find("\n== ", at + 1);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

struct Transport {
    const char* name;
    std::vector<std::string> options;
    // How the dumps of the command and the reply frames begin.
    const char* txStart;
    const char* rxStart;
};
// GoogleTest finds this overload by argument type and prints the transport's name in failure
// messages instead of its raw bytes.
void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

class HalvornDemoTransports : public HalvornDemo, public ::testing::WithParamInterface<Transport> {};

TEST_P(HalvornDemoTransports, WrittenValuesAreReadBackAndEverythingIsCleanedUp) {
    std::vector<std::string> args = {"demo"};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    ProcessResult r = Demo(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    // The last read of every written tag shows the written value.
    struct ReadBack {
        const char* tag;
        const char* numbers;
        // Compared with the end of the line. The two leading spaces are part of the match, so
        // 14321 can't pass for 4321.
        const char* value;
    };
    // The array row shows the low word first: -70000 is 0xFFFEEE90 in 32 bits, so D102 holds
    // 0xEE90 = 61072 and D103 holds 0xFFFE = 65534.
    const ReadBack readBacks[] = {
        {"D100", "0.111.100.0", "  4321"},
        {"D102:i32", "0.3111.102.0", "  -70000"},
        {"D104:f32", "0.6111.104.0", "  2.5"},
        {"D110:str10", "0.7111.110.10", "  Halvorn   "},
        {"CIO10.03", "0.100.10.3", "  1"},
        // The preset D101 beside the written words, D102-D103 holding -70000.
        {"D100[4]", "0.111.100.0[4]", "  4321 5678 61072 65534"},
    };
    std::string tour = Section(r.out, "Reads and writes");
    for (const ReadBack& b : readBacks) {
        std::string last;
        std::istringstream lines(tour);
        // Later matches overwrite earlier ones, leaving the final read. The space after the tag
        // keeps D100 from also matching the D100[4] lines.
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(std::string(b.tag) + " ", 0) == 0 && line.find(" read ") != std::string::npos) last = line;
        EXPECT_NE(last.find(b.numbers), std::string::npos) << b.tag << ": " << last;
        // The size check prevents the unsigned subtraction from wrapping when the line is shorter
        // than the value; the whole line is then compared and the check fails.
        EXPECT_EQ(last.size() >= std::strlen(b.value) ? last.substr(last.size() - std::strlen(b.value)) : last,
                  b.value)
            << b.tag;
    }

    // The road of one write and one read: the trace lines around the frames on the wire.
    for (const char* title : {"The road of a request: write", "The road of a request: read"}) {
        std::string road = Section(r.out, title);
        EXPECT_NE(road.find("TAG\tTag(0.3111.102.0).Validate"), std::string::npos) << road;
        EXPECT_NE(road.find(std::string("IO\tTX: ") + GetParam().txStart), std::string::npos) << road;
        EXPECT_NE(road.find(std::string("IO\tRX: ") + GetParam().rxStart), std::string::npos) << road;
    }
    // The two sections are joined because either name may appear in either of them.
    std::string roads = Section(r.out, "The road of a request: write") + Section(r.out, "The road of a request: read");
    EXPECT_NE(roads.find("WriteValue"), std::string::npos);
    EXPECT_NE(roads.find("ReadValue"), std::string::npos);

    std::string framework = Section(r.out, "Framework and statistics tags");
    // The dot doesn't match a newline here, so the tag name and its value must stand on the same
    // line.
    EXPECT_TRUE(std::regex_search(framework, std::regex("\nIO.PhysicalLayerStatus .* read  2\n"))) << framework;
    EXPECT_NE(framework.find("- 0 -1 6 Physical layer connected!\n"), std::string::npos) << framework;
    // The pattern needs a first digit of 1 to 9, so a count of zero fails.
    EXPECT_TRUE(std::regex_search(framework, std::regex("\nIO.Stats.Total.BytesSent .* read  [1-9][0-9]*\n")))
        << framework;

    EXPECT_NE(r.out.find("simulator stopped\n"), std::string::npos);
    EXPECT_TRUE(LeftInTmp().empty());
}

// The last argument names each case after its transport, so these names must be unique and usable
// in a test name.
INSTANTIATE_TEST_SUITE_P(Transports, HalvornDemoTransports,
                         ::testing::Values(Transport{"Udp", {}, " 80 00 02 00 01", " C0 00 02 00 00"},
                                           Transport{"HostLinkTcp", {"--tcp"}, "@00FA08", "@00FA00"},
                                           Transport{"HostLinkSerial", {"--serial"}, "@00FA08", "@00FA00"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HalvornDemo, GivenSettingsFileIsCreatedThenReusedAndKeepsItsLog) {
    std::string settings = m_dir + "/plant.cfg";
    for (int run = 0; run < 2; ++run) {
        // The second run finds the file of the first, pointing at a port gone by now.
        ProcessResult r = Demo({"demo", "--settings", settings});
        ASSERT_EQ(r.status, 0) << "run " << run << r.out << r.err;
        std::string port = r.out.substr(r.out.find("on 127.0.0.1:") + 13);
        port = port.substr(0, port.find('\n'));
        std::string text;
        std::string error;
        ASSERT_EQ(platform::ReadFileText(settings, &text, &error), platform::ReadResult::Ok) << error;
        // The port comes from this run's output, so the second pass also shows that the reused
        // file was updated. The closing newline stops 5000 from matching 50001.
        EXPECT_NE(text.find("IO.Ethernet.MainPort = u32:" + port + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("IO.Log.Enable = i32:1"), std::string::npos) << text;
    }
    // Both runs together must leave exactly one log beside the settings file.
    size_t logs = 0;
    for (const std::string& name : platform::ListDirectory(m_dir))
        if (name.rfind("FINS_", 0) == 0) ++logs;
    EXPECT_EQ(logs, 1u);
    EXPECT_TRUE(LeftInTmp().empty());
}

TEST_F(HalvornDemo, KeepLeavesTheSettingsAndTheLog) {
    ProcessResult r = Demo({"demo", "--keep"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> left = LeftInTmp();
    ASSERT_EQ(left.size(), 1u);
    std::vector<std::string> kept = platform::ListDirectory(m_tmp + "/" + left[0]);
    ASSERT_EQ(kept.size(), 2u);
    // Holds only when the name starts with FINS_, whatever follows. The fixed indexes need the log
    // to be listed before demo.cfg.
    EXPECT_EQ(kept[0], "FINS_" + kept[0].substr(5));
    EXPECT_EQ(kept[1], "demo.cfg");
    EXPECT_NE(r.out.find("kept " + m_tmp + "/" + left[0]), std::string::npos) << r.out;
}

TEST_F(HalvornDemo, AFailedStepFailsTheRunAndStillCleansUp) {
    // The driver path doesn't exist, so loading fails; the run must still stop the simulator and
    // empty its temporary directory.
    ProcessResult noDriver = Demo({"--driver", m_dir + "/missing.so", "demo"});
    EXPECT_EQ(noDriver.status, 1);
    EXPECT_NE(noDriver.err.find("cannot load the driver"), std::string::npos) << noDriver.err;
    EXPECT_NE(noDriver.out.find("simulator stopped\n"), std::string::npos) << noDriver.out;
    EXPECT_TRUE(LeftInTmp().empty());

    // A damaged settings file is refused and left as it was.
    std::string settings = m_dir + "/bad.cfg";
    // The temporary stream is destroyed at the end of this statement, so the text is on disk
    // before the child starts.
    std::ofstream(settings) << "IO.Type = \n";
    ProcessResult damaged = Demo({"demo", "--settings", settings});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.err.find(settings + ":1:"), std::string::npos) << damaged.err;
    std::string text;
    std::string error;
    ASSERT_EQ(platform::ReadFileText(settings, &text, &error), platform::ReadResult::Ok);
    EXPECT_EQ(text, "IO.Type = \n");

    // An unknown option exits with 2, apart from the 1 of a step that failed.
    EXPECT_EQ(Demo({"demo", "--bogus"}).status, 2);
    ProcessResult help = Demo({"demo", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--keep"), std::string::npos);
    EXPECT_NE(Demo({"--help"}).out.find("demo [--tcp|--serial] [--keep]"), std::string::npos);
}

}  // namespace
}  // namespace hostcli

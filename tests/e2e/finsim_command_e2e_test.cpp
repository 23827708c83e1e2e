// The finsim command as a process: its usage errors, a preset served over
// UDP, one -v line per request, and a clean stop on SIGTERM.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/host/run_halvorn.h"
#include "tests/support/finsim_process.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_log.h"

using ::testing::HasSubstr;
using testing_support::ExitCode;
using testing_support::SpawnFinsim;

namespace {

TEST(FinsimCommand, BadCommandLinesExitWithUsageStatus) {
    testing_support::TempLog temp;
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--udp", "127.0.0.1"},
        {"--udp", "127.0.0.1:70000"},
        {"--udp", "127.0.0.1:0", "--node", "256"},
        {"--udp", "127.0.0.1:0", "--plc", "xx"},
        {"--udp", "127.0.0.1:0", "--drop-every", "0"},
        {"--udp", "127.0.0.1:0", "--preset", "DM:100"},
        {"--udp", "127.0.0.1:0", "--preset", "DM:99999=1"},
        {"--udp", "127.0.0.1:0", "--bogus"},
        {"--pty"},
        {"--pty", "/tmp/a", "--serial", "/dev/ttyS0"},
        {"--pty", "/tmp/a", "--baud", "19200"},
        {"--serial", "/dev/ttyS0", "--baud", "0"},
        {"--serial", "/dev/ttyS0", "--format", "9X3"},
        {"--udp", "127.0.0.1:0", "--echo"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        pid_t pid = SpawnFinsim(args, temp.Directory() + "/out", temp.Directory() + "/err");
        ASSERT_GT(pid, 0);
        EXPECT_EQ(ExitCode(pid), 2);
        EXPECT_THAT(testing_support::ReadFileText(temp.Directory() + "/err"), HasSubstr("finsim: "));
    }
    pid_t pid = SpawnFinsim({"--help"}, temp.Directory() + "/out", temp.Directory() + "/err");
    EXPECT_EQ(ExitCode(pid), 0);
    EXPECT_THAT(testing_support::ReadFileText(temp.Directory() + "/out"), HasSubstr("--close-mid-reply-every N"));
    EXPECT_THAT(testing_support::ReadFileText(temp.Directory() + "/out"), HasSubstr("--version"));
    pid = SpawnFinsim({"--version"}, temp.Directory() + "/out", temp.Directory() + "/err");
    EXPECT_EQ(ExitCode(pid), 0);
    EXPECT_EQ(testing_support::ReadFileText(temp.Directory() + "/out"),
              "finsim, the PLC simulator of Halvorn v2.0.2\n"
              "models: CJ2M-CPU33 (--plc cs), CV1000-CPU01 (--plc cv), version 02.00\n");
}

// The port a simulator already serves is refused to a second one, on every
// network front end: two simulators never split one driver's traffic. Both
// run as children that are ended and reaped on every path.
TEST(FinsimCommand, APortAnotherSimulatorServesIsRefused) {
    struct Case {
        const char* option;
        const char* announced;
    };
    for (const Case& c : {Case{"--udp", "FINS/UDP on 127.0.0.1:"}, Case{"--tcp", "Host Link/TCP on 127.0.0.1:"},
                          Case{"--fins-tcp", "FINS/TCP on 127.0.0.1:"}}) {
        SCOPED_TRACE(c.option);
        hostcli::testing::Child first({HALVORN_BIN_DIR "/finsim", c.option, "127.0.0.1:0"});
        ASSERT_TRUE(first.WaitUntil([&] {
            const size_t at = first.Output().find(c.announced);
            return at != std::string::npos && first.Output().find('\n', at) != std::string::npos;
        })) << first.Errors();
        const std::string& text = first.Output();
        const std::string port = std::to_string(std::stoi(text.substr(text.find(c.announced) + std::strlen(c.announced))));
        // It ends at once, closing its output; one that announces the port took it.
        hostcli::testing::Child second({HALVORN_BIN_DIR "/finsim", c.option, "127.0.0.1:" + port});
        EXPECT_FALSE(second.WaitForOutput(c.announced)) << "the second simulator serves the port too";
        second.Signal(SIGTERM);
        const hostcli::testing::ProcessResult refused = second.Finish();
        EXPECT_EQ(refused.status, 1);
        EXPECT_THAT(refused.err, HasSubstr("cannot bind 127.0.0.1:" + port + ": "));
        first.Signal(SIGTERM);
        EXPECT_EQ(first.Finish().status, 0);
    }
}

TEST(FinsimCommand, PtyLinkIsMadeRefusedOverAFileAndRemovedAtStop) {
    testing_support::TempLog temp;
    const std::string link = temp.Directory() + "/plc.link";
    {
        hostcli::testing::Child finsim({HALVORN_BIN_DIR "/finsim", "--pty", link});
        ASSERT_TRUE(finsim.WaitForOutput("finsim: Host Link on pseudo-terminal /dev/pts/")) << finsim.Errors();
        char target[128] = {};
        ASSERT_GT(::readlink(link.c_str(), target, sizeof(target) - 1), 0);
        EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u);
        finsim.Signal(SIGTERM);
        EXPECT_EQ(finsim.Finish().status, 0);
        EXPECT_NE(::access(link.c_str(), F_OK), 0) << "the link goes with the simulator";
    }

    // A file that is not a link is never replaced.
    std::ofstream(link) << "keep me";
    hostcli::testing::Child refused({HALVORN_BIN_DIR "/finsim", "--pty", link});
    const hostcli::testing::ProcessResult result = refused.Finish();
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("not a symbolic link"));
    EXPECT_EQ(testing_support::ReadFileText(link), "keep me");
}

TEST(FinsimCommand, ServesAPresetLogsEachRequestAndStopsOnSigterm) {
    hostcli::testing::Child finsim(
        {HALVORN_BIN_DIR "/finsim", "--udp", "127.0.0.1:0", "--preset", "DM:100=0x1234", "-v"});
    const std::string announced = "FINS/UDP on 127.0.0.1:";
    ASSERT_TRUE(finsim.WaitUntil([&] {
        const size_t at = finsim.Output().find(announced);
        return at != std::string::npos && finsim.Output().find('\n', at) != std::string::npos;
    })) << finsim.Errors();
    const std::string& text = finsim.Output();
    const auto port = static_cast<uint16_t>(std::stoi(text.substr(text.find(announced) + announced.size())));

    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = testing_support::LoopbackAddress(port);
    // MEMORY AREA READ of DM 100, one word, SID 7.
    const uint8_t frame[] = {0x80, 0, 2, 0, 0, 0, 0, 0, 0, 7, 0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x01};
    ::sendto(fd, frame, sizeof(frame), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    uint8_t reply[64];
    ssize_t n = ::recv(fd, reply, sizeof(reply), 0);
    ::close(fd);
    ASSERT_EQ(n, 16);
    EXPECT_EQ(reply[9], 7);
    EXPECT_EQ(reply[14], 0x12);
    EXPECT_EQ(reply[15], 0x34);

    finsim.Signal(SIGTERM);
    const hostcli::testing::ProcessResult stopped = finsim.Finish();
    EXPECT_EQ(stopped.status, 0);
    EXPECT_THAT(stopped.out, HasSubstr("finsim: stopped (1 requests)"));
    EXPECT_THAT(stopped.err, HasSubstr("#1 80000200000000000007010182"));
    EXPECT_EQ(std::count(stopped.err.begin(), stopped.err.end(), '\n'), 1);
}

}  // namespace

// The finsim command with its simulated modem on a pseudo-terminal and its
// simulated RAS device on loopback TCP, as the dial-up code meets them: the
// process started, its port found through its own output, and every wait
// bounded by what the simulator prints or answers, not by time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/host_link_frames.h"
#include "tests/support/finsim_process.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_log.h"

using ::testing::HasSubstr;
using testing_support::AwaitFileText;

using testing_support::ReadDm100Frame;

namespace {

// finsim as a child process with its output in files; stopped with SIGTERM.
class Finsim {
public:
    // The file names are fixed within the directory, so two children alive in one TempLog would
    // share them; the tests start the next one only after the last has ended.
    Finsim(const testing_support::TempLog& temp, const std::vector<std::string>& args)
        : out(temp.Directory() + "/out"), err(temp.Directory() + "/err") {
        pid = testing_support::SpawnFinsim(args, out, err);
    }
    ~Finsim() {
        if (pid > 0) Stop();
    }
    // The exit status after SIGTERM (or of a process that ended by itself).
    int Stop() {
        // kill with -1 signals every process the caller may signal, so a child that never started
        // or was already waited for must not get that far.
        if (pid <= 0) return -1;
        ::kill(pid, SIGTERM);
        return Wait();
    }
    int Wait() {
        int code = testing_support::ExitCode(pid);
        // Marks the child as done, so that neither a second Stop nor the destructor signals a
        // number the system may have given to another process.
        pid = -1;
        return code;
    }
    pid_t pid = -1;
    std::string out;
    std::string err;
};

// Reads a descriptor until the text received ends with `end` (5 s at most).
std::string ReceiveUntil(int fd, const std::string& end) {
    std::string got;
    // The size test comes first because the subtraction would wrap for a shorter text. Only the
    // tail is compared, so the caller must name the last bytes the peer sends before it falls
    // quiet.
    while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
        pollfd p{fd, POLLIN, 0};
        // Silence, an error or a closed peer ends the loop with what came so far, and the caller's
        // comparison then shows that text.
        if (::poll(&p, 1, 5000) <= 0) break;
        char buffer[512];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// ASSERT needs a function that returns void, and its failure leaves only Write; the calling test
// goes on.
void Write(int fd, const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

TEST(FinsimDialUp, ModemOnAPseudoTerminalDialsCarriesEscapesAndSeesTheHangUp) {
    testing_support::TempLog temp;
    const std::string link = temp.Directory() + "/modem.link";
    Finsim sim(temp, {"--pty", link, "--modem", "--guard-ms", "50", "--preset", "DM:100=0x1234", "-v"});
    ASSERT_GT(sim.pid, 0);
    ASSERT_THAT(AwaitFileText(sim.out, "behind a simulated modem"), HasSubstr("behind a simulated modem"));

    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal, and with
    // O_NONBLOCK the waiting is left to the poll in ReceiveUntil.
    int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    Write(fd, "AT\r");
    EXPECT_EQ(ReceiveUntil(fd, "OK\r\n"), "AT\r\r\nOK\r\n");
    Write(fd, "ATE0\r");
    // ATE0 is itself still echoed; from the next command on the answers come without an echo.
    EXPECT_EQ(ReceiveUntil(fd, "OK\r\n"), "ATE0\r\r\nOK\r\n");
    Write(fd, "ATDT5550100\r");
    EXPECT_EQ(ReceiveUntil(fd, "BUSY\r\n"), "\r\nBUSY\r\n");
    // 5550100 is in the help's list of numbers with a fixed outcome; 5550199 is not, and connects.
    Write(fd, "ATDT5550199\r");
    EXPECT_EQ(ReceiveUntil(fd, "CONNECT 9600\r\n"), "\r\nCONNECT 9600\r\n");
    Write(fd, ReadDm100Frame());
    EXPECT_THAT(ReceiveUntil(fd, "*\r"), HasSubstr("1234"));

    // More silence than the guard time on both sides of "+++".
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Write(fd, "+++");
    EXPECT_EQ(ReceiveUntil(fd, "OK\r\n"), "\r\nOK\r\n");
    // The same frame as before, but in command mode the modem takes it as a command line ended by
    // the CR.
    Write(fd, ReadDm100Frame());
    EXPECT_EQ(ReceiveUntil(fd, "ERROR\r\n"), "\r\nERROR\r\n") << "command mode passes nothing to the PLC";
    Write(fd, "ATO\r");
    EXPECT_EQ(ReceiveUntil(fd, "CONNECT 9600\r\n"), "\r\nCONNECT 9600\r\n");

    // Closing the port hangs up; the next caller finds no call.
    ::close(fd);
    // Waits for the message before opening again, or ATO could arrive while the modem still holds
    // the old call.
    EXPECT_THAT(AwaitFileText(sim.err, "the call ended"), HasSubstr("modem: the caller closed the port, the call ended"));
    fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    Write(fd, "ATO\r");
    EXPECT_EQ(ReceiveUntil(fd, "NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
    ::close(fd);

    EXPECT_EQ(sim.Stop(), 0);
    // Two frames were written, but the one sent in command mode must not count as a request.
    EXPECT_THAT(testing_support::ReadFileText(sim.out), HasSubstr("finsim: stopped (1 requests)"));
}

TEST(FinsimDialUp, RasDeviceOnLoopbackConnectsServesAndDropsTheLine) {
    testing_support::TempLog temp;
    Finsim sim(temp, {"--tcp", "127.0.0.1:0", "--ras", "--ras-no-carrier-after", "1", "--preset", "DM:100=0x1234"});
    ASSERT_GT(sim.pid, 0);
    const std::string marker = "Host Link/TCP on 127.0.0.1:";
    std::string text = AwaitFileText(sim.out, " behind a simulated RAS device");
    size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    // Port 0 lets the system choose, so the real number comes from the output; stoi stops at the
    // first character after the digits.
    const int port = std::stoi(text.substr(at + marker.size()));

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = testing_support::LoopbackAddress(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Write(fd, "ATDT5551234\r\n");
    EXPECT_EQ(ReceiveUntil(fd, "CONNECT 9600\r\n"), "OK\r\nCONNECT 9600\r\n");
    Write(fd, ReadDm100Frame());
    // With a limit of 1 the line drops right after the first reply, so the reply and NO CARRIER
    // are collected as one text.
    std::string got = ReceiveUntil(fd, "NO CARRIER\r\n");
    EXPECT_THAT(got, HasSubstr("1234"));
    EXPECT_THAT(got, ::testing::EndsWith("*\rNO CARRIER\r\n"));
    char byte;
    EXPECT_EQ(::read(fd, &byte, 1), 0) << "the device closes the connection";
    ::close(fd);
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(FinsimDialUp, OptionsOutsideTheirFrontEndAreRefused) {
    testing_support::TempLog temp;
    const std::string link = temp.Directory() + "/x.link";
    // Among them are options without the one they belong to (--guard-ms with no --modem), options
    // on the wrong channel (--udp with --ras) and values out of range (--guard-ms 60001).
    const std::vector<std::vector<std::string>> cases = {
        {"--pty", link, "--guard-ms", "50"},
        {"--pty", link, "--ring-every", "5"},
        {"--pty", link, "--modem", "--ring-every", "0"},
        {"--pty", link, "--modem", "--guard-ms", "60001"},
        {"--pty", link, "--modem", "--hangup-after", "0"},
        {"--pty", link, "--modem", "--echo"},
        {"--serial", "/dev/null", "--modem"},
        {"--udp", "127.0.0.1:0", "--modem"},
        {"--udp", "127.0.0.1:0", "--connect-rate", "9600"},
        {"--udp", "127.0.0.1:0", "--ras"},
        {"--fins-tcp", "127.0.0.1:0", "--ras"},
        {"--tcp", "127.0.0.1:0", "--ras-silent"},
        {"--tcp", "127.0.0.1:0", "--ras", "--ras-no-carrier-after", "0"},
        {"--tcp", "127.0.0.1:0", "--ras", "--connect-rate", "0"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        Finsim sim(temp, args);
        ASSERT_GT(sim.pid, 0);
        // Wait and not Stop, because the process has to end by itself: a SIGTERM would also end
        // one that had accepted the options.
        EXPECT_EQ(sim.Wait(), 2);
        EXPECT_THAT(testing_support::ReadFileText(sim.err), HasSubstr("finsim: "));
    }
    Finsim help(temp, {"--help"});
    EXPECT_EQ(help.Wait(), 0);
    const std::string usage = testing_support::ReadFileText(help.out);
    for (const char* item : {"--modem", "--connect-rate R", "--guard-ms N", "--ring-every S", "--hangup-after N",
                             "5550100  BUSY", "5550101  NO ANSWER", "5550102  NO DIALTONE", "5550103  ERROR",
                             "5550104  NO CARRIER", "5550105  never answers", "--ras ", "--ras-no-carrier-after N",
                             "--ras-silent"})
        EXPECT_THAT(usage, HasSubstr(item));
}

}  // namespace

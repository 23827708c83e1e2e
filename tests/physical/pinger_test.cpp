// CPinger: argument checks, name look-up failures, and echo attempts on loopback.
#include "physical/pinger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/icmp.h"
#include "tests/support/temp_log.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing_support::TempLog;

namespace {

// The elapsed time in a log line (GoogleTest's own regular expressions on
// Windows know \d but no brackets).
#if defined(_WIN32)
#define MSEC_DIGITS "\\d+"
#else
#define MSEC_DIGITS "[0-9]+"
#endif

TEST(Pinger, InvalidArgumentsAreRefusedBeforeAnythingElse) {
    TempLog log;
    CPinger pinger(log.Globals());
    EXPECT_EQ(pinger.Ping("127.0.0.1", 0, 1), E_INVALIDARG);
    EXPECT_EQ(pinger.Ping("", 500, 1), E_INVALIDARG);
    EXPECT_EQ(pinger.Ping(nullptr, 500, 1), E_INVALIDARG);
    EXPECT_THAT(log.MessagesIn("SOCKET"),
                ElementsAre("PING: invalid arguments", "PING: invalid arguments", "PING: invalid arguments"));
}

// Why this machine cannot send ICMP echoes, or empty when it can.
std::string IcmpMissing() {
    int error = 0;
    platform::IcmpHandle probe = platform::IcmpOpen(&error);
    if (probe == platform::kInvalidIcmp) return "no ICMP echo facility here (error " + std::to_string(error) + ")";
    platform::IcmpClose(probe);
    return {};
}

TEST(Pinger, UnresolvableNameSendsNoEcho) {
    TempLog log;
    CPinger pinger(log.Globals());
    if (std::string why = IcmpMissing(); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(pinger.Ping("no-such-host.invalid", 100, 3), E_FAIL);
    std::vector<std::string> lines = log.MessagesIn("SOCKET");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("PING: DNS error resolving address 'no-such-host.invalid' (error = 110"));
}

TEST(Pinger, LoopbackAnswersByNameWithTheResolvedAddressLogged) {
    TempLog log;
    CPinger pinger(log.Globals());
    if (std::string why = IcmpMissing(); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(pinger.Ping("localhost", 1000, 2), S_OK);
    std::vector<std::string> lines = log.MessagesIn("SOCKET");
    ASSERT_EQ(lines.size(), 1u);  // stops at the first answer
    EXPECT_THAT(lines[0], MatchesRegex("PING 'localhost' \\(IP 127\\.0\\.0\\.1\\) SUCCEEDED \\(" MSEC_DIGITS " msec\\)"));
}

TEST(Pinger, SilentHostIsTriedTriesPlusOneTimes) {
    TempLog log;
    CPinger pinger(log.Globals());
    if (std::string why = IcmpMissing(); !why.empty()) GTEST_SKIP() << why;
    // 192.0.2.0/24 is reserved for documentation: nothing answers there.
    EXPECT_EQ(pinger.Ping("192.0.2.99", 100, 1), E_FAIL);
    std::vector<std::string> lines = log.MessagesIn("SOCKET");
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines)
        EXPECT_THAT(line, MatchesRegex("PING '192\\.0\\.2\\.99' \\(IP 192\\.0\\.2\\.99\\) FAILED \\(" MSEC_DIGITS " msec\\)"));
}

// Without unprivileged ICMP sockets and without CAP_NET_RAW the facility is
// missing: the first ping says so once for the process, every ping after it
// gives the short reason, and nothing is sent.
TEST(Pinger, MissingFacilityIsReportedOncePerProcess) {
    TempLog log;
    CPinger pinger(log.Globals());
    CPinger::UseAvailabilityCheck([] { return 13; });
    EXPECT_EQ(pinger.Ping("127.0.0.1", 100, 1), E_FAIL);
    EXPECT_EQ(pinger.Ping("127.0.0.1", 100, 1), E_FAIL);
    CPinger::UseAvailabilityCheck(nullptr);
    EXPECT_THAT(log.MessagesIn("SOCKET"),
                ElementsAre("PING: failed to load ICMP.DLL (error=13)", "PING: error, ICMP not available!",
                            "PING: error, ICMP not available!"));
}

// The system check answers as opening an echo handle does.
TEST(Pinger, AvailabilityFollowsWhatTheProcessMayOpen) {
    int error = 0;
    platform::IcmpHandle probe = platform::IcmpOpen(&error);
    const bool opens = probe != platform::kInvalidIcmp;
    platform::IcmpClose(probe);
    const int load = platform::IcmpLoad();
    EXPECT_EQ(load == 0, opens);
    if (!opens) {
        EXPECT_EQ(load, error);
    }
}

// A set abort event ends the waiting attempt and every further try.
TEST(Pinger, AbortEventEndsTheTries) {
    TempLog log;
    CPinger pinger(log.Globals());
    if (std::string why = IcmpMissing(); !why.empty()) GTEST_SKIP() << why;
    platform::Event abort{platform::Event::Reset::Auto};
    abort.Set();
    EXPECT_EQ(pinger.Ping("192.0.2.99", 3600000, 5, &abort), E_FAIL);
    std::vector<std::string> lines = log.MessagesIn("SOCKET");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], MatchesRegex("PING '192\\.0\\.2\\.99' \\(IP 192\\.0\\.2\\.99\\) CANCELED \\(" MSEC_DIGITS " msec\\)"));
}

}  // namespace

#include "platform/handle_wait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace {

using platform::Event;
using platform::SocketWait;
using platform::SocketAddr;
using platform::SocketHandle;

SocketAddr Loopback(uint16_t port = 0) {
    SocketAddr address;
    EXPECT_EQ(platform::ResolveAddress("127.0.0.1", port, true, &address), 0);
    return address;
}

// Bound UDP sockets on the loopback address; a datagram sent to one is
// readable on it before the send returns.
class SocketWaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (SocketHandle& s : sockets) {
            s = platform::CreateSocket(false, true);
            ASSERT_NE(s, platform::kInvalidSocket);
            ASSERT_TRUE(platform::BindSocket(s, Loopback()));
        }
    }
    void TearDown() override {
        for (SocketHandle s : sockets)
            if (s != platform::kInvalidSocket) platform::CloseSocket(s);
    }
    void SendTo(SocketHandle target) {
        SocketAddr address;
        ASSERT_TRUE(platform::GetSocketName(target, &address));
        const uint8_t byte = 0x5A;
        ASSERT_EQ(platform::SendSocketTo(sockets[0], &byte, 1, address), 1);
    }
    SocketHandle sockets[3] = {platform::kInvalidSocket, platform::kInvalidSocket, platform::kInvalidSocket};
};

TEST_F(SocketWaitTest, ReportsExactlyTheReadableHandles) {
    SendTo(sockets[2]);
    std::vector<SocketWait> waits = {{sockets[1]}, {platform::kInvalidNativeSocket}, {sockets[2]}};
    waits[0].ready = true;  // stale flags are cleared by the wait
    EXPECT_EQ(platform::WaitForSockets(waits.data(), waits.size(), nullptr, 5000), platform::kWaitObject0);
    EXPECT_FALSE(waits[0].ready);
    EXPECT_FALSE(waits[1].ready);
    EXPECT_TRUE(waits[2].ready);
    // Level-triggered: unread data is still there at the next wait.
    EXPECT_EQ(platform::WaitForSockets(waits.data(), waits.size(), nullptr, 0), platform::kWaitObject0);
    EXPECT_TRUE(waits[2].ready);
}

TEST_F(SocketWaitTest, WritableIsAskedPerHandle) {
    std::vector<SocketWait> waits = {{sockets[1], false}, {sockets[2], true}};
    EXPECT_EQ(platform::WaitForSockets(waits.data(), waits.size(), nullptr, 5000), platform::kWaitObject0);
    EXPECT_FALSE(waits[0].ready);
    EXPECT_TRUE(waits[1].ready);
}

TEST_F(SocketWaitTest, NothingReadyTimesOut) {
    std::vector<SocketWait> waits = {{sockets[1]}, {sockets[2]}};
    Event wake;
    EXPECT_EQ(platform::WaitForSockets(waits.data(), waits.size(), &wake, 20), platform::kWaitTimeout);
    EXPECT_FALSE(waits[0].ready);
    EXPECT_FALSE(waits[1].ready);
}

TEST_F(SocketWaitTest, ClosedHandleIsNeverReady) {
    SendTo(sockets[1]);
    const SocketHandle closed = sockets[1];
    platform::CloseSocket(closed);
    sockets[1] = platform::kInvalidSocket;
    std::vector<SocketWait> waits = {{closed}};
    EXPECT_EQ(platform::WaitForSockets(waits.data(), waits.size(), nullptr, 20), platform::kWaitTimeout);
    EXPECT_FALSE(waits[0].ready);
}

struct WakeCase {
    const char* name;
    Event::Reset mode;
    bool setAfterWait;
};

class SocketWaitWakeTest : public SocketWaitTest, public ::testing::WithParamInterface<WakeCase> {};

// A set wake event wins over ready handles, so a stop request is never
// starved by a busy peer.
TEST_P(SocketWaitWakeTest, WakeEventWinsOverReadyHandles) {
    SendTo(sockets[1]);
    Event wake(GetParam().mode);
    wake.Set();
    std::vector<SocketWait> waits = {{sockets[1]}};
    EXPECT_EQ(platform::WaitForSockets(waits.data(), waits.size(), &wake, 5000), platform::kWaitObject0);
    EXPECT_FALSE(waits[0].ready);
    EXPECT_EQ(wake.IsSet(), GetParam().setAfterWait);
}

INSTANTIATE_TEST_SUITE_P(Modes, SocketWaitWakeTest,
                         ::testing::Values(WakeCase{"Auto", Event::Reset::Auto, false},
                                           WakeCase{"Manual", Event::Reset::Manual, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Events are numbered first, the handles after them, as in the other waits.
TEST_F(SocketWaitTest, EventsAreNumberedBeforeTheHandles) {
    Event stop;
    Event changed;
    Event* events[2] = {&stop, &changed};
    std::vector<SocketWait> waits = {{sockets[1]}};
    changed.Set();
    EXPECT_EQ(platform::WaitForSockets(waits.data(), waits.size(), events, 2, 20), platform::kWaitObject0 + 1);
    EXPECT_FALSE(changed.IsSet());
    SendTo(sockets[1]);
    EXPECT_EQ(platform::WaitForSockets(waits.data(), waits.size(), events, 2, 5000), platform::kWaitObject0 + 2);
    EXPECT_TRUE(waits[0].ready);
}

TEST(SocketWaitArguments, NothingToWaitForFails) {
    EXPECT_EQ(platform::WaitForSockets(nullptr, 0, nullptr, 0), platform::kWaitFailed);
    EXPECT_EQ(platform::WaitForSockets(nullptr, 2, nullptr, 0), platform::kWaitFailed);
    Event event;
    std::vector<Event*> tooMany(platform::kMaxWaitEvents + 1, &event);
    EXPECT_EQ(platform::WaitForSockets(nullptr, 0, tooMany.data(), static_cast<uint32_t>(tooMany.size()), 0),
              platform::kWaitFailed);
}

struct ResolveCase {
    const char* host;
    uint16_t family;
    size_t addressBytes;
    uint8_t lastByte;
};

class ResolveAddressTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveAddressTest, NumericHostsKeepFamilyPortAndBytes) {
    const ResolveCase& c = GetParam();
    SocketAddr address;
    address.scopeId = 7;  // the whole address is replaced
    ASSERT_EQ(platform::ResolveAddress(c.host, 9600, false, &address), 0);
    EXPECT_EQ(address.family, c.family);
    EXPECT_EQ(platform::NetworkToHost16(address.portNetwork), 9600);
    EXPECT_EQ(address.address[c.addressBytes - 1], c.lastByte);
    EXPECT_EQ(address.scopeId, 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, ResolveAddressTest,
                         ::testing::Values(ResolveCase{"127.0.0.1", platform::kFamilyIPv4, 4, 1},
                                           ResolveCase{"10.1.2.3", platform::kFamilyIPv4, 4, 3},
                                           ResolveCase{"::1", platform::kFamilyIPv6, 16, 1}));

TEST(SocketErrorText, TellsTheSystemsReason) {
    SocketHandle first = platform::CreateSocket(false, true);
    SocketHandle second = platform::CreateSocket(false, true);
    ASSERT_NE(first, platform::kInvalidSocket);
    ASSERT_NE(second, platform::kInvalidSocket);
    ASSERT_TRUE(platform::BindSocket(first, Loopback()));
    SocketAddr taken;
    ASSERT_TRUE(platform::GetSocketName(first, &taken));
    EXPECT_FALSE(platform::BindSocket(second, taken));
    EXPECT_EQ(platform::LastSocketError(), 10048);  // WSAEADDRINUSE
#if defined(_WIN32)
    EXPECT_FALSE(platform::LastSocketErrorText().empty());  // the system's message, where it has one
#else
    EXPECT_EQ(platform::LastSocketErrorText(), std::strerror(EADDRINUSE));
#endif
    platform::CloseSocket(first);
    platform::CloseSocket(second);
}

}  // namespace

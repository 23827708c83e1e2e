// CSocket against real loopback peers: connect results and their log lines,
// exact-count reads through the chunk queue, time-outs, the peer's orderly
// close, the wake event, listening, echo suppression and broadcast mode.
#include "physical/socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/message_queue.h"
#include "platform/thread.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_log.h"
#include "tests/support/wait.h"
#include "tests/support/watching_clock.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::TempLog;

namespace {

// The two received figures differ on purpose: received counts bytes handed to the caller,
// systemReads counts calls that fetched data from the system. Many small reads served by one call
// show that the chunk queue did its work.
struct CountingSpy : SPhysicalLayerSpy {
    std::atomic<uint32_t> sent{0};
    std::atomic<uint32_t> received{0};
    std::atomic<uint32_t> pieces{0};
    std::atomic<uint32_t> systemReads{0};  // receive calls that returned data
    void OnBytesSent(uint32_t n) override { sent += n; }
    void OnBytesReceived(uint32_t n) override { received += n; }
    void OnDataReceived(const uint8_t*, uint32_t n) override {
        pieces += n;
        ++systemReads;
    }
};

// A loopback socket of the test's own, bound to an ephemeral port.
struct Peer {
    explicit Peer(bool udp) {
        fd = udp ? testing_support::BindLoopback(SOCK_DGRAM, &port) : testing_support::ListenLoopback(&port);
    }
    ~Peer() {
        if (conn != testing_support::kNoSocket) testing_support::CloseLoopback(conn);
        testing_support::CloseLoopback(fd);
    }
    int AcceptOne() {
        conn = ::accept(fd, nullptr, nullptr);
        return conn;
    }
    // UDP: waits for one datagram and remembers its sender.
    std::vector<uint8_t> ReceiveDatagram() {
        std::vector<uint8_t> data(65536);
        socklen_t n = sizeof(from);
        ssize_t got = testing_support::ReceiveBytesFrom(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
        data.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return data;
    }
    void Reply(const std::vector<uint8_t>& data) {
        testing_support::SendBytesTo(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    }
    testing_support::LoopbackSocket fd = -1;
    testing_support::LoopbackSocket conn = -1;
    uint16_t port = 0;
    sockaddr_in from{};
};

// A free port to listen on (bound once, then given back).
uint16_t ClosedPort() {
    // The probe's destructor closes the socket on return, after the number has been copied. The
    // port stays free only until something else on the computer binds it, so callers use it at
    // once.
    Peer probe(false);
    uint16_t port = probe.port;
    return port;
}

// Starts s with the time-out, connects it to the stream peer and lets the peer accept.
void ConnectTo(Peer& peer, CSocket& s, uint32_t timeoutMs = 1000) {
    // The three flags of Startup are UDP, broadcast and IPv6. An ASSERT that fails here merely
    // leaves this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(s.Startup(timeoutMs, false, false, false), S_OK);
    // Can succeed before anybody accepts: the system completes the handshake for a listening
    // socket and queues the connection. The -1 leaves the choice of local port to the system.
    ASSERT_EQ(s.Connect("127.0.0.1", peer.port, -1), S_OK);
    ASSERT_GE(peer.AcceptOne(), 0);
}

// Starts s for UDP, connects it to the datagram peer and says hello, so the peer knows where to reply.
void ConnectUdp(Peer& peer, CSocket& s) {
    ASSERT_EQ(s.Startup(1000, true, false, false), S_OK);
    ASSERT_EQ(s.Connect("127.0.0.1", peer.port, -1), S_OK);
    const uint8_t hello[] = {1};
    ASSERT_EQ(s.Send(hello, 1, false), S_OK);
    peer.ReceiveDatagram();
}

// The peer sends the bytes in one piece; waits until s can read them, so one
// receive call can take the whole segment.
void SendSegment(Peer& peer, CSocket& s, const std::string& segment) {
    ASSERT_EQ(testing_support::SendBytes(peer.conn, segment.data(), segment.size(), 0), static_cast<ssize_t>(segment.size()));
    for (int i = 0; i < 2000 && s.IsReadable() <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class SocketTest : public ::testing::Test {
protected:
    std::vector<std::string> SocketLines() const { return log.MessagesIn("SOCKET"); }
    TempLog log;
    CountingSpy spy;
};

TEST(SocketNames, WinsockNamesAndAddressTexts) {
    EXPECT_STREQ(CSocket::ErrorName(10061), "WSAECONNREFUSED");
    EXPECT_STREQ(CSocket::ErrorName(10035), "WSAEWOULDBLOCK");
    EXPECT_STREQ(CSocket::ErrorName(6), "WSA_INVALID_HANDLE");
    EXPECT_STREQ(CSocket::ErrorName(11004), "WSANO_DATA");
    EXPECT_STREQ(CSocket::ErrorName(10109), "WSATYPE_NOT_FOUND");
    EXPECT_STREQ(CSocket::ErrorName(10059), "(unknown)");
    EXPECT_STREQ(CSocket::ErrorName(0), "(unknown)");

    platform::SocketAddr v4;
    v4.family = platform::kFamilyIPv4;
    v4.portNetwork = platform::HostToNetwork16(4000);
    const uint8_t bytes[4] = {10, 1, 2, 3};
    std::memcpy(v4.address, bytes, 4);
    EXPECT_EQ(CSocket::FormatAddress(v4), "10.1.2.3:4000");

    platform::SocketAddr v6;
    v6.family = platform::kFamilyIPv6;
    v6.portNetwork = platform::HostToNetwork16(9600);
    v6.address[15] = 1;
    EXPECT_EQ(CSocket::FormatAddress(v6), "[::1]:9600");

    platform::SocketAddr other = v4;
    other.family = 1;
    EXPECT_EQ(CSocket::FormatAddress(other), "<fam=1;10.1.2.3:4000>");
}

TEST_F(SocketTest, RefusedConnectIsLoggedWithItsWinsockNameAndLeavesTheSocketClosed) {
    CSocket s(log.Globals(), &spy);
    ASSERT_EQ(s.Startup(500, false, false, false), S_OK);
    testing_support::RefusingPort refusing;
    const uint16_t port = refusing.port;
    EXPECT_EQ(s.Connect("127.0.0.1", port, -1), E_FAIL);
    EXPECT_FALSE(s.IsOpen());
    EXPECT_EQ(s.LastErrorText(), "socket error WSAECONNREFUSED(10061) calling connect()");
    const std::string p = std::to_string(port);
    EXPECT_THAT(SocketLines(), Contains("connecting socket to '127.0.0.1' on port " + p + "..."));
    EXPECT_THAT(SocketLines(), Contains("connect() returned error WSAECONNREFUSED (10061)"));
    EXPECT_THAT(SocketLines(), Contains("failed to connect socket to '127.0.0.1' on port " + p + "!"));
    EXPECT_EQ(s.Connect(nullptr, port, -1), E_POINTER);
    EXPECT_EQ(s.LastErrorText(), "null address");
}

TEST_F(SocketTest, ConnectNamesTheLocalPortAndRefusesASecondConnect) {
    Peer peer(false);
    CSocket s(log.Globals(), &spy);
    ASSERT_EQ(s.Startup(500, false, false, false), S_OK);
    // Connects by name. The log line repeats the name as given, while the peer address below holds
    // the resolved 127.x address.
    ASSERT_EQ(s.Connect("localhost", peer.port, -1), S_OK);
    SocketAddress local{};
    ASSERT_EQ(s.GetLocalAddress(&local), S_OK);
    SocketAddress remote{};
    ASSERT_EQ(s.GetPeerAddress(&remote), S_OK);
    EXPECT_EQ(remote.port, peer.port);
    EXPECT_EQ(remote.ipv4[0], 127);
    EXPECT_THAT(SocketLines(), Contains("socket connected to 'localhost' on port " + std::to_string(peer.port) +
                                        " (local port " + std::to_string(local.port) + ")!"));

    // The refusal comes from the state of the object and leaves the existing connection alone; a
    // caller has to close before connecting elsewhere.
    EXPECT_EQ(s.Connect("127.0.0.1", peer.port, -1), E_FAIL);
    EXPECT_EQ(s.LastErrorText(), "tried to connect socket twice");
    EXPECT_TRUE(s.IsOpen());  // the first connection stays

    s.Close();
    // On a closed socket the call fails and also clears the structure, so the port of the former
    // connection is not left in it.
    EXPECT_EQ(s.GetLocalAddress(&local), E_FAIL);
    EXPECT_EQ(local.port, 0);
}

TEST_F(SocketTest, UnresolvableHostIsReportedAsLookUpFailure) {
    CSocket s(log.Globals(), &spy);
    ASSERT_EQ(s.Startup(500, false, false, false), S_OK);
    // The top-level domain .invalid is reserved and never resolves, so the failure happens in the
    // look-up, before any connection attempt.
    EXPECT_EQ(s.Connect("no-such-host.invalid", 9600, -1), E_FAIL);
    EXPECT_FALSE(s.IsOpen());
    EXPECT_THAT(s.LastErrorText(), HasSubstr("calling getaddrinfo()"));
}

TEST_F(SocketTest, TcpReadsExactCountsAndCountsTraffic) {
    Peer peer(false);
    CSocket s(log.Globals(), &spy);
    ASSERT_NO_FATAL_FAILURE(ConnectTo(peer, s));

    const uint8_t frame[] = {0x80, 0x00, 0x02, 0x01};
    ASSERT_EQ(s.Send(frame, sizeof(frame), false), S_OK);
    uint8_t got[4] = {};
    ASSERT_EQ(testing_support::ReceiveBytes(peer.conn, got, sizeof(got), MSG_WAITALL), 4);
    EXPECT_EQ(std::memcmp(got, frame, 4), 0);
    EXPECT_EQ(s.Send(frame, 2, true), S_OK);  // quiet: not counted
    EXPECT_EQ(spy.sent.load(), 4u);

    std::vector<uint8_t> reply(10000);
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(testing_support::SendBytes(peer.conn, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
    std::vector<uint8_t> back(reply.size());
    const uint32_t pieces[] = {1, 4095, 3000, 2904};
    uint32_t at = 0;
    for (uint32_t n : pieces) {
        ASSERT_EQ(s.Receive(back.data() + at, n, false), S_OK) << "piece at " << at;
        at += n;
    }
    EXPECT_EQ(back, reply);
    EXPECT_EQ(spy.received.load(), 10000u);
    EXPECT_EQ(s.QueuedBytes(), 0u);

    EXPECT_EQ(s.Receive(nullptr, 1, false), E_POINTER);
    EXPECT_EQ(s.Receive(back.data(), 0, false), E_FAIL);
    EXPECT_EQ(s.Send(nullptr, 1, false), E_POINTER);
}

// A Host Link reply read byte by byte, as the reply reader does: the segment
// is received in one call, and what follows it stays queued until the next
// request drops it as received outside a request.
TEST_F(SocketTest, StreamReplyInOneSegmentIsReceivedInOneCallAndTheRestDroppedBeforeTheNextFrame) {
    Peer peer(false);
    CSocket s(log.Globals(), &spy);
    ASSERT_NO_FATAL_FAILURE(ConnectTo(peer, s));

    const std::string reply = "@00FA00400000000000010100000000*\r";
    const std::string late = "@00FA0040*\r";
    const std::string segment = reply + late;
    ASSERT_NO_FATAL_FAILURE(SendSegment(peer, s, segment));
    std::string got;
    // Asks for one byte at a time until the CR. Each request is counted as one byte for the
    // caller, although the first one already fetched the complete segment.
    while (got.empty() || got.back() != '\r') {
        uint8_t b = 0;
        ASSERT_EQ(s.Receive(&b, 1, false), S_OK) << "after " << got.size() << " bytes";
        got.push_back(static_cast<char>(b));
    }
    EXPECT_EQ(got, reply);
    EXPECT_EQ(spy.systemReads.load(), 1u);
    EXPECT_EQ(spy.received.load(), reply.size());
    // The late reply was fetched along with the first but not handed out, so it is missing from
    // the received count and sits in the queue.
    EXPECT_EQ(s.QueuedBytes(), late.size());

    // Without this step the eleven late bytes would be taken for the start of the answer to the
    // next request.
    EXPECT_EQ(s.DiscardInput(), late.size());
    EXPECT_EQ(s.QueuedBytes(), 0u);
    EXPECT_THAT(SocketLines(), Contains("discarded " + std::to_string(late.size()) +
                                        " bytes received outside a request"));
}

// Taking what has arrived up to a stop byte: one call per frame, never past
// the stop byte nor beyond the room given; nothing there within the limit is a time-out.
TEST_F(SocketTest, ReceiveUpToTakesWhatArrivedUpToTheStopByte) {
    Peer peer(false);
    CSocket s(log.Globals(), &spy);
    ASSERT_NO_FATAL_FAILURE(ConnectTo(peer, s));

    const std::string reply = "@00FA0040*\r";
    const std::string next = "@01FA*\r";
    const std::string segment = reply + next;
    ASSERT_NO_FATAL_FAILURE(SendSegment(peer, s, segment));
    char got[64] = {};
    uint32_t n = 0;
    // Returns 11 bytes including the CR and leaves the 7 of the next reply queued. The caller thus
    // gets one frame per call without knowing its length.
    ASSERT_EQ(s.ReceiveUpTo(reinterpret_cast<uint8_t*>(got), sizeof(got), '\r', &n), S_OK);
    EXPECT_EQ(std::string(got, n), reply);
    EXPECT_EQ(s.QueuedBytes(), next.size());
    // With room for four bytes the call succeeds without having met the stop byte, so a caller has
    // to look at the last byte to see whether the frame is complete. The next call continues with
    // "A*".
    ASSERT_EQ(s.ReceiveUpTo(reinterpret_cast<uint8_t*>(got), 4, '\r', &n), S_OK);
    EXPECT_EQ(std::string(got, n), "@01F");
    ASSERT_EQ(s.ReceiveUpTo(reinterpret_cast<uint8_t*>(got), sizeof(got), '\r', &n), S_OK);
    EXPECT_EQ(std::string(got, n), "A*\r");
    EXPECT_EQ(spy.received.load(), segment.size());
    EXPECT_EQ(spy.systemReads.load(), 1u);

    // A limit of 0 does not wait at all. The count is set to 0, so a value left from an earlier
    // call cannot be mistaken for data.
    EXPECT_EQ(s.ReceiveUpTo(reinterpret_cast<uint8_t*>(got), sizeof(got), '\r', &n, 0), IO_E_TIMEOUT);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(s.ReceiveUpTo(reinterpret_cast<uint8_t*>(got), 0, '\r', &n), E_INVALIDARG);
    EXPECT_EQ(s.ReceiveUpTo(nullptr, 1, '\r', &n), E_POINTER);
}

TEST_F(SocketTest, FullSendBufferIsRetriedUntilTheTimeout) {
    platform::TestClock clock(1000000, 2, true);
    platform::ScopedClock scoped(clock);
    Peer peer(false);
    CSocket s(log.Globals(), &spy);
    ASSERT_NO_FATAL_FAILURE(ConnectTo(peer, s));
    int small = 4096;
    testing_support::SetSocketOption(peer.conn, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    // The peer reads nothing: far more than the buffers hold cannot leave. Eleven
    // retries sleep 100 ms each; the twelfth finds the time-out passed.
    std::vector<uint8_t> big(64u << 20, 0x55);
    EXPECT_EQ(s.Send(big.data(), static_cast<uint32_t>(big.size()), true), E_FAIL);
    EXPECT_FALSE(s.IsOpen());
    EXPECT_THAT(SocketLines(), Contains("send() returned error WSAEWOULDBLOCK (10035)"));
    std::vector<std::string> lines = SocketLines();
    auto retried = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("send(", 0) == 0 && l.find("WOULDBLOCK 12 times (waited 1100 msec)") != std::string::npos; });
    EXPECT_NE(retried, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_EQ(spy.sent.load(), 0u);  // quiet
}

// Bytes the old connection left unread ("NO CARRIER" of a RAS device) are
// not received on the next one.
TEST_F(SocketTest, CloseEmptiesTheReceiveQueue) {
    Peer peer(false);
    CSocket s(log.Globals(), &spy);
    ASSERT_NO_FATAL_FAILURE(ConnectTo(peer, s));
    ASSERT_NO_FATAL_FAILURE(SendSegment(peer, s, "NO CARRIER\r\n"));
    uint8_t first = 0;
    ASSERT_EQ(s.Receive(&first, 1, false), S_OK);
    EXPECT_GT(s.QueuedBytes(), 0u);
    s.Close();
    EXPECT_EQ(s.QueuedBytes(), 0u);
    testing_support::CloseLoopback(peer.conn);
    ASSERT_EQ(s.Connect("127.0.0.1", peer.port, -1), S_OK);
    ASSERT_GE(peer.AcceptOne(), 0);
    ASSERT_NO_FATAL_FAILURE(SendSegment(peer, s, "OK\r"));
    uint8_t reply[3] = {};
    ASSERT_EQ(s.Receive(reply, 3, false), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 3), "OK\r");
}

TEST_F(SocketTest, PeerClosingMidReplyEndsTheReadWithATimeout) {
    Peer peer(false);
    CSocket s(log.Globals(), &spy);
    ASSERT_NO_FATAL_FAILURE(ConnectTo(peer, s, 5000));
    const uint8_t half[] = {'@', '0', '0'};
    testing_support::SendBytes(peer.conn, half, sizeof(half), 0);
    testing_support::CloseLoopback(peer.conn);
    peer.conn = -1;

    uint8_t buffer[10];
    EXPECT_EQ(s.Receive(buffer, sizeof(buffer), false), IO_E_TIMEOUT);
    EXPECT_FALSE(s.IsOpen());
    EXPECT_THAT(SocketLines(), Contains("socket gracefully closed by the remote partner"));
    std::string contents = log.Contents();
    EXPECT_THAT(contents, HasSubstr("RX:  40 30 30 TIMEOUT"));
    EXPECT_EQ(s.Receive(buffer, 1, false), E_FAIL);  // closed now
}

TEST_F(SocketTest, SilentPeerTimesOutAfterTheLastByteAndKeepsTheSocket) {
    platform::TestClock clock(1000000, 2, true);
    platform::ScopedClock scoped(clock);
    Peer peer(true);
    CSocket s(log.Globals(), &spy);
    ASSERT_EQ(s.Startup(1000, true, false, false), S_OK);
    ASSERT_EQ(s.Connect("127.0.0.1", peer.port, -1), S_OK);
    const uint8_t ping[] = {1};
    ASSERT_EQ(s.Send(ping, 1, false), S_OK);
    // Needed before Reply, because the peer learns the client's address from this datagram.
    peer.ReceiveDatagram();
    peer.Reply({0xC0, 0x00});

    uint8_t buffer[4];
    uint64_t before = clock.NowMs();
    EXPECT_EQ(s.Receive(buffer, sizeof(buffer), false), IO_E_TIMEOUT);
    // Two of four bytes came, so the full 1000 ms after the last of them has to pass before the
    // read gives up.
    EXPECT_GT(clock.NowMs() - before, 1000u);
    // Silence leaves the socket usable, so the next request can go out without a new connect.
    EXPECT_TRUE(s.IsOpen());
    EXPECT_THAT(log.Contents(), HasSubstr("RX:  C0 00 TIMEOUT"));
}

// A receive waits no longer than it will go on: it ends at the idle time-out
// or at the caller's limit, not at the end of a 50 ms wait slice after it.
TEST_F(SocketTest, ReceiveEndsAtTheTimeOutOrTheLimitNotAtTheNextSlice) {
    struct Case {
        uint32_t timeoutMs, limitMs;
        uint64_t endsAfterMs;
    };
    for (const Case& c : {Case{120, CSocket::kNoLimit, 121}, Case{1000, 120, 120}, Case{1000, 30, 30},
                          Case{1000, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.timeoutMs << " " << c.limitMs);
        platform::TestClock clock(1000000, 2, true);
        platform::ScopedClock scoped(clock);
        Peer peer(true);
        CSocket s(log.Globals(), &spy);
        ASSERT_EQ(s.Startup(c.timeoutMs, true, false, false), S_OK);
        ASSERT_EQ(s.Connect("127.0.0.1", peer.port, -1), S_OK);
        uint8_t buffer[4];
        const uint64_t before = clock.NowMs();
        EXPECT_EQ(s.Receive(buffer, sizeof(buffer), false, c.limitMs), IO_E_TIMEOUT);
        EXPECT_EQ(clock.NowMs() - before, c.endsAfterMs);
    }
}

// A clock whose timed-out waits let the peer send the next echo byte once
// the clock reached its time: the echo trickles in on the reader's own waits.
class TricklingEchoClock : public platform::TestClock {
public:
    TricklingEchoClock() : TestClock(1000000, 2, true) {}
    void OnWaitTimedOut(uint32_t ms) override {
        TestClock::OnWaitTimedOut(ms);
        if (peer == nullptr || next >= echo.size() || NowMs() - start < gapMs * (next + 1)) return;
        peer->Reply({echo[next]});
        ++next;
    }
    Peer* peer = nullptr;
    std::vector<uint8_t> echo;
    size_t next = 0;
    uint64_t start = 0;
    uint64_t gapMs = 0;
};

// Each echo byte 200 ms after the one before, with a 300 ms time-out: the
// whole echo of a 3-byte frame is due within 303 ms, so byte 2 is late.
TEST_F(SocketTest, SlowEchoIsBoundedAsAWholeNotByteByByte) {
    TricklingEchoClock clock;
    platform::ScopedClock scoped(clock);
    Peer peer(true);
    CSocket s(log.Globals(), &spy);
    ASSERT_EQ(s.Startup(300, true, false, false), S_OK);
    s.SetEchoSuppression(true);
    ASSERT_EQ(s.Connect("127.0.0.1", peer.port, -1), S_OK);
    const uint8_t frame[] = {0xAB, 0xCD, 0xEF};
    const uint8_t ping[] = {0};
    ASSERT_EQ(s.Send(ping, 1, true), S_OK);  // quiet, no echo: the peer learns where to answer
    peer.ReceiveDatagram();
    clock.peer = &peer;
    clock.echo.assign(frame, frame + 3);
    clock.gapMs = 200;
    clock.start = clock.NowMs();
    EXPECT_EQ(s.Send(frame, 3, false), IO_E_TIMEOUT);
    EXPECT_LE(clock.NowMs() - clock.start, 303u);
    EXPECT_THAT(log.MessagesIn("IO"), Contains(HasSubstr("ERROR receiving echo for byte 2 of 3 (receive failed")));
}

TEST_F(SocketTest, EchoSuppressionReadsBackEveryByte) {
    platform::TestClock clock(1000000, 2, true);
    platform::ScopedClock scoped(clock);
    Peer peer(true);
    CSocket s(log.Globals(), &spy);
    ASSERT_EQ(s.Startup(300, true, false, false), S_OK);
    s.SetEchoSuppression(true);
    ASSERT_EQ(s.Connect("127.0.0.1", peer.port, -1), S_OK);

    // Nobody echoes: the first byte times out.
    const uint8_t frame[] = {0xAB, 0xCD};
    // The error appears in the result of Send, not in a later read, because reading the echo is
    // part of sending. The text shows that IO_E_TIMEOUT is 8004E000.
    EXPECT_EQ(s.Send(frame, 2, false), IO_E_TIMEOUT);
    EXPECT_THAT(log.MessagesIn("IO"), Contains(HasSubstr("ERROR receiving echo for byte 1 of 2 (receive failed, hr = 8004E000)")));

    // A wrong echo.
    peer.ReceiveDatagram();
    // The answer is on its way before the frame it is meant to echo. This works because Send does
    // not discard waiting input before it reads the echo; byte 1 matches and byte 2 is CE instead
    // of CD.
    peer.Reply({0xAB, 0xCE});
    EXPECT_EQ(s.Send(frame, 2, false), E_FAIL);
    EXPECT_THAT(log.MessagesIn("IO"), Contains(HasSubstr("ERROR receiving echo for byte 2 of 2 (received 'CE' instead of 'CD')")));

    // A faithful echo, then the reply.
    peer.ReceiveDatagram();
    // Echo and reply share one datagram. Send takes the first two bytes for itself and has to
    // leave 0x55 in the queue for the Receive below.
    peer.Reply({0xAB, 0xCD, 0x55});
    EXPECT_EQ(s.Send(frame, 2, false), S_OK);
    uint8_t reply = 0;
    EXPECT_EQ(s.Receive(&reply, 1, false), S_OK);
    EXPECT_EQ(reply, 0x55);
    EXPECT_EQ(spy.received.load(), 1u);  // echo bytes are not counted as received
}

TEST_F(SocketTest, LargeDatagramIsReadWholeEvenByteByByte) {
    Peer peer(true);
    CSocket s(log.Globals(), &spy);
    ConnectUdp(peer, s);
    std::vector<uint8_t> big(10000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    peer.Reply(big);
    std::vector<uint8_t> back(big.size());
    ASSERT_EQ(s.Receive(back.data(), 1, false), S_OK);
    ASSERT_EQ(s.Receive(back.data() + 1, 9999, false), S_OK);
    EXPECT_EQ(back, big);
    EXPECT_THAT(SocketLines(), Not(Contains("warning: recv returned WSAEMSGSIZE")));
}

// Datagram reads keep the boundaries: each is one datagram from its start,
// and what byte reads left of one is dropped, never read as the next.
TEST_F(SocketTest, DatagramsAreReceivedWholeFromTheirStart) {
    Peer peer(true);
    CSocket s(log.Globals(), &spy);
    ConnectUdp(peer, s);
    const std::vector<std::vector<uint8_t>> sent = {{0xC0, 0x00, 0xC1}, {0x01, 0xC0, 0x03, 0x04}, {0xC1}};
    for (const auto& d : sent) peer.Reply(d);

    uint8_t first = 0;
    ASSERT_EQ(s.Receive(&first, 1, false), S_OK);
    EXPECT_EQ(first, 0xC0);
    for (size_t i = 1; i < sent.size(); ++i) {
        ByteBuffer datagram;
        ASSERT_EQ(s.ReceiveDatagram(datagram), S_OK);
        EXPECT_EQ(std::vector<uint8_t>(datagram.Data(), datagram.Data() + datagram.Length()), sent[i]);
    }
    EXPECT_EQ(spy.received.load(), 8u);  // the dropped rest is counted and dumped too
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("RX:  C0 00 C1 01 C0 03 04 C1")));
    ByteBuffer none;
    EXPECT_EQ(s.ReceiveDatagram(none, 0), IO_E_TIMEOUT);

    CSocket stream(log.Globals(), &spy);
    ASSERT_EQ(stream.Startup(1000, false, false, false), S_OK);
    EXPECT_EQ(stream.ReceiveDatagram(none), E_NOTIMPL);
}

TEST_F(SocketTest, BroadcastModeQueuesTheSenderBeforeEachDatagram) {
    Peer peer(true);
    Peer spare(true);  // a free local port for our side
    uint16_t localPort = spare.port;
    testing_support::CloseLoopback(spare.fd);
    spare.fd = ::socket(AF_INET, SOCK_DGRAM, 0);

    CSocket s(log.Globals(), &spy);
    ASSERT_EQ(s.Startup(1000, true, true, false), S_OK);
    ASSERT_EQ(s.Connect("127.0.0.1", peer.port, localPort), S_OK);
    EXPECT_THAT(SocketLines(), Contains("Broadcast enabled for UDP socket"));
    const uint8_t frame[] = {0x80, 0x01};
    ASSERT_EQ(s.Send(frame, 2, false), S_OK);
    EXPECT_EQ(peer.ReceiveDatagram(), std::vector<uint8_t>(frame, frame + 2));
    peer.Reply({0xC0, 0x01, 0x02});

    uint8_t record[4 + 16 + 3];
    ASSERT_EQ(s.Receive(record, sizeof(record), false), S_OK);
    EXPECT_EQ(record[0], 16);
    EXPECT_EQ(record[4], 2);  // IPv4 family
    EXPECT_EQ((record[6] << 8) | record[7], peer.port);
    EXPECT_EQ(record[8], 127);
    EXPECT_EQ(record[20], 0xC0);
    EXPECT_EQ(record[22], 0x02);

    // A datagram read hands out the datagram without the sender before it.
    peer.Reply({0xC1, 0x05});
    ByteBuffer datagram;
    ASSERT_EQ(s.ReceiveDatagram(datagram), S_OK);
    EXPECT_EQ(std::vector<uint8_t>(datagram.Data(), datagram.Data() + datagram.Length()),
              (std::vector<uint8_t>{0xC1, 0x05}));
}

TEST_F(SocketTest, ListenAcceptsOnePeerAndNamesIt) {
    uint16_t port = ClosedPort();
    CSocket s(log.Globals(), &spy);
    ASSERT_EQ(s.Startup(1000, false, false, false), S_OK);
    ASSERT_EQ(s.Listen("127.0.0.1", port, true), S_OK);
    EXPECT_TRUE(s.IsListening());
    EXPECT_EQ(s.Accept(), E_FAIL);  // nobody yet, quietly
    const std::string where = "port " + std::to_string(port) + " on interface 127.0.0.1";
    EXPECT_THAT(SocketLines(), Contains("Port is being shared"));
    EXPECT_THAT(SocketLines(), Contains("listening on " + where + "!"));

    testing_support::LoopbackSocket client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = testing_support::LoopbackAddress(port);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    sockaddr_in mine{};
    socklen_t n = sizeof(mine);
    ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &n);

    HRESULT hr = E_FAIL;
    for (int i = 0; i < 200 && FAILED(hr); ++i) {
        hr = s.Accept();
        if (FAILED(hr)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(hr, S_OK);
    EXPECT_THAT(SocketLines(), Contains("accepted socket connection from 127.0.0.1:" +
                                        std::to_string(ntohs(mine.sin_port)) + "!"));
    EXPECT_EQ(s.Accept(), E_FAIL);  // one connection at a time
    testing_support::SendBytes(client, "@", 1, 0);
    uint8_t b = 0;
    EXPECT_EQ(s.Receive(&b, 1, false), S_OK);
    EXPECT_EQ(b, '@');
    testing_support::CloseLoopback(client);

    s.Shutdown();
    EXPECT_FALSE(s.IsListening());
    EXPECT_THAT(SocketLines(), Contains("listen socket closed"));
}

TEST_F(SocketTest, ListenOnABusyPortFails) {
    // Holds the port for the length of the test by listening on it, so the bind is what fails,
    // before any listening starts.
    Peer busy(false);
    CSocket s(log.Globals(), &spy);
    ASSERT_EQ(s.Startup(1000, false, false, false), S_OK);
    EXPECT_EQ(s.Listen("127.0.0.1", busy.port, false), E_FAIL);
    EXPECT_THAT(SocketLines(), Contains("bind() returned error WSAEADDRINUSE (10048)"));
    EXPECT_THAT(SocketLines(), Contains("failed to create listen socket on port " + std::to_string(busy.port) +
                                        " on interface 127.0.0.1!"));
}

// Sharing: a second socket listens on the same port; without it the bind fails.
TEST_F(SocketTest, SharedListenPortAdmitsASecondListener) {
    uint16_t port = ClosedPort();
    CSocket first(log.Globals(), &spy);
    CSocket second(log.Globals(), &spy);
    CSocket alone(log.Globals(), &spy);
    for (CSocket* s : {&first, &second, &alone}) ASSERT_EQ(s->Startup(1000, false, false, false), S_OK);
    ASSERT_EQ(first.Listen("127.0.0.1", port, true), S_OK);
    EXPECT_EQ(second.Listen("127.0.0.1", port, true), S_OK);
    EXPECT_TRUE(second.IsListening());
    // Sharing has to be asked for by each socket. This one does not, so the two that already share
    // the port keep it out.
    EXPECT_EQ(alone.Listen("127.0.0.1", port, false), E_FAIL);
}

// Before the controller's first datagram there is nobody to answer: the send
// is refused, but the bound port stays open and serves the controller after.
TEST_F(SocketTest, UdpListeningSendBeforeThePeerSpokeKeepsThePort) {
    uint16_t port = 0;
    {
        Peer probe(true);
        port = probe.port;
    }
    CSocket s(log.Globals(), &spy);
    ASSERT_EQ(s.Startup(1000, true, false, false), S_OK);
    ASSERT_EQ(s.Listen("", port, false), S_OK);
    ASSERT_EQ(s.Accept(), S_OK);
    const uint8_t early[] = {0x80, 0x01};
    EXPECT_EQ(s.Send(early, 2, false), E_FAIL);
    EXPECT_TRUE(s.IsOpen());
    EXPECT_THAT(SocketLines(), Contains("send(2) refused: no datagram received yet, the peer is unknown"));
    EXPECT_THAT(SocketLines(), Not(Contains("socket closed")));
    EXPECT_EQ(spy.sent, 0u);

    Peer plc(true);
    sockaddr_in to = testing_support::LoopbackAddress(port);
    const uint8_t request[] = {0x80, 0x07};
    testing_support::SendBytesTo(plc.fd, request, 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    uint8_t got[2];
    ASSERT_EQ(s.Receive(got, 2, false), S_OK);
    const uint8_t answer[] = {0xC0, 0x07};
    ASSERT_EQ(s.Send(answer, 2, false), S_OK);
    EXPECT_EQ(plc.ReceiveDatagram(), std::vector<uint8_t>(answer, answer + 2));
}

TEST_F(SocketTest, UdpListeningAnswersTheLastSender) {
    uint16_t port = 0;
    {
        Peer probe(true);
        port = probe.port;
    }
    CSocket s(log.Globals(), &spy);
    ASSERT_EQ(s.Startup(1000, true, false, false), S_OK);
    ASSERT_EQ(s.Listen("", port, false), S_OK);
    EXPECT_THAT(SocketLines(), Contains("Listening on UDP socket on port " + std::to_string(port) + " on all interfaces!"));
    ASSERT_EQ(s.Accept(), S_OK);

    Peer plc(true);
    sockaddr_in to = testing_support::LoopbackAddress(port);
    const uint8_t request[] = {0x80, 0x07};
    testing_support::SendBytesTo(plc.fd, request, 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    uint8_t got[2];
    ASSERT_EQ(s.Receive(got, 2, false), S_OK);
    const uint8_t answer[] = {0xC0, 0x07};
    ASSERT_EQ(s.Send(answer, 2, false), S_OK);
    EXPECT_EQ(plc.ReceiveDatagram(), std::vector<uint8_t>(answer, answer + 2));
}

TEST_F(SocketTest, Ipv6ListenerAndClientOnLoopback) {
    testing_support::LoopbackSocket probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool available = probe != testing_support::kNoSocket && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    socklen_t n = sizeof(a);
    if (available) ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &n);
    if (probe != testing_support::kNoSocket) testing_support::CloseLoopback(probe);
    if (!available) GTEST_SKIP() << "no IPv6 loopback here";
    const uint16_t port = ntohs(a.sin6_port);

    CSocket server(log.Globals(), &spy);
    CSocket client(log.Globals(), &spy);
    ASSERT_EQ(server.Startup(1000, false, false, true), S_OK);
    ASSERT_EQ(client.Startup(1000, false, false, true), S_OK);
    ASSERT_EQ(server.Listen("::1", port, false), S_OK);
    ASSERT_EQ(client.Connect("::1", port, -1), S_OK);
    HRESULT hr = E_FAIL;
    for (int i = 0; i < 200 && FAILED(hr); ++i) {
        hr = server.Accept();
        if (FAILED(hr)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(hr, S_OK);
    SocketAddress local{};
    ASSERT_EQ(client.GetLocalAddress(&local), S_OK);
    EXPECT_EQ(local.ipv6, 1u);
    EXPECT_THAT(SocketLines(), Contains("accepted socket connection from [::1]:" + std::to_string(local.port) + "!"));
    const uint8_t hello[] = {'h', 'i'};
    ASSERT_EQ(client.Send(hello, 2, false), S_OK);
    uint8_t got[2] = {};
    ASSERT_EQ(server.Receive(got, 2, false), S_OK);
    EXPECT_EQ(got[1], 'i');
}

TEST(SocketConcurrency, WakeEventBreaksAPendingRead) {
    TempLog log;
    CountingSpy spy;
    Peer peer(false);
    CSocket s(log.Globals(), &spy);
    // The time-out of a minute is far beyond the length of the test, so a prompt end can be put
    // down to the event.
    ASSERT_NO_FATAL_FAILURE(ConnectTo(peer, s, 60000));
    std::thread stopper([&] {
        // Gives the main thread time to enter the read, so that the event has to break a wait in
        // progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s.WakeEvent().Set();
    });
    uint8_t b;
    // An EXPECT and not an ASSERT: an early return would destroy the thread before it is joined,
    // which ends the process.
    EXPECT_EQ(s.Receive(&b, 1, false), IO_E_TIMEOUT);
    stopper.join();
    // Waking reports a time-out but also closes the socket, so a caller that wants to go on has to
    // connect again.
    EXPECT_FALSE(s.IsOpen());
    EXPECT_THAT(log.MessagesIn("SOCKET"), Contains("socket closed"));
}

// A thread other than the one that started the socket (a host thread that
// borrowed the connection) waits for data and the wake event only: messages
// posted to it are its host's, and stay there; the owner's waits dispatch its own.
TEST(SocketConcurrency, OnlyTheOwnersWaitsDispatchItsMessages) {
    TempLog log;
    CountingSpy spy;
    Peer peer(false);
    CSocket s(log.Globals(), &spy);
    ASSERT_NO_FATAL_FAILURE(ConnectTo(peer, s, 1000));
    auto waitWithAMessage = [&] {
        platform::EnsureMessageQueue();
        std::atomic<bool> ran{false};
        EXPECT_TRUE(platform::PostToThread(platform::CurrentThreadId(), [&] { ran = true; }));
        // Nothing comes: the read waits until its limit.
        uint8_t b = 0;
        EXPECT_EQ(s.Receive(&b, 1, false, 30), IO_E_TIMEOUT);
        const bool dispatched = ran.load();
        platform::DispatchMessages();  // the test's own clean-up
        return dispatched;
    };
    bool onBorrower = true;
    std::thread borrower([&] { onBorrower = waitWithAMessage(); });
    borrower.join();
    EXPECT_FALSE(onBorrower);
    EXPECT_TRUE(waitWithAMessage());  // the owner (Startup ran here)
    EXPECT_TRUE(s.IsOpen());
}

// A connect that the system keeps retrying (the peer's accept queue is full,
// so its SYNs are dropped) ends as soon as the wake event is set.
TEST(SocketConcurrency, WakeEventCallsOffAHangingConnect) {
    TempLog log;
    CountingSpy spy;
    testing_support::FullListener listener;
    ASSERT_GE(listener.fd, 0);

    CSocket s(log.Globals(), &spy);
    ASSERT_EQ(s.Startup(1000, false, false, false), S_OK);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        s.WakeEvent().Set();
    });
    HRESULT hr = s.Connect("127.0.0.1", listener.port, -1);
    stopper.join();
    // Checked after the join, since skipping returns from the test while the stopper would still
    // be running.
    if (hr == S_OK) GTEST_SKIP() << "this system accepted the connection despite the full queue";
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_FALSE(s.IsOpen());
    // The interrupted connect has a code of its own, so the log tells it apart from a refusal or a
    // time-out.
    EXPECT_EQ(s.LastErrorText(), "socket error WSAEINTR(10004) calling connect()");
}

// The time-out counts from the last byte that came: a byte every 900 ms
// completes a read under a 1000 ms time-out, a gap of 1100 ms ends it. Each
// step waits for the reader: the clock moves once it took the byte and sleeps
// for the next, and the next byte goes once it looked at the clock again.
TEST(SocketConcurrency, TrickleRestartsTheTimeoutWithEveryByte) {
    for (uint32_t gapMs : {900u, 1100u}) {
        SCOPED_TRACE(gapMs);
        testing_support::WatchingClock clock;
        platform::ScopedClock scoped(clock);
        TempLog log;
        CountingSpy spy;
        Peer peer(false);
        CSocket s(log.Globals(), &spy);
        ASSERT_NO_FATAL_FAILURE(ConnectTo(peer, s));
        clock.Watch();
        std::atomic<bool> done{false};
        // Until the reader began `more` waits after `seen` (or the read ended).
        auto readerWaits = [&](int seen, int more) {
            return testing_support::WaitFor([&] { return done.load() || clock.Waits() >= seen + more; });
        };
        std::thread trickle([&] {
            for (uint8_t i = 0; i < 10 && !done; ++i) {
                testing_support::SendBytes(peer.conn, &i, 1, 0);
                testing_support::WaitFor([&] { return done.load() || spy.pieces.load() > i; });
                readerWaits(clock.Waits(), 1);  // a wait begun after the take is one for the next byte
                const int atAdvance = clock.Waits();
                clock.Advance(gapMs);
                // The second wait after the move follows a look at the moved clock.
                readerWaits(atAdvance, 2);
            }
        });
        uint8_t buffer[10] = {};
        HRESULT hr = s.Receive(buffer, sizeof(buffer), false);
        done = true;
        trickle.join();
        if (gapMs == 900) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(buffer[9], 9);
        } else {
            EXPECT_EQ(hr, IO_E_TIMEOUT);
            EXPECT_TRUE(s.IsOpen());
        }
    }
}

TEST(SocketEnumerate, ListsTheComputersAddresses) {
    // The old entry must not survive: the list has to be replaced on success and emptied on
    // failure.
    std::vector<std::string> list = {"stale"};
    HRESULT hr = CSocket::EnumerateLocalAddresses(list, false);
    if (SUCCEEDED(hr)) {
        ASSERT_FALSE(list.empty());
        for (const std::string& a : list) {
            uint8_t bytes[4];
            // A result of 0 means the text was parsed, so each entry has to be a numeric IPv4
            // address and not a host name.
            EXPECT_EQ(platform::ParseNumericAddress(a.c_str(), false, bytes), 0) << a;
        }
    } else {
        EXPECT_TRUE(list.empty());  // a host name without addresses
    }
}

}  // namespace

// The simulator's FINS/TCP front end on loopback: what it answers a client's
// node address request and a header it cannot take (the error code, then the
// connection closed), as a controller's Ethernet unit does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/frontends.h"
#include "tests/support/loopback.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Message(uint32_t length, uint32_t command, const Bytes& data) {
    Bytes out{'F', 'I', 'N', 'S'};
    for (uint32_t v : {length, command, 0u})
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A FINS/TCP client: whole messages sent, bytes received up to a count.
class Client : public testing_support::LoopbackClient {
public:
    using LoopbackClient::LoopbackClient;
    void Send(const Bytes& b) { LoopbackClient::Send(b.data(), b.size()); }
    // Everything until `count` bytes came or the peer closed (closed set), 5 s at most.
    Bytes Receive(size_t count) {
        Bytes got;
        while (got.size() < count && ReceiveSome(&got, 5000)) {
        }
        return got;
    }
    // Whether the peer closed the connection (within 5 s).
    bool ClosedByPeer() {
        Receive(SIZE_MAX);
        return closed;
    }
};

uint32_t Be32(const Bytes& b, size_t at) {
    return b.size() < at + 4 ? 0xFFFFFFFFu
                             : uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

class FinsTcpFrontEnd : public ::testing::Test {
protected:
    void SetUp() override {
        finsim::ServerOptions options;
        options.finsTcp = {"127.0.0.1", 0};
        options.node = 10;
        std::string error;
        ASSERT_TRUE(server.Start(options, &error)) << error;
    }
    finsim::Server server;
};

TEST_F(FinsTcpFrontEnd, NodesAreAssignedAndAFrameIsAnswered) {
    Client a(server.FinsTcpPort());
    Client b(server.FinsTcpPort());
    ASSERT_TRUE(a.connected && b.connected);
    a.Send(Message(12, 0, {0, 0, 0, 0}));
    Bytes answer = a.Receive(24);
    ASSERT_EQ(answer.size(), 24u);
    EXPECT_EQ(Be32(answer, 8), 1u);
    EXPECT_EQ(Be32(answer, 12), 0u);
    EXPECT_EQ(Be32(answer, 16), 1u);   // the lowest free node
    EXPECT_EQ(Be32(answer, 20), 10u);  // the server's own
    b.Send(Message(12, 0, {0, 0, 0, 0}));
    EXPECT_EQ(Be32(b.Receive(24), 16), 2u);

    server.Model().WriteWord(0x82, 100, 0x1234);
    a.Send(Message(8 + 18, 2, {0x80, 0, 2, 0, 10, 0, 0, 1, 0, 7, 0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x01}));
    Bytes reply = a.Receive(16 + 16);
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(Be32(reply, 4), 8u + 16u);
    EXPECT_EQ(Be32(reply, 8), 2u);
    EXPECT_EQ(reply[16], 0xC0);
    EXPECT_EQ(reply[16 + 9], 7);
    EXPECT_EQ(reply[30], 0x12);
    EXPECT_EQ(reply[31], 0x34);
}

// Each refusal: the header's error code, then the connection closed.
TEST_F(FinsTcpFrontEnd, HeaderErrorsAreAnsweredWithTheirCodes) {
    Client holder(server.FinsTcpPort());
    holder.Send(Message(12, 0, {0, 0, 0, 20}));
    ASSERT_EQ(Be32(holder.Receive(24), 16), 20u);
    struct Case {
        const char* what;
        Bytes sent;
        uint32_t code;
    } cases[] = {
        {"not FINS", Bytes{'F', 'I', 'N', 'X', 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x01},
        {"length too long", Message(8 + 5000, 2, {}), 0x02},
        {"frame before the handshake", Message(8 + 4, 2, {0, 0, 0, 0}), 0x03},
        {"node in use", Message(12, 0, {0, 0, 0, 20}), 0x21},
        {"node out of range", Message(12, 0, {0, 0, 1, 0}), 0x23},
        {"the server's own node", Message(12, 0, {0, 0, 0, 10}), 0x24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(server.FinsTcpPort());
        ASSERT_TRUE(client.connected);
        client.Send(c.sent);
        Bytes answer = client.Receive(16);
        ASSERT_EQ(answer.size(), 16u);
        EXPECT_EQ(Be32(answer, 12), c.code);
        EXPECT_TRUE(client.ClosedByPeer());
    }
}

}  // namespace

// The FINS/TCP framing against a scripted peer: the node address handshake
// and its failures, the header of every frame, and replies that are late,
// foreign, refused or break the stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "fins/fins_codec.h"
#include "fins/framing.h"

using namespace fins;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes Message(uint32_t length, uint32_t command, uint32_t error, const Bytes& data) {
    Bytes out{'F', 'I', 'N', 'S'};
    for (uint32_t v : {length, command, error})
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}
Bytes Message(uint32_t command, uint32_t error, const Bytes& data) {
    return Message(static_cast<uint32_t>(8 + data.size()), command, error, data);
}
Bytes NodeAnswer(uint8_t client, uint8_t server) { return Message(1, 0, {0, 0, 0, client, 0, 0, 0, server}); }

// The peer's bytes, one connection count, the lines logged and the drops
// asked for; Transact hands the wire frame to the framing's Receive as the
// layer thread does.
class ScriptedPeer : public FramingHost {
public:
    explicit ScriptedPeer(Framing& framing) : m_framing(framing) {}
    void Feed(const Bytes& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }

    HRESULT GetByte(ByteBuffer& buffer, uint8_t* byte) override {
        if (input.empty()) return IO_E_TIMEOUT;
        *byte = input.front();
        input.pop_front();
        return buffer.Append(*byte);
    }
    // What came before a time-out is consumed, as the socket does.
    HRESULT GetBytes(ByteBuffer& buffer, uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i) {
            if (input.empty()) return IO_E_TIMEOUT;
            buffer.Append(input.front());
            input.pop_front();
        }
        return S_OK;
    }
    void LogLine(const char* text) override { lines.emplace_back(text); }
    HRESULT Transact(ByteBuffer& wire, ByteBuffer& reply) override {
        sent.emplace_back(wire.Data(), wire.Data() + wire.Length());
        return m_framing.Receive(*this, reply, wire);
    }
    uint32_t ConnectionGeneration() const override { return generation; }
    void DropConnection() override { ++drops; }

    std::string Log() const {
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        return all;
    }

    std::deque<uint8_t> input;
    std::vector<Bytes> sent;
    std::vector<std::string> lines;
    uint32_t generation = 1;
    int drops = 0;

private:
    Framing& m_framing;
};

// A one-word DM read from source node `node` with SID `sid`.
void DmRead(ByteBuffer& command, uint8_t node, uint8_t sid) {
    command.Reset();
    const uint8_t bytes[] = {0x80, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, node, 0x00, sid,
                             0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x01};
    command.Append(bytes, sizeof bytes);
}

// The response to a wire frame: addresses swapped, the SID given, the end code and one word.
Bytes ResponseTo(const Bytes& wire, uint8_t sid, uint16_t endCode = 0) {
    const uint8_t* f = wire.data() + 16;
    Bytes fins{0xC0, f[1], f[2], f[6], f[7], f[8], f[3], f[4], f[5], sid, f[10], f[11],
               static_cast<uint8_t>(endCode >> 8), static_cast<uint8_t>(endCode), 0x04, 0xD2};
    return Message(2, 0, fins);
}

class FinsTcpFramingTest : public ::testing::Test {
protected:
    HRESULT Greet(uint8_t requested = 0) {
        DmRead(command, requested, 0);
        return framing->BeforeCommand(peer, command);
    }
    // Sends the command as the host does; on success reply holds the FINS response.
    HRESULT Exchange(const std::function<void(const Bytes& wire)>& answer) {
        ByteBuffer& wire = framing->Wrap(command, 0, scratch);
        Bytes frame(wire.Data(), wire.Data() + wire.Length());
        peer.sent.push_back(frame);
        answer(frame);
        HRESULT hr = framing->Receive(peer, reply, wire);
        if (FAILED(hr)) return hr;
        return framing->Unwrap(reply, peer);
    }

    std::unique_ptr<Framing> framing = ChooseFraming("Ethernet", "fins/tcp");
    ScriptedPeer peer{*framing};
    ByteBuffer command, scratch, reply;
};

TEST_F(FinsTcpFramingTest, HandshakeNodesBecomeTheAddressesOfEveryFrame) {
    EXPECT_STREQ(framing->Name(), "FINS/TCP");
    EXPECT_FALSE(framing->IsHostLink());
    peer.Feed(NodeAnswer(5, 9));
    ASSERT_EQ(Greet(0), S_OK);
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0], Message(2 + 10, 0, 0, {0, 0, 0, 0}));  // command 0, client node 0: assign one
    EXPECT_THAT(peer.Log(), HasSubstr("FINS/TCP node addresses: client 5, server 9."));

    ASSERT_EQ(Exchange([&](const Bytes& wire) { peer.Feed(ResponseTo(wire, 0)); }), S_OK);
    const Bytes& wire = peer.sent.back();
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 16), Message(8 + 18, 2, 0, {}));
    EXPECT_EQ(wire[16 + 4], 9);  // DA1: the server
    EXPECT_EQ(wire[16 + 7], 5);  // SA1: the client
    EXPECT_EQ(reply.Get(0), 0xC0);
    EXPECT_EQ(reply.Length(), 16u);
    EXPECT_EQ(reply.Get(14), 0x04);

    // The same connection is not greeted again; a new one is, asking for the configured node.
    ASSERT_EQ(Greet(0), S_OK);
    EXPECT_EQ(peer.sent.size(), 2u);
    peer.generation = 2;
    peer.Feed(NodeAnswer(12, 9));
    ASSERT_EQ(Greet(12), S_OK);
    EXPECT_EQ(peer.sent.back(), Message(12, 0, 0, {0, 0, 0, 12}));
    EXPECT_EQ(peer.drops, 0);
}

// Every way a handshake can fail fails that command with its line, drops the
// connection and greets again on the next command; nothing past the header
// is read for a length the frame limit does not allow.
TEST_F(FinsTcpFramingTest, HandshakeFailuresDropTheConnection) {
    struct Case {
        const char* what;
        Bytes peerSends;
        HRESULT result;
        const char* line;
        size_t leftUnread;
    } cases[] = {
        {"no answer", {}, IO_E_TIMEOUT, "No answer to the FINS/TCP node address request (hr=8004E000)", 0},
        {"node in use", Message(3, 0x21, {}), E_FAIL,
         "The FINS/TCP server refused the node address request, error code [00000021h]: the specified node is "
         "already connected.",
         0},
        {"all nodes taken", Message(1, 0x25, {}), E_FAIL,
         "error code [00000025h]: all node addresses available for allocation are in use.", 0},
        {"partial header", Bytes{'F', 'I', 'N', 'S', 0, 0, 0}, IO_E_TIMEOUT, "Incomplete FINS/TCP header", 0},
        {"huge length", Message(0x7FFFFFF0, 1, 0, Bytes(64, 0xAA)), E_FAIL,
         "FINS/TCP header with an impossible length [2147483632]", 64},
        {"length below command and error", Message(4, 1, 0, {}), E_FAIL, "impossible length [4]", 0},
        {"wrong magic", Bytes{'F', 'I', 'N', 'X', 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0}, E_FAIL,
         "FINS/TCP header with a wrong magic [46 49 4E 58]", 0},
        {"closed mid-frame", Message(16, 1, 0, {0, 0, 0, 5}), IO_E_TIMEOUT,
         "Incomplete FINS/TCP frame (8 bytes after the header)", 0},
        {"answer of another command", Message(2, 0, {0, 0, 0, 5, 0, 0, 0, 9}), E_FAIL,
         "Bad FINS/TCP node address answer (command 2, 24 bytes)", 0},
        {"node out of range", Message(1, 0, {0, 0, 1, 5, 0, 0, 0, 9}), E_FAIL, "Bad FINS/TCP node address answer", 0},
        {"client node 0", NodeAnswer(0, 9), E_FAIL,
         "The FINS/TCP server assigned the client node 0, which is no node address (0 is this node, 255 every "
         "node); closing the connection.",
         0},
        {"client node 255", NodeAnswer(255, 9), E_FAIL, "assigned the client node 255, which is no node address", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer.input.clear();
        peer.lines.clear();
        peer.drops = 0;
        peer.Feed(c.peerSends);
        EXPECT_EQ(Greet(), c.result);
        EXPECT_THAT(peer.Log(), HasSubstr(c.line));
        EXPECT_GE(peer.drops, 1);
        EXPECT_EQ(peer.input.size(), c.leftUnread);
    }
    // Not greeted: the next command on the (new) connection greets first.
    peer.input.clear();
    peer.Feed(NodeAnswer(3, 1));
    EXPECT_EQ(Greet(), S_OK);
}

TEST_F(FinsTcpFramingTest, RepliesAreMatchedBySidAndChecked) {
    peer.Feed(NodeAnswer(2, 1));
    ASSERT_EQ(Greet(), S_OK);
    DmRead(command, 0, 7);

    // Late answers to earlier commands go by; the one for this SID is taken.
    ASSERT_EQ(Exchange([&](const Bytes& wire) {
                  peer.Feed(ResponseTo(wire, 5));
                  peer.Feed(ResponseTo(wire, 6));
                  peer.Feed(ResponseTo(wire, 7));
              }),
              S_OK);
    EXPECT_EQ(reply.Get(9), 7);
    EXPECT_TRUE(peer.input.empty());

    struct Case {
        const char* what;
        std::function<Bytes(const Bytes&)> answer;
        const char* line;
        bool dropped;
    } cases[] = {
        {"newer SID", [](const Bytes& w) { return ResponseTo(w, 8); },
         "Received SID greater than the sent one. [Snt: 7; Rcv: 8]", false},
        {"end code", [](const Bytes& w) { return ResponseTo(w, 7, 0x1103); },
         "IOReceiveBuffer(): ERROR - Command Error, Returned end-code [1103h].", false},
        {"server error notification", [](const Bytes&) { return Message(3, 0x02, {}); },
         "FINS/TCP server reported error code [00000002h] (the data length is too long), command 3", true},
        {"no FINS response", [](const Bytes&) { return Message(2, 0, {0xC0, 0x00}); },
         "FINS/TCP frame without a FINS response [2 bytes]", false},
        {"huge length", [](const Bytes&) { return Message(8 + 2013, 2, 0, {}); }, "impossible length [2021]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer.input.clear();
        peer.lines.clear();
        peer.drops = 0;
        EXPECT_EQ(Exchange([&](const Bytes& wire) { peer.Feed(c.answer(wire)); }), E_FAIL);
        EXPECT_THAT(peer.Log(), HasSubstr(c.line));
        EXPECT_EQ(peer.drops > 0, c.dropped);
    }
}

// The longest response a frame carries bounds the reads the host sends.
TEST_F(FinsTcpFramingTest, ResponsesAreBoundedByTheFinsFrameLimit) {
    EXPECT_EQ(framing->MaxResponseBytes(), 2012u);
    EXPECT_EQ(framing->TrailerBytes(), 0u);
    EXPECT_FALSE(framing->DumpsAsText());
}

}  // namespace

// Reply collection: Host Link frames from "@" to "*" CR, and datagram
// responses matched by header and SID, against a scripted byte source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "fins/fins_codec.h"
#include "fins/reply_reader.h"
#include "sim/fins_responder.h"

using namespace fins;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<uint8_t>;

namespace {

// Bytes fed one at a time, or all that is fed up to a stop byte as a stream
// layer hands them over, or datagrams whole; a read past the script times out.
class ScriptedSource : public ReplySource {
public:
    void Feed(const Bytes& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
    void Feed(const std::string& text) { input.insert(input.end(), text.begin(), text.end()); }

    HRESULT GetByte(ByteBuffer& buffer, uint8_t* byte) override {
        ++byteCalls;
        if (input.empty()) return IO_E_TIMEOUT;
        *byte = input.front();
        input.pop_front();
        return buffer.Append(*byte);
    }
    HRESULT GetBytes(ByteBuffer& buffer, uint32_t count) override {
        blockCalls.push_back(count);
        for (uint32_t i = 0; i < count; ++i) {
            if (input.empty()) return IO_E_TIMEOUT;
            buffer.Append(input.front());
            input.pop_front();
        }
        return S_OK;
    }
    HRESULT GetUpTo(uint8_t* out, uint32_t max, uint8_t stop, uint32_t* got) override {
        ++chunkCalls;
        *got = 0;
        if (input.empty()) return IO_E_TIMEOUT;
        while (*got < max && !input.empty()) {
            const uint8_t byte = input.front();
            input.pop_front();
            out[(*got)++] = byte;
            if (byte == stop) break;
        }
        return S_OK;
    }
    HRESULT GetDatagram(ByteBuffer& buffer) override {
        if (datagrams.empty()) return IO_E_TIMEOUT;
        const Bytes d = datagrams.front();
        datagrams.pop_front();
        return d.empty() ? S_OK : buffer.Append(d.data(), static_cast<uint32_t>(d.size()));
    }
    void LogLine(const char* text) override { lines.push_back(text); }

    std::deque<uint8_t> input;
    std::deque<Bytes> datagrams;
    uint32_t chunkCalls = 0;
    std::vector<std::string> lines;
    std::vector<uint32_t> blockCalls;
    uint32_t byteCalls = 0;
};

std::string TextOf(const ByteBuffer& b) { return std::string(b.Data(), b.Data() + b.Length()); }

const std::string kExceeded1 = "IOReceiveBuffer() - ERROR: Number of bytes received was exceeded [1].";
const std::string kExceeded2 = "IOReceiveBuffer() - ERROR: Number of bytes received was exceeded [2].";

// --- Host Link -------------------------------------------------------------------------

TEST(HostLinkReply, NoiseBeforeTheAtSignIsDroppedAndTheRestStaysUnread) {
    ScriptedSource source;
    source.Feed(std::string("\x01\x02zz@00FA00C0*\r") + "@next");
    ByteBuffer reply;
    EXPECT_EQ(ReadHostLinkReply(source, reply), S_OK);
    EXPECT_EQ(TextOf(reply), "@00FA00C0*\r");
    EXPECT_EQ(source.input.size(), 5u);
}

// Chunks end at a CR, so a CR inside a frame only splits its chunks, and
// frames that arrived together are read one after the other.
TEST(HostLinkReply, FramesThatArriveTogetherAreTakenInChunksOneByOne) {
    ScriptedSource source;
    source.Feed("@00\rFA*\r@01FA*\rtail");
    ByteBuffer reply;
    EXPECT_EQ(ReadHostLinkReply(source, reply), S_OK);
    EXPECT_EQ(TextOf(reply), "@00\rFA*\r");
    EXPECT_EQ(source.chunkCalls, 2u);
    EXPECT_EQ(ReadHostLinkReply(source, reply), S_OK);
    EXPECT_EQ(TextOf(reply), "@01FA*\r");
    EXPECT_EQ(source.chunkCalls, 3u);
    EXPECT_EQ(source.input.size(), 4u);
    EXPECT_EQ(source.byteCalls, 0u);
}

// A source that only hands out single bytes still reads whole frames.
TEST(HostLinkReply, ASourceWithoutChunksIsReadByteByByte) {
    struct OneByteSource : ScriptedSource {
        HRESULT GetUpTo(uint8_t* out, uint32_t max, uint8_t stop, uint32_t* got) override {
            return ReplySource::GetUpTo(out, max, stop, got);
        }
    } source;
    source.Feed("x@AB*\rnext");
    ByteBuffer reply;
    EXPECT_EQ(ReadHostLinkReply(source, reply), S_OK);
    EXPECT_EQ(TextOf(reply), "@AB*\r");
    EXPECT_EQ(source.byteCalls, 6u);
    EXPECT_EQ(source.input.size(), 4u);
}

TEST(HostLinkReply, StarFollowedByAnotherCharacterDoesNotEndTheFrame) {
    ScriptedSource source;
    source.Feed("@AB*Y12*\rrest");
    ByteBuffer reply;
    EXPECT_EQ(ReadHostLinkReply(source, reply), S_OK);
    EXPECT_EQ(TextOf(reply), "@AB*Y12*\r");
}

TEST(HostLinkReply, SearchGivesUpAfter1025BytesWithoutAtSign) {
    ScriptedSource source;
    source.Feed(std::string(1024, 'x') + "@1*\r");  // "@" as the 1025th byte still counts
    ByteBuffer reply;
    EXPECT_EQ(ReadHostLinkReply(source, reply), S_OK);

    ScriptedSource late;
    late.Feed(std::string(1025, 'x') + "@1*\r");
    EXPECT_EQ(ReadHostLinkReply(late, reply), E_FAIL);
    EXPECT_THAT(late.lines, ElementsAre(kExceeded1));
}

TEST(HostLinkReply, CollectingGivesUpWithoutStarAndCarriageReturn) {
    ScriptedSource source;
    source.Feed("@" + std::string(2000, '0'));
    ByteBuffer reply;
    EXPECT_EQ(ReadHostLinkReply(source, reply), E_FAIL);
    EXPECT_THAT(source.lines, ElementsAre(kExceeded2));
}

// The longest reply collected is 1027 characters: "@", 1024 turns, "*" CR.
TEST(HostLinkReply, CollectionLimitAtItsExactBoundary) {
    ScriptedSource longest;
    longest.Feed("@" + std::string(kHostLinkMaxReplyCharacters - 3, '0') + "*\r");
    ByteBuffer reply;
    EXPECT_EQ(ReadHostLinkReply(longest, reply), S_OK);
    EXPECT_EQ(reply.Length(), kHostLinkMaxReplyCharacters);

    ScriptedSource tooLong;
    tooLong.Feed("@" + std::string(kHostLinkMaxReplyCharacters - 2, '0') + "*\r");
    EXPECT_EQ(ReadHostLinkReply(tooLong, reply), E_FAIL);
    EXPECT_THAT(tooLong.lines, ElementsAre(kExceeded2));
}

TEST(HostLinkReply, TimeOutsAreReturnedAsTheyCome) {
    for (const std::string& script : {std::string(""), std::string("xx"), std::string("@"), std::string("@00FA*")}) {
        ScriptedSource source;
        source.Feed(script);
        ByteBuffer reply;
        EXPECT_EQ(ReadHostLinkReply(source, reply), IO_E_TIMEOUT) << script;
        EXPECT_THAT(source.lines, IsEmpty());
    }
}

// --- Host Link replies matched to their command -------------------------------------

class HostLinkMatch : public ::testing::Test {
protected:
    // The Host Link frame of a command to 0.0.0 with the given SID.
    static void Frame(uint8_t sid, const Bytes& command, ByteBuffer& frame) {
        ByteBuffer fins;
        AppendFinsHeader(fins, FinsAddress{}, FinsAddress{}, sid);
        fins.Append(command.data(), static_cast<uint32_t>(command.size()));
        frame.Reset();
        EncodeHostLinkFrame(fins, 0, frame);
    }
    void Request(uint8_t sid, const Bytes& command = kReadOneWord) { Frame(sid, command, request); }
    // The controller's reply to the command with this SID.
    Bytes Answer(uint8_t sid, const Bytes& command = kReadOneWord) {
        ByteBuffer frame;
        Frame(sid, command, frame);
        return responder.AnswerHostLink(frame.Data(), frame.Length());
    }
    HRESULT Read() { return ReadHostLinkReplyTo(source, reply, request); }
    uint8_t ReplySid() {
        ByteBuffer fins;
        EXPECT_EQ(DecodeHostLinkReply(reply, fins).status, HostLinkStatus::Ok);
        return fins.Get(9);
    }

    static inline const Bytes kReadOneWord = {0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x01};
    static inline const Bytes kWriteOneWord = {0x01, 0x02, 0x82, 0x00, 0x64, 0x00, 0x00, 0x01, 0x00, 0x07};
    finsim::PlcModel plc;
    finsim::FinsResponder responder{plc};
    ScriptedSource source;
    ByteBuffer request;
    ByteBuffer reply;
};

TEST_F(HostLinkMatch, OlderRepliesAndOtherCommandsAreSkippedModulo256) {
    struct Case {
        uint8_t sent, stale;
    } cases[] = {{5, 4}, {0, 255}, {1, 254}, {0, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sent) + " after " + std::to_string(c.stale));
        source = ScriptedSource{};
        Request(c.sent);
        source.Feed(Answer(c.stale));
        source.Feed(Answer(c.sent, kWriteOneWord));  // same SID, another command
        source.Feed(Answer(c.sent));
        source.Feed(std::string("@next"));
        EXPECT_EQ(Read(), S_OK);
        EXPECT_EQ(ReplySid(), c.sent);
        EXPECT_THAT(source.lines, IsEmpty());
        EXPECT_EQ(source.input.size(), 5u);
    }
}

TEST_F(HostLinkMatch, NewerSidFailsAtOnce) {
    struct Case {
        uint8_t sent, received;
    } cases[] = {{5, 6}, {255, 0}, {0, 127}};
    for (const Case& c : cases) {
        source = ScriptedSource{};
        Request(c.sent);
        source.Feed(Answer(c.received));
        source.Feed(Answer(c.sent));
        EXPECT_EQ(Read(), E_FAIL);
        EXPECT_THAT(source.lines, ElementsAre("IOReceiveBuffer() - ERROR: Received SID greater than the sent one. "
                                              "[Snt: " + std::to_string(c.sent) +
                                              "; Rcv: " + std::to_string(c.received) + "]"));
    }
}

TEST_F(HostLinkMatch, StaleRepliesAreSkippedUpToTheLimit) {
    Request(0);
    for (uint32_t i = 0; i < kHostLinkStaleLimit; ++i) source.Feed(Answer(static_cast<uint8_t>(200 + i % 50)));
    source.Feed(Answer(0));
    EXPECT_EQ(Read(), S_OK);

    source = ScriptedSource{};
    for (uint32_t i = 0; i <= kHostLinkStaleLimit; ++i) source.Feed(Answer(200));
    source.Feed(Answer(0));
    EXPECT_EQ(Read(), E_FAIL);
    EXPECT_THAT(source.lines, ElementsAre("IOReceiveBuffer() - ERROR: No reply to SID 0 among 256 stale replies."));
}

TEST_F(HostLinkMatch, RepliesThatDoNotDecodeOrInputNobodyAskedForAreHandedOn) {
    Request(3);
    source.Feed(std::string("@00FA13XX*\r"));  // the controller's FCS-error answer
    EXPECT_EQ(Read(), S_OK);
    EXPECT_EQ(TextOf(reply), "@00FA13XX*\r");

    request.Reset();
    source.Feed(Answer(9));
    EXPECT_EQ(Read(), S_OK);
    EXPECT_EQ(ReplySid(), 9);
}

// --- Datagrams ------------------------------------------------------------------------

class DatagramReply : public ::testing::Test {
protected:
    // A request to 0.1.0 from 0.0.0 with the given SID and command bytes.
    void Request(uint8_t sid, const Bytes& command) {
        request.Reset();
        AppendFinsHeader(request, FinsAddress{0, 1, 0}, FinsAddress{0, 0, 0}, sid);
        request.Append(command.data(), static_cast<uint32_t>(command.size()));
    }
    Bytes Answer() { return responder.AnswerFins(request.Data(), request.Length()); }
    Bytes WithSid(Bytes reply, uint8_t sid) {
        reply[9] = sid;
        return reply;
    }
    HRESULT Read() { return ReadDatagramReply(source, reply, request); }

    finsim::PlcModel plc;
    finsim::FinsResponder responder{plc};
    ScriptedSource source;
    ByteBuffer request;
    ByteBuffer reply;
};

const Bytes kRead10Words = {0x01, 0x01, 0x82, 0x00, 0x00, 0x00, 0x00, 0x0A};

TEST_F(DatagramReply, TheReplyIsOneWholeDatagram) {
    Request(5, kRead10Words);
    source.datagrams.push_back(Answer());
    source.datagrams.push_back(Bytes{0xEE});  // belongs to the next exchange
    EXPECT_EQ(Read(), S_OK);
    EXPECT_EQ(reply.Length(), 14u + 20u);
    EXPECT_EQ(source.datagrams.size(), 1u);
    EXPECT_EQ(source.byteCalls, 0u);
}

// Only a datagram's first byte can open a response: a datagram that does not
// open with a whole header is dropped whole, whatever it carries later.
TEST_F(DatagramReply, DatagramsThatOpenNoResponseAreDroppedWhole) {
    Request(5, kRead10Words);
    const Bytes good = Answer();
    const Bytes late(good.begin() + 1, good.end());  // the reply without its ICF
    source.datagrams = {{0x40, 0x00, 0x81, 0xC2}, {0xC0, 0x00, 0x02}, {}, late, good};
    EXPECT_EQ(Read(), S_OK);
    EXPECT_EQ(reply.Length(), good.size());
    EXPECT_TRUE(source.datagrams.empty());
    EXPECT_THAT(source.lines, IsEmpty());
}

TEST_F(DatagramReply, StaleAndForeignRepliesAreDropped) {
    Request(5, kRead10Words);
    Bytes good = Answer();
    Bytes foreign = good;
    foreign[7] = 9;  // from node 9
    source.datagrams = {WithSid(good, 4), foreign, good};
    EXPECT_EQ(Read(), S_OK);
    EXPECT_EQ(reply.Get(9), 5);
    EXPECT_THAT(source.lines, IsEmpty());
}

// A stale reply's data is its data: bytes 0xC0/0xC1 in it, even a whole
// header that would answer the request, are never taken for a response.
TEST_F(DatagramReply, AStaleReplysDataIsNeverSearchedForAHeader) {
    Request(5, kRead10Words);
    const Bytes good = Answer();
    Bytes header(good.begin(), good.begin() + 14);  // the header that answers SID 5
    Bytes forged = header;
    forged.insert(forged.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    struct Case {
        const char* name;
        Bytes data;
    } cases[] = {
        {"0xC0 first", {0xC0, 0x00, 0x12, 0x34}},
        {"0xC1 last", {0x12, 0x34, 0x00, 0xC1}},
        {"ICFs throughout", Bytes(20, 0xC0)},
        {"a header of the sent SID", forged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        source = ScriptedSource{};
        Bytes stale = WithSid(header, 4);
        stale.insert(stale.end(), c.data.begin(), c.data.end());
        source.datagrams = {stale, good};
        EXPECT_EQ(Read(), S_OK);
        EXPECT_EQ(Bytes(reply.Data(), reply.Data() + reply.Length()), good);
        EXPECT_TRUE(source.datagrams.empty());
        EXPECT_THAT(source.lines, IsEmpty());
    }
}

// A response shorter than its command asks for fails: the missing bytes are
// never taken from the datagram after it.
TEST_F(DatagramReply, AShortResponseFailsWithoutReadingOn) {
    Request(5, kRead10Words);
    Bytes good = Answer();
    source.datagrams = {Bytes(good.begin(), good.end() - 2), good};
    EXPECT_EQ(Read(), E_FAIL);
    EXPECT_THAT(source.lines,
                ElementsAre("IOReceiveBuffer() - ERROR: The reply carries 18 of the 20 data bytes asked for."));
    EXPECT_EQ(source.datagrams.size(), 1u);
}

// SIDs compare modulo 256: the 128 SIDs before the sent one are older.
TEST_F(DatagramReply, OlderSidsAreSkippedAcrossTheWrap) {
    struct Case {
        uint8_t sent, stale;
    } cases[] = {{5, 4}, {0, 255}, {1, 254}, {0, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sent) + " after " + std::to_string(c.stale));
        source = ScriptedSource{};
        Request(c.sent, kRead10Words);
        Bytes good = Answer();
        source.datagrams = {WithSid(good, c.stale), good};
        EXPECT_EQ(Read(), S_OK);
        EXPECT_EQ(reply.Get(9), c.sent);
        EXPECT_THAT(source.lines, IsEmpty());
    }
}

TEST_F(DatagramReply, ReplyWithAGreaterSidFailsAtOnce) {
    struct Case {
        uint8_t sent, received;
    } cases[] = {{5, 6}, {255, 0}, {0, 127}};  // modulo 256: 0 follows 255, 127 is ahead of 0
    for (const Case& c : cases) {
        source = ScriptedSource{};
        Request(c.sent, kRead10Words);
        source.datagrams = {WithSid(Answer(), c.received)};
        EXPECT_EQ(Read(), E_FAIL);
        EXPECT_THAT(source.lines, ElementsAre("IOReceiveBuffer() - ERROR: Received SID greater than the sent one. "
                                              "[Snt: " + std::to_string(c.sent) +
                                              "; Rcv: " + std::to_string(c.received) + "]"));
        EXPECT_EQ(reply.Length(), 0u);
    }
}

// The dropped datagrams count their bytes: the reply may start as late as the
// 1025th byte of the search.
TEST_F(DatagramReply, ReplyStartLimitAtItsExactBoundary) {
    Request(5, kRead10Words);
    source.datagrams = {Bytes(kDatagramScanLimit - 1, 0x00), Bytes{0x00}, Answer()};
    EXPECT_EQ(Read(), S_OK);

    source = ScriptedSource{};
    source.datagrams = {Bytes(kDatagramScanLimit, 0x00), Bytes{0x00}, Answer()};
    EXPECT_EQ(Read(), E_FAIL);
    EXPECT_THAT(source.lines,
                ElementsAre("IOReceiveBuffer() - ERROR: Number of bytes received was exceeded [1026]."));
}

TEST_F(DatagramReply, ScanLimitCountsTheBytesOfDroppedReplies) {
    // Each dropped reply counts 14; the 74th takes the count past 1024.
    Request(200, {0x01, 0x02, 0x82, 0x00, 0x00, 0x00, 0x00, 0x00});
    Bytes stale = WithSid(Answer(), 100);
    for (int i = 0; i < 80; ++i) source.datagrams.push_back(stale);
    EXPECT_EQ(Read(), E_FAIL);
    EXPECT_THAT(source.lines,
                ElementsAre("IOReceiveBuffer() - ERROR: Number of bytes received was exceeded [1036]."));
}

TEST_F(DatagramReply, EndCodesFailExceptForCpuErrorFlags) {
    struct Case {
        uint16_t flags;
        HRESULT result;
        std::string line;
    } cases[] = {
        {0x0040, S_OK, "IOReceiveBuffer(): WARNING - PLC reports a non-fatal CPU unit error, end-code [0040h]."},
        {0x0080, S_OK, "IOReceiveBuffer(): WARNING - PLC reports a fatal CPU unit error, end-code [0080h]."},
        {0x8000, E_FAIL, "IOReceiveBuffer(): ERROR - Command Error, Returned end-code [8000h]."},
        {0x8040, E_FAIL, "IOReceiveBuffer(): ERROR - Command Error, Returned end-code [8040h]."},
    };
    for (const Case& c : cases) {
        source = ScriptedSource{};
        Request(5, kRead10Words);
        Bytes answer = Answer();
        answer[12] = static_cast<uint8_t>(c.flags >> 8);
        answer[13] = static_cast<uint8_t>(c.flags);
        source.datagrams.push_back(answer);
        EXPECT_EQ(Read(), c.result) << c.line;
        EXPECT_THAT(source.lines, ElementsAre(c.line));
        if (c.result == S_OK) {
            EXPECT_EQ(reply.Length(), 34u);  // the data is still read
        }
    }

    source = ScriptedSource{};
    Request(5, {0x01, 0x01, 0x55, 0x00, 0x00, 0x00, 0x00, 0x01});  // an area the PLC does not know
    source.datagrams.push_back(Answer());
    EXPECT_EQ(Read(), E_FAIL);
    EXPECT_THAT(source.lines, ElementsAre("IOReceiveBuffer(): ERROR - Command Error, Returned end-code [1101h]."));
}

TEST_F(DatagramReply, DataLengthFollowsTheCommand) {
    struct Case {
        Bytes command;
        uint32_t length;
    } cases[] = {
        {kRead10Words, 20},
        {{0x01, 0x01, 0x30, 0x00, 0x0A, 0x03, 0x00, 0x03}, 3},
        {{0x01, 0x01, 0xDC, 0x00, 0x00, 0x00, 0x00, 0x02}, 8},
        {{0x01, 0x02, 0x82, 0x00, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34}, 0},
        {{0x03, 0x06, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}, 24},
        {{0x03, 0x07, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 1, 2, 3, 4}, 8},  // echo of the command fields, no data
        {{0x04, 0x01, 0xFF, 0xFF, 0x02}, 0},
        {{0x04, 0x02, 0xFF, 0xFF}, 0},
        {{0x23, 0x01, 0x00, 0x01, 0x00, 0x01, 0x30, 0x00, 0x05, 0x07}, 0},
        {{0x23, 0x02}, 0},
    };
    for (const Case& c : cases) {
        Request(1, c.command);
        uint32_t length = 99;
        EXPECT_TRUE(DatagramDataLength(request, &length));
        EXPECT_EQ(length, c.length) << std::hex << int(c.command[0]) << int(c.command[1]);
    }
}

TEST_F(DatagramReply, WritesAndModeCommandsCompleteAfterTheHeader) {
    Request(7, {0x04, 0x01, 0xFF, 0xFF, 0x02});
    source.datagrams.push_back(Answer());
    EXPECT_EQ(Read(), S_OK);
    EXPECT_EQ(reply.Length(), 14u);
}

TEST_F(DatagramReply, UnknownCommandCodeIsUnexpected) {
    Request(3, {0x05, 0x02});
    Bytes answer = Answer();
    answer[12] = answer[13] = 0;  // a PLC that accepted it
    source.datagrams.push_back(answer);
    EXPECT_EQ(Read(), E_UNEXPECTED);
    EXPECT_THAT(source.lines,
                ElementsAre("IOReceiveBuffer() - ERROR: Unexpected error! An invalid command code was programmed."));
}

TEST_F(DatagramReply, ATimeOutIsReturned) {
    Request(5, kRead10Words);
    source.datagrams = {WithSid(Answer(), 4)};
    EXPECT_EQ(Read(), IO_E_TIMEOUT);
}

}  // namespace

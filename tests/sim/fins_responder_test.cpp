// The FINS responder: response headers, Host Link framing with its FCS, the
// fault knobs, and the splitter that cuts a stream into Host Link frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/fins_responder.h"

using finsim::FinsResponder;
using finsim::HostLinkSplitter;
using finsim::PlcModel;
using finsim::ResponderFaults;
using Bytes = std::vector<uint8_t>;

namespace {

// DM 100, one word, from 0.0.0 to 1.2.3 with SID 5.
const Bytes kReadDm100 = {0x80, 0x00, 0x02, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x05,
                          0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x01};

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The framework builds the fixture anew for each test, so words and faults never carry over. The
// responder is built on plc, which must therefore be declared first; what a test writes there
// shows in the replies.
class ResponderTest : public ::testing::Test {
protected:
    PlcModel plc;
    FinsResponder responder{plc};
};

TEST_F(ResponderTest, ResponseSwapsAddressesAndEchoesSid) {
    plc.WriteWord(0x82, 100, 0x1234);
    Bytes reply = responder.AnswerFins(kReadDm100.data(), kReadDm100.size());
    // Bytes 3 to 5 now hold 00 00 00, the requester, and bytes 6 to 8 hold 01 02 03, the reverse
    // of the request. After SID 05 come the command code, the end code 00 00 and the word, 16
    // bytes in all.
    EXPECT_EQ(reply, (Bytes{0xC0, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x05, 0x01, 0x01, 0x00, 0x00,
                            0x12, 0x34}));
    // Eleven bytes are the 10 of the header and half of the command code; that gets no reply at
    // all, not even an end code.
    EXPECT_TRUE(responder.AnswerFins(kReadDm100.data(), 11).empty());
}

TEST_F(ResponderTest, HostLinkReplyMatchesTheKnownFrame) {
    plc.WriteWord(0x82, 100, 0x1234);
    const std::string command = "@00FA0800002000000000000000101820064000001";
    Bytes frame = FinsResponder::CloseHostLinkFrame(command);
    // The FCS is the XOR of the characters from the @ on, 0x74 for this command, written as two
    // hex digits before the * and CR.
    EXPECT_EQ(Text(frame), command + "74*\r");
    EXPECT_EQ(Text(responder.AnswerHostLink(frame.data(), frame.size())),
              "@00FA00C000020000000000000001010000123432*\r");
}

TEST_F(ResponderTest, HostLinkCommandWithWrongFcsGetsEndCode13) {
    // The right FCS is 74, so only the check digits are off and the command itself could run. The
    // count of 0 below shows that it did not.
    Bytes frame = Of("@00FA0800002000000000000000101820064000001" "75*\r");
    std::string reply = Text(responder.AnswerHostLink(frame.data(), frame.size()));
    EXPECT_EQ(reply.substr(0, 7), "@00FA13");
    EXPECT_EQ(plc.CommandsExecuted(), 0u);
}

TEST_F(ResponderTest, DatagramFaultsComeBeforeTheReply) {
    ResponderFaults faults;
    faults.noiseBefore = {0x40, 0x41};
    faults.staleRepliesBefore = 2;
    faults.foreignReplyBefore = true;
    responder.SetFaults(faults);
    auto datagrams = responder.AnswerDatagrams(kReadDm100.data(), kReadDm100.size());
    // One noise datagram, two stale replies, one foreign reply and the true one. The size is
    // asserted because the checks below index up to 4.
    ASSERT_EQ(datagrams.size(), 5u);
    EXPECT_EQ(datagrams[0], faults.noiseBefore);
    EXPECT_EQ(datagrams[1][9], 3);  // SID 5 - 2
    EXPECT_EQ(datagrams[2][9], 4);
    EXPECT_EQ(datagrams[3][7], 3);  // another node than 1.2.3
    EXPECT_EQ(datagrams[4][7], 2);
    EXPECT_EQ(datagrams[4][9], 5);
}

TEST_F(ResponderTest, EndCodeFaultsAndCorruptFcs) {
    ResponderFaults faults;
    faults.endCodeFlags = 0x0040;
    faults.corruptFcs = true;
    responder.SetFaults(faults);
    Bytes reply = responder.AnswerDatagram(kReadDm100.data(), kReadDm100.size());
    EXPECT_EQ(reply[12], 0x00);
    EXPECT_EQ(reply[13], 0x40);
    EXPECT_EQ(reply.size(), 16u);  // the data still follows

    Bytes frame = FinsResponder::CloseHostLinkFrame("@00FA0800002000000000000000101820064000001");
    std::string text = Text(responder.AnswerHostLink(frame.data(), frame.size()));
    // Cuts off the two FCS digits, the * and the CR. Closing the same body again gives the right
    // FCS, so the texts can differ only in those last characters.
    std::string body = text.substr(0, text.size() - 4);
    Bytes good = FinsResponder::CloseHostLinkFrame(body);
    EXPECT_NE(text, Text(good));
    EXPECT_EQ(text.substr(0, text.size() - 4), body);

    // Starts from cleared faults, or the flag 0x0040 and the bad FCS would carry over. The
    // overriding end code also leaves out the data, hence 14 bytes and not 16.
    faults = ResponderFaults{};
    faults.overrideEndCode = true;
    faults.endCode = 0x1101;
    responder.SetFaults(faults);
    reply = responder.AnswerDatagram(kReadDm100.data(), kReadDm100.size());
    EXPECT_EQ(reply.size(), 14u);
    EXPECT_EQ(reply[12], 0x11);
    EXPECT_EQ(reply[13], 0x01);
}

// A controller refuses a read whose response its channel cannot carry: a
// FINS datagram holds 999 words, a Host Link frame 247.
TEST_F(ResponderTest, ReadsLongerThanTheChannelCarriesAreTooLong) {
    // Bytes 16 and 17 are the word count, high byte first: 1000 is 0x03E8, so 03 and E8.
    auto readWords = [](uint16_t words) {
        Bytes frame = kReadDm100;
        frame[16] = static_cast<uint8_t>(words >> 8);
        frame[17] = static_cast<uint8_t>(words);
        return frame;
    };
    auto hostLink = [](const Bytes& fins) {
        std::string body = "@00FA0";
        for (uint8_t b : fins) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", b);
            body += hex;
        }
        return FinsResponder::CloseHostLinkFrame(body);
    };
    // Each channel is tried at its limit and one word above, so a limit off by one in either
    // direction fails.
    struct Case {
        uint16_t words;
        bool hostLink;
        uint16_t end;
    } cases[] = {{999, false, 0x0000}, {1000, false, 0x110B}, {247, true, 0x0000}, {248, true, 0x110B}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.words) + (c.hostLink ? " over Host Link" : " in a datagram"));
        Bytes fins = readWords(c.words);
        uint16_t end = 0;
        size_t length = 0;
        if (c.hostLink) {
            Bytes frame = hostLink(fins);
            std::string reply = Text(responder.AnswerHostLink(frame.data(), frame.size()));
            ASSERT_GE(reply.size(), 35u);
            // The end code stands at 31, after 5 characters of @00FA, 2 of Host Link end code, 20
            // of FINS header and 4 of command code.
            end = static_cast<uint16_t>(std::stoul(reply.substr(31, 4), nullptr, 16));
            length = reply.size();
            if (end == 0) {
                // 35 characters up to the FINS end code, 4 for each of the 247 words and 4 to
                // close the frame: 35 + 988 + 4.
                EXPECT_EQ(length, 1027u);  // the longest reply the driver collects
            }
        } else {
            Bytes reply = responder.AnswerDatagram(fins.data(), fins.size());
            ASSERT_GE(reply.size(), 14u);
            end = static_cast<uint16_t>((reply[12] << 8) | reply[13]);
            length = reply.size();
            if (end == 0) {
                EXPECT_EQ(length, 14u + 2u * c.words);
            }
        }
        EXPECT_EQ(end, c.end);
        if (end != 0) {
            EXPECT_LE(length, c.hostLink ? 39u : 14u);  // no data with the refusal
        }
    }
}

TEST_F(ResponderTest, HostLinkStaleRepliesComeBeforeTheReply) {
    ResponderFaults faults;
    faults.staleRepliesBefore = 2;
    responder.SetFaults(faults);
    Bytes frame = FinsResponder::CloseHostLinkFrame("@00FA0800002000000000000000101820064000001");
    std::string text = Text(responder.AnswerHostLink(frame.data(), frame.size()));
    HostLinkSplitter splitter;
    splitter.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    std::vector<std::string> sids;
    Bytes reply;
    while (splitter.Next(reply)) sids.push_back(Text(reply).substr(25, 2));  // the SID pair
    // The command's SID is 00 and the stale replies count up to it, so the byte wraps: 0 - 2 gives
    // FE, 0 - 1 gives FF.
    EXPECT_THAT(sids, ::testing::ElementsAre("FE", "FF", "00"));
}

TEST(HostLinkSplitter, CutsFramesAndDropsNoise) {
    HostLinkSplitter splitter;
    Bytes stream = Of("xx@00FA*\r@0");
    splitter.Feed(stream.data(), stream.size());
    Bytes frame;
    ASSERT_TRUE(splitter.Next(frame));
    EXPECT_EQ(Text(frame), "@00FA*\r");
    // The tail "@0" is no frame yet, but it has to be kept: only together with the next Feed does
    // it make @01FA.
    EXPECT_FALSE(splitter.Next(frame));
    stream = Of("1FA*\r");
    splitter.Feed(stream.data(), stream.size());
    ASSERT_TRUE(splitter.Next(frame));
    EXPECT_EQ(Text(frame), "@01FA*\r");
}

}  // namespace

// The FINS codec: area tables and prefixes, address parsing, the header, Host
// Link encoding and decoding (FCS check, short replies, odd digits), the
// end-code rule and BCD.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fins/fins_codec.h"
#include "fins/fins_tables.h"
#include "fins/fins_tag.h"
#include "halvorn/fins.h"

using namespace fins;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes BytesOf(const ByteBuffer& b) { return Bytes(b.Data(), b.Data() + b.Length()); }
std::string TextOf(const ByteBuffer& b) { return std::string(b.Data(), b.Data() + b.Length()); }
void Fill(ByteBuffer& b, const std::string& text) {
    b.Reset();
    b.Append(text.data(), static_cast<uint32_t>(text.size()));
}
// A Host Link reply body closed with its correct FCS, "*" and CR.
std::string Close(const std::string& body) {
    uint8_t fcs = 0;
    for (char c : body) fcs ^= static_cast<uint8_t>(c);
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", fcs);
    return body + digits + "*\r";
}

const Bytes kDm100Frame = {0x80, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x00, 0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x01};

TEST(FinsTables, AreaTablesMapIndexesToCodesAndSizes) {
    struct Case {
        bool cv;
        unsigned index;
        uint8_t code, size;
    } cases[] = {{false, 0, 0x30, 1},  {false, 7, 0xB3, 2},  {false, 9, 0x89, 2},  {false, 11, 0x82, 2},
                 {false, 14, 0xDC, 4}, {false, 17, 0xA0, 2}, {false, 29, 0xAC, 2}, {false, 30, 0x98, 2},
                 {false, 31, 0xBC, 2}, {false, 32, 0x20, 1}, {false, 44, 0x2C, 1}, {true, 3, 0x00, 1},
                 {true, 4, 0x80, 2},   {true, 8, 0x01, 1},   {true, 15, 0x9C, 2},  {true, 24, 0x97, 2},
                 {true, 25, 0x98, 2},  {true, 26, 0x9C, 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(AreaAt(c.cv, c.index).code, c.code) << c.cv << "/" << c.index;
        EXPECT_EQ(AreaAt(c.cv, c.index).size, c.size) << c.cv << "/" << c.index;
    }
    EXPECT_EQ(AreaCount(false), 45u);
    EXPECT_EQ(AreaCount(true), 27u);
}

// The public header's area names pick the table entries they say.
TEST(FinsTables, ThePublicAreaNamesSelectTheirAreas) {
    struct Case {
        bool cv;
        unsigned index;
        uint8_t code;
    } cases[] = {{false, HALVORN_FINS_AREA_CIO_BIT, 0x30}, {false, HALVORN_FINS_AREA_AR_BIT, 0x33},
                 {false, HALVORN_FINS_AREA_CIO, 0xB0},     {false, HALVORN_FINS_AREA_WR, 0xB1},
                 {false, HALVORN_FINS_AREA_HR, 0xB2},      {false, HALVORN_FINS_AREA_AR, 0xB3},
                 {false, HALVORN_FINS_AREA_TC_FLAG, 0x09}, {false, HALVORN_FINS_AREA_TC_PV, 0x89},
                 {false, HALVORN_FINS_AREA_DM_BIT, 0x02},  {false, HALVORN_FINS_AREA_DM, 0x82},
                 {false, HALVORN_FINS_AREA_TASK_FLAG, 0x06}, {false, HALVORN_FINS_AREA_TASK_STATUS, 0x46},
                 {false, HALVORN_FINS_AREA_IR, 0xDC},      {false, HALVORN_FINS_AREA_DR, 0xBC},
                 {false, HALVORN_FINS_AREA_CLOCK_PULSES, 0x07}, {false, HALVORN_FINS_AREA_EM(0), 0xA0},
                 {false, HALVORN_FINS_AREA_EM(12), 0xAC}, {false, HALVORN_FINS_AREA_EM_CURRENT, 0x98},
                 {false, HALVORN_FINS_AREA_EM_BIT(0), 0x20}, {false, HALVORN_FINS_AREA_EM_BIT(12), 0x2C},
                 {true, HALVORN_FINS_AREA_CIO, 0x80},      {true, HALVORN_FINS_AREA_DM, 0x82},
                 {true, HALVORN_FINS_AREA_DR, 0x9C},       {true, HALVORN_FINS_AREA_EM(7), 0x97},
                 {true, HALVORN_FINS_AREA_CV_EM_CURRENT, 0x98}};
    for (const Case& c : cases) EXPECT_EQ(AreaAt(c.cv, c.index).code, c.code) << c.cv << "/" << c.index;
    EXPECT_EQ(HALVORN_FINS_N2(HALVORN_FINS_TYPE_U16, HALVORN_FINS_COMMAND_MEMORY, HALVORN_FINS_AREA_DM), 111);
    EXPECT_EQ(HALVORN_FINS_N2(HALVORN_FINS_TYPE_STRING, HALVORN_FINS_COMMAND_MEMORY, HALVORN_FINS_AREA_DM), 7111);
    const N2Fields clock = DecodeN2(
        HALVORN_FINS_N2(HALVORN_FINS_TYPE_U16, HALVORN_FINS_COMMAND_CONTROLLER, HALVORN_FINS_CONTROLLER_CLOCK));
    EXPECT_EQ(clock.Command(), CommandType::Controller);
    EXPECT_EQ(clock.area, kControllerClock);
}

TEST(FinsTables, ElementSizeByCodeCoversBothFamilies) {
    EXPECT_EQ(GetAreaElementSize(0x82), 2);
    EXPECT_EQ(GetAreaElementSize(0x30), 1);
    EXPECT_EQ(GetAreaElementSize(0xDC), 4);
    EXPECT_EQ(GetAreaElementSize(0x00), 1);  // CV only
    EXPECT_EQ(GetAreaElementSize(0x97), 2);  // CV only
    EXPECT_EQ(GetAreaElementSize(0x55), 0);
    EXPECT_TRUE(IsBitArea(0x02));
    EXPECT_TRUE(IsBitArea(0x33));
    EXPECT_FALSE(IsBitArea(0x00));
    EXPECT_FALSE(IsBitArea(0x20));
    EXPECT_FALSE(IsBitArea(0x09));
}

TEST(FinsTables, PrefixesAreBuiltOnceWithTheirBytes) {
    {
        std::lock_guard<SpinLock> guard(PrefixLock());
        BuildPrefixesLocked();
        BuildPrefixesLocked();  // a second build leaves the sets as they are
    }
    const CommandPrefixes& p = Prefixes();
    EXPECT_EQ(BytesOf(p.csCjRead[11]), (Bytes{0x01, 0x01, 0x82}));
    EXPECT_EQ(BytesOf(p.csCjWrite[44]), (Bytes{0x01, 0x02, 0x2C}));
    EXPECT_EQ(BytesOf(p.cvRead[26]), (Bytes{0x01, 0x01, 0x9C}));
    EXPECT_EQ(BytesOf(p.cvWrite[0]), (Bytes{0x01, 0x02, 0x00}));
    EXPECT_EQ(BytesOf(p.programRead), (Bytes{0x03, 0x06, 0xFF, 0xFF}));
    EXPECT_EQ(BytesOf(p.programWrite), (Bytes{0x03, 0x07, 0xFF, 0xFF}));
    EXPECT_EQ(BytesOf(p.csCjForced[0]), (Bytes{0x23, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0x30}));
    EXPECT_EQ(BytesOf(p.cvForced[0]), (Bytes{0x23, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0x00}));
    EXPECT_EQ(BytesOf(p.cvForced[8]), (Bytes{0x23, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0x01}));
    EXPECT_EQ(BytesOf(p.operatingMode[0]), (Bytes{0x04, 0x01, 0xFF, 0xFF, 0x02}));
    EXPECT_EQ(BytesOf(p.operatingMode[1]), (Bytes{0x04, 0x01, 0xFF, 0xFF, 0x04}));
    EXPECT_EQ(BytesOf(p.operatingMode[2]), (Bytes{0x04, 0x02, 0xFF, 0xFF}));
    EXPECT_EQ(BytesOf(p.operatingMode[3]), (Bytes{0x23, 0x02}));
}

TEST(FinsAddressParse, PiecesAreLeadingDigitsTruncatedTo8Bits) {
    struct Case {
        const char* text;
        uint8_t network, node, unit;
    } cases[] = {{"1.2", 1, 2, 0},       {"", 0, 0, 0},         {"300.2.1", 44, 2, 1},
                 {"001.002.00", 1, 2, 0}, {"a.b.c", 0, 0, 0},    {"7.8.9x", 7, 8, 9},
                 {"1.2.3.4", 1, 2, 3},    {"5", 0, 0, 0},        {"0.255.256", 0, 255, 0}};
    for (const Case& c : cases) {
        uint8_t network = 99, node = 99, unit = 99;
        ParseFinsAddress(c.text, &network, &node, &unit);
        EXPECT_EQ(network, c.network) << c.text;
        EXPECT_EQ(node, c.node) << c.text;
        EXPECT_EQ(unit, c.unit) << c.text;
    }
}

TEST(FinsHeader, CarriesAddressesAndSid) {
    ByteBuffer frame;
    AppendFinsHeader(frame, FinsAddress{1, 2, 3}, FinsAddress{4, 5, 6}, 0xFE);
    EXPECT_EQ(BytesOf(frame), (Bytes{0x80, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 0xFE}));
}

TEST(HostLinkCodec, EncodesTheDm100ReadFrame) {
    ByteBuffer fins, text;
    fins.Append(kDm100Frame.data(), static_cast<uint32_t>(kDm100Frame.size()));
    EncodeHostLinkFrame(fins, 0, text);
    EXPECT_EQ(TextOf(text), "@00FA0800002000000000000000101820064000001" "74*\r");
    EXPECT_EQ(text.Length(), 46u);
    text.Reset();
    EncodeHostLinkFrame(fins, 0x1F, text);
    EXPECT_EQ(TextOf(text).substr(0, 6), "@1FFA0");
}

TEST(HostLinkCodec, DecodesTheExampleReplyWithItsTrailingFcsByte) {
    ByteBuffer text, fins;
    Fill(text, "@00FA00C000020000000000000001010000123432*\r");
    HostLinkDecode d = DecodeHostLinkReply(text, fins);
    EXPECT_EQ(d.status, HostLinkStatus::Ok);
    EXPECT_EQ(BytesOf(fins), (Bytes{0xC0, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00,
                                    0x00, 0x12, 0x34, 0x32}));
}

TEST(HostLinkCodec, LowerCaseDigitsDecodeLikeUpperCase) {
    ByteBuffer text, fins;
    Fill(text, Close("@00FA00c000020000000000000001010000abcd"));
    ASSERT_EQ(DecodeHostLinkReply(text, fins).status, HostLinkStatus::Ok);
    EXPECT_EQ(fins.Get(14), 0xAB);
    EXPECT_EQ(fins.Get(15), 0xCD);
}

TEST(HostLinkCodec, InvalidDigitsDecodeAsStated) {
    ByteBuffer text, fins;
    // "G5": invalid high digit -> 0xF5; "5G": invalid low digit -> 0xFF.
    Fill(text, Close("@00FA00C0000200000000000000010100005GG5"));
    ASSERT_EQ(DecodeHostLinkReply(text, fins).status, HostLinkStatus::Ok);
    EXPECT_EQ(fins.Get(14), 0xFF);
    EXPECT_EQ(fins.Get(15), 0xF5);
}

TEST(HostLinkCodec, RefusesAWrongFcs) {
    ByteBuffer text, fins;
    Fill(text, "@00FA00C000020000000000000001010000123433*\r");
    HostLinkDecode d = DecodeHostLinkReply(text, fins);
    EXPECT_EQ(d.status, HostLinkStatus::BadFcs);
    EXPECT_EQ(d.computedFcs, 0x32);
    EXPECT_EQ(d.receivedFcs, 0x33);
    Fill(text, "@00FA00C0000200000000000000010100001234Z2*\r");
    EXPECT_EQ(DecodeHostLinkReply(text, fins).status, HostLinkStatus::BadFcs);
}

TEST(HostLinkCodec, RefusesRepliesTooShortForAResponseHeader) {
    ByteBuffer text, fins;
    for (const std::string& reply : {std::string("@00FA00*\r"), Close("@00FA13"),
                                     Close("@00FA00C00002000000000000000101000"),  // end code cut
                                     std::string()}) {
        Fill(text, reply);
        EXPECT_EQ(DecodeHostLinkReply(text, fins).status, HostLinkStatus::TooShort) << reply;
    }
    // Exactly the header and the end code is enough.
    Fill(text, Close("@00FA00C000020000000000000001020000"));
    EXPECT_EQ(DecodeHostLinkReply(text, fins).status, HostLinkStatus::Ok);
}

TEST(EndCodes, CpuErrorFlagsDoNotFailTheCommand) {
    struct Case {
        uint16_t code;
        bool failed, flags;
    } cases[] = {{0x0000, false, false}, {0x0040, false, true}, {0x0080, false, true}, {0x00C0, false, true},
                 {0x8000, true, false},  {0x1101, true, false}, {0x1140, true, true},  {0x0001, true, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(EndCodeFailed(c.code), c.failed) << std::hex << c.code;
        EXPECT_EQ(EndCodeHasCpuFlags(c.code), c.flags) << std::hex << c.code;
    }
    EXPECT_EQ(CpuFlagsWarning("X()", 0x0040), "X(): WARNING - PLC reports a non-fatal CPU unit error, end-code [0040h].");
    EXPECT_EQ(CpuFlagsWarning("X()", 0x0080), "X(): WARNING - PLC reports a fatal CPU unit error, end-code [0080h].");
}

TEST(Bcd, DecodeAndEncode) {
    struct Case {
        uint32_t bcd, decimal;
    } decode[] = {{0x1234, 1234}, {0x12A4, 1455}, {0x12345678, 12345678}, {0x0000, 0}, {0xFFFF, 25755}};
    for (const Case& c : decode) EXPECT_EQ(BcdDecode(c.bcd), c.decimal) << std::hex << c.bcd;
    struct Back {
        uint32_t decimal, bcd;
    } encode[] = {{12345678, 0x12345678}, {123456789, 0x23456789}, {0, 0}, {1234, 0x1234}, {99999999, 0x99999999}};
    for (const Back& c : encode) EXPECT_EQ(BcdEncode(c.decimal), c.bcd) << c.decimal;
}

}  // namespace

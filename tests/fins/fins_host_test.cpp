// The FINS protocol host end to end against the PLC model: construction from
// the configuration, the frames of every command, every data type in both
// directions on datagram and Host Link channels, and every error line.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "tests/fins/fins_fixture.h"
#include "tests/support/wait.h"

using namespace fins_test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// --- Construction and channel --------------------------------------------------------

TEST_F(FinsHostTest, ConstructionReadsAddressListAndSourceAddress) {
    Create(kUdp, finsim::PlcFamily::CSCJ, [](CConfigData& c) {
        c.SetNumber("Fins.AddressListSize", 3);
        c.SetString("Fins.AddressList.1", "");
        c.SetString("Fins.AddressList.2", "300.2.1");
        c.SetString("Fins.AddressList.3", "9.9.9");  // left over from a longer list
        c.SetNumber("Fins.LocalNetworkAddress", 300);
        c.SetNumber("Fins.LocalNodeAddress", 7);
        c.SetNumber("Fins.LocalUnitAddress", 2);
    });
    ASSERT_EQ(host->AddressCount(), 3u);
    EXPECT_EQ(host->AddressText(0), "0.0.0");
    EXPECT_EQ(host->AddressText(1), "");
    EXPECT_EQ(host->AddressText(2), "300.2.1");
    EXPECT_EQ(host->SourceAddress().network, 44);
    EXPECT_EQ(host->SourceAddress().node, 7);
    EXPECT_EQ(host->SourceAddress().unit, 2);
    EXPECT_EQ(host->NextSid(), 0);
    EXPECT_EQ(host->DestinationUnit(), 0);

    ASSERT_EQ(host->GoOnline(true), S_OK);
    ASSERT_EQ(Read(Request(2, 111, 0, 0)), S_OK);
    Bytes frame = LastFins();
    frame.resize(10);
    EXPECT_THAT(frame, ElementsAre(0x80, 0x00, 0x02, 44, 2, 1, 44, 7, 2, 0));
    EXPECT_EQ(host->DestinationUnit(), 1);
}

TEST(FinsFraming, ChosenFromTheInterfaceTypeAndTransport) {
    struct Case {
        const char* type;
        const char* transport;
        bool hostLink;
        const char* name;
    } cases[] = {{"Ethernet", "UDP", false, "FINS"},          {"ethernet", "udp", false, "FINS"},
                 {"ETHERNET", "Udp", false, "FINS"},          {"Ethernet", "TCP", true, "Host Link"},
                 {"Ethernet", "", true, "Host Link"},         {"Serial", "UDP", true, "Host Link"},
                 {"Modem", "UDP", true, "Host Link"},         {"RAS", "UDP", true, "Host Link"},
                 {"None", "UDP", true, "Host Link"},          {"Ethernets", "UDP", true, "Host Link"},
                 {"Ethernet", "UDPX", true, "Host Link"},     {"", "UDP", true, "Host Link"},
                 {"Ethernet", "FINS/TCP", false, "FINS/TCP"}, {"ethernet", "fins/tcp", false, "FINS/TCP"},
                 {"Ethernet", "FINS", true, "Host Link"},     {"Ethernet", "FINS/TCPX", true, "Host Link"},
                 {"Serial", "FINS/TCP", true, "Host Link"},   {"RAS", "FINS/TCP", true, "Host Link"}};
    for (const Case& c : cases) {
        std::unique_ptr<fins::Framing> framing = fins::ChooseFraming(c.type, c.transport);
        EXPECT_STREQ(framing->Name(), c.name) << c.type << "/" << c.transport;
        EXPECT_EQ(framing->IsHostLink(), c.hostLink) << c.type << "/" << c.transport;
        EXPECT_EQ(framing->DumpsAsText(), c.hostLink) << c.type << "/" << c.transport;
        EXPECT_EQ(framing->TrailerBytes(), c.hostLink ? 1u : 0u) << c.type << "/" << c.transport;
    }
}

// The host answers from the framing chosen when it starts: an edit of its
// configuration copy while it runs changes nothing until the next start.
TEST_F(FinsHostTest, FramingIsChosenWhenTheHostStarts) {
    Start(kUdp);
    EXPECT_FALSE(host->IsHostLinkChannel());
    host->Config().SetString("IO.Ethernet.Transport", "TCP");
    EXPECT_FALSE(host->IsHostLinkChannel());
    ASSERT_EQ(Read(Request(0, 111, 0, 0)), S_OK);
    EXPECT_EQ(sent.back()[0], 0x80);

    host->GoOffline();
    ASSERT_EQ(host->GoOnline(true), S_OK);
    EXPECT_TRUE(host->IsHostLinkChannel());
    ASSERT_EQ(Read(Request(0, 111, 0, 0)), S_OK);
    EXPECT_EQ(sent.back()[0], '@');
}

// The text-dump option follows the framing at every start, cleared as well as set.
TEST_F(FinsHostTest, TextDumpsFollowTheFramingAtEachStart) {
    log.Logger()->SetOptions(0);
    Create(kUdp);
    EXPECT_EQ(log.Logger()->SetOptions(0), 0);
    Start(kTcp);
    EXPECT_EQ(log.Logger()->SetOptions(kLogDumpAsText), kLogDumpAsText);
    host->GoOffline();
    host->Config().SetString("IO.Ethernet.Transport", "UDP");
    ASSERT_EQ(host->GoOnline(true), S_OK);
    EXPECT_EQ(log.Logger()->SetOptions(0), 0);
    ASSERT_EQ(Read(Request(0, 111, 0, 0)), S_OK);
    EXPECT_EQ(sent.back()[0], 0x80);
}

// --- Frames ----------------------------------------------------------------------------

TEST_F(FinsHostTest, Dm100ReadOverUdpIsTheKnownFrame) {
    Start(kUdp);
    plc->WriteWord(0x82, 100, 0x1234);
    ASSERT_EQ(Read(Request(0, 111, 100, 0)), S_OK);
    EXPECT_THAT(sent.back(), ElementsAre(0x80, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01,
                                         0x82, 0x00, 0x64, 0x00, 0x00, 0x01));
    EXPECT_EQ(Element(0), "U16 4660");
}

TEST_F(FinsHostTest, Dm100ReadOverHostLinkIsTheKnownFrame) {
    Start(kSerial);
    plc->WriteWord(0x82, 100, 0x1234);
    ASSERT_EQ(Read(Request(0, 111, 100, 0)), S_OK);
    EXPECT_EQ(std::string(sent.back().begin(), sent.back().end()),
              "@00FA0800002000000000000000101820064000001" "74*\r");
    EXPECT_EQ(Element(0), "U16 4660");
}

TEST_F(FinsHostTest, HostLinkUnitIsTheDestinationUnit) {
    Start(kSerial);
    ASSERT_EQ(Read(Request(1, 111, 0, 0)), S_OK);
    EXPECT_EQ(std::string(sent.back().begin(), sent.back().begin() + 6), "@03FA0");
}

struct FrameCase {
    const char* what;
    int n2, n3, n4;
    int32_t written;
    Bytes command;  // after the header
};

TEST_F(FinsHostTest, WriteCommandFrames) {
    Start(kUdp);
    const FrameCase cases[] = {
        {"BCD double word", 5111, 0, 0, 12345678, {0x01, 0x02, 0x82, 0x00, 0x00, 0x00, 0x00, 0x02, 0x56, 0x78, 0x12, 0x34}},
        {"monitor", 400, 0, 0, 99, {0x04, 0x01, 0xFF, 0xFF, 0x02}},
        {"run", 401, 0, 0, 0, {0x04, 0x01, 0xFF, 0xFF, 0x04}},
        {"stop", 402, 0, 0, 0, {0x04, 0x02, 0xFF, 0xFF}},
        {"forced cancel", 403, 0, 0, 0, {0x23, 0x02}},
        {"forced set", 300, 5, 7, 1, {0x23, 0x01, 0x00, 0x01, 0x00, 0x01, 0x30, 0x00, 0x05, 0x07}},
        {"forced reset", 300, 5, 7, 0, {0x23, 0x01, 0x00, 0x01, 0x00, 0x00, 0x30, 0x00, 0x05, 0x07}},
        {"forced release off", 300, 5, 7, 2, {0x23, 0x01, 0x00, 0x01, 0x80, 0x00, 0x30, 0x00, 0x05, 0x07}},
        {"forced release on", 300, 5, 7, 3, {0x23, 0x01, 0x00, 0x01, 0x80, 0x01, 0x30, 0x00, 0x05, 0x07}},
        {"forced cancel bit", 300, 5, 7, 4, {0x23, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0x30, 0x00, 0x05, 0x07}},
        {"program write", 200, 0, 16, 0x12345678,
         {0x03, 0x07, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x10, 0x00, 0x04, 0x56, 0x78, 0x12, 0x34}},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Every write completes on the datagram channel, the program-area
        // write too: its response carries the 8 echo bytes and no data.
        EXPECT_EQ(Write(Request(0, c.n2, c.n3, c.n4), I32(c.written).Get()), S_OK);
        EXPECT_EQ(LastCommand(), c.command);
    }
}

TEST_F(FinsHostTest, OperatingModeAndForcedBitsReachThePlc) {
    Start(kSerial);
    ASSERT_EQ(Write(Request(0, 401, 0, 0), I32(0).Get()), S_OK);
    EXPECT_EQ(plc->Mode(), finsim::OperatingMode::Run);
    ASSERT_EQ(Write(Request(0, 400, 0, 0), I32(0).Get()), S_OK);
    EXPECT_EQ(plc->Mode(), finsim::OperatingMode::Monitor);
    ASSERT_EQ(Write(Request(0, 402, 0, 0), I32(0).Get()), S_OK);
    EXPECT_EQ(plc->Mode(), finsim::OperatingMode::Program);

    ASSERT_EQ(Write(Request(0, 300, 5, 7), I32(1).Get()), S_OK);
    bool forced = false;
    EXPECT_TRUE(plc->IsForced(0x30, 5, 7, &forced));
    EXPECT_TRUE(forced);
    ASSERT_EQ(Write(Request(0, 403, 0, 0), I32(0).Get()), S_OK);
    EXPECT_EQ(plc->ForcedCount(), 0u);
}

TEST_F(FinsHostTest, CvPlcUsesTheCvCodesForForcedBitsToo) {
    Start(kUdp, finsim::PlcFamily::CV);
    plc->WriteWord(0x80, 10, 0x0008);
    ASSERT_EQ(Read(Request(0, 104, 10, 0)), S_OK);  // CIO words on a CV are area 0x80
    EXPECT_EQ(LastCommand()[2], 0x80);
    EXPECT_EQ(Element(0), "U16 8");
    ASSERT_EQ(Read(Request(0, 100, 10, 3)), S_OK);  // 0x00 is not a bit area: read as a word type
    EXPECT_EQ(LastCommand()[2], 0x00);
    // Forced set/reset names the CV bit areas: CIO bits 0x00, timer/counter flags 0x01.
    ASSERT_EQ(Write(Request(0, 300, 5, 7), I32(1).Get()), S_OK);
    EXPECT_EQ(LastCommand()[6], 0x00);
    bool forced = false;
    EXPECT_TRUE(plc->IsForced(0x00, 5, 7, &forced));
    EXPECT_TRUE(forced);
    ASSERT_EQ(Write(Request(0, 308, 3, 0), I32(1).Get()), S_OK);
    EXPECT_EQ(LastCommand()[6], 0x01);
    EXPECT_TRUE(plc->IsForced(0x01, 3, 0));
}

// --- Data types ---------------------------------------------------------------------

struct ReadCase {
    const char* what;
    int n2, n3, n4;
    uint16_t count, index;
    std::vector<std::pair<uint32_t, uint16_t>> dm;  // DM words preset
    std::vector<std::string> expected;
};

struct WriteCase {
    const char* what;
    int n2, n3, n4;
    uint16_t count, index;
    HValueRef value;
    std::vector<std::pair<uint32_t, uint16_t>> dm;  // DM words expected afterwards
};

std::vector<ReadCase> ReadCases() {
    return {
        {"unsigned word", 111, 100, 0, 1, 0, {{100, 0x1234}}, {"U16 4660"}},
        {"signed word", 1111, 100, 0, 1, 0, {{100, 0xFFFE}}, {"I16 -2"}},
        {"BCD word", 2111, 100, 0, 1, 0, {{100, 0x1234}}, {"U16 1234"}},
        {"BCD word, invalid byte", 2111, 100, 0, 1, 0, {{100, 0x12A4}}, {"U16 1455"}},
        {"signed double word", 3111, 100, 0, 1, 0, {{100, 0x0001}, {101, 0x0002}}, {"I32 131073"}},
        {"negative double word", 3111, 100, 0, 1, 0, {{100, 0xFFFE}, {101, 0xFFFF}}, {"I32 -2"}},
        {"unsigned double word", 4111, 100, 0, 1, 0, {{100, 0x5678}, {101, 0x1234}}, {"U32 305419896"}},
        {"BCD double word", 5111, 100, 0, 1, 0, {{100, 0x5678}, {101, 0x1234}}, {"U32 12345678"}},
        {"float", 6111, 100, 0, 1, 0, {{100, 0x0000}, {101, 0x3F80}}, {"R32 1"}},
        {"string of 10", 7111, 100, 10, 1, 0,
         {{100, 0x4845}, {101, 0x4C4C}, {102, 0x4F20}, {103, 0x574F}, {104, 0x524C}}, {"STR HELLO WORL"}},
        {"string of 2", 7111, 100, 2, 1, 0, {{100, 0x4142}, {101, 0x4344}}, {"STR AB"}},
        {"odd string", 7111, 100, 5, 1, 0, {{100, 0x4142}, {101, 0x4344}, {102, 0x4546}}, {"STR ABCD"}},
        {"word block from element 2", 111, 100, 0, 3, 2, {{102, 1}, {103, 2}, {104, 3}},
         {"U16 1", "U16 2", "U16 3"}},
        {"double word block", 4111, 100, 0, 2, 0, {{100, 1}, {101, 0}, {102, 2}, {103, 0}}, {"U32 1", "U32 2"}},
        {"DM bits", 110, 100, 14, 3, 0, {{100, 0x4000}, {101, 0x0001}}, {"U8 1", "U8 0", "U8 1"}},
    };
}

class FinsDataTypes : public FinsHostTest, public ::testing::WithParamInterface<Channel> {};

TEST_P(FinsDataTypes, ReadsEveryTypeFromThePlc) {
    Start(GetParam());
    for (const ReadCase& c : ReadCases()) {
        SCOPED_TRACE(c.what);
        for (auto [address, word] : c.dm) plc->WriteWord(0x82, address, word);
        ASSERT_EQ(Read(Request(0, c.n2, c.n3, c.n4, c.count, c.index)), S_OK);
        ASSERT_EQ(hvGetArraySize(value.Get()), c.count);
        for (uint32_t i = 0; i < c.count; ++i) EXPECT_EQ(Element(i), c.expected[i]) << i;
    }
}

// Blocks longer than the chunk the elements are stored in (more than one
// Host Link reply carries, so over UDP): every element arrives, in its place.
TEST_F(FinsHostTest, LongBlocksReadEveryElement) {
    Start(kUdp);
    auto word = [](uint32_t a) { return static_cast<uint16_t>(a * 211 - 30000); };
    auto floatBits = [](uint32_t i) {
        const float f = static_cast<float>(i) - 100.0f;
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        return bits;
    };
    struct Case {
        const char* what;
        int n2;
        uint16_t count;
        std::function<uint16_t(uint32_t)> dm;  // DM 100 + a
        std::function<std::string(uint32_t)> expected;
    };
    const Case cases[] = {
        {"signed words", 1111, 600, word,
         [&](uint32_t i) { return "I16 " + std::to_string(static_cast<int16_t>(word(i))); }},
        {"unsigned double words", 4111, 300, word,
         [&](uint32_t i) { return "U32 " + std::to_string(word(2 * i) | uint32_t{word(2 * i + 1)} << 16); }},
        {"floats", 6111, 300,
         [&](uint32_t a) { return static_cast<uint16_t>(a % 2 ? floatBits(a / 2) >> 16 : floatBits(a / 2)); },
         [](uint32_t i) { return "R32 " + std::to_string(static_cast<int>(i) - 100); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t a = 0; a < 600; ++a) plc->WriteWord(0x82, 100 + a, c.dm(a));
        ASSERT_EQ(Read(Request(0, c.n2, 100, 0, c.count, 0)), S_OK);
        ASSERT_EQ(hvGetArraySize(value.Get()), c.count);
        for (uint32_t i = 0; i < c.count; ++i) ASSERT_EQ(Element(i), c.expected(i)) << i;
    }
}

TEST_P(FinsDataTypes, WritesEveryTypeToThePlc) {
    Start(GetParam());
    std::vector<WriteCase> cases;
    cases.push_back({"unsigned word", 111, 100, 0, 1, 0, U32(0x1234), {{100, 0x1234}}});
    cases.push_back({"signed word", 1111, 100, 0, 1, 0, I32(-2), {{100, 0xFFFE}}});
    cases.push_back({"BCD word", 2111, 100, 0, 1, 0, I32(1234), {{100, 0x1234}}});
    cases.push_back({"signed double word", 3111, 100, 0, 1, 0, I32(-2), {{100, 0xFFFE}, {101, 0xFFFF}}});
    cases.push_back({"unsigned double word", 4111, 100, 0, 1, 0, U32(0x12345678), {{100, 0x5678}, {101, 0x1234}}});
    cases.push_back({"BCD double word", 5111, 100, 0, 1, 0, I32(12345678), {{100, 0x5678}, {101, 0x1234}}});
    cases.push_back({"float", 6111, 100, 0, 1, 0, R32(1.0f), {{100, 0x0000}, {101, 0x3F80}}});
    cases.push_back({"short string padded", 7111, 100, 10, 1, 0, Str("ABC"),
                     {{100, 0x4142}, {101, 0x4320}, {102, 0x2020}, {103, 0x2020}, {104, 0x2020}, {105, 0x7777}}});
    cases.push_back({"long string cut", 7111, 100, 4, 1, 0, Str("ABCDEFG"),
                     {{100, 0x4142}, {101, 0x4344}, {102, 0x7777}}});
    cases.push_back({"odd string", 7111, 100, 5, 1, 0, Str("ABCDE"), {{100, 0x4142}, {101, 0x4344}, {102, 0x7777}}});
    cases.push_back({"string of 2", 7111, 100, 2, 1, 0, Str("X"), {{100, 0x5820}, {101, 0x7777}}});
    cases.push_back({"word block from element 2", 111, 100, 0, 3, 2, I32Array({7, 8, 9}),
                     {{101, 0x7777}, {102, 7}, {103, 8}, {104, 9}, {105, 0x7777}}});
    cases.push_back({"double word block", 4111, 100, 0, 2, 1, I32Array({1, 2}),
                     {{101, 0x7777}, {102, 1}, {103, 0}, {104, 2}, {105, 0}}});
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t a = 100; a < 110; ++a) plc->WriteWord(0x82, a, 0x7777);
        ASSERT_EQ(Write(Request(0, c.n2, c.n3, c.n4, c.count, c.index), c.value.Get()), S_OK);
        for (auto [address, word] : c.dm) EXPECT_EQ(Dm(address), word) << "DM " << address;
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, FinsDataTypes, ::testing::Values(kUdp, kSerial),
                         [](const ::testing::TestParamInfo<Channel>& info) {
                             return std::string(info.param.name);
                         });

class FinsControllerData : public FinsHostTest, public ::testing::WithParamInterface<Channel> {};

// Model and version, the clock both ways and the status, as a controller answers them.
TEST_P(FinsControllerData, ModelClockAndStatus) {
    Start(GetParam());
    ASSERT_EQ(Read(Request(0, 500, 0, 0)), S_OK);
    EXPECT_THAT(LastCommand(), ElementsAre(0x05, 0x01, 0x00));
    EXPECT_EQ(Element(0), "STR CJ2M-CPU33 02.00");

    plc->SetMode(finsim::OperatingMode::Run);
    plc->SetErrorWords(0x4000, 0x0102);
    ASSERT_EQ(Read(Request(0, 502, 0, 0)), S_OK);
    EXPECT_THAT(LastCommand(), ElementsAre(0x06, 0x01));
    ASSERT_EQ(hvGetArraySize(value.Get()), 4u);
    EXPECT_EQ(Element(0), "U16 1");
    EXPECT_EQ(Element(1), "U16 4");
    EXPECT_EQ(Element(2), "U16 16384");
    EXPECT_EQ(Element(3), "U16 258");

    // Friday 17 May 2024, local time, out and back.
    HVTIME written{};
    ASSERT_TRUE(hvCalendarToTime(2024, 5, 17, 12, 30, 45, 0, &written));
    HValueRef time = HValueRef::Create();
    hvSetTime(time.Get(), &written);
    ASSERT_EQ(Write(Request(0, 501, 0, 0), time.Get()), S_OK);
    EXPECT_THAT(LastCommand(), ElementsAre(0x07, 0x02, 0x24, 0x05, 0x17, 0x12, 0x30, 0x45, 0x05));
    EXPECT_EQ(plc->Clock().day, 17);
    ASSERT_EQ(Read(Request(0, 501, 0, 0)), S_OK);
    EXPECT_THAT(LastCommand(), ElementsAre(0x07, 0x01));
    HVTIME read{};
    ASSERT_TRUE(hvGetElemTime(value.Get(), 0, &read));
    EXPECT_GE(read.seconds, written.seconds);
    EXPECT_LE(read.seconds, written.seconds + 60);  // the clock runs on
}

// What the controller does not offer is refused before anything is sent.
TEST_P(FinsControllerData, RefusedCombinations) {
    Start(GetParam());
    HVTIME now{};
    hvGetCurrentTime(&now);
    HValueRef time = HValueRef::Create();
    hvSetTime(time.Get(), &now);
    HVTIME old{};
    ASSERT_TRUE(hvCalendarToTime(1990, 1, 1, 0, 0, 0, 0, &old));
    HValueRef oldTime = HValueRef::Create();
    hvSetTime(oldTime.Get(), &old);
    HValueRef number = U32(5);
    struct Case {
        const char* what;
        bool write;
        int n2;
        uint16_t count;
        HVALUE value;
        const char* line;
    } cases[] = {
        {"unknown index", false, 503, 1, nullptr, "IORead(): ERROR - Controller data 3 is not defined (0 model, 1 clock, 2 status)."},
        {"model written", true, 500, 1, time.Get(), "IOWrite(): ERROR - Controller data 0 is read only; only the clock (1) is written."},
        {"status written", true, 502, 1, time.Get(), "IOWrite(): ERROR - Controller data 2 is read only"},
        {"block of clocks", false, 501, 2, nullptr, "IORead(): ERROR - Controller data is one value, not element 0 of 2."},
        {"clock from a number", true, 501, 1, number.Get(), "IOWrite(): ERROR - The PLC clock is written with a time value."},
        {"clock before 1998", true, 501, 1, oldTime.Get(), "IOWrite(): ERROR - The PLC clock holds 1998 to 2069; the time given is in 1990."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = sent.size();
        const HRESULT hr = c.write ? Write(Request(0, c.n2, 0, 0, c.count), c.value) : Read(Request(0, c.n2, 0, 0, c.count));
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_TRUE(Logged(c.line));
        if (std::string(c.what) != "clock from a number" && std::string(c.what) != "clock before 1998") {
            EXPECT_EQ(sent.size(), before);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, FinsControllerData, ::testing::Values(kUdp, kSerial),
                         [](const ::testing::TestParamInfo<Channel>& info) {
                             return std::string(info.param.name);
                         });

// The item count of a read is what the PLC answers with: a count that asks
// for more than the tag needs would pass every value check.
TEST_F(FinsHostTest, ReadCommandsAskForExactlyTheTagsItems) {
    Start(kUdp);
    struct Case {
        const char* what;
        int n2, n3, n4;
        uint16_t count, index;
        Bytes command;  // after the header
    } cases[] = {
        {"word", 111, 100, 0, 1, 0, {0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x01}},
        {"double word", 3111, 100, 0, 1, 0, {0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x02}},
        {"float block from element 3", 6111, 100, 0, 4, 3, {0x01, 0x01, 0x82, 0x00, 0x6A, 0x00, 0x00, 0x08}},
        {"BCD double word block", 5111, 100, 0, 3, 0, {0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x06}},
        {"string of 10", 7111, 100, 10, 1, 0, {0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x05}},
        {"odd string", 7111, 100, 5, 1, 0, {0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x02}},
        {"string block element 2", 7111, 100, 10, 1, 2, {0x01, 0x01, 0x82, 0x00, 0x6E, 0x00, 0x00, 0x05}},
        {"string of 511", 7111, 100, 511, 1, 0, {0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0xFF}},
        {"three strings of 300", 7111, 100, 300, 3, 0, {0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x01, 0xC2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Read(Request(0, c.n2, c.n3, c.n4, c.count, c.index)), S_OK);
        EXPECT_EQ(LastCommand(), c.command);
    }
}

// Texts of 256 characters and more read back whole, on both channels while
// the reply fits the framing.
TEST_F(FinsHostTest, LongStringsReadBackExactly) {
    for (const Channel& channel : {kUdp, kTcp}) {
        for (uint16_t length : {256, 300, 494, 510}) {
            SCOPED_TRACE(std::string(channel.name) + " str" + std::to_string(length));
            Start(channel);
            std::string text;
            for (uint16_t i = 0; i < length; ++i) text.push_back(static_cast<char>('A' + i % 26));
            for (uint16_t w = 0; w < length / 2; ++w)
                plc->WriteWord(0x82, 1000u + w, static_cast<uint16_t>((text[2 * w] << 8) | text[2 * w + 1]));
            const bool fits = std::string(channel.name) == "Udp" || length <= 494;
            ASSERT_EQ(Read(Request(0, 7111, 1000, length)), fits ? S_OK : E_FAIL);
            if (fits) {
                EXPECT_EQ(Element(0), "STR " + text);
            }
        }
    }
}

TEST_F(FinsHostTest, StringWriteSendsExactlyTheTagsWords) {
    Start(kUdp);
    ASSERT_EQ(Write(Request(0, 7111, 100, 5), Str("ABCDEFGHIJ").Get()), S_OK);
    // 2 words announced, 4 bytes sent; a word access carries bit 00, not the length.
    EXPECT_THAT(LastCommand(), ElementsAre(0x01, 0x02, 0x82, 0x00, 0x64, 0x00, 0x00, 0x02, 'A', 'B', 'C', 'D'));
}

TEST_F(FinsHostTest, BitAreasAddressBitsAndBlockElements) {
    Start(kUdp);
    plc->WriteWord(0xB0, 10, 0x0028);  // CIO 10.03 and 10.05
    plc->WriteWord(0xB0, 12, 0x0008);  // CIO 12.03
    ASSERT_EQ(Read(Request(0, 100, 10, 3, 3)), S_OK);
    EXPECT_THAT(LastCommand(), ElementsAre(0x01, 0x01, 0x30, 0x00, 0x0A, 0x03, 0x00, 0x03));
    EXPECT_EQ(Element(0), "U8 1");
    EXPECT_EQ(Element(1), "U8 0");
    EXPECT_EQ(Element(2), "U8 1");

    // A block element read at index 2 moves the word, a write moves the bit.
    ASSERT_EQ(Read(Request(0, 100, 10, 3, 1, 2)), S_OK);
    EXPECT_THAT(LastCommand(), ElementsAre(0x01, 0x01, 0x30, 0x00, 0x0C, 0x03, 0x00, 0x01));
    EXPECT_EQ(Element(0), "U8 1");
    ASSERT_EQ(Write(Request(0, 100, 10, 3, 1, 2), I32(0).Get()), S_OK);
    EXPECT_THAT(LastCommand(), ElementsAre(0x01, 0x02, 0x30, 0x00, 0x0A, 0x05, 0x00, 0x01, 0x00));
    uint32_t bit = 1;
    plc->ReadElement(0x30, 10, 5, &bit);
    EXPECT_EQ(bit, 0u);
}

TEST_F(FinsHostTest, ProgramAreaReadsAndWritesDoubleWords) {
    Start(kSerial);
    plc->WriteProgram(16, 0x1111);
    plc->WriteProgram(17, 0x2222);
    ASSERT_EQ(Read(Request(0, 200, 0, 16, 1)), S_OK);
    EXPECT_THAT(LastCommand(), ElementsAre(0x03, 0x06, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x10, 0x00, 0x04));
    EXPECT_EQ(Element(0), "U32 572657937");  // 0x22221111

    ASSERT_EQ(Write(Request(0, 200, 0, 20), U32(0x12345678).Get()), S_OK);
    uint16_t a = 0, b = 0;
    plc->ReadProgram(20, &a);
    plc->ReadProgram(21, &b);
    EXPECT_EQ(a, 0x5678);
    EXPECT_EQ(b, 0x1234);
}

TEST_F(FinsHostTest, ProgramAreaReadOverUdp) {
    Start(kUdp);
    plc->WriteProgram(0, 0xAAAA);
    plc->WriteProgram(1, 0xBBBB);
    plc->WriteProgram(2, 0xCCCC);
    plc->WriteProgram(3, 0xDDDD);
    // The data type and the area index mean nothing to the program area.
    ASSERT_EQ(Read(Request(0, 3214, 0, 0, 2)), S_OK);
    EXPECT_EQ(Element(0), "U32 3149638314");  // 0xBBBBAAAA
    EXPECT_EQ(Element(1), "U32 3722300620");  // 0xDDDDCCCC
}

// A Host Link frame carries the reply to at most 247 words (the collection
// takes 1027 characters); a longer read is refused before anything is sent
// instead of failing after the whole reply was transferred.
TEST_F(FinsHostTest, HostLinkReadsAreLimitedToWhatOneReplyCarries) {
    struct Case {
        const Channel* channel;
        int n2, n4;
        uint16_t count;
        bool fits;
    } cases[] = {
        {&kSerial, 111, 0, 247, true},   {&kSerial, 111, 0, 248, false}, {&kTcp, 4111, 0, 123, true},
        {&kTcp, 4111, 0, 124, false},    {&kTcp, 7111, 494, 1, true},    {&kTcp, 7111, 496, 1, false},
        {&kSerial, 200, 0, 121, true},   {&kSerial, 200, 0, 122, false}, {&kUdp, 111, 0, 999, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.channel->name) + " " + std::to_string(c.n2) + " x" + std::to_string(c.count));
        Start(*c.channel);
        log.Mark();
        sent.clear();
        HRESULT hr = Read(Request(0, c.n2, 0, c.n4, c.count));
        if (c.fits) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(hvGetArraySize(value.Get()), c.count);
            continue;
        }
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(host->NextSid(), 0);
        EXPECT_THAT(log.MessagesIn("DRIVER"), ElementsAre(::testing::StartsWith("IORead(): ERROR - The reply would carry ")));
        EXPECT_TRUE(Logged(c.n2 == 200 ? "a Host Link reply carries at most 486 (243 words)."
                                        : "a Host Link reply carries at most 494 (247 words)."));
    }
}

// A value the data type cannot hold is refused, never written as another.
TEST_F(FinsHostTest, WritesOfValuesTheTypeCannotHoldAreRefused) {
    struct Case {
        int n2, n3, n4;
        HValueRef value;
        bool written;
        uint16_t word;  // DM 100 (or CIO 10) afterwards
        const char* line;
    };
    std::vector<Case> cases;
    cases.push_back({2111, 100, 0, U32(9999), true, 0x9999, nullptr});
    cases.push_back({2111, 100, 0, U32(10000), false, 0x7777, "IOWrite(): ERROR - 10000 does not fit a BCD word (0 to 9999)."});
    cases.push_back({2111, 100, 0, U32(12345), false, 0x7777, "IOWrite(): ERROR - 12345 does not fit a BCD word (0 to 9999)."});
    cases.push_back({5111, 100, 0, U32(99999999), true, 0x9999, nullptr});
    cases.push_back({5111, 100, 0, U32(100000000), false, 0x7777,
                     "IOWrite(): ERROR - 100000000 does not fit a BCD double word (0 to 99999999)."});
    cases.push_back({100, 10, 3, U32(1), true, 0x7777 | 0x0008, nullptr});
    cases.push_back({100, 10, 3, U32(2), false, 0x7777, "IOWrite(): ERROR - A bit is written as 0 or 1, not 2."});
    for (const Channel& channel : {kUdp, kSerial}) {
        Start(channel);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(channel.name) + " " + std::to_string(c.n2));
            const uint8_t area = c.n2 == 100 ? 0xB0 : 0x82;
            plc->WriteWord(area, c.n3, 0x7777);
            log.Mark();
            sent.clear();
            EXPECT_EQ(Write(Request(0, c.n2, c.n3, c.n4), c.value.Get()), c.written ? S_OK : E_FAIL);
            uint16_t word = 0;
            plc->ReadWord(area, c.n3, &word);
            EXPECT_EQ(word, c.word);
            if (!c.written) {
                EXPECT_TRUE(sent.empty());
                EXPECT_THAT(log.MessagesIn("DRIVER"), ElementsAre(c.line));
            }
        }
    }
}

// Word addresses, bit numbers and item counts past their command fields
// would wrap onto other memory.
TEST_F(FinsHostTest, AccessesBeyondTheCommandFieldsAreRefused) {
    Start(kUdp);
    struct Case {
        bool write;
        int n2, n3, n4;
        uint16_t count, index;
        const char* line;
    } cases[] = {
        {false, 111, -1, 0, 2, 1, "IORead(): ERROR - Word address 65536 is beyond what a command can address (at most 65535)."},
        {true, 4111, -2, 0, 1, 1, "IOWrite(): ERROR - Word address 65536 is beyond what a command can address (at most 65535)."},
        {true, 100, 10, 250, 1, 6, "IOWrite(): ERROR - Bit number 256 is beyond what a command can address (at most 255)."},
        {false, 7111, 0, 30000, 5, 0, "IORead(): ERROR - The request covers 75000 items; one command carries at most 65535."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log.Mark();
        sent.clear();
        IORequest r = Request(0, c.n2, c.n3, c.n4, c.count, c.index);
        HRESULT hr = c.write ? Write(r, I32Array(std::vector<int32_t>(c.count, 0)).Get()) : Read(r);
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_TRUE(sent.empty());
        EXPECT_THAT(log.MessagesIn("DRIVER"), ElementsAre(c.line));
    }
}

// --- Errors -----------------------------------------------------------------------

struct ErrorCase {
    const char* what;
    bool write;
    int n1, n2;
    std::string line;
    bool sidConsumed;
};

TEST_F(FinsHostTest, RefusedRequestsLogTheirLine) {
    Start(kUdp);
    const ErrorCase cases[] = {
        {"N1 past the list", false, 2, 111, "IsValidTag(): ERROR - Parameter N1/B1 is invalid.", false},
        {"negative N1", true, -2, 111, "IsValidTag(): ERROR - Parameter N1/B1 is invalid.", false},
        {"data type 8", false, 0, 8111, "IsValidTag(): ERROR - Parameter N2/B2 is invalid.", false},
        {"command type 6", true, 0, 611, "IsValidTag(): ERROR - Parameter N2/B2 is invalid.", false},
        {"area 45", false, 0, 145, "IsValidTag(): ERROR - Parameter N2/B2 is invalid.", false},
        {"double word on index registers", false, 0, 3114, "IsValidTag(): ERROR - Parameter N2/B2 is invalid.", false},
        {"float on index registers", true, 0, 6114, "IsValidTag(): ERROR - Parameter N2/B2 is invalid.", false},
        {"read words on bits", false, 0, 1100, "IORead(): ERROR - Data Type informed at N2 is not valid for BITS.", false},
        {"write words on bits", true, 0, 2110, "IOWrite(): ERROR - Data Type informed at N2 is not valid for BITS.", false},
        {"mode with a word type", true, 0, 1400, "IOWrite(): ERROR - Data Type informed at N2 is not valid for BITS.", false},
        {"read command type 0", false, 0, 11, "IORead(): ERROR - Command type not defined.", true},
        {"read command type 3", false, 0, 311, "IORead(): ERROR - Command type not defined.", true},
        {"read command type 4", false, 0, 411, "IORead(): ERROR - Command type not defined.", true},
        {"write command type 0", true, 0, 11, "IOWrite(): ERROR - Command type not defined.", true},
        {"mode index 4", true, 0, 404, "IOWrite(): ERROR - Command type not defined.", true},
        {"mode index 44", true, 0, 444, "IOWrite(): ERROR - Command type not defined.", true},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        log.Mark();
        const uint8_t sid = host->NextSid();
        const size_t frames = sent.size();
        HRESULT hr = c.write ? Write(Request(c.n1, c.n2, 0, 0), I32(1).Get()) : Read(Request(c.n1, c.n2, 0, 0));
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_THAT(log.MessagesIn("DRIVER"), ElementsAre(c.line));
        EXPECT_EQ(host->NextSid(), static_cast<uint8_t>(sid + (c.sidConsumed ? 1 : 0)));
        EXPECT_EQ(sent.size(), frames);
    }
}

TEST_F(FinsHostTest, CvTableEndsAtArea26) {
    Start(kUdp, finsim::PlcFamily::CV);
    EXPECT_EQ(Read(Request(0, 127, 0, 0)), E_FAIL);
    EXPECT_TRUE(Logged("IsValidTag(): ERROR - Parameter N2/B2 is invalid."));
}

// The PLC family is taken from Fins.PlcType when the host starts: 1 is CV,
// every other value CS/CJ.
TEST_F(FinsHostTest, PlcTypeChoosesTheFamilyAtEachStart) {
    struct Case {
        uint32_t plcType;
        bool cv;
    } cases[] = {{0, false}, {1, true}, {2, false}, {7, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plcType);
        const finsim::PlcFamily family = c.cv ? finsim::PlcFamily::CV : finsim::PlcFamily::CSCJ;
        Start(kUdp, family, [&](CConfigData& config) { config.SetNumber("Fins.PlcType", c.plcType); });
        ASSERT_EQ(Read(Request(0, 104, 0, 0)), S_OK);
        EXPECT_EQ(LastCommand()[2], c.cv ? 0x80 : 0xB0);  // CIO words
        EXPECT_EQ(Read(Request(0, 127, 0, 0)), c.cv ? E_FAIL : S_OK);
    }
    // An edit while running waits for the next start.
    host->Config().SetNumber("Fins.PlcType", 1);
    ASSERT_EQ(Read(Request(0, 104, 0, 0)), S_OK);
    EXPECT_EQ(LastCommand()[2], 0xB0);
}

TEST_F(FinsHostTest, NotConnectedBuildsNoFrame) {
    Start(kUdp);
    layer->SetSteadyStatus(LayerStatus_Disconnected);
    EXPECT_EQ(Read(Request(0, 111, 0, 0)), E_FAIL);
    EXPECT_EQ(Write(Request(0, 111, 0, 0), I32(1).Get()), E_FAIL);
    EXPECT_EQ(CountLogged("Failed, physical layer not connected..."), 2u);
    EXPECT_EQ(host->NextSid(), 0);
    EXPECT_TRUE(sent.empty());
}

TEST_F(FinsHostTest, ForcedValueAbove4IsRefusedAfterTheHeader) {
    Start(kUdp);
    for (int32_t written : {5, 256, 260, -1}) {
        SCOPED_TRACE(written);
        log.Mark();
        EXPECT_EQ(Write(Request(0, 300, 5, 7), I32(written).Get()), E_FAIL);
        EXPECT_THAT(log.MessagesIn("DRIVER"), ElementsAre("IOWrite(): ERROR - Invalid value to write"));
    }
    EXPECT_EQ(host->NextSid(), 4);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(plc->ForcedCount(), 0u);
}

TEST_F(FinsHostTest, RepliesWithTheWrongCommandCodeOrCountAreBadFrames) {
    Start(kUdp);
    struct Case {
        bool write;
        int n2, n3, n4;
        size_t offset;  // reply byte to change
        std::string line;
    } cases[] = {
        {false, 111, 0, 0, 11, "IORead(): ERROR - Bad frame received."},
        {true, 111, 0, 0, 10, "IOWrite(): ERROR - Bad frame received."},
        {false, 200, 0, 0, 21, "IORead(): ERROR - Bad frame received."},
        {false, 200, 0, 0, 11, "IORead(): ERROR - Bad frame received."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log.Mark();
        mutateDatagram = [&](Bytes& reply) { reply[c.offset] ^= 0x01; };
        HRESULT hr = c.write ? Write(Request(0, c.n2, c.n3, c.n4), I32(1).Get()) : Read(Request(0, c.n2, c.n3, c.n4));
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_THAT(log.MessagesIn("DRIVER"), ElementsAre(c.line));
    }
    // The top bit of the program byte count is the last-data flag, not part of the count.
    log.Mark();
    mutateDatagram = [](Bytes& reply) { reply[20] |= 0x80; };
    EXPECT_EQ(Read(Request(0, 200, 0, 0)), S_OK);
}

TEST_F(FinsHostTest, HostLinkEndCodesFailExceptForCpuErrorFlags) {
    Start(kSerial);
    struct Case {
        uint16_t flags;
        bool overrideCode;
        HRESULT result;
        std::string line;
    } cases[] = {
        {0x1101, true, E_FAIL, "FinsSendReceive(): ERROR - Command Error, Returned end-code [1101h]."},
        {0x8000, false, E_FAIL, "FinsSendReceive(): ERROR - Command Error, Returned end-code [8000h]."},
        {0x0040, false, S_OK, "FinsSendReceive(): WARNING - PLC reports a non-fatal CPU unit error, end-code [0040h]."},
        {0x00C0, false, S_OK,
         "FinsSendReceive(): WARNING - PLC reports fatal and non-fatal CPU unit errors, end-code [00C0h]."},
    };
    plc->WriteWord(0x82, 0, 0x4321);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log.Mark();
        finsim::ResponderFaults faults;
        faults.overrideEndCode = c.overrideCode;
        faults.endCode = c.flags;
        if (!c.overrideCode) faults.endCodeFlags = c.flags;
        responder->SetFaults(faults);
        EXPECT_EQ(Read(Request(0, 111, 0, 0)), c.result);
        EXPECT_THAT(log.MessagesIn("DRIVER"), ElementsAre(c.line));
        if (c.result == S_OK) {
            EXPECT_EQ(Element(0), "U16 17185");
        }
    }
}

TEST_F(FinsHostTest, DatagramCpuFlagIsLoggedOncePerExchange) {
    Start(kUdp);
    finsim::ResponderFaults faults;
    faults.endCodeFlags = 0x0040;
    responder->SetFaults(faults);
    plc->WriteWord(0x82, 0, 7);
    ASSERT_EQ(Read(Request(0, 111, 0, 0)), S_OK);
    EXPECT_EQ(Element(0), "U16 7");
    EXPECT_EQ(CountLogged("end-code [0040h]"), 1u);
}

TEST_F(FinsHostTest, HostLinkReplyWithAWrongFcsFails) {
    Start(kSerial);
    finsim::ResponderFaults faults;
    faults.corruptFcs = true;
    responder->SetFaults(faults);
    EXPECT_EQ(Read(Request(0, 111, 0, 0)), E_FAIL);
    EXPECT_EQ(Write(Request(0, 402, 0, 0), I32(0).Get()), E_FAIL);
    EXPECT_EQ(CountLogged("FinsSendReceive(): ERROR - Bad FCS in the reply"), 2u);
}

TEST_F(FinsHostTest, ShortHostLinkRepliesFailEveryCommand) {
    Start(kSerial);
    struct Case {
        int n2;
        const char* reply;
    } cases[] = {{402, "@00FA0046*\r"}, {300, "@00FA0046*\r"}, {111, "@00FA0046*\r"},
                 {401, "@00FA13XX*\r"}, {403, "@*\r"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        log.Mark();
        rawHostLinkReply = c.reply;
        HRESULT hr = c.n2 == 111 ? Read(Request(0, c.n2, 0, 0)) : Write(Request(0, c.n2, 5, 7), I32(1).Get());
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_EQ(CountLogged("FinsSendReceive(): ERROR - Reply too short to hold a FINS response"), 1u);
    }
}

// A well-formed Host Link reply that lacks requested data fails instead of
// reading zeros or its FCS as values.
TEST_F(FinsHostTest, HostLinkReplyMissingDataFails) {
    Start(kSerial);
    // A reply of one word to the command with the given SID.
    auto oneWord = [](uint8_t sid) {
        char sidText[3];
        std::snprintf(sidText, sizeof sidText, "%02X", sid);
        const std::string body = std::string("@00FA00") + "C00002000000000000" + sidText + "0101" "0000" "1234";
        Bytes frame = finsim::FinsResponder::CloseHostLinkFrame(body);
        return std::string(frame.begin(), frame.end());
    };
    rawHostLinkReply = oneWord(0);
    EXPECT_EQ(Read(Request(0, 111, 0, 0, 2)), E_FAIL);
    EXPECT_TRUE(Logged("IORead(): ERROR - Bad frame received."));
    rawHostLinkReply = oneWord(1);
    ASSERT_EQ(Read(Request(0, 111, 0, 0, 1)), S_OK);
    EXPECT_EQ(Element(0), "U16 4660");
}

TEST_F(FinsHostTest, NoiseBeforeTheHostLinkReplyIsSkipped) {
    Start(kTcp);
    finsim::ResponderFaults faults;
    faults.noiseBefore = {'x', 0x00, '*', '\r'};
    responder->SetFaults(faults);
    plc->WriteWord(0x82, 3, 33);
    ASSERT_EQ(Read(Request(0, 111, 3, 0)), S_OK);
    EXPECT_EQ(Element(0), "U16 33");
}

TEST_F(FinsHostTest, StaleAndForeignDatagramRepliesAreDropped) {
    Start(kUdp);
    ASSERT_EQ(Read(Request(0, 111, 0, 0)), S_OK);  // SID 0
    finsim::ResponderFaults faults;
    faults.staleRepliesBefore = 1;
    faults.foreignReplyBefore = true;
    faults.noiseBefore = {0x40, 0x12};
    responder->SetFaults(faults);
    plc->WriteWord(0x82, 9, 99);
    ASSERT_EQ(Read(Request(0, 111, 9, 0)), S_OK);  // SID 1, stale SID 0 first
    EXPECT_EQ(Element(0), "U16 99");
}

// SIDs compare modulo 256: after the counter wrapped, replies with SIDs 255
// and 0 are older than SID 1 and are skipped on every channel.
TEST_F(FinsHostTest, SidWrapsAfter256CommandsAndOlderRepliesAreStillSkipped) {
    for (const Channel& channel : {kUdp, kTcp}) {
        SCOPED_TRACE(channel.name);
        Start(channel);
        sent.clear();
        for (int i = 0; i < 257; ++i) ASSERT_EQ(Write(Request(0, 402, 0, 0), I32(0).Get()), S_OK) << i;
        EXPECT_EQ(host->NextSid(), 1);
        finsim::ResponderFaults faults;
        faults.staleRepliesBefore = 2;  // SIDs 255 and 0 before 1
        responder->SetFaults(faults);
        plc->WriteWord(0x82, 4, 44);
        ASSERT_EQ(Read(Request(0, 111, 4, 0)), S_OK);
        EXPECT_EQ(Element(0), "U16 44");
        EXPECT_FALSE(Logged("Received SID greater"));
        if (std::string(channel.name) == "Udp") {
            EXPECT_EQ(sent[255][9], 0xFF);
            EXPECT_EQ(sent[256][9], 0x00);
        }
    }
}

// A reply that comes after its request timed out is skipped by the next
// request, which takes its own reply: no read returns another address's value.
TEST_F(FinsHostTest, LateReplyToAnEarlierReadIsNeverTakenForTheNextOne) {
    for (const Channel& channel : {kUdp, kSerial, kTcp}) {
        SCOPED_TRACE(channel.name);
        Start(channel);
        sent.clear();
        plc->WriteWord(0x82, 100, 1111);
        plc->WriteWord(0x82, 200, 2222);
        finsim::ResponderFaults faults;
        faults.dropReply = true;
        responder->SetFaults(faults);
        EXPECT_EQ(Read(Request(0, 111, 100, 0)), IO_E_TIMEOUT);
        responder->ClearFaults();
        const Bytes& late = sent.back();
        inputBefore = late[0] == '@' ? responder->AnswerHostLink(late.data(), late.size())
                                     : responder->AnswerDatagram(late.data(), late.size());
        ASSERT_EQ(Read(Request(0, 111, 200, 0)), S_OK);
        EXPECT_EQ(Element(0), "U16 2222");
        ASSERT_EQ(Read(Request(0, 111, 100, 0)), S_OK);
        EXPECT_EQ(Element(0), "U16 1111");
    }
}

TEST_F(FinsHostTest, HostLinkReplyWithANewerSidFails) {
    Start(kTcp);
    ASSERT_EQ(Read(Request(0, 111, 0, 0)), S_OK);  // SID 0
    Bytes command = LastFins();
    command[9] = 2;  // the reply to a SID not sent yet
    ByteBuffer fins;
    fins.Append(command.data(), static_cast<uint32_t>(command.size()));
    ByteBuffer frame;
    fins::EncodeHostLinkFrame(fins, 0, frame);
    Bytes answer = responder->AnswerHostLink(frame.Data(), frame.Length());
    rawHostLinkReply = std::string(answer.begin(), answer.end());
    EXPECT_EQ(Read(Request(0, 111, 0, 0)), E_FAIL);  // SID 1
    EXPECT_TRUE(Logged("IOReceiveBuffer() - ERROR: Received SID greater than the sent one. [Snt: 1; Rcv: 2]"));
}

TEST_F(FinsHostTest, TimeOutComesBackUnchanged) {
    Start(kUdp);
    finsim::ResponderFaults faults;
    faults.dropReply = true;
    responder->SetFaults(faults);
    EXPECT_EQ(Read(Request(0, 111, 0, 0)), IO_E_TIMEOUT);
    Start(kSerial);
    responder->SetFaults(faults);
    EXPECT_EQ(Write(Request(0, 402, 0, 0), I32(0).Get()), IO_E_TIMEOUT);
}

}  // namespace

// --- Late replies and SIDs ------------------------------------------------------------

// A PLC whose replies come ever later: each answer is kept back until the
// test lets it out ahead of a later command's answer. The clock stands still,
// so the line is never quiet long enough to give a due SID out again.
class LateReplyTest : public FinsHostTest {
protected:
    void StartLate(const Channel& channel) {
        Start(channel, finsim::PlcFamily::CSCJ, [](CConfigData& c) { c.SetNumber("IO.TimeoutMs", 100); });
        for (uint16_t k = 0; k < 8; ++k) plc->WriteWord(0x82, 200 + k, static_cast<uint16_t>(0xA000 + k));
        sent.clear();
        kept.clear();
        layer->SetSendReceive([this](ByteBuffer* request, ByteBuffer* reply) {
            Bytes frame(request->Data(), request->Data() + request->Length());
            if (IsFinsTcp(frame) && frame[11] == 0) {  // the node address request, answered at once
                layer->QueueInput(FinsTcpMessage(1, {0, 0, 0, 0x11, 0, 0, 0, 0x22}));
                return host->IOReceiveBuffer(*reply, *request);
            }
            sent.push_back(frame);
            if (IsFinsTcp(frame)) {
                Bytes fins(frame.begin() + 16, frame.end());
                kept.push_back(FinsTcpMessage(2, responder->AnswerDatagram(fins.data(), fins.size())));
            } else {
                kept.push_back(frame[0] == '@' ? responder->AnswerHostLink(frame.data(), frame.size())
                                               : responder->AnswerDatagram(frame.data(), frame.size()));
            }
            for (size_t late : release) layer->QueueInput(kept[late]);
            if (answerNow) layer->QueueInput(kept.back());
            release.clear();
            return host->IOReceiveBuffer(*reply, *request);
        });
    }
    HRESULT ReadDm(uint16_t address, uint16_t* word) {
        HRESULT hr = Read(Request(0, 111, address, 0));
        if (SUCCEEDED(hr)) hvGetElemU16(value.Get(), 0, word);
        return hr;
    }
    uint8_t LastSid() const { return IsFinsTcp(sent.back()) ? sent.back()[16 + 9] : LastFins()[9]; }
    static bool IsFinsTcp(const Bytes& frame) { return frame.size() >= 16 && std::memcmp(frame.data(), "FINS", 4) == 0; }
    // A FINS/TCP message: "FINS", the length of what follows it, command, error 0, data.
    static Bytes FinsTcpMessage(uint32_t command, const Bytes& data) {
        Bytes out{'F', 'I', 'N', 'S'};
        for (uint32_t v : {static_cast<uint32_t>(8 + data.size()), command, 0u})
            for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }

    platform::TestClock clock;
    platform::ScopedClock useClock{clock};
    std::vector<Bytes> kept;      // the answer to each command sent, in order
    std::vector<size_t> release;  // kept answers that arrive ahead of the next command's
    bool answerNow = false;       // the next command is answered in time
};

constexpr Channel kFinsTcp{"FinsTcp", "Ethernet", "FINS/TCP"};
const Channel kLateChannels[] = {kUdp, kSerial, kTcp, kFinsTcp};

// 256 commands whose replies are all still due: the 257th is refused at once
// (logged, nothing sent) instead of taking SID 0 again, whose late reply
// carries DM 200's value and would be read as DM 202's.
TEST_F(LateReplyTest, NoSidIsGivenOutWhileItsReplyIsDue) {
    for (const Channel& channel : kLateChannels) {
        SCOPED_TRACE(channel.name);
        StartLate(channel);
        uint16_t word = 0;
        for (int i = 0; i < 256; ++i) ASSERT_EQ(ReadDm(static_cast<uint16_t>(200 + i % 8), &word), IO_E_TIMEOUT);
        EXPECT_EQ(host->DueSids(), 256u);
        release = {0};  // the late reply to SID 0 (DM 200) is on its way
        answerNow = true;
        log.Mark();
        EXPECT_EQ(ReadDm(202, &word), E_FAIL);
        EXPECT_NE(word, 0xA000);
        EXPECT_EQ(sent.size(), 256u);
        EXPECT_TRUE(Logged("IORead(): ERROR - No free SID: the replies to all 256 commands sent are still due; the "
                           "request is not sent."));
        // A line quiet for the time-out takes the replies still due as lost.
        release.clear();
        clock.Advance(100);
        ASSERT_EQ(ReadDm(202, &word), S_OK);
        EXPECT_EQ(word, 0xA002);
        EXPECT_EQ(host->DueSids(), 0u);
        answerNow = false;
    }
}

// A late reply settles its SID and, as the PLC answers in order, every SID
// sent before it; so does an answer in time. SIDs sent after it stay due.
TEST_F(LateReplyTest, AReplySettlesItsSidAndTheOlderOnes) {
    for (const Channel& channel : kLateChannels) {
        SCOPED_TRACE(channel.name);
        StartLate(channel);
        uint16_t word = 0;
        for (int i = 0; i < 200; ++i) ASSERT_EQ(ReadDm(201, &word), IO_E_TIMEOUT);
        release = {150};  // comes while the command with SID 200 waits in vain
        EXPECT_EQ(ReadDm(203, &word), IO_E_TIMEOUT);
        EXPECT_EQ(host->DueSids(), 50u);  // SIDs 151 to 200
        answerNow = true;
        ASSERT_EQ(ReadDm(204, &word), S_OK);
        EXPECT_EQ(word, 0xA004);
        EXPECT_EQ(LastSid(), 201);
        EXPECT_EQ(host->DueSids(), 0u);
        answerNow = false;
    }
}

// --- Several host threads ----------------------------------------------------------

namespace fins_concurrency {

class FinsHostConcurrency : public FinsHostTest {};

// Requests from several threads each keep their own destination unit and SID:
// the Host Link unit of every frame equals the DA2 of the FINS header inside it.
TEST_F(FinsHostConcurrency, RequestsFromSeveralThreadsKeepTheirOwnDestinationAndSid) {
    Start(kSerial);
    std::mutex exchange;  // the request manager runs one transaction at a time
    layer->SetSendReceive([this, &exchange](ByteBuffer* request, ByteBuffer* reply) {
        std::lock_guard<std::mutex> hold(exchange);
        return Exchange(request, reply);
    });
    constexpr int kThreads = 4, kReads = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kReads; ++i) {
                IORequest r = Request(t % 2, 111, 10, 0);  // entry 0 is unit 0, entry 1 unit 3
                r.service = IO_SERVICE_READ_VALUE;
                HValueRef v = HValueRef::Create();
                if (host->IORead(&r, v.Get()) != S_OK) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(sent.size(), size_t{kThreads * kReads});
    std::set<std::string> sids;
    for (const Bytes& frame : sent) {
        std::string text(frame.begin(), frame.end());
        EXPECT_EQ(text.substr(1, 2), text.substr(16, 2)) << text;  // Host Link unit == DA2
        sids.insert(text.substr(24, 2));
    }
    EXPECT_EQ(sids.size(), size_t{kThreads * kReads});  // fewer than 256: all distinct
}

// Host threads are served in the order they called, end to end: against a
// peer that answers only when the test lets it, a thread that reads again at
// once queues behind the threads already waiting, so the exchanges go round
// the threads in turn.
TEST_F(FinsHostConcurrency, HostThreadsAreServedInTheOrderTheyCalled) {
    Start(kUdp);
    constexpr int kThreads = 3, kReads = 3;
    std::mutex gate;
    std::condition_variable turn;
    int entered = 0, released = 0;
    std::vector<int> served;  // the thread of each exchange, in order
    layer->SetSendReceive([&](ByteBuffer* request, ByteBuffer* reply) {
        {
            std::unique_lock<std::mutex> hold(gate);
            served.push_back(((request->Get(13) << 8) | request->Get(14)) - 10);  // DM 10 + thread
            const int mine = ++entered;
            turn.notify_all();
            turn.wait(hold, [&] { return released >= mine; });
        }
        return Exchange(request, reply);
    });
    auto enteredIs = [&](int n) {
        std::lock_guard<std::mutex> hold(gate);
        return entered == n;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kReads; ++i) {
                IORequest r = Request(0, 111, 10 + t, 0);
                r.service = IO_SERVICE_READ_VALUE;
                HValueRef v = HValueRef::Create();
                EXPECT_EQ(host->IORead(&r, v.Get()), S_OK);
            }
        });
        // Each thread calls once the ones before it are in the exchange or queued.
        EXPECT_TRUE(testing_support::WaitFor([&] { return enteredIs(1) && host->WaitingOperations() == uint32_t(t); }));
    }
    for (int step = 1; step <= kThreads * kReads; ++step) {
        // Every thread with a read left is queued before the peer answers.
        const int left = kThreads * kReads - step;
        const uint32_t queued = static_cast<uint32_t>(std::min(left, kThreads - 1));
        const bool inTurn =
                testing_support::WaitFor([&] { return enteredIs(step) && host->WaitingOperations() == queued; });
        std::lock_guard<std::mutex> hold(gate);
        // Out of turn: every exchange is let through so the threads end.
        released = inTurn ? released + 1 : kThreads * kReads;
        turn.notify_all();
        if (!inTurn) {
            ADD_FAILURE() << "exchange " << step << " is not the turn of the next queued thread";
            break;
        }
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 0, 1, 2, 0, 1, 2}));
}

}  // namespace fins_concurrency

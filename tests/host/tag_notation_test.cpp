#include "host/tag_notation.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "host/commands.h"

namespace hostcli {
namespace {

struct TagCase {
    const char* text;
    TagSpec::Kind kind;
    int n1, n2, n3, n4;
    int block;  // -1: none
    int index;  // -1: none
    const char* name;
};

const TagCase kTags[] = {
    {"0.111.100.0", TagSpec::Kind::Numeric, 0, 111, 100, 0, -1, -1, ""},
    {"0.111.100.0[10].3", TagSpec::Kind::Numeric, 0, 111, 100, 0, 10, 3, ""},
    {"-1.0.0.1[4]", TagSpec::Kind::Numeric, -1, 0, 0, 1, 4, -1, ""},
    {"65535.0.0.4", TagSpec::Kind::Numeric, -1, 0, 0, 4, -1, -1, ""},
    {"IO.WorkOnline", TagSpec::Kind::Name, 0, 0, 0, 0, -1, -1, "IO.WorkOnline"},
    {"IO.LumoxEvent[4].2", TagSpec::Kind::Name, 0, 0, 0, 0, 4, 2, "IO.LumoxEvent"},
    // Friendly addresses: N2 = data type * 1000 + 100 + area index.
    {"D100", TagSpec::Kind::Friendly, 0, 111, 100, 0, -1, -1, ""},
    {"d100", TagSpec::Kind::Friendly, 0, 111, 100, 0, -1, -1, ""},
    {"D100:i32", TagSpec::Kind::Friendly, 0, 3111, 100, 0, -1, -1, ""},
    {"D100:i16", TagSpec::Kind::Friendly, 0, 1111, 100, 0, -1, -1, ""},
    {"D100:u16", TagSpec::Kind::Friendly, 0, 111, 100, 0, -1, -1, ""},
    {"D100:bcd", TagSpec::Kind::Friendly, 0, 2111, 100, 0, -1, -1, ""},
    {"D100:u32", TagSpec::Kind::Friendly, 0, 4111, 100, 0, -1, -1, ""},
    {"D100:bcd32", TagSpec::Kind::Friendly, 0, 5111, 100, 0, -1, -1, ""},
    {"D100:f32", TagSpec::Kind::Friendly, 0, 6111, 100, 0, -1, -1, ""},
    {"D100:str10", TagSpec::Kind::Friendly, 0, 7111, 100, 10, -1, -1, ""},
    {"D100.05", TagSpec::Kind::Friendly, 0, 110, 100, 5, -1, -1, ""},
    {"D40000", TagSpec::Kind::Friendly, 0, 111, -25536, 0, -1, -1, ""},
    {"CIO10.03", TagSpec::Kind::Friendly, 0, 100, 10, 3, -1, -1, ""},
    {"CIO10", TagSpec::Kind::Friendly, 0, 104, 10, 0, -1, -1, ""},
    {"W5", TagSpec::Kind::Friendly, 0, 105, 5, 0, -1, -1, ""},
    {"W5.15", TagSpec::Kind::Friendly, 0, 101, 5, 15, -1, -1, ""},
    {"H3", TagSpec::Kind::Friendly, 0, 106, 3, 0, -1, -1, ""},
    {"A2", TagSpec::Kind::Friendly, 0, 107, 2, 0, -1, -1, ""},
    {"A2.1", TagSpec::Kind::Friendly, 0, 103, 2, 1, -1, -1, ""},
    {"E2_100", TagSpec::Kind::Friendly, 0, 119, 100, 0, -1, -1, ""},
    {"E12_0:f32", TagSpec::Kind::Friendly, 0, 6129, 0, 0, -1, -1, ""},
    {"E2_100.1", TagSpec::Kind::Friendly, 0, 134, 100, 1, -1, -1, ""},
    {"D100:f32[4].2", TagSpec::Kind::Friendly, 0, 6111, 100, 0, 4, 2, ""},
};

class TagTexts : public ::testing::TestWithParam<TagCase> {};

TEST_P(TagTexts, ParseIntoNumbersBlockAndIndex) {
    const TagCase& c = GetParam();
    TagSpec tagSpec;
    std::string error;
    ASSERT_TRUE(ParseTag(c.text, &tagSpec, &error)) << error;
    EXPECT_EQ(tagSpec.kind, c.kind);
    if (c.kind != TagSpec::Kind::Name) {
        EXPECT_EQ(tagSpec.n[0], c.n1);
        EXPECT_EQ(tagSpec.n[1], c.n2);
        EXPECT_EQ(tagSpec.n[2], c.n3);
        EXPECT_EQ(tagSpec.n[3], c.n4);
    }
    EXPECT_EQ(tagSpec.name, c.name);
    EXPECT_EQ(tagSpec.hasBlock, c.block >= 0);
    if (c.block >= 0) {
        EXPECT_EQ(tagSpec.blockSize, c.block);
    }
    EXPECT_EQ(tagSpec.hasIndex, c.index >= 0);
    if (c.index >= 0) {
        EXPECT_EQ(tagSpec.index, c.index);
    }
}

INSTANTIATE_TEST_SUITE_P(Notation, TagTexts, ::testing::ValuesIn(kTags));

struct BadTag {
    const char* text;
    const char* error;
};

TEST(TagTexts, RefuseMalformedTagsWithAReason) {
    const BadTag cases[] = {
        {"", "tag '': empty tag"},
        {"0.111.100", "tag '0.111.100': numbers are N1.N2.N3.N4 (four numbers), e.g. 0.111.100.0"},
        {"0.111.100.0.5", "tag '0.111.100.0.5': N4 must be a number from -32768 to 65535"},
        {"0.70000.1.0", "tag '0.70000.1.0': N2 must be a number from -32768 to 65535"},
        {"0.111.100.0[0]", "tag '0.111.100.0[0]': block size must be 1 or more"},
        {"0.111.100.0[10].10", "tag '0.111.100.0[10].10': element 10 is outside a block of 10"},
        {"0.111.100.0[10", "tag '0.111.100.0[10': missing ']'"},
        {"0.111.100.0[x]", "tag '0.111.100.0[x]': block size in [] must be a number from 1 to 65535"},
        {"0.111.100.0[4]x", "tag '0.111.100.0[4]x': after [BLOCK] only .INDEX may follow"},
        {"D100.16", "'D100.16': bit number must be 0 to 15"},
        {"D100:i64", "'D100:i64': unknown data type 'i64' (use u16, i16, bcd, i32, u32, bcd32, f32 or str<length>)"},
        {"D100.1:i32", "'D100.1:i32': a bit address takes no data type"},
        {"D100:str0", "'D100:str0': a text type is str<length>, length 1 to 511 (e.g. :str10)"},
        {"D70000", "'D70000': word address must be 0 to 65535"},
        {"E13_0", "'E13_0': EM bank 13 does not exist (banks 0 to 12)"},
        {"IO.Work Online", "tag 'IO.Work Online': a tag name cannot hold blanks or control characters"},
    };
    for (const BadTag& c : cases) {
        TagSpec tagSpec;
        std::string error;
        EXPECT_FALSE(ParseTag(c.text, &tagSpec, &error)) << c.text;
        EXPECT_EQ(error, c.error);
    }
}

TEST(ExecWords, KeepQuotedBlanksAndRefuseOpenQuotes) {
    std::vector<std::string> words;
    std::string error;
    ASSERT_TRUE(SplitWords("  write IO.Log.Filename str:'/tmp/a b\\'c.log'\t 'x y'", &words, &error));
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[2], "str:'/tmp/a b\\'c.log'");
    EXPECT_EQ(words[3], "'x y'");
    EXPECT_FALSE(SplitWords("write X 'open", &words, &error));
}

TEST(Targets, ParseTransportHostPortAndDialUpParts) {
    struct Case {
        const char* url;
        bool ok;
        const char* transport;
        const char* host;
        uint32_t port;
        uint32_t modemId;
        const char* text;  // the phone number or the AT command
        const char* error;  // part of the message of a refused target
    };
    const Case cases[] = {
        {"udp://127.0.0.1:9600", true, "UDP", "127.0.0.1", 9600, 0, "", ""},
        {"tcp://plc.local:9601", true, "TCP", "plc.local", 9601, 0, "", ""},
        {"udp://plc", true, "UDP", "plc", 9600, 0, "", ""},
        {"udp://[::1]:5000", true, "UDP", "::1", 5000, 0, "", ""},
        {"udp://::1:5000", false, "", "", 0, 0, "", "in brackets"},
        {"http://plc:80", false, "", "", 0, 0, "", "modem:// or ras://"},
        {"udp://plc:0", false, "", "", 0, 0, "", "1 to 65535"},
        {"udp://plc:65536", false, "", "", 0, 0, "", "1 to 65535"},
        {"udp://:9600", false, "", "", 0, 0, "", "host name"},
        {"udp://plc:", false, "", "", 0, 0, "", "1 to 65535"},
        {"serial://COM7", true, "Serial", "", 7, 0, "", ""},
        {"serial://com255", true, "Serial", "", 255, 0, "", ""},
        {"serial://COM0", false, "", "", 0, 0, "", "COMn"},
        {"serial://COM256", false, "", "", 0, 0, "", "COMn"},
        // A device: the COM port the machine settings map to it.
        {"serial:///dev/ttyUSB0", true, "Serial", "", 5, 0, "", ""},
        {"serial:///dev/ttyUSB1", false, "", "", 0, 0, "", "no COM port is mapped to /dev/ttyUSB1"},
        // The number is the rest of the URL, escapes decoded; '/' and '+' stay as written.
        {"modem://1/5550199", true, "Modem", "", 0, 1, "5550199", ""},
        {"modem://0/+49%2030%20555,,12", true, "Modem", "", 0, 0, "+49 30 555,,12", ""},
        {"modem://4294967295/9W123/4%23", true, "Modem", "", 0, 4294967295u, "9W123/4#", ""},
        {"modem://4294967296/1", false, "", "", 0, 0, "", "modem ID '4294967296'"},
        {"modem://one/1", false, "", "", 0, 0, "", "modem ID 'one'"},
        {"modem:///5550199", false, "", "", 0, 0, "", "modem ID ''"},
        {"modem://1", false, "", "", 0, 0, "", "modem://ID/NUMBER"},
        {"modem://1/", false, "", "", 0, 0, "", "needs a phone number"},
        {"modem://1/555%2", false, "", "", 0, 0, "", "bad escape '%2'"},
        {"modem://1/555%g0", false, "", "", 0, 0, "", "bad escape '%g0'"},
        {"modem://1/555%", false, "", "", 0, 0, "", "bad escape '%'"},
        {"modem://1/555%0D%0AATH", false, "", "", 0, 0, "", "control character 0x0D"},
        {"modem://1/555%00", false, "", "", 0, 0, "", "control character 0x00"},
        {"ras://10.0.0.5:4001/ATD5550199", true, "RAS", "10.0.0.5", 4001, 0, "ATD5550199", ""},
        {"ras://dev.local/AT%26F%20D1", true, "RAS", "dev.local", 9600, 0, "AT&F D1", ""},
        {"ras://[fd00::5]:4001/ATD1/2", true, "RAS", "fd00::5", 4001, 0, "ATD1/2", ""},
        {"ras://10.0.0.5:4001", false, "", "", 0, 0, "", "needs the AT command"},
        {"ras://10.0.0.5:4001/", false, "", "", 0, 0, "", "needs the AT command"},
        {"ras://:4001/ATD1", false, "", "", 0, 0, "", "host name"},
        {"ras://h:0/ATD1", false, "", "", 0, 0, "", "1 to 65535"},
        {"ras://fd00::5:4001/ATD1", false, "", "", 0, 0, "", "in brackets"},
        {"ras://h:1/ATD1%0A", false, "", "", 0, 0, "", "control character 0x0A"},
        {"ras://h:1/ATD%Z1", false, "", "", 0, 0, "", "bad escape '%Z1'"},
    };
    char dir[] = "/tmp/halvorn-targets-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string machine = std::string(dir) + "/lumox.conf";
    std::ofstream(machine) << "[Software\\Brennic Software\\Lumox\\Ports]\nCOM5=/dev/ttyUSB0\n";
    setenv("LUMOX_MACHINE_CONFIG", machine.c_str(), 1);
    for (const Case& c : cases) {
        Target target;
        std::string error;
        EXPECT_EQ(ParseTarget(c.url, &target, &error), c.ok) << c.url << ": " << error;
        if (c.ok) {
            EXPECT_EQ(target.transport, c.transport) << c.url;
            EXPECT_EQ(target.host, c.host) << c.url;
            EXPECT_EQ(target.port, c.port) << c.url;
            EXPECT_EQ(target.modemId, c.modemId) << c.url;
            EXPECT_EQ(target.transport == "RAS" ? target.atCommand : target.phoneNumber, c.text) << c.url;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.url << ": " << error;
        }
    }
    unsetenv("LUMOX_MACHINE_CONFIG");
    std::remove(machine.c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace hostcli

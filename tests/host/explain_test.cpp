// The plain reasons halvorn gives beside the driver's words, and how it shows
// values to a person.
#include "host/explain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fins/fins_codec.h"
#include "fins/fins_settings.h"
#include "host/value_output.h"
#include "tests/support/values.h"

namespace hostcli {
namespace {

using testing_support::R64;
using testing_support::Str;
using testing_support::U32;

std::vector<SettingsEntry> Udp(uint32_t timeoutMs, uint32_t mode = 0) {
    return {{"IO.Type", Str("Ethernet")},        {"IO.Ethernet.Transport", Str("UDP")},
            {"IO.Ethernet.MainIP", Str("10.0.0.5")}, {"IO.Ethernet.MainPort", U32(9600)},
            {"IO.TimeoutMs", U32(timeoutMs)},     {"IO.ConnectionMode", U32(mode)},
            {"IO.RecoverEnable", testing_support::I32(1)}, {"IO.RecoverPeriodSec", U32(20)},
            {"Fins.AddressList.0", Str("0.10.0")}};
}

// Udp's settings with IO.Type spelled as given.
std::vector<SettingsEntry> UdpTypedAs(const char* type) {
    std::vector<SettingsEntry> settings = Udp(1000);
    settings[0].value = Str(type);
    return settings;
}

TEST(PlainReasons, EndCodesAreExplainedBesideTheCode) {
    UseFinsSettings();
    const struct {
        const char* reason;
        const char* expected;
    } cases[] = {
        {"IOReceiveBuffer(): ERROR - Command Error, Returned end-code [1103h].",
         "IOReceiveBuffer(): ERROR - Command Error, Returned end-code [1103h] (parameter error: address range error "
         "(the first word or bit is beyond the area))."},
        // The relay error flag and the CPU unit error flags do not hide the code.
        {"end-code [80C1h]", "end-code [80C1h] (service cancelled)"},
        {"end-code [2203h] and end-code [0401h]",
         "end-code [2203h] (not executable in the current mode: the PLC is in PROGRAM mode) and end-code [0401h] "
         "(service unsupported: undefined command)"},
        {"end-code [1234h]", "end-code [1234h]"},  // no such code: left as it is
        {"end-code [11", "end-code [11"},
        {"end-code [zz03h]", "end-code [zz03h]"},
    };
    for (const auto& c : cases) EXPECT_EQ(WithEndCodeMeanings(c.reason), c.expected) << c.reason;
    EXPECT_STREQ(fins::EndCodeMeaning(0x1143), fins::EndCodeMeaning(0x1103)) << "0x0040 is a CPU flag";
}

TEST(PlainReasons, TheSettingsTellRefusedFromSilentAndWhatComesNext) {
    UseFinsSettings();
    const struct {
        const char* name;
        const char* reason;
        std::vector<SettingsEntry> settings;
        uint64_t lastAttemptMs, nowMs;
        const char* expected;  // "" for nothing to add
        uint32_t entry = 0;
    } cases[] = {
        {"refused", "recv2() returned error WSAECONNREFUSED (10061); RX:  TIMEOUT", Udp(1000), 0, 0,
         "nothing serves FINS/UDP at 10.0.0.5:9600 (UDP)"},
        {"silent", "RX:  TIMEOUT", Udp(30000), 0, 0,
         "no reply from 10.0.0.5:9600 (UDP) within 30000 ms (IO.TimeoutMs): is the PLC on and reachable, and is "
         "Fins.AddressList.0 '0.10.0' its FINS address?"},
        {"time-out 0 is 1000", "RX:  TIMEOUT", Udp(0), 0, 0, "within 1000 ms"},
        {"the tag's entry", "RX:  TIMEOUT", Udp(1000), 0, 0, "Fins.AddressList.2 (the tag's N1) is not set", 2},
        {"manual", "Failed, physical layer not connected...", Udp(1000, 1), 0, 0,
         "the connection is in manual mode (IO.ConnectionMode 1)"},
        {"recovering", "Failed, physical layer not connected...", Udp(1000), 5000, 12000,
         "the link to 10.0.0.5:9600 (UDP) is down; next try in 13 s (IO.RecoverPeriodSec 20)"},
        {"retry due", "Failed, physical layer not connected...", Udp(1000), 5000, 90000, "next try in 0 s"},
        {"other", "IOWrite(): ERROR - Invalid value to write", Udp(1000), 0, 0, ""},
        // IO.Type as the driver takes it: any letter case, or its first letter.
        {"type by its letter", "RX:  TIMEOUT", UdpTypedAs("e"), 0, 0, "no reply from 10.0.0.5:9600 (UDP) within"},
        {"type in capitals", "recv2() returned error WSAECONNREFUSED (10061)", UdpTypedAs("ETHERNET"), 0, 0,
         "nothing serves FINS/UDP at 10.0.0.5:9600 (UDP)"},
    };
    for (const auto& c : cases) {
        const std::string text = ExplainFailure(c.reason, c.settings, c.lastAttemptMs, c.nowMs, c.entry);
        if (*c.expected == '\0') EXPECT_EQ(text, "") << c.name;
        else EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
    }
}

HValueRef Status(uint16_t run, uint16_t mode, uint16_t fatal, uint16_t nonFatal) {
    HValueRef v = HValueRef::Create();
    hvSetType(v.Get(), HV_ARRAY | HV_VALUE, 4);
    const uint16_t n[4] = {run, mode, fatal, nonFatal};
    for (uint32_t i = 0; i < 4; ++i) hvSetElemU16(v.Get(), i, n[i]);
    return v;
}

TEST(PlainReasons, ControllerStatusNamesModeAndErrorFlags) {
    EXPECT_TRUE(IsControllerStatusTag(0, 502));
    EXPECT_FALSE(IsControllerStatusTag(0, 501));
    EXPECT_FALSE(IsControllerStatusTag(-1, 502));
    EXPECT_EQ(ControllerStatusText(Status(1, 4, 0, 0).Get()), "RUN mode, running; no fatal error; no non-fatal error [1 4 0 0]");
    EXPECT_EQ(ControllerStatusText(Status(0, 0, 0x4000, 0x0041).Get()),
              "PROGRAM mode, stopped; fatal error flags 4000h (bit 14); non-fatal error flags 0041h (bits 6, 0) "
              "[0 0 16384 65]");
    EXPECT_EQ(ControllerStatusText(Status(0x80, 7, 0, 0).Get()),
              "mode 7, CPU on standby; no fatal error; no non-fatal error [128 7 0 0]");
    EXPECT_EQ(ControllerStatusText(U32(5).Get()), "");
}

TEST(PlainValues, DecimalsPrintAsAPersonReadsThem) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {3002 * 0.001, "3.002"},  // a statistics time: milliseconds x 0.001
        {0.1, "0.1"},
        {2.5, "2.5"},
        {1.0 / 3.0, "0.333333333333333"},
        {1e300, "1e+300"},
        {-70000, "-70000"},
    };
    for (const auto& c : cases) EXPECT_EQ(PlainValueText(R64(c.value).Get()), c.text) << c.value;
}

TEST(PlainValues, TimestampsPrintInUtcToTheMillisecond) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1766069375.25, "2025-12-18T14:49:35.250Z"},
        {59.9996, "1970-01-01T00:01:00.000Z"},  // the rounded milliseconds carry into the second
        {253402300799.0, "9999-12-31T23:59:59.000Z"},
        {-1, "?"},
        {253402300800.0, "?"},
    };
    for (const auto& c : cases) EXPECT_EQ(UtcTimestampText(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace hostcli

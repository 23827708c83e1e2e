// Tests of the configuration store: the case-insensitive map, the blob form,
// the edit operations with their log lines, the dump and SetParameters.
#include "config/config_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "halvorn/hvalue.h"
#include "tests/support/temp_log.h"
#include "tests/support/values.h"

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::TempLog;

namespace {

constexpr unsigned kArrayOfValues = HV_ARRAY | HV_VALUE;
constexpr unsigned kArrayOfTexts = HV_ARRAY | HV_STR;

using testing_support::I32;
using testing_support::Str;
using testing_support::U32;
HValueRef Null() { return HValueRef::Create(); }

HValueRef Array(std::initializer_list<HValueRef> items, unsigned type = kArrayOfValues) {
    HValueRef a = HValueRef::Create();
    hvSetType(a.Get(), type, static_cast<uint32_t>(items.size()));
    uint32_t i = 0;
    for (const HValueRef& item : items) hvSetElem(a.Get(), i++, item.Get());
    return a;
}

std::string ElemStr(HVALUE array, uint32_t index) {
    const char* text = nullptr;
    return hvGetElemStr(array, index, &text) && text ? text : "<not text>";
}

class ConfigDataTest : public testing::Test {
protected:
    ConfigDataTest() : config(log.Globals()) {}

    static std::vector<std::string> NamesOf(const CConfigData& store) {
        std::vector<std::string> names;
        store.ForEach([&](const std::string& name, HVALUE) { names.push_back(name); });
        return names;
    }
    std::vector<std::string> Names() const { return NamesOf(config); }
    std::vector<std::string> Lines() const { return log.MessagesIn("DRIVER"); }

    TempLog log;
    CConfigData config;
};

// ---------------------------------------------------------------- loading

TEST_F(ConfigDataTest, LoadRefusesAnythingButTheExactHeader) {
    const struct {
        const char* what;
        HValueRef settings;
    } cases[] = {
        {"header in other letter case", Array({Str("generic config data v1.00"), Str("A"), U32(1)})},
        {"header with another version", Array({Str("Generic Config Data v1.01"), Str("A"), U32(1)})},
        {"header not a text", Array({U32(1), Str("A"), U32(1)})},
        {"empty array", Array({})},
        {"array of texts", Array({Str(CConfigData::kBlobHeader), Str("A"), Str("1")}, kArrayOfTexts)},
        {"scalar text", Str(CConfigData::kBlobHeader)},
        {"null handle", HValueRef()},
    };
    for (const auto& c : cases) {
        config.SetNumber("Left.Over", 7);
        EXPECT_FALSE(config.Load(c.settings.Get())) << c.what;
        EXPECT_EQ(config.Count(), 0u) << c.what;
    }
}

TEST_F(ConfigDataTest, LoadIgnoresATrailingNameWithoutValue) {
    HValueRef blob = Array({Str(CConfigData::kBlobHeader), Str("A"), U32(1), Str("B")});
    ASSERT_TRUE(config.Load(blob.Get()));
    EXPECT_THAT(Names(), ElementsAre("A"));
    EXPECT_EQ(config.GetNumber("A", 0), 1u);
}

TEST_F(ConfigDataTest, LoadSkipsPairsWhoseNameIsNotText) {
    HValueRef blob = Array({Str(CConfigData::kBlobHeader), U32(5), Str("lost"), Null(), U32(6), Str("B"),
                            Str("kept")});
    ASSERT_TRUE(config.Load(blob.Get()));
    EXPECT_THAT(Names(), ElementsAre("B"));
    EXPECT_EQ(config.GetString("B"), "kept");
}

TEST_F(ConfigDataTest, LoadedValuesAreCopiesAndRepeatedNamesKeepTheFirstSpelling) {
    HValueRef nested = Array({U32(1), U32(2)});
    HValueRef blob = Array({Str(CConfigData::kBlobHeader), Str("IO.TimeoutMs"), U32(1000), Str("io.TIMEOUTMS"),
                            U32(3000), Str("List"), nested});
    ASSERT_TRUE(config.Load(blob.Get()));
    EXPECT_THAT(Names(), ElementsAre("IO.TimeoutMs", "List"));
    EXPECT_EQ(config.GetNumber("IO.TimeoutMs", 0), 3000u);

    // Changing the settings value afterwards does not reach the store.
    hvSetElemU32(blob.Get(), 4, 9);
    EXPECT_EQ(config.GetNumber("IO.TimeoutMs", 0), 3000u);
    HValueRef list = HValueRef::Adopt(config.GetValue("List"));
    EXPECT_EQ(hvGetType(list.Get()), kArrayOfValues);
    EXPECT_EQ(hvGetArraySize(list.Get()), 2u);
}

TEST_F(ConfigDataTest, ConstructorLoadsTheSettingsValue) {
    HValueRef blob = Array({Str(CConfigData::kBlobHeader), Str("IO.Type"), Str("Serial")});
    CConfigData copy(log.Globals(), blob.Get());
    EXPECT_EQ(copy.GetString("io.type"), "Serial");
}

// ----------------------------------------------------------------- saving

TEST_F(ConfigDataTest, SaveWritesHeaderThenPairsInCaseInsensitiveOrder) {
    config.SetNumber("IO.TimeoutMs", 1000);
    config.SetNumber("IO.serial.port", 2);
    config.SetBool("IO.Log.Enable", 1);
    HValueRef settings = U32(99);
    ASSERT_TRUE(config.Save(settings.Get()));

    ASSERT_EQ(hvGetType(settings.Get()), kArrayOfValues);
    ASSERT_EQ(hvGetArraySize(settings.Get()), 7u);
    EXPECT_EQ(ElemStr(settings.Get(), 0), "Generic Config Data v1.00");
    EXPECT_EQ(ElemStr(settings.Get(), 1), "IO.Log.Enable");
    EXPECT_EQ(ElemStr(settings.Get(), 3), "IO.serial.port");
    EXPECT_EQ(ElemStr(settings.Get(), 5), "IO.TimeoutMs");
    int32_t flag = 0;
    uint32_t port = 0, timeout = 0;
    EXPECT_TRUE(hvGetElemI32(settings.Get(), 2, &flag));
    EXPECT_TRUE(hvGetElemU32(settings.Get(), 4, &port));
    EXPECT_TRUE(hvGetElemU32(settings.Get(), 6, &timeout));
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(port, 2u);
    EXPECT_EQ(timeout, 1000u);

    // The blob loads back into the same parameters and types.
    CConfigData back(log.Globals(), settings.Get());
    EXPECT_THAT(NamesOf(back), ElementsAre("IO.Log.Enable", "IO.serial.port", "IO.TimeoutMs"));
    HValueRef value = HValueRef::Adopt(back.GetValue("IO.Log.Enable"));
    EXPECT_EQ(hvGetType(value.Get()), static_cast<unsigned>(HV_I32));
}

TEST_F(ConfigDataTest, SaveOfAnEmptyStoreIsTheHeaderAlone) {
    HValueRef settings = Null();
    ASSERT_TRUE(config.Save(settings.Get()));
    ASSERT_EQ(hvGetArraySize(settings.Get()), 1u);
    EXPECT_EQ(ElemStr(settings.Get(), 0), CConfigData::kBlobHeader);
    EXPECT_FALSE(config.Save(nullptr));
}

// ---------------------------------------------------------- typed access

TEST_F(ConfigDataTest, NamesAreFoundInAnyCaseAndKeepTheirFirstSpelling) {
    HValueRef blob = Array({Str(CConfigData::kBlobHeader), Str("IO.TimeoutMs"), U32(1000)});
    ASSERT_TRUE(config.Load(blob.Get()));
    ASSERT_TRUE(config.SetNumber("io.timeoutms", 5));
    EXPECT_EQ(config.Count(), 1u);
    EXPECT_EQ(config.GetNumber("IO.TIMEOUTMS", 0), 5u);

    log.Mark();
    config.Dump();
    EXPECT_THAT(Lines(), ElementsAre("Current configuration (1 parameters):", "  - IO.TimeoutMs = 5"));
}

TEST_F(ConfigDataTest, GettersFallBackWhenMissingOrNotReadable) {
    config.SetString("Text", "hello");
    config.SetString("Digits", "42");
    config.SetNumber("Number", 7);
    config.SetBool("Flag", 5);

    EXPECT_EQ(config.GetNumber("Missing", 11), 11u);
    EXPECT_EQ(config.GetNumber("Text", 11), 11u);
    EXPECT_EQ(config.GetNumber("Digits", 11), 42u);
    EXPECT_EQ(config.GetBool("Missing"), 0);
    EXPECT_EQ(config.GetBool("Text"), 0);
    EXPECT_EQ(config.GetBool("Flag"), 5);  // stored unchanged; any nonzero is true

    std::string out = "stale";
    config.GetString(out, "Number", nullptr);
    EXPECT_EQ(out, "");
    config.GetString(out, "Missing", "fallback");
    EXPECT_EQ(out, "fallback");
    config.GetString(out, "text", "fallback");
    EXPECT_EQ(out, "hello");

    EXPECT_EQ(config.GetValue("Missing"), nullptr);
    HValueRef copy = HValueRef::Adopt(config.GetValue("Number"));
    hvSetU32(copy.Get(), 8);  // the caller's copy is its own
    EXPECT_EQ(config.GetNumber("Number", 0), 7u);
}

TEST_F(ConfigDataTest, SettersWriteTheirTypesAndSetValueCopies) {
    config.SetNumber("N", 1);
    config.SetBool("B", 1);
    config.SetString("S", "x");
    HValueRef source = Str("text");
    ASSERT_TRUE(config.SetValue("N", source.Get()));  // replaces type and content
    hvSetStr(source.Get(), "changed later");

    auto type = [&](const char* name) {
        HValueRef v = HValueRef::Adopt(config.GetValue(name));
        return hvGetType(v.Get());
    };
    EXPECT_EQ(type("N"), static_cast<unsigned>(HV_STR));
    EXPECT_EQ(type("B"), static_cast<unsigned>(HV_I32));
    EXPECT_EQ(type("S"), static_cast<unsigned>(HV_STR));
    EXPECT_EQ(config.GetString("N"), "text");
    EXPECT_FALSE(config.SetString("Null", nullptr));
    EXPECT_FALSE(config.SetNumber(nullptr, 1));
}

// ------------------------------------------------------ delete and rename

TEST_F(ConfigDataTest, DeleteLogsSuccessOrFailure) {
    config.SetNumber("IO.Debug", 1);
    EXPECT_TRUE(config.Delete("io.debug"));
    EXPECT_FALSE(config.Delete("IO.Debug"));
    EXPECT_EQ(config.Count(), 0u);
    EXPECT_THAT(Lines(), ElementsAre("DELETE_PARAMETER:  io.debug (success)",
                                     "DELETE_PARAMETER:  IO.Debug (failed, does not exist)"));
}

TEST_F(ConfigDataTest, RenameOverAnExistingKeyReplacesItsValue) {
    config.SetNumber("IO.msTimeout", 3000);
    config.SetNumber("IO.TimeoutMs", 1000);
    ASSERT_TRUE(config.Rename("IO.msTimeout", "IO.TimeoutMs"));
    EXPECT_THAT(Names(), ElementsAre("IO.TimeoutMs"));
    EXPECT_EQ(config.GetNumber("IO.TimeoutMs", 0), 3000u);
    EXPECT_THAT(Lines(), ElementsAre("DELETE_PARAMETER:  IO.TimeoutMs (success)",
                                     "RENAME_PARAMETER:  IO.msTimeout to IO.TimeoutMs"));
}

TEST_F(ConfigDataTest, RenameOfAMissingKeyDoesNothing) {
    config.SetNumber("IO.TimeoutMs", 1000);
    EXPECT_FALSE(config.Rename("IO.msTimeout", "IO.TimeoutMs"));
    EXPECT_FALSE(config.Rename(nullptr, "IO.TimeoutMs"));
    EXPECT_FALSE(config.Rename("IO.TimeoutMs", nullptr));
    EXPECT_EQ(config.GetNumber("IO.TimeoutMs", 0), 1000u);
    EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(ConfigDataTest, RenameToAFreeNameLogsTheFailedDelete) {
    config.SetNumber("IO.RecoverPeriod", 30);
    ASSERT_TRUE(config.Rename("IO.RecoverPeriod", "IO.RecoverPeriodSec"));
    EXPECT_THAT(Names(), ElementsAre("IO.RecoverPeriodSec"));
    EXPECT_EQ(config.GetNumber("IO.RecoverPeriodSec", 0), 30u);
    EXPECT_THAT(Lines(), ElementsAre("DELETE_PARAMETER:  IO.RecoverPeriodSec (failed, does not exist)",
                                     "RENAME_PARAMETER:  IO.RecoverPeriod to IO.RecoverPeriodSec"));
}

TEST_F(ConfigDataTest, MigrationRenamesOlderKeysOnlyWhenMsTimeoutExists) {
    config.SetNumber("IO.RecoverPeriod", 30);
    EXPECT_FALSE(config.MigrateOlderKeys());
    EXPECT_THAT(Names(), ElementsAre("IO.RecoverPeriod"));

    config.SetNumber("IO.msTimeout", 3000);
    config.SetNumber("IO.Serial.CTSTimeout", 40);
    config.SetNumber("IO.RAS.CommandTimeout", 50);
    EXPECT_TRUE(config.MigrateOlderKeys());
    EXPECT_THAT(Names(), ElementsAre("IO.RAS.CommandTimeoutSec", "IO.RecoverPeriodSec", "IO.Serial.CTSTimeoutMs",
                                     "IO.TimeoutMs"));
    EXPECT_EQ(config.GetNumber("IO.TimeoutMs", 0), 3000u);
    EXPECT_EQ(config.GetNumber("IO.RecoverPeriodSec", 0), 30u);
    EXPECT_EQ(config.GetNumber("IO.Serial.CTSTimeoutMs", 0), 40u);
    EXPECT_EQ(config.GetNumber("IO.RAS.CommandTimeoutSec", 0), 50u);
}

// ------------------------------------------------------------------- dump

TEST_F(ConfigDataTest, DumpOmitsNumericZerosButShowsTexts) {
    config.SetBool("IO.Log.Enable", 0);
    config.SetBool("IO.Debug", 0);
    config.SetString("IO.Type", "Serial");
    config.SetString("Zero.Text", "0");
    config.SetNumber("IO.TimeoutMs", 1000);
    config.Dump();
    EXPECT_THAT(Lines(), ElementsAre("Current configuration (5 parameters):", "  - IO.TimeoutMs = 1000",
                                     "  - IO.Type = 'Serial'", "  - Zero.Text = '0'",
                                     "  - 2 parameters with value = 0 were omitted"));
}

TEST_F(ConfigDataTest, DumpOfAnEmptyStoreIsOneLine) {
    config.Dump();
    EXPECT_THAT(Lines(), ElementsAre("Current configuration (0 parameters):"));
}

// --------------------------------------------------------- SetParameters

TEST_F(ConfigDataTest, SetParametersSetsPairsAndNestedArrays) {
    HValueRef a = Array({Str("IO.TimeoutMs"), U32(3000), Null(), Array({Str("IO.Type"), Str("Serial")})});
    std::string message = "stale";
    std::vector<std::string> changed;
    ASSERT_TRUE(config.SetParameters(a.Get(), message, changed));
    EXPECT_EQ(message, "");
    EXPECT_THAT(changed, ElementsAre("IO.TimeoutMs", "IO.Type"));
    EXPECT_EQ(config.GetNumber("IO.TimeoutMs", 0), 3000u);
    EXPECT_EQ(config.GetString("IO.Type"), "Serial");
    EXPECT_THAT(Lines(), ElementsAre("SET_PARAMETER: IO.TimeoutMs = 3000", "SET_PARAMETER: IO.Type = 'Serial'"));
}

TEST_F(ConfigDataTest, SetParametersTakesAnArrayOfTexts) {
    HValueRef a = Array({Str("IO.Type"), Str("RAS"), Str("IO.Type"), Str("Modem")}, kArrayOfTexts);
    std::string message;
    std::vector<std::string> changed;
    ASSERT_TRUE(config.SetParameters(a.Get(), message, changed));
    EXPECT_THAT(changed, ElementsAre("IO.Type", "IO.Type"));
    EXPECT_EQ(config.GetString("IO.Type"), "Modem");  // a later pair wins

    ASSERT_TRUE(config.SetParameters(Array({}).Get(), message, changed));
}

TEST_F(ConfigDataTest, SetParametersReportsTheFirstBadElement) {
    const struct {
        const char* what;
        HValueRef array;
        const char* message;
        std::vector<std::string> changed;
    } cases[] = {
        {"null value", HValueRef(), "NULL HVALUE passed", {}},
        {"not an array", U32(3), "HVALUE is not a valid array (type is 6)", {}},
        {"typed number array", Array({}, HV_ARRAY | HV_U32), "HVALUE is not a valid array (type is 134)", {}},
        {"name without value", Array({Str("IO.TimeoutMs")}),
         "Array ended after string 'IO.TimeoutMs' (element 0)", {}},
        {"nested name without value", Array({Array({Str("IO.Type")})}),
         "[element 0] Array ended after string 'IO.Type' (element 0)", {}},
        {"nested twice", Array({Str("A"), U32(1), Array({Null(), Array({I32(4)})})}),
         "[element 2] [element 1] Element 0 type is 5", {"A"}},
        {"lone number", Array({I32(1)}), "Element 0 type is 5", {}},
        {"number after a pair", Array({Null(), Str("A"), U32(1), I32(7)}), "Element 3 type is 5", {"A"}},
    };
    for (const auto& c : cases) {
        config.Clear();
        std::string message;
        std::vector<std::string> changed;
        EXPECT_FALSE(config.SetParameters(c.array.Get(), message, changed)) << c.what;
        EXPECT_EQ(message, c.message) << c.what;
        EXPECT_EQ(changed, c.changed) << c.what;
        // Parameters set before the failure stay set.
        for (const std::string& name : c.changed) EXPECT_TRUE(config.Contains(name.c_str())) << c.what;
    }
}

TEST_F(ConfigDataTest, SetParametersMessagesCarryNamesAsText) {
    HValueRef a = Array({Str("%s%n%x")});
    std::string message;
    std::vector<std::string> changed;
    EXPECT_FALSE(config.SetParameters(a.Get(), message, changed));
    EXPECT_EQ(message, "Array ended after string '%s%n%x' (element 0)");
}

// ----------------------------------------------------- initial values

TEST_F(ConfigDataTest, InitialConfigurationReplacesEverything) {
    config.SetString("IO.Type", "Serial");
    config.SetInitialConfiguration();
    EXPECT_THAT(Names(), ElementsAre("IO.RecoverEnable", "IO.RecoverPeriodSec", "IO.Serial.Baudrate",
                                     "IO.Serial.DataBits", "IO.Serial.Parity", "IO.Serial.Port",
                                     "IO.Serial.StopBits", "IO.TimeoutMs"));
    EXPECT_EQ(config.GetNumber("IO.TimeoutMs", 0), 2000u);
    EXPECT_EQ(config.GetBool("IO.RecoverEnable"), 1);
    EXPECT_EQ(config.GetNumber("IO.RecoverPeriodSec", 0), 20u);
    EXPECT_EQ(config.GetNumber("IO.Serial.Port", 0), 1u);
    EXPECT_EQ(config.GetNumber("IO.Serial.Baudrate", 0), 9600u);
    EXPECT_EQ(config.GetNumber("IO.Serial.DataBits", 0), 8u);
    EXPECT_EQ(config.GetNumber("IO.Serial.Parity", 1), 0u);
    EXPECT_EQ(config.GetNumber("IO.Serial.StopBits", 1), 0u);
    HValueRef port = HValueRef::Adopt(config.GetValue("IO.Serial.Port"));
    EXPECT_EQ(hvGetType(port.Get()), static_cast<unsigned>(HV_U32));
}

}  // namespace

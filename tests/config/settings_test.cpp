// The settings schema and the typed settings read and written through it:
// every key the code names has a row of the same type, the readers' and the
// pages' fallbacks differ where the schema says so, ranges refuse what the
// driver cannot use, and a new configuration gets the initial values and the
// driver defaults.
#include "config/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <type_traits>

#include "fins/fins_settings.h"
#include "halvorn/hvalue.h"
#include "tests/support/temp_log.h"
#include "tests/support/values.h"

using testing_support::TempLog;

namespace {

// The schema as the driver module has it: the framework's rows with the FINS part.
class FinsSchemaEnvironment : public ::testing::Environment {
public:
    void SetUp() override { UseFinsSettings(); }
};
const ::testing::Environment* const kFinsSchema = ::testing::AddGlobalTestEnvironment(new FinsSchemaEnvironment);

// Each struct's keys with the type their field has.
template <class S>
void CollectKeys(std::map<std::string, SettingType>& keys) {
    S s{};
    S::Fields(s, [&](const char* key, auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        SettingType type = std::is_same_v<F, bool> ? SettingType::Bool
                           : std::is_same_v<F, std::string> ? SettingType::Text
                                                            : SettingType::U32;
        EXPECT_TRUE(keys.emplace(key, type).second) << key << " belongs to two structs";
    });
}

TEST(SettingsSchema, EveryStructKeyHasARowOfItsTypeAndEveryRowAStruct) {
    std::map<std::string, SettingType> keys;
    CollectKeys<SetupSettings>(keys);
    CollectKeys<SerialSettings>(keys);
    CollectKeys<ModemSettings>(keys);
    CollectKeys<RasSettings>(keys);
    CollectKeys<EthernetSettings>(keys);
    CollectKeys<FinsSettings>(keys);
    keys.emplace("Fins.AddressListSize", SettingType::U32);  // the list's length
    keys.emplace("Fins.AddressList.", SettingType::Text);     // its entries

    std::set<std::string> rows;
    for (const SettingRow& row : SettingRows()) {
        EXPECT_TRUE(rows.insert(row.name).second) << row.name << " has two rows";
        auto it = keys.find(row.name);
        ASSERT_NE(it, keys.end()) << row.name << " is read by no settings struct";
        EXPECT_EQ(it->second, row.type) << row.name;
        EXPECT_TRUE(row.fallback.present) << row.name;
        EXPECT_NE(SettingHelp(row)[0], '\0') << row.name << " has no help text";
        EXPECT_EQ(row.type == SettingType::Text, row.fallback.text != nullptr) << row.name;
    }
    EXPECT_EQ(rows.size(), keys.size());
}

TEST(SettingsSchema, FindsKeysInAnyLetterCaseAndTheAddressListByIndex) {
    const struct {
        const char* name;
        const char* row;  // null: not a key of the driver
    } cases[] = {
        {"IO.Ethernet.MainPort", "IO.Ethernet.MainPort"},
        {"io.ethernet.mainport", "IO.Ethernet.MainPort"},
        {"Fins.AddressList.0", "Fins.AddressList."},
        {"fins.addresslist.255", "Fins.AddressList."},
        {"Fins.AddressListSize", "Fins.AddressListSize"},
        {"Fins.AddressList.", nullptr},
        {"Fins.AddressList.1x", nullptr},
        {"IO.Ethernet.MainPort2", nullptr},
        {"IO.msTimeout", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const SettingRow* row = FindSetting(c.name);
        if (c.row == nullptr) {
            EXPECT_EQ(row, nullptr) << c.name;
        } else {
            ASSERT_NE(row, nullptr) << c.name;
            EXPECT_STREQ(row->name, c.row);
        }
    }
}

TEST(SettingsSchema, RangesRefuseWhatTheDriverCannotUseAndNothingElse) {
    const struct {
        const char* name;
        HValueRef value;
        const char* message;  // null: accepted
    } cases[] = {
        {"IO.Ethernet.MainPort", testing_support::U32(65535), nullptr},
        {"IO.Ethernet.MainPort", testing_support::U32(70000),
         "IO.Ethernet.MainPort = 70000 is out of range (0 to 65535)"},
        {"io.ethernet.listenport", testing_support::I32(-1), "io.ethernet.listenport = -1 is out of range (0 to 65535)"},
        {"IO.Ethernet.BackupPort", testing_support::Str("65536"),
         "IO.Ethernet.BackupPort = 65536 is out of range (0 to 65535)"},
        {"IO.Ethernet.BackupLocalPort", testing_support::R64(1e10),
         "IO.Ethernet.BackupLocalPort = 10000000000 is out of range (0 to 65535)"},
        {"Fins.LocalNodeAddress", testing_support::U32(255), nullptr},
        {"Fins.LocalNodeAddress", testing_support::U32(256), "Fins.LocalNodeAddress = 256 is out of range (0 to 255)"},
        {"IO.Serial.Port", testing_support::U32(65536), "IO.Serial.Port = 65536 is out of range (1 to 65535)"},
        {"IO.Serial.Port", testing_support::U32(0), "IO.Serial.Port = 0 is out of range (1 to 65535)"},
        // Not numbers: they read as the fallback, as they always have.
        {"IO.Ethernet.MainPort", testing_support::Str("http"), nullptr},
        // The time-out's cap, the serial line's fields and the page's delays.
        {"IO.TimeoutMs", testing_support::U32(60000), nullptr},
        {"IO.TimeoutMs", testing_support::U32(4000000000u), "IO.TimeoutMs = 4000000000 is out of range (0 to 60000)"},
        {"IO.Serial.Parity", testing_support::U32(9), "IO.Serial.Parity = 9 is out of range (0 to 4)"},
        {"IO.Serial.DataBits", testing_support::U32(9), "IO.Serial.DataBits = 9 is out of range (7 to 8)"},
        {"IO.Serial.InterbyteDelayUs", testing_support::U32(200000),
         "IO.Serial.InterbyteDelayUs = 200000 is out of range (0 to 100000)"},
        // Values the driver takes as they are.
        {"Fins.PlcType", testing_support::U32(2), nullptr},
        {"IO.ConnectionMode", testing_support::U32(7), nullptr},
        {"Some.Other.Key", testing_support::U32(70000), nullptr},
    };
    for (const auto& c : cases) {
        std::string message = "untouched";
        bool ok = CheckSettingValue(c.name, c.value.Get(), &message);
        if (c.message == nullptr) {
            EXPECT_TRUE(ok) << c.name;
            EXPECT_EQ(message, "untouched");
        } else {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(message, c.message);
        }
    }
}

class TypedSettingsTest : public ::testing::Test {
protected:
    TempLog log;
    CConfigData config{log.Globals()};
};

TEST_F(TypedSettingsTest, MissingKeysReadAsTheReadersFallbackOrThePagesDefault) {
    SetupSettings driver = SetupSettings::Read(config);
    SetupSettings page = SetupSettings::Read(config, SettingsReader::Page);
    EXPECT_EQ(driver.type, "None");
    EXPECT_EQ(driver.timeoutMs, 1000u);
    EXPECT_EQ(page.timeoutMs, 0u);
    EXPECT_EQ(driver.recoverPeriodSec, 30u);
    EXPECT_EQ(page.recoverPeriodSec, 60u);
    EXPECT_EQ(driver.giveUpTries, 3u);
    EXPECT_EQ(page.giveUpTries, 1u);
    EXPECT_EQ(driver.inactivityPeriodSec, 10u);
    EXPECT_EQ(page.inactivityPeriodSec, 0u);
    EXPECT_FALSE(driver.recoverEnable);

    EthernetSettings ethernet = EthernetSettings::Read(config);
    EthernetSettings ethernetPage = EthernetSettings::Read(config, SettingsReader::Page);
    EXPECT_EQ(ethernet.transport, "TCP");
    EXPECT_FALSE(ethernet.IsUdp());
    EXPECT_EQ(ethernet.pingTimeoutMs, 0u);
    EXPECT_EQ(ethernetPage.pingTimeoutMs, 4000u);
    EXPECT_EQ(ethernetPage.pingTries, 1u);

    SerialSettings serial = SerialSettings::Read(config);
    SerialSettings serialPage = SerialSettings::Read(config, SettingsReader::Page);
    EXPECT_EQ(serial.port, 1u);
    EXPECT_EQ(serial.baudrate, 9600u);
    EXPECT_EQ(serial.dataBits, 8u);
    EXPECT_EQ(serialPage.port, 0u);
    EXPECT_EQ(serialPage.dataBits, 0u);
}

TEST_F(TypedSettingsTest, WritesStoreTheSchemaTypesAndReadBackEqual) {
    EthernetSettings e = EthernetSettings::Read(config);
    e.mainIP = "plc.local";
    e.mainPort = 9600;
    e.backupEnable = true;
    e.transport = "udp";
    e.Write(config);
    HValueRef port = HValueRef::Adopt(config.GetValue("IO.Ethernet.MainPort"));
    HValueRef backup = HValueRef::Adopt(config.GetValue("IO.Ethernet.BackupEnable"));
    HValueRef ip = HValueRef::Adopt(config.GetValue("IO.Ethernet.MainIP"));
    EXPECT_EQ(hvGetType(port.Get()), unsigned{HV_U32});
    EXPECT_EQ(hvGetType(backup.Get()), unsigned{HV_I32});
    EXPECT_EQ(hvGetType(ip.Get()), unsigned{HV_STR});
    EthernetSettings back = EthernetSettings::Read(config);
    EXPECT_EQ(back.mainIP, "plc.local");
    EXPECT_EQ(back.mainPort, 9600u);
    EXPECT_TRUE(back.backupEnable);
    EXPECT_TRUE(back.IsUdp());

    FinsSettings f;
    f.plcType = 1;
    f.addressList = {"0.10.0", "1.2.0"};
    config.SetString("Fins.AddressList.2", "left over");
    f.Write(config);
    FinsSettings readBack = FinsSettings::Read(config);
    EXPECT_EQ(readBack.plcType, 1u);
    EXPECT_THAT(readBack.addressList, testing::ElementsAre("0.10.0", "1.2.0"));
    EXPECT_EQ(config.GetString("Fins.AddressList.2"), "left over");  // beyond the size: kept, not read
}

TEST_F(TypedSettingsTest, CheckNamesTheFirstStoredValueOutOfRange) {
    std::string message;
    EXPECT_TRUE(EthernetSettings::Check(config, &message));
    config.SetNumber("IO.Ethernet.MainPort", 70000);
    EXPECT_FALSE(EthernetSettings::Check(config, &message));
    EXPECT_EQ(message, "IO.Ethernet.MainPort = 70000 is out of range (0 to 65535)");
    // The port is read as stored, never cut to 16 bits.
    EXPECT_EQ(EthernetSettings::Read(config).mainPort, 70000u);
}

TEST_F(TypedSettingsTest, ANewConfigurationHasTheInitialValuesThenTheDriverDefaults) {
    config.SetInitialConfiguration();
    EXPECT_EQ(config.GetNumber("IO.TimeoutMs", 0), 2000u);
    EXPECT_EQ(config.GetNumber("IO.Serial.DataBits", 0), 8u);
    EXPECT_FALSE(config.Contains("IO.Type"));
    config.SetDriverDefaults();
    EXPECT_EQ(config.Count(), 12u);
    SetupSettings setup = SetupSettings::Read(config);
    SerialSettings serial = SerialSettings::Read(config);
    EXPECT_EQ(setup.type, "Ethernet");
    EXPECT_EQ(setup.timeoutMs, 1000u);
    EXPECT_TRUE(setup.recoverEnable);
    EXPECT_EQ(setup.recoverPeriodSec, 20u);
    EXPECT_EQ(setup.logFilename, kDefaultLogFilename);
    EXPECT_EQ(serial.dataBits, 7u);
    EXPECT_EQ(serial.parity, 2u);
    EXPECT_EQ(serial.stopBits, 2u);
    EXPECT_EQ(EthernetSettings::Read(config).mainPort, 9600u);
    EXPECT_TRUE(EthernetSettings::Read(config).IsUdp());
}

}  // namespace

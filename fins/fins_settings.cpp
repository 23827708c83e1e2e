// The FINS driver's settings (see fins_settings.h).
#include "fins/fins_settings.h"

#include <algorithm>

#include "resources/string_ids.h"

namespace {

using enum SettingType;

constexpr auto& N = SettingNumber;
constexpr auto& T = SettingText;
constexpr auto& Range = SettingRangeOf;

// The host uses the low 8 bits of the source address numbers.
constexpr SettingRange kByte = Range(0, 0xFF);

// A tag's N1 (16 bits) selects the entry: entries beyond it can never be addressed.
constexpr uint32_t kMaxAddressEntries = 0x10000;

constexpr SettingChoice kPlcTypeChoices[] = {
    {0, "CS/CJ", "CS/CJ (any value but 1)"},
    {1, "CV", "CV"},
};

// Nothing writes them into a new configuration.
constexpr SettingRow kRows[] = {
    {.name = "Fins.PlcType", .type = U32, .fallback = N(0), .helpId = IDS_HELP_FINS_PLC_TYPE,
     .choices = kPlcTypeChoices, .page = SettingPage::Driver},
    {.name = "Fins.AddressListSize", .type = U32, .fallback = N(0), .helpId = IDS_HELP_FINS_ADDRESS_LIST_SIZE,
     .range = Range(0, 256), .page = SettingPage::Driver},
    {.name = "Fins.AddressList.", .type = Text, .fallback = T(""), .helpId = IDS_HELP_FINS_ADDRESS_LIST,
     .page = SettingPage::Driver, .indexed = true},
    {.name = "Fins.LocalNetworkAddress", .type = U32, .fallback = N(0), .helpId = IDS_HELP_FINS_LOCAL_NETWORK,
     .range = kByte, .pageRange = Range(0, 127), .page = SettingPage::Driver},
    {.name = "Fins.LocalNodeAddress", .type = U32, .fallback = N(0), .helpId = IDS_HELP_FINS_LOCAL_NODE,
     .range = kByte, .pageRange = Range(0, 126), .page = SettingPage::Driver},
    {.name = "Fins.LocalUnitAddress", .type = U32, .fallback = N(0), .helpId = IDS_HELP_FINS_LOCAL_UNIT,
     .range = kByte, .pageRange = Range(0, 31), .page = SettingPage::Driver},
};

// Serial 9600 7E2, Ethernet on port 9600 over UDP, 1 s time-out.
constexpr DriverSettingDefault kDefaults[] = {
    {"IO.Type", T("Ethernet")},
    {"IO.TimeoutMs", N(1000)},
    {"IO.Log.Filename", T(kDefaultLogFilename)},
    {"IO.Serial.Baudrate", N(9600)},
    {"IO.Serial.DataBits", N(7)},
    {"IO.Serial.StopBits", N(2)},
    {"IO.Serial.Parity", N(2)},
    {"IO.Ethernet.MainPort", N(9600)},
    {"IO.Ethernet.Transport", T("UDP")},
};

// The framing each transport carries (fins/framing.h).
constexpr SettingChoice kTransportChoices[] = {
    {0, "TCP", "TCP/IP: FINS in Host Link frames"},
    {0, "UDP", "UDP/IP: plain FINS datagrams"},
    {0, "FINS/TCP", "FINS/TCP: FINS frames behind FINS/TCP headers, after the node address handshake"},
};
constexpr DriverSettingChoices kChoices[] = {
    {"IO.Ethernet.Transport", kTransportChoices},
};

constexpr DriverSettings kFinsSettings{
    .name = "FINS", .source = "fins/fins_settings.cpp", .rows = kRows, .defaults = kDefaults, .choices = kChoices};

}  // namespace

const DriverSettings& FinsDriverSettings() { return kFinsSettings; }

void UseFinsSettings() { UseDriverSettings(kFinsSettings); }

FinsSettings FinsSettings::Read(const CConfigData& config, SettingsReader reader) {
    UseFinsSettings();
    FinsSettings s = Typed<FinsSettings>::Read(config, reader);
    uint32_t size = 0;
    settings_detail::ReadField(config, "Fins.AddressListSize", reader, size);
    size = std::min(size, kMaxAddressEntries);
    s.addressList.resize(size);
    for (uint32_t i = 0; i < size; ++i) settings_detail::ReadField(config, AddressKey(i).c_str(), reader, s.addressList[i]);
    return s;
}

void FinsSettings::Write(CConfigData& config) const {
    UseFinsSettings();
    Typed<FinsSettings>::Write(config);
    for (size_t i = 0; i < addressList.size(); ++i)
        config.SetString(AddressKey(static_cast<uint32_t>(i)).c_str(), addressList[i].c_str());
    config.SetNumber("Fins.AddressListSize", static_cast<uint32_t>(addressList.size()));
}

std::string FinsSettings::AddressKey(uint32_t index) { return "Fins.AddressList." + std::to_string(index); }

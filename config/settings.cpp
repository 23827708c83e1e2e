// Typed settings (see settings.h).
#include "config/settings.h"

#include "platform/text.h"

namespace {

const SettingValue& FallbackFor(const SettingRow& row, SettingsReader reader) {
    return reader == SettingsReader::Page ? PageDefault(row) : row.fallback;
}

}  // namespace

namespace settings_detail {

void ReadField(const CConfigData& config, const char* key, SettingsReader reader, uint32_t& field) {
    field = config.GetNumber(key, FallbackFor(SettingOf(key), reader).number);
}

void ReadField(const CConfigData& config, const char* key, SettingsReader reader, bool& field) {
    // A boolean that is missing or unreadable reads as its fallback.
    if (config.Contains(key)) {
        HValueRef value = HValueRef::Adopt(config.GetValue(key));
        int32_t flag = 0;
        if (value && hvGetI32(value.Get(), &flag)) {
            field = flag != 0;
            return;
        }
    }
    field = FallbackFor(SettingOf(key), reader).number != 0;
}

void ReadField(const CConfigData& config, const char* key, SettingsReader reader, std::string& field) {
    config.GetString(field, key, FallbackFor(SettingOf(key), reader).text);
}

void WriteField(CConfigData& config, const char* key, uint32_t field) {
    if (SettingOf(key).type == SettingType::Bool)
        config.SetBool(key, field != 0 ? 1 : 0);
    else
        config.SetNumber(key, field);
}

void WriteField(CConfigData& config, const char* key, bool field) { config.SetBool(key, field ? 1 : 0); }

void WriteField(CConfigData& config, const char* key, const std::string& field) {
    config.SetString(key, field.c_str());
}

bool CheckField(const CConfigData& config, const char* key, std::string* message) {
    if (!SettingOf(key).range.present) return true;
    HValueRef value = HValueRef::Adopt(config.GetValue(key));
    return !value || CheckSettingValue(key, value.Get(), message);
}

}  // namespace settings_detail

InterfaceType ParseInterfaceType(std::string_view text, InterfaceSpelling spelling) {
    // In the order the layer factory has always compared them.
    static constexpr struct {
        const char* word;
        InterfaceType type;
    } kTypes[] = {
        {"None", InterfaceType::None},         {"Serial", InterfaceType::Serial}, {"Modem", InterfaceType::Modem},
        {"Ethernet", InterfaceType::Ethernet}, {"RAS", InterfaceType::RAS},
    };
    const bool letter = spelling == InterfaceSpelling::WordOrLetter && text.size() == 1;
    for (const auto& entry : kTypes) {
        if (platform::EqualsNoCase(text, entry.word)) return entry.type;
        if (letter && platform::UpperAscii(text[0]) == entry.word[0]) return entry.type;
    }
    return InterfaceType::Unknown;
}

bool EthernetSettings::IsUdp() const { return platform::EqualsNoCase(transport, "UDP"); }

#include "host/setting_check.h"

#include <cmath>
#include <vector>

#include "host/suggest.h"
#include "host/value_literal.h"
#include "platform/text.h"

namespace hostcli {
namespace {

// The names a person might have meant: every key, an indexed family by its first key.
std::vector<std::string> KnownKeys() {
    std::vector<std::string> names;
    for (const SettingRow& row : SettingRows()) names.push_back(std::string(row.name) + (row.indexed ? "0" : ""));
    return names;
}

std::vector<std::string> ChoiceNames(const SettingRow& row) {
    std::vector<std::string> names;
    for (const SettingChoice& c : row.choices)
        if (c.text != nullptr) names.emplace_back(c.text);
    return names;
}

bool HasNamedChoices(const SettingRow& row) { return !ChoiceNames(row).empty(); }

bool IsFinsAddressKey(const SettingRow& row) { return row.indexed && platform::EqualsNoCase(row.name, "Fins.AddressList."); }

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

bool IsFinsAddress(std::string_view text) {
    int parts = 0;
    size_t pos = 0;
    while (parts < 3) {
        size_t start = pos;
        unsigned v = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3)
            v = v * 10 + static_cast<unsigned>(text[pos++] - '0');
        if (pos == start || v > 255) return false;
        ++parts;
        if (parts < 3) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
    }
    return pos == text.size();
}

std::string ClosestKey(std::string_view key) { return ClosestName(key, KnownKeys()); }

std::string UnknownKeyMessage(std::string_view key) {
    return Quoted(key) + " is no key of the driver" + DidYouMean(key, KnownKeys()) +
           "; 'halvorn config --help' and docs/settings.md list the keys";
}

std::string ExpectedValueText(const SettingRow& row) {
    if (row.type == SettingType::Bool) return "0 or 1 (also false or true, off or on)";
    if (row.type == SettingType::Text) {
        if (IsFinsAddressKey(row)) return "a FINS address NET.NODE.UNIT, three numbers 0 to 255 (e.g. 0.10.0)";
        if (row.choices.empty()) return "a text";
        std::string list;
        for (size_t i = 0; i < row.choices.size(); ++i)
            list += (i == 0 ? "" : i + 1 == row.choices.size() ? " or " : ", ") + Quoted(row.choices[i].text);
        return "one of " + list;
    }
    if (!row.choices.empty()) {
        std::string list;
        for (size_t i = 0; i < row.choices.size(); ++i) {
            const SettingChoice& c = row.choices[i];
            list += (i == 0 ? "" : i + 1 == row.choices.size() ? " or " : ", ") + std::to_string(c.number);
            if (c.text != nullptr) list += std::string(" (") + c.text + ")";
        }
        return "one of " + list + (HasNamedChoices(row) ? ", by number or name" : "");
    }
    if (row.range.present)
        return "a number from " + std::to_string(row.range.min) + " to " + std::to_string(row.range.max);
    return "a number from 0 to 4294967295";
}

std::string SettingValueProblem(const SettingRow& row, HVALUE value) {
    const std::string takes = "; it takes " + ExpectedValueText(row);
    const unsigned type = value ? hvGetType(value) : unsigned{HV_NULL};
    if (type == HV_NULL) return "";  // no value: the driver's fallback
    if (row.type == SettingType::Text) {
        const char* text = nullptr;
        if (type != HV_STR || !hvGetStr(value, &text) || text == nullptr) return "that is not a text" + takes;
        if (IsFinsAddressKey(row) && !IsFinsAddress(text)) return Quoted(text) + " is no FINS address" + takes;
        if (row.choices.empty()) return "";
        for (const SettingChoice& c : row.choices)
            if (c.text != nullptr && platform::EqualsNoCase(text, c.text)) return "";
        return Quoted(text) + " is not a choice" + DidYouMean(text, ChoiceNames(row)) + takes;
    }
    if (type == HV_STR || type == HV_TIME) return std::string(type == HV_STR ? "a text" : "a time") + " is not a number" + takes;
    double number = 0;
    if (!hvGetR64(value, &number) || std::isnan(number) ||
        number != std::floor(number) || number < 0 || number > 4294967295.0)
        return "that is not a whole number from 0 to 4294967295" + takes;
    const std::string shown = std::to_string(static_cast<uint64_t>(number));
    if (row.type == SettingType::Bool && number != 0 && number != 1) return shown + " is not 0 or 1" + takes;
    if (row.range.present && (number < row.range.min || number > row.range.max)) return shown + " is out of range" + takes;
    // Keys whose readers take any number keep doing so (Fins.PlcType: all but 1 is CS/CJ).
    if (row.choices.empty() || !row.range.present) return "";
    for (const SettingChoice& c : row.choices)
        if (number == c.number) return "";
    return shown + " is not a choice" + takes;
}

bool ParseSettingText(const SettingRow& row, std::string_view text, HValueRef* out,
                      std::string* error) {
    HValueRef value = HValueRef::Create();
    if (!value.Get()) {
        *error = "out of memory";
        return false;
    }
    const std::string expected = "it takes " + ExpectedValueText(row);
    if (row.type == SettingType::Text) {
        std::string stored(text);
        for (const SettingChoice& c : row.choices)
            if (c.text != nullptr && platform::EqualsNoCase(text, c.text)) stored = c.text;
        if (stored.find('\0') != std::string::npos || !hvSetStr(value.Get(), stored.c_str())) {
            *error = "a text cannot hold the character \\x00";
            return false;
        }
    } else if (row.type == SettingType::Bool) {
        bool on = false;
        if (!ParseBooleanWord(text, &on)) {
            *error = Quoted(text) + " is not a boolean; " + expected;
            return false;
        }
        hvSetI32(value.Get(), on ? 1 : 0);
    } else {
        bool named = false;
        for (const SettingChoice& c : row.choices) {
            if (c.text != nullptr && platform::EqualsNoCase(text, c.text)) {
                hvSetU32(value.Get(), c.number);
                named = true;
            }
        }
        if (!named) {
            uint64_t n = 0;
            bool digits = !text.empty() && text.size() <= 10;
            for (char ch : text) {
                digits = digits && ch >= '0' && ch <= '9';
                if (digits) n = n * 10 + static_cast<unsigned>(ch - '0');
            }
            if (!digits || n > 0xFFFFFFFFu) {
                *error = Quoted(text) + " is not " + (row.choices.empty() ? "a number" : "a choice") +
                         DidYouMean(text, ChoiceNames(row)) + "; " + expected;
                return false;
            }
            hvSetU32(value.Get(), static_cast<uint32_t>(n));
        }
    }
    std::string problem = SettingValueProblem(row, value.Get());
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    *out = std::move(value);
    return true;
}

}  // namespace hostcli

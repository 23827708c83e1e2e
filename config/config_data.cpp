// CConfigData: the configuration store (see config_data.h).
#include "config/config_data.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/settings_schema.h"
#include "diagnostics/value_text.h"
#include "halvorn/hvalue.h"
#include "platform/compiler.h"

namespace {

constexpr unsigned kArrayOfValues = HV_ARRAY | HV_VALUE;  // 138
constexpr unsigned kArrayOfTexts = HV_ARRAY | HV_STR;     // 137

// printf into a string; outside text only ever travels as an argument.
std::string Format(const char* format, ...) HALVORN_PRINTF(1, 2);
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (needed > 0) {
        out.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<size_t>(needed));
    }
    va_end(args);
    return out;
}

// The migration table of older framework keys, applied in this order.
constexpr const char* kOlderKeys[][2] = {
    {"IO.msTimeout", "IO.TimeoutMs"},
    {"IO.RecoverPeriod", "IO.RecoverPeriodSec"},
    {"IO.InactivityPeriod", "IO.InactivityPeriodSec"},
    {"IO.Serial.DelayBefore", "IO.Serial.DelayBeforeMs"},
    {"IO.Serial.DelayAfter", "IO.Serial.DelayAfterMs"},
    {"IO.Serial.CTSTimeout", "IO.Serial.CTSTimeoutMs"},
    {"IO.Ethernet.PingTimeout", "IO.Ethernet.PingTimeoutMs"},
    {"IO.RAS.CommandTimeout", "IO.RAS.CommandTimeoutSec"},
};

}  // namespace

CConfigData::CConfigData(CIOGlobals* globals) : TIOApi<CIOGlobals>(globals) {}

CConfigData::CConfigData(CIOGlobals* globals, HVALUE settings) : TIOApi<CIOGlobals>(globals) {
    Load(settings);
}

CConfigData::~CConfigData() { ClearLocked(); }

void CConfigData::Clear() {
    std::unique_lock lock(m_lock);
    ClearLocked();
}

void CConfigData::ClearLocked() {
    for (auto& entry : m_values) hvRelease(entry.second);
    m_values.clear();
}

bool CConfigData::Load(HVALUE settings) {
    std::unique_lock lock(m_lock);
    ClearLocked();
    if (hvGetType(settings) != kArrayOfValues) return false;
    uint32_t count = hvGetArraySize(settings);
    if (count == 0) return false;
    const char* header = nullptr;
    if (!hvGetElemStr(settings, 0, &header) || header == nullptr || std::strcmp(header, kBlobHeader) != 0)
        return false;

    for (uint32_t i = 1; i + 1 < count; i += 2) {
        const char* text = nullptr;
        if (!hvGetElemStr(settings, i, &text) || text == nullptr) continue;
        std::string name(text);
        HVALUE element = nullptr;
        if (!hvGetElem(settings, i + 1, &element)) continue;
        HVALUE copy = hvDuplicate(element);
        hvRelease(element);
        if (copy == nullptr) {
            ClearLocked();
            return false;
        }
        auto it = m_values.find(std::string_view(name));
        if (it != m_values.end()) {
            hvRelease(it->second);
            it->second = copy;
        } else {
            m_values.emplace(std::move(name), copy);
        }
    }
    return true;
}

bool CConfigData::Save(HVALUE settings) const {
    std::shared_lock lock(m_lock);
    uint32_t elements = static_cast<uint32_t>(2 * m_values.size() + 1);
    if (!hvSetType(settings, kArrayOfValues, elements)) return false;
    // A blob is written whole or not at all: any failure leaves the value null.
    bool ok = hvSetElemStr(settings, 0, kBlobHeader) != 0;
    uint32_t p = 1;
    for (auto it = m_values.begin(); ok && it != m_values.end(); ++it, p += 2) {
        if (!hvSetElemStr(settings, p, it->first.c_str())) {
            ok = false;
            break;
        }
        HVALUE element = nullptr;
        if (!hvGetElem(settings, p + 1, &element)) {
            ok = false;
            break;
        }
        ok = hvCopy(element, it->second) != 0;
        hvRelease(element);
    }
    if (!ok) hvSetNull(settings);
    return ok;
}

uint32_t CConfigData::GetNumber(const char* name, uint32_t fallback) const {
    if (name == nullptr) return fallback;
    std::shared_lock lock(m_lock);
    auto it = m_values.find(std::string_view(name));
    uint32_t number = 0;
    if (it == m_values.end() || !hvGetU32(it->second, &number)) return fallback;
    return number;
}

int32_t CConfigData::GetBool(const char* name) const {
    if (name == nullptr) return 0;
    std::shared_lock lock(m_lock);
    auto it = m_values.find(std::string_view(name));
    int32_t flag = 0;
    if (it == m_values.end() || !hvGetI32(it->second, &flag)) return 0;
    return flag;
}

void CConfigData::GetString(std::string& out, const char* name, const char* fallback) const {
    out.clear();
    const char* text = nullptr;
    if (name != nullptr) {
        std::shared_lock lock(m_lock);
        auto it = m_values.find(std::string_view(name));
        if (it != m_values.end() && hvGetStr(it->second, &text) && text != nullptr) {
            out = text;
            return;
        }
    }
    if (fallback != nullptr) out = fallback;
}

std::string CConfigData::GetString(const char* name, const char* fallback) const {
    std::string out;
    GetString(out, name, fallback);
    return out;
}

HVALUE CConfigData::GetValue(const char* name) const {
    if (name == nullptr) return nullptr;
    std::shared_lock lock(m_lock);
    auto it = m_values.find(std::string_view(name));
    return it == m_values.end() ? nullptr : hvDuplicate(it->second);
}

HVALUE CConfigData::FindOrCreate(const char* name) {
    if (name == nullptr) return nullptr;
    auto it = m_values.find(std::string_view(name));
    if (it != m_values.end()) return it->second;
    HVALUE value = hvCreate();
    if (value == nullptr) return nullptr;
    m_values.emplace(name, value);
    return value;
}

bool CConfigData::SetNumber(const char* name, uint32_t number) {
    std::unique_lock lock(m_lock);
    HVALUE value = FindOrCreate(name);
    return value != nullptr && hvSetU32(value, number) != 0;
}

bool CConfigData::SetBool(const char* name, int32_t flag) {
    std::unique_lock lock(m_lock);
    HVALUE value = FindOrCreate(name);
    return value != nullptr && hvSetI32(value, flag) != 0;
}

bool CConfigData::SetString(const char* name, const char* text) {
    std::unique_lock lock(m_lock);
    HVALUE value = FindOrCreate(name);
    return value != nullptr && hvSetStr(value, text) != 0;
}

bool CConfigData::SetValue(const char* name, HVALUE source) {
    std::unique_lock lock(m_lock);
    return SetValueLocked(name, source);
}

bool CConfigData::SetValueLocked(const char* name, HVALUE source) {
    HVALUE value = FindOrCreate(name);
    if (value == nullptr) return false;
    if (value == source) return true;  // already holds itself
    return hvCopy(value, source) != 0;
}

bool CConfigData::Delete(const char* name) {
    std::unique_lock lock(m_lock);
    return DeleteLocked(name);
}

bool CConfigData::DeleteLocked(const char* name) {
    if (name == nullptr) return false;
    auto it = m_values.find(std::string_view(name));
    if (it == m_values.end()) {
        Log(LOG_DRIVER, "DELETE_PARAMETER:  %s (failed, does not exist)", name);
        return false;
    }
    hvRelease(it->second);
    m_values.erase(it);
    Log(LOG_DRIVER, "DELETE_PARAMETER:  %s (success)", name);
    return true;
}

bool CConfigData::Rename(const char* olderName, const char* newName) {
    if (olderName == nullptr || newName == nullptr) return false;
    std::unique_lock lock(m_lock);
    auto it = m_values.find(std::string_view(olderName));
    if (it == m_values.end()) return false;
    // The names may point into the map's own keys; keep copies for the log line.
    std::string older(olderName);
    std::string renamed(newName);
    HVALUE value = it->second;
    m_values.erase(it);
    DeleteLocked(renamed.c_str());
    m_values.emplace(renamed, value);
    Log(LOG_DRIVER, "RENAME_PARAMETER:  %s to %s", older.c_str(), renamed.c_str());
    return true;
}

bool CConfigData::MigrateOlderKeys() {
    if (!Contains(kOlderKeys[0][0])) return false;
    for (const auto& pair : kOlderKeys) Rename(pair[0], pair[1]);
    return true;
}

void CConfigData::Dump() const {
    std::shared_lock lock(m_lock);
    Log(LOG_DRIVER, "%s (%u parameters):", "Current configuration", static_cast<unsigned>(m_values.size()));
    if (m_values.empty()) return;
    unsigned zeros = 0;
    for (const auto& entry : m_values) {
        std::string text = ConfigValueText(entry.second);
        if (text == "0") {
            ++zeros;
            continue;
        }
        Log(LOG_DRIVER, "  - %s = %s", entry.first.c_str(), text.c_str());
    }
    if (zeros > 0) Log(LOG_DRIVER, "  - %u parameters with value = 0 were omitted", zeros);
}

bool CConfigData::SetParameters(HVALUE array, std::string& message, std::vector<std::string>& changed) {
    std::unique_lock lock(m_lock);
    message.clear();
    return SetParametersFrom(array, message, changed);
}

bool CConfigData::SetParametersFrom(HVALUE array, std::string& message, std::vector<std::string>& changed) {
    if (array == nullptr) {
        message = "NULL HVALUE passed";
        return false;
    }
    unsigned type = hvGetType(array);
    if (type != kArrayOfValues && type != kArrayOfTexts) {
        message = Format("HVALUE is not a valid array (type is %u)", type);
        return false;
    }
    uint32_t count = hvGetArraySize(array);
    if (count == 0) return true;

    for (uint32_t i = 0;;) {
        unsigned e = static_cast<uint16_t>(i);
        HValueRef element;
        if (!hvGetElem(array, i, element.Put()) || !element) {
            message = Format("Failed acessing array element %u", e);
            return false;
        }
        unsigned elementType = hvGetType(element.Get());
        if (elementType & HV_ARRAY) {
            if (!SetParametersFrom(element.Get(), message, changed)) {
                std::string nested = message;
                message = Format("[element %u] %s", e, nested.c_str());
                return false;
            }
        } else if (elementType == HV_STR) {
            const char* text = nullptr;
            if (!hvGetStr(element.Get(), &text) || text == nullptr) {
                message = Format("Error getting string at element %u", e);
                return false;
            }
            std::string name(text);
            if (i + 1 >= count) {
                message = Format("Array ended after string '%s' (element %u)", name.c_str(), e);
                return false;
            }
            HValueRef value;
            if (!hvGetElem(array, i + 1, value.Put()) || !value) {
                message = Format("Failed getting value of parameter '%s' (element %u)", name.c_str(),
                                 static_cast<unsigned>(static_cast<uint16_t>(e + 1)));
                return false;
            }
            // A number the driver could not use as it stands is refused, never cut later.
            if (!CheckSettingValue(name, value.Get(), &message)) return false;
            if (!SetValueLocked(name.c_str(), value.Get())) {
                message = Format("Failed setting property '%s'", name.c_str());
                return false;
            }
            Log(LOG_DRIVER, "SET_PARAMETER: %s = %s", name.c_str(), ConfigValueText(value.Get()).c_str());
            changed.push_back(name);
            i += 1;  // the value element is consumed with its name
        } else if (elementType != HV_NULL) {
            message = Format("Element %u type is %u", e, elementType);
            return false;
        }
        if (i + 1 >= count) return true;
        i += 1;
    }
}

void CConfigData::WriteSetting(const SettingRow& row, const SettingValue& value) {
    switch (row.type) {
    case SettingType::Text: SetString(row.name, value.text); break;
    case SettingType::U32: SetNumber(row.name, value.number); break;
    case SettingType::Bool: SetBool(row.name, static_cast<int32_t>(value.number)); break;
    }
}

void CConfigData::SetInitialConfiguration() {
    Clear();
    for (const SettingRow& row : SettingRows())
        if (row.initial.present) WriteSetting(row, row.initial);
}

void CConfigData::SetDriverDefaults() {
    for (const SettingRow& row : SettingRows())
        if (row.driverDefault.present) WriteSetting(row, row.driverDefault);
}

bool CConfigData::Contains(const char* name) const {
    if (name == nullptr) return false;
    std::shared_lock lock(m_lock);
    return name != nullptr && m_values.find(std::string_view(name)) != m_values.end();
}

size_t CConfigData::Count() const {
    std::shared_lock lock(m_lock);
    return m_values.size();
}

void CConfigData::ForEach(const std::function<void(const std::string& name, HVALUE value)>& visit) const {
    std::shared_lock lock(m_lock);
    for (const auto& entry : m_values) visit(entry.first, entry.second);
}

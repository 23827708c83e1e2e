// CConfigData: the driver's configuration store. Parameter names map to host
// values (one reference each), compared and ordered case-insensitively; the
// persistent form is the "Generic Config Data v1.00" array of names and values
// inside the host's settings value. Change lines go to the DRIVER log.
// Every operation takes the store's lock: readers share it, a writer has it
// alone, so a protocol host's copy may be read by the layer thread while a
// host thread writes a parameter. Callbacks of ForEach run under the shared
// lock and must not write to the store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "runtime/globals.h"

struct SettingRow;
struct SettingValue;

class CConfigData : public TIOApi<CIOGlobals> {
public:
    static constexpr const char* kBlobHeader = "Generic Config Data v1.00";

    explicit CConfigData(CIOGlobals* globals);
    // Loads from a settings value (the protocol host's copy).
    CConfigData(CIOGlobals* globals, HVALUE settings);
    ~CConfigData() override;
    CConfigData(const CConfigData&) = delete;
    CConfigData& operator=(const CConfigData&) = delete;

    void Clear();
    bool Load(HVALUE settings);
    bool Save(HVALUE settings) const;

    uint32_t GetNumber(const char* name, uint32_t fallback) const;
    int32_t GetBool(const char* name) const;
    // out is emptied, then set to the text, or to fallback (null: stays empty).
    void GetString(std::string& out, const char* name, const char* fallback) const;
    std::string GetString(const char* name, const char* fallback = nullptr) const;
    // A duplicate of the value, owned by the caller; null when missing.
    HVALUE GetValue(const char* name) const;

    bool SetNumber(const char* name, uint32_t number);
    bool SetBool(const char* name, int32_t flag);
    bool SetString(const char* name, const char* text);
    bool SetValue(const char* name, HVALUE value);

    bool Delete(const char* name);
    bool Rename(const char* olderName, const char* newName);
    void Dump() const;
    bool SetParameters(HVALUE array, std::string& message, std::vector<std::string>& changed);
    // A new configuration: Clear, then every key's initial value from the
    // settings schema.
    void SetInitialConfiguration();
    // Writes the driver's defaults of the settings schema over what is stored.
    void SetDriverDefaults();

    // Migrates the keys of an older framework version when IO.msTimeout exists
    // (renaming by the migration table); true when it did.
    bool MigrateOlderKeys();

    bool Contains(const char* name) const;
    size_t Count() const;
    // Visits every parameter in map order (the value is borrowed).
    void ForEach(const std::function<void(const std::string& name, HVALUE value)>& visit) const;

    using NameLess = platform::NoCaseLess;  // finds by a plain name without making a string

private:
    // The *Locked helpers expect the caller to hold the lock exclusively.
    void ClearLocked();
    HVALUE FindOrCreate(const char* name);
    bool SetValueLocked(const char* name, HVALUE value);
    // Stores a schema value as the row's type.
    void WriteSetting(const SettingRow& row, const SettingValue& value);
    bool DeleteLocked(const char* name);
    // SetParameters without emptying the message first (nested arrays).
    bool SetParametersFrom(HVALUE array, std::string& message, std::vector<std::string>& changed);

    mutable std::shared_mutex m_lock;
    std::map<std::string, HVALUE, NameLess> m_values;
};

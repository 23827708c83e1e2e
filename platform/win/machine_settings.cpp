// Machine settings on Windows: the registry's local machine hive, read only.
// A key's values are read when it is opened: numbers (REG_DWORD) as decimal
// text, texts (REG_SZ, REG_EXPAND_SZ) as they are; other types are skipped.
#include <windows.h>

#include "platform/machine_settings.h"

#include <cstring>
#include <vector>

#include "platform/win/win_util.h"

namespace platform {
namespace {

class OpenKey {
public:
    explicit OpenKey(const char* keyPath) {
        if (keyPath == nullptr) return;
        const std::wstring path = win::Wide(keyPath);
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &m_key) != ERROR_SUCCESS) m_key = nullptr;
    }
    ~OpenKey() {
        if (m_key) RegCloseKey(m_key);
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

}  // namespace

std::string MachineSettingsPath() { return "HKEY_LOCAL_MACHINE"; }

// The registry is always there to be read.
std::string MachineSettingsProblem() { return std::string(); }

bool MachineKey::Open(const char* keyPath) {
    m_values.clear();
    OpenKey key(keyPath);
    if (!key.get()) return false;
    std::vector<wchar_t> name(16384);
    std::vector<BYTE> data(4096);
    for (DWORD index = 0;; ++index) {
        DWORD nameLength = static_cast<DWORD>(name.size());
        DWORD dataLength = static_cast<DWORD>(data.size());
        DWORD type = 0;
        LONG rc = RegEnumValueW(key.get(), index, name.data(), &nameLength, nullptr, &type, data.data(), &dataLength);
        if (rc == ERROR_MORE_DATA) {
            data.resize(dataLength + 2);
            nameLength = static_cast<DWORD>(name.size());
            dataLength = static_cast<DWORD>(data.size());
            rc = RegEnumValueW(key.get(), index, name.data(), &nameLength, nullptr, &type, data.data(), &dataLength);
        }
        if (rc != ERROR_SUCCESS) break;  // ERROR_NO_MORE_ITEMS ends the list
        const std::string valueName = win::Narrow(std::wstring(name.data(), nameLength));
        if (type == REG_DWORD && dataLength >= sizeof(DWORD)) {
            DWORD number = 0;
            std::memcpy(&number, data.data(), sizeof(number));
            m_values[valueName] = std::to_string(number);
        } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
            std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), dataLength / sizeof(wchar_t));
            while (!text.empty() && text.back() == L'\0') text.pop_back();
            m_values[valueName] = win::Narrow(text);
        }
    }
    return true;
}

std::vector<std::string> MachineSubkeys(const char* keyPath) {
    std::vector<std::string> names;
    OpenKey key(keyPath);
    if (!key.get()) return names;
    wchar_t name[256];
    for (DWORD index = 0;; ++index) {
        DWORD length = 256;
        if (RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.push_back(win::Narrow(std::wstring(name, length)));
    }
    return names;
}

bool WriteMachineValues(const char* keyPath, const std::vector<std::pair<std::string, std::string>>&,
                        std::string* error, std::string* duplicates) {
    if (duplicates) duplicates->clear();
    // The driver only reads the local machine hive; an administrator edits it.
    if (error)
        *error = std::string("HKEY_LOCAL_MACHINE\\") + (keyPath ? keyPath : "") +
                 " is not written by this program: set its values with the registry editor";
    return false;
}

}  // namespace platform

// The environment of Windows processes (wide, UTF-8 at the interface); a
// desktop session can always show a window; the UI language is the user's
// default UI language.
#include "platform/environment.h"

#include <windows.h>

#include <vector>

#include "platform/win/win_util.h"

namespace platform {

bool EnvironmentValue(const char* name, std::string* value) {
    const std::wstring wide = win::Wide(name);
    DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (size == 0) return false;  // missing (or empty and so not distinguishable: set)
    std::vector<wchar_t> buffer(size + 1);
    DWORD n = GetEnvironmentVariableW(wide.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n >= buffer.size()) return false;
    buffer[n] = L'\0';
    *value = win::Narrow(buffer.data());
    return true;
}

bool SetEnvironmentValue(const char* name, const std::string& value) {
    const std::wstring wideName = win::Wide(name);
    const std::wstring wideValue = win::Wide(value);
    if (!SetEnvironmentVariableW(wideName.c_str(), wideValue.c_str())) return false;
    // The C runtime keeps its own copy, which getenv reads.
    return _wputenv_s(wideName.c_str(), wideValue.c_str()) == 0;
}

void UnsetEnvironmentValue(const char* name) {
    const std::wstring wideName = win::Wide(name);
    SetEnvironmentVariableW(wideName.c_str(), nullptr);
    _wputenv_s(wideName.c_str(), L"");
}

std::string MissingDisplayReason() { return std::string(); }

std::string UserUiLanguage() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    if (LCIDToLocaleName(MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0) == 0)
        return std::string();
    std::string tag = win::Narrow(name);  // "pt-BR"
    for (char& c : tag)
        if (c == '-') c = '_';
    return tag;
}

}  // namespace platform

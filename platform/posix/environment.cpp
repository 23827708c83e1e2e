// The environment of POSIX systems; a display is an X11 or Wayland session
// (or a Qt platform named outright), the UI language the locale variables.
#include "platform/environment.h"

#include <cstdlib>

namespace platform {
namespace {

bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

}  // namespace

bool EnvironmentValue(const char* name, std::string* value) {
    const char* found = std::getenv(name);
    if (found == nullptr) return false;
    *value = found;
    return true;
}

bool SetEnvironmentValue(const char* name, const std::string& value) { return ::setenv(name, value.c_str(), 1) == 0; }

void UnsetEnvironmentValue(const char* name) { ::unsetenv(name); }

std::string MissingDisplayReason() {
    if (IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM")) return std::string();
    return "no display (neither DISPLAY nor WAYLAND_DISPLAY nor QT_QPA_PLATFORM is set)";
}

std::string UserUiLanguage() {
    // The first of these that is set decides, as for message catalogues;
    // "pt_BR.UTF-8@euro" is "pt_BR".
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || value[0] == '\0') continue;
        std::string tag(value);
        const size_t end = tag.find_first_of(".@");
        if (end != std::string::npos) tag.erase(end);
        return tag == "C" || tag == "POSIX" ? std::string() : tag;
    }
    return std::string();
}

}  // namespace platform

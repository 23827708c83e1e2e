// INI reader behind platform/machine_settings.h.
#include "platform/machine_settings.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/text.h"

namespace platform {
namespace {

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string MachineSettingsPath() {
    const char* custom = std::getenv("LUMOX_MACHINE_CONFIG");
    if (custom != nullptr && custom[0] != '\0') return custom;
    return "/etc/lumox/lumox.conf";
}

bool MachineKey::Open(const char* keyPath) {
    m_values.clear();
    if (keyPath == nullptr) return false;
    std::ifstream in(MachineSettingsPath());
    if (!in) return false;
    bool found = false;
    bool inSection = false;
    std::string line;
    while (std::getline(in, line)) {
        std::string text = Trim(line);
        if (text.empty() || text[0] == ';' || text[0] == '#') continue;
        if (text.front() == '[') {
            size_t close = text.rfind(']');
            std::string name = close == std::string::npos ? text.substr(1) : text.substr(1, close - 1);
            inSection = EqualsNoCase(Trim(name), keyPath);
            found = found || inSection;
            continue;
        }
        if (!inSection) continue;
        size_t eq = text.find('=');
        if (eq == std::string::npos) continue;
        std::string value = Trim(text.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        m_values[Trim(text.substr(0, eq))] = value;
    }
    return found;
}

bool MachineKey::ReadNumber(const char* name, uint32_t* value) const {
    auto it = m_values.find(std::string_view(name ? name : ""));
    if (it == m_values.end() || it->second.empty()) return false;
    const std::string& text = it->second;
    if (text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long number = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0' || number > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(number);
    return true;
}

bool MachineKey::ReadText(const char* name, std::string* value) const {
    auto it = m_values.find(std::string_view(name ? name : ""));
    if (it == m_values.end()) return false;
    *value = it->second;
    return true;
}

}  // namespace platform

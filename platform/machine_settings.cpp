// The values of an opened machine key, the same on every system (opening a
// key and listing subkeys are the system's file).
#include "platform/machine_settings.h"

#include <cerrno>
#include <cstdlib>

namespace platform {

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

std::vector<std::string> MachineKey::ValueNames() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : m_values) names.push_back(name);
    return names;
}

}  // namespace platform

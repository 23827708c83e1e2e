// INI reader behind platform/machine_settings.h.
#include "platform/machine_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

namespace platform {
namespace {

std::vector<std::string> ReadLines(const std::string& path, bool* exists) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    *exists = static_cast<bool>(in);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The section name of a header line, or false when the line is none.
bool SectionOf(const std::string& line, std::string* name) {
    std::string text = Trim(line);
    if (text.empty() || text.front() != '[') return false;
    size_t close = text.rfind(']');
    *name = Trim(close == std::string::npos ? text.substr(1) : text.substr(1, close - 1));
    return true;
}

std::string ValueLine(const std::string& name, const std::string& value) {
    const bool quote = !value.empty() && (value != Trim(value) || value.front() == '"');
    return name + "=" + (quote ? "\"" + value + "\"" : value);
}

bool WriteWhole(const std::string& path, const std::string& text, std::string* error) {
    // Beside the file, then renamed over it, so readers never see half a file.
    const std::string temp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool inPlace = false;
    if (fd < 0) {
        // A folder we may not write to can still hold a file we may write.
        fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) {
            if (error) *error = path + ": " + std::strerror(errno);
            return false;
        }
        inPlace = true;
    } else {
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
    }
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (error) *error = path + ": " + std::strerror(errno);
            ::close(fd);
            if (!inPlace) ::unlink(temp.c_str());
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        if (!inPlace) ::unlink(temp.c_str());
        return false;
    }
    if (!inPlace && ::rename(temp.c_str(), path.c_str()) != 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> MachineKey::ValueNames() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : m_values) names.push_back(name);
    return names;
}

std::vector<std::string> MachineSubkeys(const char* keyPath) {
    std::vector<std::string> names;
    if (keyPath == nullptr) return names;
    bool exists = false;
    const std::string prefix = std::string(keyPath) + "\\";
    for (const std::string& line : ReadLines(MachineSettingsPath(), &exists)) {
        std::string section;
        if (!SectionOf(line, &section) || !StartsWithNoCase(section, prefix)) continue;
        std::string rest = section.substr(prefix.size());
        if (rest.empty() || rest.find('\\') != std::string::npos) continue;
        bool seen = false;
        for (const std::string& n : names) seen = seen || EqualsNoCase(n, rest);
        if (!seen) names.push_back(rest);
    }
    return names;
}

bool WriteMachineValues(const char* keyPath, const std::vector<std::pair<std::string, std::string>>& values,
                        std::string* error) {
    if (keyPath == nullptr) return false;
    for (const auto& [name, value] : values) {
        if (name.find_first_of("=\r\n[") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
            if (error) *error = "a value name or text holds a line break or '='";
            return false;
        }
    }
    const std::string path = MachineSettingsPath();
    bool exists = false;
    std::vector<std::string> lines = ReadLines(path, &exists);

    // The section's extent: its header and the line after its last value.
    size_t header = lines.size();
    size_t end = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string section;
        if (!SectionOf(lines[i], &section)) continue;
        if (header == lines.size()) {
            if (EqualsNoCase(section, keyPath)) header = i;
        } else {
            end = i;
            break;
        }
    }
    if (header == lines.size()) {
        if (!lines.empty() && !Trim(lines.back()).empty()) lines.push_back("");
        lines.push_back("[" + std::string(keyPath) + "]");
        header = lines.size() - 1;
        end = lines.size();
    }
    for (const auto& [name, value] : values) {
        bool replaced = false;
        for (size_t i = header + 1; i < end; ++i) {
            std::string text = Trim(lines[i]);
            if (text.empty() || text[0] == ';' || text[0] == '#') continue;
            size_t eq = text.find('=');
            if (eq != std::string::npos && EqualsNoCase(Trim(text.substr(0, eq)), name)) {
                lines[i] = ValueLine(name, value);
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        // After the section's last non-blank line.
        size_t at = end;
        while (at > header + 1 && Trim(lines[at - 1]).empty()) --at;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), ValueLine(name, value));
        ++end;
    }
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return WriteWhole(path, text, error);
}

}  // namespace platform

// INI reader behind platform/machine_settings.h.
#include "platform/machine_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/file_content.h"
#include "platform/posix/system_error.h"
#include "platform/text.h"

namespace platform {
namespace {

// A settings file is a few lines; anything larger is not one.
constexpr size_t kMaxSettingsBytes = 1u << 20;

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The lines of the settings file, read whole and bounded: only a regular
// file of at most kMaxSettingsBytes, without waiting on a FIFO or a device.
ReadResult ReadLines(const std::string& path, std::vector<std::string>* lines, std::string* error) {
    lines->clear();
    std::string text;
    std::string why;
    ReadResult result = ReadFileText(path, &text, &why, kMaxSettingsBytes);
    if (result != ReadResult::Ok) {
        if (error) *error = why;
        return result;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines->push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return ReadResult::Ok;
}

// The section name of a header line, or false when the line is none.
bool SectionOf(const std::string& line, std::string* name) {
    std::string text = Trim(line);
    if (text.empty() || text.front() != '[') return false;
    size_t close = text.rfind(']');
    *name = Trim(close == std::string::npos ? text.substr(1) : text.substr(1, close - 1));
    return true;
}

// The name of a value line ("name=value", not a comment), or false.
bool ValueNameOf(const std::string& line, std::string* name) {
    std::string text = Trim(line);
    if (text.empty() || text[0] == ';' || text[0] == '#' || text[0] == '[') return false;
    size_t eq = text.find('=');
    if (eq == std::string::npos) return false;
    *name = Trim(text.substr(0, eq));
    return true;
}

}  // namespace

std::string MachineSettingsPath() {
    const char* custom = std::getenv("LUMOX_MACHINE_CONFIG");
    if (custom != nullptr && custom[0] != '\0') return custom;
    return "/etc/lumox/lumox.conf";
}

std::string MachineSettingsProblem() {
    std::vector<std::string> lines;
    std::string why;
    return ReadLines(MachineSettingsPath(), &lines, &why) == ReadResult::Failed ? why : std::string();
}

bool MachineKey::Open(const char* keyPath) {
    m_values.clear();
    if (keyPath == nullptr) return false;
    std::vector<std::string> lines;
    if (ReadLines(MachineSettingsPath(), &lines, nullptr) != ReadResult::Ok) return false;
    // A section or a value written twice reads as the last one (which
    // WriteMachineValues changes too).
    bool found = false;
    bool inSection = false;
    for (const std::string& line : lines) {
        std::string name;
        if (SectionOf(line, &name)) {
            inSection = EqualsNoCase(name, keyPath);
            found = found || inSection;
            continue;
        }
        if (!inSection || !ValueNameOf(line, &name)) continue;
        std::string text = Trim(line);
        std::string value = Trim(text.substr(text.find('=') + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        m_values[name] = value;
    }
    return found;
}



}  // namespace platform

namespace platform {
namespace {

std::string ValueLine(const std::string& name, const std::string& value) {
    const bool quote = !value.empty() && (value != Trim(value) || value.front() == '"');
    return name + "=" + (quote ? "\"" + value + "\"" : value);
}

bool WriteWhole(const std::string& shownPath, const std::string& text, std::string* error) {
    // A link is followed: the file it names is replaced, the link stays.
    std::string path = shownPath;
    char resolved[PATH_MAX];
    if (::realpath(shownPath.c_str(), resolved) != nullptr) path = resolved;
    // Beside the file, then renamed over it, so readers never see half a file.
    const std::string temp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool inPlace = false;
    if (fd < 0) {
        // A folder we may not write to can still hold a file we may write.
        fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            if (error) *error = path + ": " + SystemErrorText(errno);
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
            if (error) *error = path + ": " + SystemErrorText(errno);
            ::close(fd);
            if (!inPlace) ::unlink(temp.c_str());
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        if (error) *error = path + ": " + SystemErrorText(errno);
        if (!inPlace) ::unlink(temp.c_str());
        return false;
    }
    if (!inPlace && ::rename(temp.c_str(), path.c_str()) != 0) {
        if (error) *error = path + ": " + SystemErrorText(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace


std::vector<std::string> MachineSubkeys(const char* keyPath) {
    std::vector<std::string> names;
    if (keyPath == nullptr) return names;
    const std::string prefix = std::string(keyPath) + "\\";
    std::vector<std::string> lines;
    (void)ReadLines(MachineSettingsPath(), &lines, nullptr);
    for (const std::string& line : lines) {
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
                        std::string* error, std::string* duplicates) {
    if (duplicates) duplicates->clear();
    if (keyPath == nullptr) return false;
    for (const auto& [name, value] : values) {
        if (name.find_first_of("=\r\n[") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
            if (error) *error = "a value name or text holds a line break or '='";
            return false;
        }
    }
    const std::string path = MachineSettingsPath();
    std::vector<std::string> lines;
    std::string why;
    // A file that exists but cannot be read is never replaced by what little we know.
    if (ReadLines(path, &lines, &why) == ReadResult::Failed) {
        if (error) *error = why;
        return false;
    }

    // Every occurrence of the section: its header and the line after its end.
    struct Extent {
        size_t header;
        size_t end;
    };
    std::vector<Extent> sections;
    bool inSection = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string section;
        if (!SectionOf(lines[i], &section)) continue;
        if (inSection) sections.back().end = i;
        inSection = EqualsNoCase(section, keyPath);
        if (inSection) sections.push_back({i, lines.size()});
    }
    if (sections.empty()) {
        if (!lines.empty() && !Trim(lines.back()).empty()) lines.push_back("");
        lines.push_back("[" + std::string(keyPath) + "]");
        sections.push_back({lines.size() - 1, lines.size()});
    }
    std::vector<std::string> twice;
    if (sections.size() > 1) twice.push_back("[" + std::string(keyPath) + "] " + std::to_string(sections.size()) + " times");
    for (const auto& [name, value] : values) {
        // The last line that names the value, in any occurrence of the
        // section: the one MachineKey reads.
        size_t last = lines.size();
        size_t count = 0;
        for (const Extent& e : sections) {
            for (size_t i = e.header + 1; i < e.end; ++i) {
                std::string found;
                if (ValueNameOf(lines[i], &found) && EqualsNoCase(found, name)) {
                    last = i;
                    ++count;
                }
            }
        }
        if (count > 1) twice.push_back(name + " " + std::to_string(count) + " times");
        if (last != lines.size()) {
            lines[last] = ValueLine(name, value);
            continue;
        }
        // After the last non-blank line of the section's last occurrence.
        Extent& e = sections.back();
        size_t at = e.end;
        while (at > e.header + 1 && Trim(lines[at - 1]).empty()) --at;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), ValueLine(name, value));
        ++e.end;
    }
    if (duplicates) {
        for (const std::string& d : twice) *duplicates += (duplicates->empty() ? "" : ", ") + d;
    }
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return WriteWhole(path, text, error);
}

}  // namespace platform

/*
 * Turns a port name into its number and rewrites one entry of a text file made of "[section]"
 * headers and NAME=VALUE lines. SetPortMapping reads the file into memory, finds the section and
 * the entry without regard to letter case, replaces or inserts the entry, and writes all the lines
 * back in one call. No state is kept between calls.
 */
#include "host/machine_ports.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/file_content.h"
#include "platform/serial_port.h"

namespace hostcli {
namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The section name of a "[...]" line, lower case; empty when it is none.
std::string SectionOf(const std::string& line) {
    std::string text = Trim(line);
    if (text.empty() || text.front() != '[') return std::string();
    size_t close = text.rfind(']');
    return Lower(Trim(close == std::string::npos ? text.substr(1) : text.substr(1, close - 1)));
}

}  // namespace

// The length limit leaves at most three digits, so the sum cannot overflow. Leading zeros pass:
// "COM007" gives 7. *port is written only on success.
bool ParseComPort(const std::string& text, uint32_t* port) {
    if (text.size() < 4 || text.size() > 6 || Lower(text.substr(0, 3)) != "com") return false;
    uint32_t value = 0;
    for (size_t i = 3; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    if (value < 1 || value > 255) return false;
    *port = value;
    return true;
}

bool SetPortMapping(const std::string& path, uint32_t port, const std::string& device, std::string* error) {
    // A line break inside the device would put extra lines into the file, which could then read as
    // entries or sections of their own.
    if (device.empty() || device.find_first_of("\r\n") != std::string::npos) {
        *error = "the device path must be one non-empty line";
        return false;
    }
    std::vector<std::string> lines;
    {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
    }
    const std::string section = Lower(platform::kSerialPortsKey);
    const std::string name = "COM" + std::to_string(port);
    const std::string entry = name + "=" + device;
    bool inSection = false;
    bool done = false;
    size_t sectionEnd = std::string::npos;  // where a new entry goes in an existing section
    for (size_t i = 0; i < lines.size() && !done; ++i) {
        std::string s = SectionOf(lines[i]);
        if (!s.empty()) {
            // The next section header ends the search, so only the first section of that name is
            // looked at.
            if (inSection) break;
            inSection = s == section;
            if (inSection) sectionEnd = i + 1;
            continue;
        }
        if (!inSection) continue;
        std::string text = Trim(lines[i]);
        // Blank lines and comments do not move the insertion point: with the header at index 0,
        // COM1 at 1 and a blank line at 2, sectionEnd stays 2 and a new entry lands right after
        // COM1.
        if (!text.empty() && text[0] != ';' && text[0] != '#') sectionEnd = i + 1;
        size_t eq = text.find('=');
        if (eq != std::string::npos && Lower(Trim(text.substr(0, eq))) == Lower(name)) {
            lines[i] = entry;
            done = true;
        }
    }
    if (!done) {
        if (sectionEnd != std::string::npos) {
            lines.insert(lines.begin() + static_cast<long>(sectionEnd), entry);
        } else {
            if (!lines.empty() && !Trim(lines.back()).empty()) lines.push_back("");
            lines.push_back(std::string("[") + platform::kSerialPortsKey + "]");
            lines.push_back(entry);
        }
    }
    std::string text;
    for (const std::string& line : lines) text += line + '\n';
    return platform::WriteFileAtomically(path, text, error);
}

}  // namespace hostcli

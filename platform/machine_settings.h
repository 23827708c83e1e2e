// Machine-wide settings: the stand-in for the local machine registry hive.
// An INI file, /etc/lumox/lumox.conf unless LUMOX_MACHINE_CONFIG names
// another, whose sections are key paths and whose lines are values:
//
//   [Software\Brennic Software\Lumox]
//   EnableTCPSimulation=1
//   SimulatorPort=9601
//   SimulatorIP=127.0.0.1
//
// Section and value names compare without case. A number is decimal or 0x
// hexadecimal and must fit 32 bits; text may be enclosed in double quotes.
// Lines starting with ';' or '#' are comments. The file is read on Open.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace platform {

// The settings file in effect.
std::string MachineSettingsPath();

class MachineKey {
public:
    // False when the file or the section does not exist.
    bool Open(const char* keyPath);
    // False when the value is missing or is not a 32-bit number.
    bool ReadNumber(const char* name, uint32_t* value) const;
    // False when the value is missing.
    bool ReadText(const char* name, std::string* value) const;
    // The names of the values as written, in name order.
    std::vector<std::string> ValueNames() const;

private:
    std::map<std::string, std::string, NoCaseLess> m_values;  // name -> raw text
};

// The names of the sections directly below keyPath ("...\\Modems" gives
// the "<id>" of every "...\\Modems\\<id>"), as written, in file order.
std::vector<std::string> MachineSubkeys(const char* keyPath);

// Sets values of one section (created at the end when missing), keeping the
// rest of the file; the file is replaced atomically. False with the system's
// reason when the file cannot be written.
bool WriteMachineValues(const char* keyPath, const std::vector<std::pair<std::string, std::string>>& values,
                        std::string* error);

}  // namespace platform

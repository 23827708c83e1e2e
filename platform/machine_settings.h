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

private:
    std::map<std::string, std::string, NoCaseLess> m_values;  // name -> raw text
};

}  // namespace platform

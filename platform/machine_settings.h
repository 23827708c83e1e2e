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
// Lines starting with ';' or '#' are comments. The file is read on Open, whole:
// only a regular file of at most 1 MiB (a FIFO or a device reads as no file).
// A section written twice reads as one; a value written twice as its last
// occurrence, the one WriteMachineValues changes.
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
// Why the settings file in effect cannot be read ("cannot read PATH: not a
// regular file"); empty when it can be, or when there is none.
std::string MachineSettingsProblem();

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
// rest of the file; the file is replaced atomically (through a symbolic link).
// A value written more than once is changed where it is read, at its last
// occurrence; a new one goes into the section's last occurrence. duplicates,
// when given, names what the file holds twice ("[KEY] 2 times, COM7 2 times").
// False with the reason when the file cannot be read or written.
bool WriteMachineValues(const char* keyPath, const std::vector<std::pair<std::string, std::string>>& values,
                        std::string* error, std::string* duplicates = nullptr);

}  // namespace platform

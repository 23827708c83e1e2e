// The COM port mapping of the machine settings, as `halvorn config port`
// changes it: the line "COMn=DEVICE" in the section
// [Software\Brennic Software\Lumox\Ports] of the file platform/ reads.
#pragma once

#include <cstdint>
#include <string>

namespace hostcli {

// "COM7" (any letter case) -> 7; false unless it is COM and a number 1 to 255.
bool ParseComPort(const std::string& text, uint32_t* port);

// Sets COMn=device in the machine settings file in effect, keeping every
// other line; creates the file or the section when missing. The file is
// replaced atomically. A COMn or a section written twice is changed where the
// driver reads it, and duplicates names what the file holds twice.
bool SetPortMapping(uint32_t port, const std::string& device, std::string* error, std::string* duplicates);

}  // namespace hostcli

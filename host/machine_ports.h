// The COM port mapping of the machine settings, as `halvorn config port`
// changes it: the line "COMn=DEVICE" in the section
// [Software\Brennic Software\Lumox\Ports] of the file platform/ reads.
#pragma once

#include <cstdint>
#include <string>

namespace hostcli {

// "COM7" (any letter case) -> 7; false unless it is COM and a number 1 to 255.
bool ParseComPort(const std::string& text, uint32_t* port);

// Sets COMn=device in the file at path, keeping every other line; creates the
// file or the section when missing. The file is replaced atomically.
bool SetPortMapping(const std::string& path, uint32_t port, const std::string& device, std::string* error);

}  // namespace hostcli

#include "host/machine_ports.h"

#include <cctype>

#include "platform/machine_settings.h"
#include "platform/serial_port.h"

namespace hostcli {

bool ParseComPort(const std::string& text, uint32_t* port) {
    if (text.size() < 4 || text.size() > 6 || !platform::EqualsNoCase(text.substr(0, 3), "com")) return false;
    uint32_t value = 0;
    for (size_t i = 3; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    if (value < 1 || value > 255) return false;
    *port = value;
    return true;
}

bool SetPortMapping(uint32_t port, const std::string& device, std::string* error, std::string* duplicates) {
    if (device.empty() || device.find_first_of("\r\n") != std::string::npos) {
        *error = "the device path must be one non-empty line";
        return false;
    }
    return platform::WriteMachineValues(platform::kSerialPortsKey, {{"COM" + std::to_string(port), device}}, error,
                                        duplicates);
}

}  // namespace hostcli

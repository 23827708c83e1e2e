// Where the pages get the devices and addresses they list: the serial port
// names of the Port combo, this computer's addresses for "Local IP:", and the
// modems with their machine-settings entries. SystemDeviceCatalog() reads the
// machine settings and the network interfaces; tests give a fake.
// Called on the dialog's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dialogs/property_page.h"

namespace dialogs {

struct ModemDevice {
    uint32_t permanentId = 0;
    std::string name;
};

class IDeviceCatalog {
public:
    virtual ~IDeviceCatalog() = default;
    // "COM1" to "COM4", then every other COMn the machine settings map.
    virtual std::vector<std::string> SerialPortNames() = 0;
    // This computer's IPv4 or IPv6 addresses; empty when there are none.
    virtual std::vector<std::string> LocalAddresses(bool ipv6) = 0;
    // The installed modems, in the order the machine settings give them.
    virtual std::vector<ModemDevice> Modems() = 0;
    // A modem's entry; false when it has none.
    virtual bool ReadModemSettings(uint32_t permanentId, ModemSettingsEntry* entry) = 0;
    // False with the reason when the entry cannot be written.
    virtual bool WriteModemSettings(uint32_t permanentId, const ModemSettingsEntry& entry, std::string* error) = 0;
};

// The machine's devices: the ports of the machine settings ([...\Lumox\Ports]
// COMn=device), the modems of the telephony line devices (platform/telephony.h
// ReadLineDevices; an unnamed one is "No Name") and the addresses of the
// network interfaces.
IDeviceCatalog& SystemDeviceCatalog();

constexpr const char* kModemsKey = "Software\\Brennic Software\\Lumox\\Modems";

}  // namespace dialogs

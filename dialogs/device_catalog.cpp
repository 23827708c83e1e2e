/*
 * Lists serial ports, local addresses and modems from the machine, and reads or writes a modem's
 * settings entry. Ports come from a machine-settings key, addresses from CSocket and modems from
 * platform::ReadLineDevices(). Nothing is cached, so each call reads its source again and sees the
 * current state. The catalog has no data members, and its callers share one instance through
 * SystemDeviceCatalog().
 */
#include "dialogs/device_catalog.h"

#include <algorithm>
#include <cctype>

#include "physical/socket.h"
#include "platform/machine_settings.h"
#include "platform/serial_port.h"
#include "platform/telephony.h"
#include "platform/text.h"

namespace dialogs {
namespace {

// n of a "comn" value name, 0 for any other name.
uint32_t PortNumber(const std::string& name) {
    if (name.size() < 4 || !platform::StartsWithNoCase(name, "com")) return 0;
    uint32_t n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        // The limit is tested before n grows, so n never exceeds 100000 * 10 + 9 and cannot
        // overflow. "com12" gives 12; "com12a" and "com99999999" give 0.
        if (!std::isdigit(static_cast<unsigned char>(name[i])) || n > 100000) return 0;
        n = n * 10 + static_cast<uint32_t>(name[i] - '0');
    }
    return n;
}

class SystemCatalog final : public IDeviceCatalog {
public:
    std::vector<std::string> SerialPortNames() override {
        std::vector<uint32_t> numbers{1, 2, 3, 4};
        platform::MachineKey ports;
        if (ports.Open(platform::kSerialPortsKey)) {
            for (const std::string& name : ports.ValueNames()) {
                uint32_t n = PortNumber(name);
                if (n != 0 && std::find(numbers.begin(), numbers.end(), n) == numbers.end()) numbers.push_back(n);
            }
        }
        // Ports 1 to 4 are listed even when the key cannot be opened. They already lead in order
        // and are not added twice, so sorting the rest orders the whole list.
        std::sort(numbers.begin() + 4, numbers.end());
        std::vector<std::string> names;
        for (uint32_t n : numbers) names.push_back("COM" + std::to_string(n));
        return names;
    }

    std::vector<std::string> LocalAddresses(bool ipv6) override {
        std::vector<std::string> list;
        // A failed enumeration gives an empty list, not a partly filled one.
        if (FAILED(CSocket::EnumerateLocalAddresses(list, ipv6))) list.clear();
        return list;
    }

    std::vector<ModemDevice> Modems() override {
        std::vector<ModemDevice> modems;
        for (const platform::LineDeviceEntry& line : platform::ReadLineDevices()) {
            ModemDevice modem;
            modem.permanentId = line.permanentLineId;
            modem.name = line.name.empty() ? "No Name" : line.name;
            modems.push_back(modem);
        }
        return modems;
    }

    bool ReadModemSettings(uint32_t permanentId, ModemSettingsEntry* entry) override {
        platform::LineDeviceEntry line;
        if (!FindLine(permanentId, &line)) return false;
        *entry = ModemSettingsEntry{};
        entry->device = line.device;
        entry->baud = line.baud;
        entry->init = line.init;
        return true;
    }

    // The section's other values (name, media) stay as they are.
    bool WriteModemSettings(uint32_t permanentId, const ModemSettingsEntry& entry, std::string* error) override {
        platform::LineDeviceEntry line;
        // A modem without an entry gets a new one under this identifier.
        if (!FindLine(permanentId, &line)) line.permanentLineId = permanentId;
        line.device = entry.device;
        line.baud = entry.baud;
        line.init = entry.init;
        return platform::WriteLineDevice(line, error);
    }

private:
    // The first match wins; without one, *line is left untouched.
    static bool FindLine(uint32_t permanentId, platform::LineDeviceEntry* line) {
        for (const platform::LineDeviceEntry& candidate : platform::ReadLineDevices()) {
            if (candidate.permanentLineId != permanentId) continue;
            *line = candidate;
            return true;
        }
        return false;
    }
};

}  // namespace

IDeviceCatalog& SystemDeviceCatalog() {
    static SystemCatalog catalog;
    return catalog;
}

}  // namespace dialogs

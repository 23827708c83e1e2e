#include "dialogs/device_catalog.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "physical/socket.h"
#include "platform/machine_settings.h"
#include "platform/serial_port.h"
#include "platform/text.h"

namespace dialogs {
namespace {

std::string ModemKey(uint32_t permanentId) { return std::string(kModemsKey) + "\\" + std::to_string(permanentId); }

// n of a "comn" value name, 0 for any other name.
uint32_t PortNumber(const std::string& name) {
    if (name.size() < 4 || !platform::StartsWithNoCase(name, "com")) return 0;
    uint32_t n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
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
        std::sort(numbers.begin() + 4, numbers.end());
        std::vector<std::string> names;
        for (uint32_t n : numbers) names.push_back("COM" + std::to_string(n));
        return names;
    }

    std::vector<std::string> LocalAddresses(bool ipv6) override {
        std::vector<std::string> list;
        if (FAILED(CSocket::EnumerateLocalAddresses(list, ipv6))) list.clear();
        return list;
    }

    std::vector<ModemDevice> Modems() override {
        std::vector<ModemDevice> modems;
        for (const std::string& id : platform::MachineSubkeys(kModemsKey)) {
            char* end = nullptr;
            unsigned long number = std::strtoul(id.c_str(), &end, 10);
            if (id.empty() || *end != '\0' || number == 0 || number > UINT32_MAX) continue;
            platform::MachineKey key;
            if (!key.Open((std::string(kModemsKey) + "\\" + id).c_str())) continue;
            ModemDevice modem;
            modem.permanentId = static_cast<uint32_t>(number);
            if (!key.ReadText("Name", &modem.name) || modem.name.empty()) modem.name = "No Name";
            modems.push_back(modem);
        }
        return modems;
    }

    bool ReadModemSettings(uint32_t permanentId, ModemSettingsEntry* entry) override {
        platform::MachineKey key;
        if (!key.Open(ModemKey(permanentId).c_str())) return false;
        *entry = ModemSettingsEntry{};
        key.ReadText("Device", &entry->device);
        key.ReadNumber("Baud", &entry->baud);
        key.ReadText("Init", &entry->init);
        return true;
    }

    bool WriteModemSettings(uint32_t permanentId, const ModemSettingsEntry& entry, std::string* error) override {
        return platform::WriteMachineValues(ModemKey(permanentId).c_str(),
                                            {{"Device", entry.device},
                                             {"Baud", std::to_string(entry.baud)},
                                             {"Init", entry.init}},
                                            error);
    }
};

}  // namespace

IDeviceCatalog& SystemDeviceCatalog() {
    static SystemCatalog catalog;
    return catalog;
}

}  // namespace dialogs

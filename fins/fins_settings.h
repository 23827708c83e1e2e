// The FINS driver's part of the settings schema: the Fins.* keys, the values
// the driver writes over the framework's initial ones in a new configuration,
// and what each IO.Ethernet.Transport value means for FINS. FinsSettings
// reads and writes the Fins.* keys as the other typed settings do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/settings.h"

// The FINS driver's rows, defaults and choices.
const DriverSettings& FinsDriverSettings();

// Joins the FINS part to the settings schema (once per process; the driver
// instance, FinsSettings and the tools call it before reading settings).
void UseFinsSettings();

// The FINS keys. The address list is Fins.AddressList.0 .. size - 1 (at most
// 65536 entries, as many as N1 can select); Write leaves entries beyond the
// list in the store (they are not read).
struct FinsSettings : settings_detail::Typed<FinsSettings> {
    uint32_t plcType = 0;  // 1 CV, any other value CS/CJ
    uint32_t localNetworkAddress = 0;
    uint32_t localNodeAddress = 0;
    uint32_t localUnitAddress = 0;
    std::vector<std::string> addressList;

    template <class Self, class Visit>
    static void Fields(Self& s, Visit&& v) {
        v("Fins.PlcType", s.plcType);
        v("Fins.LocalNetworkAddress", s.localNetworkAddress);
        v("Fins.LocalNodeAddress", s.localNodeAddress);
        v("Fins.LocalUnitAddress", s.localUnitAddress);
    }

    static FinsSettings Read(const CConfigData& config, SettingsReader reader = SettingsReader::Driver);
    void Write(CConfigData& config) const;
    // The key of address-list entry i: "Fins.AddressList.<i>".
    static std::string AddressKey(uint32_t index);
};

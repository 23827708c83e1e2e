// dialog_pages FOLDER [PREFIX]: draws every page of the configuration dialog,
// as a new configuration shows it, into FOLDER/<PREFIX><page>.png (PREFIX
// "dialog-" unless given; Qt draws offscreen).
#include <cstdio>
#include <cstdlib>

#include <string>

#include "config/config_data.h"
#include "dialogs/general_pages.h"
#include "dialogs/property_sheet.h"
#include "dialogs/view_entry_points.h"
#include "fins/fins_factory.h"
#include "fins/fins_page.h"
#include "platform/environment.h"
#include "runtime/globals.h"
#include "runtime/version.h"

namespace {

// Fixed devices, so the pictures do not depend on the machine drawing them.
class SampleDevices : public dialogs::IDeviceCatalog {
public:
    std::vector<std::string> SerialPortNames() override { return {"COM1", "COM2", "COM3", "COM4"}; }
    std::vector<std::string> LocalAddresses(bool ipv6) override {
        return ipv6 ? std::vector<std::string>{"fe80::1"} : std::vector<std::string>{"192.168.0.10"};
    }
    std::vector<dialogs::ModemDevice> Modems() override { return {{1, "Hayes modem on COM2"}}; }
    bool ReadModemSettings(uint32_t, dialogs::ModemSettingsEntry*) override { return false; }
    bool WriteModemSettings(uint32_t, const dialogs::ModemSettingsEntry&, std::string*) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: dialog_pages FOLDER [PREFIX]\n");
        return 2;
    }
    if (std::string platform; !platform::EnvironmentValue("QT_QPA_PLATFORM", &platform))
        platform::SetEnvironmentValue("QT_QPA_PLATFORM", "offscreen");
    CIOGlobals* globals = CIOGlobals::Create(nullptr);
    int written = 0;
    {
        CConfigData config(globals);
        config.SetInitialConfiguration();
        RefPtr<CIOFactory> factory = RefPtr<CIOFactory>::Adopt(CreateFinsFactory(globals));
        factory->SetDefaults(config);
        config.SetString("IO.Ethernet.MainIP", "192.168.0.1");
        config.SetNumber("Fins.AddressListSize", 2);
        config.SetString("Fins.AddressList.0", "000.001.00");
        config.SetString("Fins.AddressList.1", "001.010.00");
        config.SetNumber("Fins.LocalNodeAddress", 20);

        SampleDevices devices;
        CFINSPropertyPage fins(config);
        dialogs::CSetupPage setup(config);
        dialogs::CSerialPage serial(config, devices);
        dialogs::CEthernetPage ethernet(config, devices);
        dialogs::CModemPage modem(config, devices, globals);
        dialogs::CRASPage ras(config);
        dialogs::CPropertySheet sheet(std::string(halvorn::kDriverShortName) + " (Lumox v" + halvorn::kFrameworkVersion + ")",
                                      {&fins, &setup, &serial, &ethernet, &modem, &ras});
        dialogs::SheetCall call;
        call.sheet = &sheet;
        written = HalvornRenderPropertySheet(&call, argv[1], argc == 3 ? argv[2] : "dialog-");
        if (written < 0) std::fprintf(stderr, "dialog_pages: %s\n", call.reason);
    }
    globals->Release();
    std::printf("%d pages written to %s\n", written < 0 ? 0 : written, argv[1]);
    return written == 6 ? 0 : 1;
}

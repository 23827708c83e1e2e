#include "physical/layer_factory.h"

#include <new>
#include <string>

#include "config/settings.h"
#include "physical/ethernet_layer.h"
#include "physical/modem_layer.h"
#include "physical/physical_layer.h"
#include "physical/ras_layer.h"
#include "physical/serial_layer.h"
#include "runtime/guard.h"

namespace {

// Takes over the new layer's reference, starts its thread and hands it out.
// A layer that did not start is released (which stops its thread).
HRESULT StartLayer(CPhysicalLayer* created, IIOInterface** out) {
    RefPtr<CPhysicalLayer> layer = RefPtr<CPhysicalLayer>::Adopt(created);
    if (!layer->StartThread()) return E_FAIL;
    *out = layer.Detach();
    return S_OK;
}

}  // namespace

HRESULT CreatePhysicalLayer(IIOHost* host, CConfigData& config, CIOGlobals* globals, IIOInterface** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    config.Dump();
    std::string type = SetupSettings::Read(config).type;
    try {
        switch (ParseInterfaceType(type, InterfaceSpelling::WordOrLetter)) {
            case InterfaceType::None:
                return IO_E_INTERFACE_NONE;
            case InterfaceType::Serial:
                return StartLayer(new CPhysicalLayer_Serial(host, config, globals), out);
            case InterfaceType::Modem:
                return StartLayer(new CPhysicalLayer_Modem(host, config, globals), out);
            case InterfaceType::Ethernet:
                return StartLayer(new CPhysicalLayer_Ethernet(host, config, globals), out);
            case InterfaceType::RAS:
                return StartLayer(new CPhysicalLayer_RAS(host, config, globals), out);
            case InterfaceType::Unknown:
                break;
        }
    } catch (...) {
        // Out of memory, or a layer whose events or lock the system refused.
        return ResultOfCaughtException();
    }
    CIOApi api(globals);
    api.Log(LOG_LUMOX, "Unknown I/O interface type '%s'!", type.c_str());
    return E_FAIL;
}

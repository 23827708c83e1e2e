// The modem sections of the machine settings, and the names of the line
// error codes: the parts of platform/telephony.h that keep no line state.
#include <cstdlib>

#include "platform/machine_settings.h"
#include "platform/telephony.h"
#include "platform/text.h"

namespace platform {
namespace {

// The permanent ID of a section name: decimal digits only, 1 to 2^32-1; 0 otherwise.
uint32_t PermanentId(const std::string& text) {
    if (text.empty() || text.size() > 10) return 0;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value <= UINT32_MAX ? static_cast<uint32_t>(value) : 0;
}

std::string SectionOf(uint32_t permanentId) { return std::string(kModemsKey) + "\\" + std::to_string(permanentId); }

}  // namespace

std::vector<LineDeviceEntry> ReadLineDevices() {
    std::vector<LineDeviceEntry> devices;
    for (const std::string& name : MachineSubkeys(kModemsKey)) {
        const uint32_t id = PermanentId(name);
        if (id == 0) continue;
        MachineKey key;
        if (!key.Open(SectionOf(id).c_str())) continue;
        LineDeviceEntry entry;
        entry.permanentLineId = id;
        key.ReadText("Name", &entry.name);
        key.ReadText("Device", &entry.device);
        uint32_t baud = 0;
        if (key.ReadNumber("Baud", &baud) && baud != 0) entry.baud = baud;
        std::string text;
        if (key.ReadText("Init", &text) && !text.empty()) entry.init = text;
        if (key.ReadText("Media", &text)) entry.dataModem = !EqualsNoCase(text, "voice");
        uint32_t guard = 0;
        if (key.ReadNumber("GuardMs", &guard)) entry.guardMs = guard;
        devices.push_back(entry);
    }
    return devices;
}

bool WriteLineDevice(const LineDeviceEntry& entry, std::string* error) {
    if (entry.permanentLineId == 0) {
        if (error) *error = "a modem's permanent ID is a number from 1 to 4294967295";
        return false;
    }
    std::vector<std::pair<std::string, std::string>> values;
    if (!entry.name.empty()) values.emplace_back("Name", entry.name);
    values.emplace_back("Device", entry.device);
    values.emplace_back("Baud", std::to_string(entry.baud));
    values.emplace_back("Init", entry.init);
    values.emplace_back("Media", entry.dataModem ? "data" : "voice");
    values.emplace_back("GuardMs", std::to_string(entry.guardMs));
    return WriteMachineValues(SectionOf(entry.permanentLineId).c_str(), values, error);
}

const char* LineErrorName(int32_t code) {
    switch (code) {
        case 0: return "OK";
        case kLineErrBadDeviceId: return "LINEERR_BADDEVICEID";
        case kLineErrCallUnavail: return "LINEERR_CALLUNAVAIL";
        case kLineErrIncompatibleApiVersion: return "LINEERR_INCOMPATIBLEAPIVERSION";
        case kLineErrInUse: return "LINEERR_INUSE";
        case kLineErrInvalAddress: return "LINEERR_INVALADDRESS";
        case kLineErrInvalAppHandle: return "LINEERR_INVALAPPHANDLE";
        case kLineErrInvalCallHandle: return "LINEERR_INVALCALLHANDLE";
        case kLineErrInvalCallState: return "LINEERR_INVALCALLSTATE";
        case kLineErrInvalDeviceClass: return "LINEERR_INVALDEVICECLASS";
        case kLineErrInvalLineHandle: return "LINEERR_INVALLINEHANDLE";
        case kLineErrInvalMediaMode: return "LINEERR_INVALMEDIAMODE";
        case kLineErrInvalParam: return "LINEERR_INVALPARAM";
        case kLineErrInvalPointer: return "LINEERR_INVALPOINTER";
        case kLineErrNoDevice: return "LINEERR_NODEVICE";
        case kLineErrNoMem: return "LINEERR_NOMEM";
        case kLineErrOperationFailed: return "LINEERR_OPERATIONFAILED";
        case kLineErrOperationUnavail: return "LINEERR_OPERATIONUNAVAIL";
        case kLineErrResourceUnavail: return "LINEERR_RESOURCEUNAVAIL";
        case kLineErrUninitialized: return "LINEERR_UNINITIALIZED";
        default: return nullptr;
    }
}

}  // namespace platform

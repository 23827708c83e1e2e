// The numbers the protocol host and the physical layers share for the tags a
// layer answers (N1 = -1, N2 = 0): N3 is the group and N4 the item handed to
// IIOInterface::ReadTag / WriteTag. The framework's tag table
// (driver/tag_table.cpp) names its tags with these numbers and each layer
// answers its own group; a new layer's tags get a group and items here.
#pragma once

#include <cstdint>

#include "halvorn/driver.h"

namespace layer_tags {

// Groups (N3).
inline constexpr uint16_t kFrameworkGroup = 0;  // the framework's own tags (N3 = 0)
inline constexpr uint16_t kModemGroup = 3;      // answered by the modem layer
inline constexpr uint16_t kEthernetGroup = 4;   // answered by the Ethernet layer (and RAS)

// The item of the framework group that every layer answers: IO.PhysicalLayerStatus.
inline constexpr uint16_t kLayerStatus = 2;

// Items of the modem group.
enum ModemItem : uint16_t {
    kModemPhoneNumber = 0,         // IO.TAPI.PhoneNumber
    kModemDial = 1,                // IO.TAPI.Dial
    kModemStatus = 2,              // IO.TAPI.ModemStatus
    kModemIsConnected = 3,         // IO.TAPI.IsModemConnected
    kModemHangUp = 4,              // IO.TAPI.HangUp
    kModemConnectionBaudRate = 5,  // IO.TAPI.ConnectionBaudRate
    kModemIsConnecting = 6,        // IO.TAPI.IsModemConnecting
};

// Items of the Ethernet group.
enum EthernetItem : uint16_t {
    kEthernetIPSelect = 0,  // IO.Ethernet.IPSelect
    kEthernetIPSwitch = 1,  // IO.Ethernet.IPSwitch
};

// A request for exactly one value: one element, of a tag of one element, at
// element 0. Every framework and layer tag that is not a block asks for this.
inline bool IsSingleValue(const IORequest* request) {
    return request != nullptr && request->count == 1 && request->blockSize == 1 && request->index == 0;
}

}  // namespace layer_tags

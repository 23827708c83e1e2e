// The FINS meaning of a tag's N2 (decimal TCAA): the data type in the
// thousands digit, the command type in the hundreds digit and the area index
// (or operating-mode index, or controller data index) in the last two
// digits, decoded once. The numbers are those of the public halvorn/fins.h.
#pragma once

#include <cstdint>

#include "halvorn/fins.h"

namespace fins {

enum class DataType : uint8_t {
    UnsignedWord = HALVORN_FINS_TYPE_U16,
    SignedWord = HALVORN_FINS_TYPE_I16,
    BcdWord = HALVORN_FINS_TYPE_BCD,
    SignedDoubleWord = HALVORN_FINS_TYPE_I32,    // low word first
    UnsignedDoubleWord = HALVORN_FINS_TYPE_U32,  // low word first
    BcdDoubleWord = HALVORN_FINS_TYPE_BCD32,     // low word first
    Float = HALVORN_FINS_TYPE_F32,               // single float, low word first
    String = HALVORN_FINS_TYPE_STRING,           // N4 characters
    Bit = 8,                                     // never given by a tag: a bit area makes it
};
constexpr unsigned kLastTagDataType = HALVORN_FINS_TYPE_STRING;

enum class CommandType : uint8_t {
    None = 0,
    MemoryArea = HALVORN_FINS_COMMAND_MEMORY,          // 0101 / 0102
    ProgramArea = HALVORN_FINS_COMMAND_PROGRAM,        // 0306 / 0307
    ForcedSetReset = HALVORN_FINS_COMMAND_FORCED,      // 2301, writes only
    OperatingMode = HALVORN_FINS_COMMAND_MODE,         // 0401, 0402, 2302, writes only
    Controller = HALVORN_FINS_COMMAND_CONTROLLER,      // the controller's own data, by area index (below)
};
constexpr unsigned kLastCommandType = HALVORN_FINS_COMMAND_CONTROLLER;

// Area indexes of the controller's own data (command type 5).
constexpr unsigned kControllerModel = HALVORN_FINS_CONTROLLER_MODEL;    // 0501: model and version, a text
constexpr unsigned kControllerClock = HALVORN_FINS_CONTROLLER_CLOCK;    // 0701 / 0702: the clock, a host time
constexpr unsigned kControllerStatus = HALVORN_FINS_CONTROLLER_STATUS;  // 0601: status, mode, fatal and non-fatal error words

struct N2Fields {
    unsigned dataType;     // thousands digit (up to 65 for any u16)
    unsigned commandType;  // hundreds digit
    unsigned area;         // last two digits

    // Valid only once the digits were checked against the last values.
    DataType Type() const { return static_cast<DataType>(dataType); }
    CommandType Command() const { return static_cast<CommandType>(commandType); }
};

constexpr N2Fields DecodeN2(uint16_t n2) { return N2Fields{n2 / 1000u, (n2 % 1000u) / 100u, n2 % 100u}; }

// Double-word types: two words per element, stored low word first.
constexpr bool IsDoubleWord(DataType type) {
    return type == DataType::SignedDoubleWord || type == DataType::UnsignedDoubleWord ||
           type == DataType::BcdDoubleWord || type == DataType::Float;
}

}  // namespace fins

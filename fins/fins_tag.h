// The FINS meaning of a tag's N2 (decimal TCAA): the data type in the
// thousands digit, the command type in the hundreds digit and the area index
// (or operating-mode index, or controller data index) in the last two
// digits, decoded once.
#pragma once

#include <cstdint>

namespace fins {

enum class DataType : uint8_t {
    UnsignedWord = 0,
    SignedWord = 1,
    BcdWord = 2,
    SignedDoubleWord = 3,    // low word first
    UnsignedDoubleWord = 4,  // low word first
    BcdDoubleWord = 5,       // low word first
    Float = 6,               // single float, low word first
    String = 7,              // N4 characters
    Bit = 8,                 // never given by a tag: a bit area makes it
};
constexpr unsigned kLastTagDataType = 7;

enum class CommandType : uint8_t {
    None = 0,
    MemoryArea = 1,      // 0101 / 0102
    ProgramArea = 2,     // 0306 / 0307
    ForcedSetReset = 3,  // 2301, writes only
    OperatingMode = 4,   // 0401, 0402, 2302, writes only
    Controller = 5,      // the controller's own data, by area index (below)
};
constexpr unsigned kLastCommandType = 5;

// Area indexes of the controller's own data (command type 5).
constexpr unsigned kControllerModel = 0;   // 0501: model and version, a text
constexpr unsigned kControllerClock = 1;   // 0701 / 0702: the clock, a host time
constexpr unsigned kControllerStatus = 2;  // 0601: status, mode, fatal and non-fatal error words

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

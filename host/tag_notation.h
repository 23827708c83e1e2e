// Tag texts of the command line.
//
//   N1.N2.N3.N4            numbers, as the request trace shows them (65535 = -1)
//   N1.N2.N3.N4[BLOCK]     a block tag of BLOCK elements
//   N1.N2.N3.N4[BLOCK].I   element I of that block
//   IO.WorkOnline          a framework tag name, sent as the string parameter
//   D100  D100:i32  CIO10.03  W5  H3  A2  E2_100   PLC addresses (friendly form),
//                          also with [BLOCK] and .I
//   PLC.Model  PLC.Clock  PLC.Status   the controller's own data (command type 5)
//
// Friendly addresses name a memory area of address-list entry 0 and are
// translated here into the FINS tag numbers (N2 = data type, command type 1,
// area index; N3 = word; N4 = bit or string length).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hostcli {

struct TagSpec {
    enum class Kind { Numeric, Name, Friendly };
    Kind kind = Kind::Numeric;
    int16_t n[4] = {0, 0, 0, 0};
    std::string name;          // Kind::Name: the string parameter
    bool hasBlock = false;
    uint16_t blockSize = 0;    // with hasBlock
    bool hasIndex = false;
    uint16_t index = 0;        // with hasIndex
    std::string text;          // as written
};

bool ParseTag(std::string_view text, TagSpec* out, std::string* error);

// The friendly form alone (without block part): D100, CIO10.03, E2_100:f32, ...
bool ParseFriendlyAddress(std::string_view text, int16_t n[4], std::string* error);
// Whether text starts like a friendly address (an area letter and a digit).
bool LooksLikeFriendlyAddress(std::string_view text);

// The notation's numbers as the command accepts them back: "-1.0.0.4[4]".
std::string NumericTagText(const int16_t n[4], uint16_t blockSize);

// Help text of the notation, for --help.
const char* TagNotationHelp();

}  // namespace hostcli

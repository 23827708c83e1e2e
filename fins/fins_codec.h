// The FINS frame codec: address-list entries, the 10-byte command header,
// Host Link "FA" framing with its FCS, the end-code rule and the BCD helpers.
// Plain functions on byte buffers; no state, no lock.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/byte_buffer.h"

namespace fins {

constexpr uint8_t kIcfCommand = 0x80;  // command, response required
constexpr uint8_t kGct = 0x02;
constexpr uint32_t kHeaderSize = 10;
constexpr uint32_t kResponseHeaderSize = 14;  // header, command code and end code

struct FinsAddress {
    uint8_t network = 0;
    uint8_t node = 0;
    uint8_t unit = 0;
};

// "Network.Node.Unit" in decimal; each piece's leading digits, low 8 bits; a
// missing or non-numeric piece gives 0.
void ParseFinsAddress(const std::string& text, uint8_t* network, uint8_t* node, uint8_t* unit);

// Appends ICF, RSV, GCT, DNA, DA1, DA2, SNA, SA1, SA2, SID.
void AppendFinsHeader(ByteBuffer& frame, const FinsAddress& destination, const FinsAddress& source, uint8_t sid);

// End codes: the two CPU unit error flags report the PLC's state while the
// command itself completed; every other bit set means the command failed.
constexpr uint16_t kEndCodeNonFatalCpuError = 0x0040;
constexpr uint16_t kEndCodeFatalCpuError = 0x0080;
constexpr bool EndCodeFailed(uint16_t endCode) {
    return (endCode & ~(kEndCodeNonFatalCpuError | kEndCodeFatalCpuError)) != 0;
}
constexpr bool EndCodeHasCpuFlags(uint16_t endCode) {
    return (endCode & (kEndCodeNonFatalCpuError | kEndCodeFatalCpuError)) != 0;
}
// What an end code means ("address range error: the first word or bit is
// beyond the area"), its flags (relay error 0x8000, CPU unit errors 0x0080
// and 0x0040) set aside; "" for a code the FINS command reference does not list.
const char* EndCodeMeaning(uint16_t endCode);

// The warning text for an end code with CPU error flags, e.g.
// "<origin>: WARNING - PLC reports a non-fatal CPU unit error, end-code [0040h]."
std::string CpuFlagsWarning(const char* origin, uint16_t endCode);

// Service IDs count modulo 256: received is newer than sent when it lies in
// the 127 IDs after it, older in the 128 before (serial-number arithmetic).
constexpr bool SidIsNewer(uint8_t received, uint8_t sent) {
    return static_cast<int8_t>(static_cast<uint8_t>(received - sent)) > 0;
}

// hex2(b): two upper-case hexadecimal digits, high nibble first.
void AppendHex2(ByteBuffer& out, uint8_t b);
// Value of a hexadecimal digit (either case), 0xFF for any other character.
uint8_t HexDigitValue(uint8_t c);

// "@", hex2(unit), "FA", "0", hex2 of every FINS byte, FCS, "*", CR.
void EncodeHostLinkFrame(const ByteBuffer& fins, uint8_t unit, ByteBuffer& out);

enum class HostLinkStatus { Ok, TooShort, BadFcs };

struct HostLinkDecode {
    HostLinkStatus status = HostLinkStatus::Ok;
    uint32_t characters = 0;   // characters of the reply
    uint8_t computedFcs = 0;   // XOR of the characters before the FCS
    uint8_t receivedFcs = 0;   // the FCS pair as decoded
};

// Decodes a Host Link reply ("@" ... FCS "*" CR) into its FINS response bytes,
// the FCS pair decoded as one trailing byte. The reply must hold at least a
// FINS response header and end code, and its FCS must match.
HostLinkDecode DecodeHostLinkReply(const ByteBuffer& text, ByteBuffer& fins);

// Four BCD bytes (weights 1, 100, 10 000, 1 000 000); a byte with a nibble above 9 counts 255.
uint32_t BcdDecode(uint32_t value);
// The eight lowest decimal digits, digit k in bits 4k..4k+3.
uint32_t BcdEncode(uint32_t value);

}  // namespace fins

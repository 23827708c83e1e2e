#include "fins/fins_codec.h"

#include <cstdio>

namespace fins {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

uint8_t LeadingNumber(const std::string& text, size_t begin, size_t end) {
    uint32_t value = 0;
    for (size_t i = begin; i < end && text[i] >= '0' && text[i] <= '9'; ++i)
        value = (value * 10 + static_cast<uint32_t>(text[i] - '0')) & 0xFFu;  // low 8 bits only
    return static_cast<uint8_t>(value);
}

}  // namespace

void ParseFinsAddress(const std::string& text, uint8_t* network, uint8_t* node, uint8_t* unit) {
    *network = *node = *unit = 0;
    size_t p1 = text.find('.');
    if (p1 == std::string::npos) return;
    size_t p2 = text.find('.', p1 + 1);
    *network = LeadingNumber(text, 0, p1);
    *node = LeadingNumber(text, p1 + 1, p2 == std::string::npos ? text.size() : p2);
    if (p2 != std::string::npos) *unit = LeadingNumber(text, p2 + 1, text.size());
}

void AppendFinsHeader(ByteBuffer& frame, const FinsAddress& destination, const FinsAddress& source, uint8_t sid) {
    const uint8_t header[kHeaderSize] = {kIcfCommand,    0x00,        kGct,           destination.network,
                                         destination.node, destination.unit, source.network, source.node,
                                         source.unit,    sid};
    frame.Append(header, sizeof header);
}

namespace {

// The main and sub response codes of the FINS command reference.
struct EndCodeText {
    uint16_t code;
    const char* meaning;
};
constexpr EndCodeText kEndCodes[] = {
    {0x0000, "normal completion"},
    {0x0001, "service cancelled"},
    {0x0101, "local node error: the local node is not in the network"},
    {0x0102, "local node error: token time-out"},
    {0x0103, "local node error: retries failed"},
    {0x0104, "local node error: too many send frames"},
    {0x0105, "local node error: node address range error"},
    {0x0106, "local node error: node address duplication"},
    {0x0201, "destination node error: the destination node is not in the network"},
    {0x0202, "destination node error: no unit with that unit address"},
    {0x0203, "destination node error: the third node is not in the network"},
    {0x0204, "destination node error: the destination node is busy"},
    {0x0205, "destination node error: response time-out"},
    {0x0301, "controller error: communications controller error"},
    {0x0302, "controller error: CPU unit error"},
    {0x0303, "controller error: controller error"},
    {0x0304, "controller error: unit number error"},
    {0x0401, "service unsupported: undefined command"},
    {0x0402, "service unsupported: not supported by this model or version"},
    {0x0501, "routing table error: destination address setting error"},
    {0x0502, "routing table error: no routing tables"},
    {0x0503, "routing table error: routing table error"},
    {0x0504, "routing table error: too many relays"},
    {0x1001, "command format error: the command is too long"},
    {0x1002, "command format error: the command is too short"},
    {0x1003, "command format error: the number of elements does not match the data"},
    {0x1004, "command format error: command format error"},
    {0x1005, "command format error: header error"},
    {0x1101, "parameter error: no such area (area classification missing)"},
    {0x1102, "parameter error: access size error"},
    {0x1103, "parameter error: address range error (the first word or bit is beyond the area)"},
    {0x1104, "parameter error: address range exceeded (the elements run past the end of the area)"},
    {0x1106, "parameter error: program missing"},
    {0x1109, "parameter error: relational error"},
    {0x110A, "parameter error: duplicate data access"},
    {0x110B, "parameter error: the response would be too long"},
    {0x110C, "parameter error: parameter error"},
    {0x2002, "read not possible: protected"},
    {0x2003, "read not possible: table missing"},
    {0x2004, "read not possible: data missing"},
    {0x2005, "read not possible: program missing"},
    {0x2006, "read not possible: file missing"},
    {0x2007, "read not possible: data mismatch"},
    {0x2101, "write not possible: read only"},
    {0x2102, "write not possible: protected (the data link table cannot be written)"},
    {0x2103, "write not possible: cannot register"},
    {0x2105, "write not possible: program missing"},
    {0x2106, "write not possible: file missing"},
    {0x2107, "write not possible: the file name already exists"},
    {0x2108, "write not possible: cannot change"},
    {0x2201, "not executable in the current mode: not possible during execution"},
    {0x2202, "not executable in the current mode: not possible while running"},
    {0x2203, "not executable in the current mode: the PLC is in PROGRAM mode"},
    {0x2204, "not executable in the current mode: the PLC is in DEBUG mode"},
    {0x2205, "not executable in the current mode: the PLC is in MONITOR mode"},
    {0x2206, "not executable in the current mode: the PLC is in RUN mode"},
    {0x2207, "not executable in the current mode: the node is not the polling node"},
    {0x2208, "not executable in the current mode: the step cannot be executed"},
    {0x2301, "no such device: file device missing"},
    {0x2302, "no such device: memory missing"},
    {0x2303, "no such device: clock missing"},
    {0x2401, "cannot start or stop: table missing"},
    {0x2502, "unit error: memory error"},
    {0x2503, "unit error: I/O setting error"},
    {0x2504, "unit error: too many I/O points"},
    {0x2505, "unit error: CPU bus error"},
    {0x2506, "unit error: I/O duplication"},
    {0x2507, "unit error: I/O bus error"},
    {0x2509, "unit error: SYSMAC BUS/2 error"},
    {0x250A, "unit error: CPU bus unit error"},
    {0x250D, "unit error: SYSMAC BUS number duplication"},
    {0x250F, "unit error: memory error"},
    {0x2510, "unit error: SYSMAC BUS terminator missing"},
    {0x2601, "command error: no protection"},
    {0x2602, "command error: incorrect password"},
    {0x2604, "command error: protected"},
    {0x2605, "command error: the service is already executing"},
    {0x2606, "command error: the service is stopped"},
    {0x2607, "command error: no execution right"},
    {0x2608, "command error: settings are not complete"},
    {0x2609, "command error: necessary items are not set"},
    {0x260A, "command error: the number is already defined"},
    {0x260B, "command error: the error will not clear"},
    {0x3001, "access right error: no access right"},
    {0x4001, "abort: service aborted"},
};

}  // namespace

const char* EndCodeMeaning(uint16_t endCode) {
    const uint16_t code = endCode & static_cast<uint16_t>(~(0x8000u | kEndCodeFatalCpuError | kEndCodeNonFatalCpuError));
    for (const EndCodeText& e : kEndCodes)
        if (e.code == code) return e.meaning;
    return "";
}

std::string CpuFlagsWarning(const char* origin, uint16_t endCode) {
    const char* what = "a non-fatal CPU unit error";
    if ((endCode & kEndCodeFatalCpuError) && (endCode & kEndCodeNonFatalCpuError))
        what = "fatal and non-fatal CPU unit errors";
    else if (endCode & kEndCodeFatalCpuError)
        what = "a fatal CPU unit error";
    char line[160];
    std::snprintf(line, sizeof line, "%s: WARNING - PLC reports %s, end-code [%04Xh].", origin, what,
                  static_cast<unsigned>(endCode));
    return line;
}

void AppendHex2(ByteBuffer& out, uint8_t b) {
    const uint8_t digits[2] = {static_cast<uint8_t>(kHexDigits[b >> 4]), static_cast<uint8_t>(kHexDigits[b & 0x0F])};
    out.Append(digits, 2);
}

uint8_t HexDigitValue(uint8_t c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return 0xFF;
}

void EncodeHostLinkFrame(const ByteBuffer& fins, uint8_t unit, ByteBuffer& out) {
    // The FCS is the XOR of every character from "@" to the last frame digit,
    // collected while the characters are written.
    uint8_t fcs = 0;
    auto put = [&](uint8_t c) {
        out.Append(c);
        fcs ^= c;
    };
    auto putHex = [&](uint8_t b) {
        put(static_cast<uint8_t>(kHexDigits[b >> 4]));
        put(static_cast<uint8_t>(kHexDigits[b & 0x0F]));
    };
    put('@');
    putHex(unit);
    put('F');
    put('A');
    put('0');
    for (uint32_t i = 0; i < fins.Length(); ++i) putHex(fins.Data()[i]);
    AppendHex2(out, fcs);
    out.Append('*');
    out.Append('\r');
}

HostLinkDecode DecodeHostLinkReply(const ByteBuffer& text, ByteBuffer& fins) {
    HostLinkDecode result;
    fins.Reset();
    const uint32_t n = text.Length();
    result.characters = n;
    const uint8_t* c = text.Data();
    if (n >= 11) {
        // Pairs from character 7 up to the FCS pair, which ends up as a trailing byte.
        for (uint32_t k = 7; k + 4 <= n; k += 2) {
            uint8_t high = HexDigitValue(c[k]);
            uint8_t low = HexDigitValue(c[k + 1]);
            // An invalid low digit gives 0xFF, an invalid high digit 0xF0 plus the low digit.
            fins.Append(static_cast<uint8_t>((high << 4) | low));
        }
    }
    // The FINS response needs its header and end code beside the FCS byte.
    if (n < 11 || fins.Length() < kResponseHeaderSize + 1) {
        result.status = HostLinkStatus::TooShort;
        return result;
    }
    uint8_t computed = 0;
    for (uint32_t i = 0; i + 4 < n; ++i) computed ^= c[i];
    result.computedFcs = computed;
    result.receivedFcs = static_cast<uint8_t>((HexDigitValue(c[n - 4]) << 4) | HexDigitValue(c[n - 3]));
    if (HexDigitValue(c[n - 4]) > 15 || HexDigitValue(c[n - 3]) > 15 || computed != result.receivedFcs)
        result.status = HostLinkStatus::BadFcs;
    return result;
}

uint32_t BcdDecode(uint32_t value) {
    static constexpr uint32_t kWeights[4] = {1, 100, 10000, 1000000};
    uint32_t result = 0;
    for (int i = 0; i < 4; ++i) {
        uint32_t byte = (value >> (8 * i)) & 0xFF;
        uint32_t high = byte >> 4, low = byte & 0x0F;
        uint32_t decoded = (high > 9 || low > 9) ? 255 : high * 10 + low;
        result += decoded * kWeights[i];
    }
    return result;
}

uint32_t BcdEncode(uint32_t value) {
    value %= 100000000u;
    uint32_t result = 0;
    for (int k = 0; k < 8; ++k) {
        result |= (value % 10) << (4 * k);
        value /= 10;
    }
    return result;
}

}  // namespace fins

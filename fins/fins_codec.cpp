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

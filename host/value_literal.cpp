#include "host/value_literal.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "platform/civil_date.h"
#include "platform/text.h"

namespace hostcli {
namespace {

struct TypeWord {
    const char* word;
    LiteralType type;
};

constexpr TypeWord kTypeWords[] = {
    {"null", LiteralType::Null}, {"i8", LiteralType::I8},   {"u8", LiteralType::U8},
    {"i16", LiteralType::I16},   {"u16", LiteralType::U16}, {"i32", LiteralType::I32},
    {"u32", LiteralType::U32},   {"r32", LiteralType::R32}, {"r64", LiteralType::R64},
    {"str", LiteralType::Str},   {"time", LiteralType::Time}, {"hv", LiteralType::Hv},
    {"bool", LiteralType::Bool},
};

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Length of a valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
    const platform::Utf8Sequence sequence = platform::DecodeUtf8(s, i);
    return sequence.valid ? sequence.length : 0;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

using platform::CivilFromDays;
using platform::DaysFromCivil;

std::string FormatTime(const HVTIME& t) { return UtcTimeText(t.seconds, t.milliseconds); }

bool ParseFixedDigits(std::string_view s, size_t pos, size_t n, unsigned* out) {
    if (pos + n > s.size()) return false;
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    *out = v;
    return true;
}

bool ParseTime(std::string_view s, HVTIME* out, std::string* error) {
    // YYYY-MM-DDTHH:MM:SS[.mmm]Z
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, ms = 0;
    bool ok = ParseFixedDigits(s, 0, 4, &y) && s.size() > 4 && s[4] == '-' && ParseFixedDigits(s, 5, 2, &mo) &&
              s.size() > 7 && s[7] == '-' && ParseFixedDigits(s, 8, 2, &d) && s.size() > 10 &&
              (s[10] == 'T' || s[10] == 't') && ParseFixedDigits(s, 11, 2, &h) && s.size() > 13 && s[13] == ':' &&
              ParseFixedDigits(s, 14, 2, &mi) && s.size() > 16 && s[16] == ':' && ParseFixedDigits(s, 17, 2, &se);
    size_t pos = 19;
    if (ok && pos < s.size() && s[pos] == '.') {
        ok = ParseFixedDigits(s, pos + 1, 3, &ms);
        pos += 4;
    }
    ok = ok && pos + 1 == s.size() && (s[pos] == 'Z' || s[pos] == 'z');
    if (!ok) {
        *error = "time '" + std::string(s) + "' is not of the form YYYY-MM-DDTHH:MM:SS.mmmZ";
        return false;
    }
    static constexpr unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
        mi > 59 || se > 59) {
        *error = "time '" + std::string(s) + "' is not a valid date and time";
        return false;
    }
    int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
    if (secs < 0 || secs > static_cast<int64_t>(UINT32_MAX)) {
        *error = "time '" + std::string(s) + "' is outside 1970-01-01 to 2106-02-07";
        return false;
    }
    out->seconds = static_cast<uint32_t>(secs);
    out->milliseconds = static_cast<uint16_t>(ms);
    return true;
}

// Integer text: optional sign, decimal or 0x hexadecimal, whole text.
bool ParseInteger(std::string_view s, int64_t* out) {
    bool negative = false;
    size_t pos = 0;
    if (pos < s.size() && (s[pos] == '-' || s[pos] == '+')) {
        negative = s[pos] == '-';
        ++pos;
    }
    int base = 10;
    if (s.size() - pos > 2 && s[pos] == '0' && (s[pos + 1] == 'x' || s[pos + 1] == 'X')) {
        base = 16;
        pos += 2;
    }
    if (pos >= s.size()) return false;
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data() + pos, s.data() + s.size(), magnitude, base);
    if (ec != std::errc() || end != s.data() + s.size()) return false;
    if (magnitude > (negative ? (uint64_t{1} << 63) : static_cast<uint64_t>(INT64_MAX))) return false;
    *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

template <class F>
bool ParseFloat(std::string_view s, F* out) {
    if (s.empty()) return false;
    const char* begin = s.data();
    if (*begin == '+') ++begin;  // from_chars takes no plus sign
    auto [end, ec] = std::from_chars(begin, s.data() + s.size(), *out);
    return ec == std::errc() && end == s.data() + s.size();
}

template <class F>
std::string FormatFloat(F number) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

std::string ToHex(const std::vector<unsigned char>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string SerializedLiteral(HVALUE value) {
    uint32_t size = hvGetSerializedSize(value);
    std::vector<unsigned char> bytes(size);
    if (size == 0 || hvSerialize(value, bytes.data(), size) != size) return "null";
    return "hv:" + ToHex(bytes);
}

bool ParseSerialized(std::string_view hex, HValueRef* out, std::string* error) {
    if (hex.empty() || hex.size() % 2 != 0) {
        *error = "hv: needs an even number of hexadecimal digits";
        return false;
    }
    std::vector<unsigned char> bytes(hex.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        int hi = HexDigit(hex[2 * i]);
        int lo = HexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            *error = "hv: holds a character that is not a hexadecimal digit";
            return false;
        }
        bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    uint32_t consumed = 0;
    HValueRef value = HValueRef::Adopt(hvDeserialize(bytes.data(), static_cast<uint32_t>(bytes.size()), &consumed));
    if (!value.Get()) {
        *error = "hv: data is not a serialized host value";
        return false;
    }
    if (consumed != bytes.size()) {
        *error = "hv: data has bytes after the serialized value";
        return false;
    }
    *out = std::move(value);
    return true;
}

bool SetInteger(LiteralType type, int64_t v, HVALUE out, std::string_view text, std::string* error) {
    struct Range {
        int64_t min;
        int64_t max;
    };
    Range r{};
    switch (type) {
        case LiteralType::I8: r = {INT8_MIN, INT8_MAX}; break;
        case LiteralType::U8: r = {0, UINT8_MAX}; break;
        case LiteralType::I16: r = {INT16_MIN, INT16_MAX}; break;
        case LiteralType::U16: r = {0, UINT16_MAX}; break;
        case LiteralType::I32: r = {INT32_MIN, INT32_MAX}; break;
        case LiteralType::U32: r = {0, UINT32_MAX}; break;
        default: return false;
    }
    if (v < r.min || v > r.max) {
        *error = "value '" + std::string(text) + "' is out of range for " + LiteralTypeName(type) + " (" +
                 std::to_string(r.min) + " to " + std::to_string(r.max) + ")";
        return false;
    }
    int ok = 0;
    switch (type) {
        case LiteralType::I8: ok = hvSetI8(out, static_cast<int8_t>(v)); break;
        case LiteralType::U8: ok = hvSetU8(out, static_cast<uint8_t>(v)); break;
        case LiteralType::I16: ok = hvSetI16(out, static_cast<int16_t>(v)); break;
        case LiteralType::U16: ok = hvSetU16(out, static_cast<uint16_t>(v)); break;
        case LiteralType::I32: ok = hvSetI32(out, static_cast<int32_t>(v)); break;
        case LiteralType::U32: ok = hvSetU32(out, static_cast<uint32_t>(v)); break;
        default: break;
    }
    if (!ok) *error = "the host value library refused the value";
    return ok != 0;
}

}  // namespace

bool ParseLiteralType(std::string_view word, bool allowBool, LiteralType* type) {
    for (const TypeWord& t : kTypeWords) {
        if (word == t.word) {
            if (t.type == LiteralType::Bool && !allowBool) return false;
            *type = t.type;
            return true;
        }
    }
    return false;
}

const char* LiteralTypeName(LiteralType type) {
    for (const TypeWord& t : kTypeWords)
        if (t.type == type) return t.word;
    return "?";
}

bool LiteralTypeOfCode(unsigned typeCode, LiteralType* type) {
    switch (typeCode) {
        case HV_I8: *type = LiteralType::I8; return true;
        case HV_U8: *type = LiteralType::U8; return true;
        case HV_I16: *type = LiteralType::I16; return true;
        case HV_U16: *type = LiteralType::U16; return true;
        case HV_I32: *type = LiteralType::I32; return true;
        case HV_U32: *type = LiteralType::U32; return true;
        case HV_R32: *type = LiteralType::R32; return true;
        case HV_R64: *type = LiteralType::R64; return true;
        case HV_STR: *type = LiteralType::Str; return true;
        case HV_TIME: *type = LiteralType::Time; return true;
        default: return false;
    }
}

std::string QuoteText(std::string_view text) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out = "'";
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; ++i; continue;
            case '\'': out += "\\'"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            default: break;
        }
        size_t len = Utf8SequenceLength(text, i);
        if (u < 0x20 || u == 0x7F || len == 0) {
            out += "\\x";
            out += kDigits[u >> 4];
            out += kDigits[u & 15];
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    out += "'";
    return out;
}

bool UnquoteText(std::string_view in, std::string* text, size_t* consumed, std::string* error) {
    if (in.empty() || in[0] != '\'') {
        *error = "text must be in single quotes, e.g. 'Ethernet'";
        return false;
    }
    std::string out;
    for (size_t i = 1; i < in.size(); ++i) {
        char c = in[i];
        if (c == '\'') {
            *text = std::move(out);
            *consumed = i + 1;
            return true;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= in.size()) break;
        switch (in[i]) {
            case '\\': out += '\\'; break;
            case '\'': out += '\''; break;
            case '"': out += '"'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'x': {
                int hi = i + 1 < in.size() ? HexDigit(in[i + 1]) : -1;
                int lo = i + 2 < in.size() ? HexDigit(in[i + 2]) : -1;
                if (hi < 0 || lo < 0) {
                    *error = "\\x needs two hexadecimal digits";
                    return false;
                }
                if (hi == 0 && lo == 0) {
                    *error = "a text cannot hold the character \\x00";
                    return false;
                }
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                *error = std::string("unknown escape '\\") + in[i] + "' (write \\\\ for a backslash)";
                return false;
        }
    }
    *error = "text has no closing quote";
    return false;
}

std::string FormatValueLiteral(HVALUE value) {
    unsigned type = hvGetType(value);
    switch (type) {
        case HV_NULL: return "null";
        case HV_I8: case HV_I16: case HV_I32: {
            int32_t n = 0;
            if (!hvGetI32(value, &n)) break;
            const char* word = type == HV_I8 ? "i8:" : type == HV_I16 ? "i16:" : "i32:";
            return word + std::to_string(n);
        }
        case HV_U8: case HV_U16: case HV_U32: {
            uint32_t n = 0;
            if (!hvGetU32(value, &n)) break;
            const char* word = type == HV_U8 ? "u8:" : type == HV_U16 ? "u16:" : "u32:";
            return word + std::to_string(n);
        }
        case HV_R32: {
            float f = 0;
            if (!hvGetR32(value, &f) || std::isnan(f)) break;  // NaN payloads only survive serialized
            return "r32:" + FormatFloat(f);
        }
        case HV_R64: {
            double d = 0;
            if (!hvGetR64(value, &d) || std::isnan(d)) break;
            return "r64:" + FormatFloat(d);
        }
        case HV_STR: {
            const char* text = nullptr;
            if (!hvGetStr(value, &text) || text == nullptr) break;
            return "str:" + QuoteText(text);
        }
        case HV_TIME: {
            HVTIME t{};
            if (!hvGetTime(value, &t) || t.milliseconds > 999) break;
            return "time:" + FormatTime(t);
        }
        default: break;
    }
    return SerializedLiteral(value);
}

std::string UtcTimeText(uint64_t seconds, unsigned milliseconds) {
    const auto days = static_cast<int64_t>(seconds / 86400);
    const auto rest = static_cast<unsigned>(seconds % 86400);
    int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    CivilFromDays(days, &y, &m, &d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ", static_cast<long long>(y), m, d,
                  rest / 3600, rest / 60 % 60, rest % 60, milliseconds);
    return buf;
}

bool ParseBooleanWord(std::string_view text, bool* on) {
    static const char* const kWords[][2] = {{"0", "1"}, {"false", "true"}, {"off", "on"}, {"no", "yes"}};
    for (const auto& pair : kWords) {
        for (int k = 0; k < 2; ++k) {
            if (!platform::EqualsNoCase(text, pair[k])) continue;
            *on = k == 1;
            return true;
        }
    }
    return false;
}

bool ParsePlainValue(LiteralType type, std::string_view text, HValueRef* out, std::string* error) {
    HValueRef value = HValueRef::Create();
    if (!value.Get()) {
        *error = "out of memory";
        return false;
    }
    HVALUE v = value.Get();
    switch (type) {
        case LiteralType::Null: break;
        case LiteralType::I8: case LiteralType::U8: case LiteralType::I16: case LiteralType::U16:
        case LiteralType::I32: case LiteralType::U32: {
            int64_t n = 0;
            if (!ParseInteger(text, &n)) {
                *error = "value '" + std::string(text) + "' is not a valid " + LiteralTypeName(type) + " number";
                return false;
            }
            if (!SetInteger(type, n, v, text, error)) return false;
            break;
        }
        case LiteralType::R32: {
            float f = 0;
            if (!ParseFloat(text, &f)) {
                *error = "value '" + std::string(text) + "' is not a valid r32 number";
                return false;
            }
            hvSetR32(v, f);
            break;
        }
        case LiteralType::R64: {
            double d = 0;
            if (!ParseFloat(text, &d)) {
                *error = "value '" + std::string(text) + "' is not a valid r64 number";
                return false;
            }
            hvSetR64(v, d);
            break;
        }
        case LiteralType::Str: {
            if (text.find('\0') != std::string_view::npos) {
                *error = "a text cannot hold the character \\x00";
                return false;
            }
            if (!hvSetStr(v, std::string(text).c_str())) {
                *error = "the host value library refused the text";
                return false;
            }
            break;
        }
        case LiteralType::Time: {
            HVTIME t{};
            if (!ParseTime(text, &t, error)) return false;
            hvSetTime(v, &t);
            break;
        }
        case LiteralType::Hv: return ParseSerialized(text, out, error);
        case LiteralType::Bool: {
            bool on = false;
            if (!ParseBooleanWord(text, &on)) {
                *error = "value '" + std::string(text) + "' is not a boolean (true/false, 1/0, on/off, yes/no)";
                return false;
            }
            hvSetI32(v, on ? 1 : 0);
            break;
        }
    }
    *out = std::move(value);
    return true;
}

bool ParseValueLiteral(std::string_view text, HValueRef* out, size_t* consumed, std::string* error) {
    size_t colon = text.find(':');
    size_t wordEnd = 0;
    while (wordEnd < text.size() && text[wordEnd] != ':' && !IsSpace(text[wordEnd]) && text[wordEnd] != '#')
        ++wordEnd;
    std::string_view word = text.substr(0, wordEnd);
    if (word.empty()) {
        *error = "missing value (write TYPE:VALUE, e.g. u32:1000 or str:'text')";
        return false;
    }
    LiteralType type{};
    if (!ParseLiteralType(word, false, &type)) {
        *error = "unknown type '" + std::string(word) + "'";
        return false;
    }
    if (type == LiteralType::Null) {
        // "null", or "null:" for symmetry with the other types.
        size_t used = wordEnd < text.size() && text[wordEnd] == ':' ? wordEnd + 1 : wordEnd;
        HValueRef value = HValueRef::Create();
        if (!value.Get()) {
            *error = "out of memory";
            return false;
        }
        *out = std::move(value);
        *consumed = used;
        return true;
    }
    if (colon != wordEnd) {
        *error = "missing ':' after type '" + std::string(word) + "'";
        return false;
    }
    std::string_view rest = text.substr(colon + 1);
    if (type == LiteralType::Str) {
        std::string s;
        size_t used = 0;
        if (!UnquoteText(rest, &s, &used, error)) return false;
        if (!ParsePlainValue(LiteralType::Str, s, out, error)) return false;
        *consumed = colon + 1 + used;
        return true;
    }
    size_t end = 0;
    while (end < rest.size() && !IsSpace(rest[end]) && rest[end] != '#') ++end;
    if (!ParsePlainValue(type, rest.substr(0, end), out, error)) return false;
    *consumed = colon + 1 + end;
    return true;
}

bool ParseWholeLiteral(std::string_view text, HValueRef* out, std::string* error) {
    size_t used = 0;
    if (!ParseValueLiteral(text, out, &used, error)) return false;
    if (used != text.size()) {
        *error = "unexpected text after the value: '" + std::string(text.substr(used)) + "'";
        return false;
    }
    return true;
}

bool ParseLooseValue(std::string_view text, unsigned hintTypeCode, HValueRef* out, std::string* error) {
    size_t colon = text.find(':');
    LiteralType type{};
    if (colon != std::string_view::npos && ParseLiteralType(text.substr(0, colon), false, &type))
        return ParseWholeLiteral(text, out, error);
    if (text == "null") return ParsePlainValue(LiteralType::Null, text, out, error);
    if (!text.empty() && text[0] == '\'') {
        std::string s;
        size_t used = 0;
        if (!UnquoteText(text, &s, &used, error)) return false;
        if (used != text.size()) {
            *error = "unexpected text after the quoted text: '" + std::string(text.substr(used)) + "'";
            return false;
        }
        return ParsePlainValue(LiteralType::Str, s, out, error);
    }
    if (LiteralTypeOfCode(hintTypeCode, &type)) return ParsePlainValue(type, text, out, error);
    int64_t n = 0;
    if (ParseInteger(text, &n)) {
        if (n >= INT32_MIN && n <= INT32_MAX) return ParsePlainValue(LiteralType::I32, text, out, error);
        if (n >= 0 && n <= static_cast<int64_t>(UINT32_MAX)) return ParsePlainValue(LiteralType::U32, text, out, error);
        *error = "number '" + std::string(text) + "' does not fit 32 bits (write r64:" + std::string(text) + ")";
        return false;
    }
    double d = 0;
    bool numeric = !text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == '.' ||
                                     (text[0] >= '0' && text[0] <= '9'));
    if (numeric && ParseFloat(text, &d)) return ParsePlainValue(LiteralType::R64, text, out, error);
    return ParsePlainValue(LiteralType::Str, text, out, error);
}

}  // namespace hostcli

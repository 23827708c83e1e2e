// Conversions between the scalar types of host values.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "hostvalue/value_object.h"

namespace hv {

bool IsInteger(unsigned type) { return type >= HV_I8 && type <= HV_U32; }

bool IsScalarDatumType(unsigned type) { return type <= HV_STR || type == HV_TIME; }

bool IsValidType(unsigned type) { return (type & ~0x80u) <= HV_LIST; }

void AssignInteger(Datum& d, uint8_t type, int64_t value) {
    d.type = type;
    switch (type) {
    case HV_I8: d.i = static_cast<int8_t>(value); break;
    case HV_U8: d.i = static_cast<uint8_t>(value); break;
    case HV_I16: d.i = static_cast<int16_t>(value); break;
    case HV_U16: d.i = static_cast<uint16_t>(value); break;
    case HV_I32: d.i = static_cast<int32_t>(value); break;
    default: d.i = static_cast<uint32_t>(value); break;
    }
    d.r = 0;
    d.time = HVTIME{};
    d.text.clear();
}

Datum MakeInteger(uint8_t type, int64_t value) {
    Datum d;
    AssignInteger(d, type, value);
    return d;
}

Datum MakeReal(uint8_t type, double value) {
    Datum d;
    d.type = type;
    d.r = type == HV_R32 ? static_cast<double>(static_cast<float>(value)) : value;
    return d;
}

Datum MakeText(std::string text) {
    Datum d;
    d.type = HV_STR;
    d.text = std::move(text);
    return d;
}

Datum MakeTime(const HVTIME& time) {
    Datum d;
    d.type = HV_TIME;
    d.time = time;
    return d;
}

namespace {

int DigitValue(char c, int base) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    return v < base ? v : -1;
}

}  // namespace

bool ParseInteger(const std::string& text, int64_t& out) {
    const char* p = text.data();
    const char* end = p + text.size();
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    int base = 10;
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (p == end) return false;
    uint64_t magnitude = 0;
    for (; p != end; ++p) {
        int digit = DigitValue(*p, base);
        if (digit < 0) return false;
        if (magnitude > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    if (negative) {
        if (magnitude > uint64_t(1) << 63) return false;
        out = static_cast<int64_t>(0 - magnitude);
    } else {
        out = static_cast<int64_t>(magnitude);  // above 2^63 wraps, read back as unsigned
    }
    return true;
}

bool ParseReal(const std::string& text, double& out) {
    int64_t whole = 0;
    if (ParseInteger(text, whole)) {
        out = static_cast<double>(whole);
        // A magnitude above 2^63 without a sign is an unsigned number.
        if (whole < 0 && text[0] != '-') out = static_cast<double>(static_cast<uint64_t>(whole));
        return true;
    }
    const char* p = text.data();
    const char* end = p + text.size();
    bool plus = p != end && *p == '+';  // from_chars takes '-' but not '+'
    if (plus) ++p;
    if (p == end || *p == '+' || (plus && *p == '-')) return false;
    double value = 0;
    auto [stop, ec] = std::from_chars(p, end, value, std::chars_format::general);
    if (ec != std::errc() || stop != end) return false;
    out = value;
    return true;
}

namespace {

// Truncates toward zero; values from -2^63 up to below 2^64 are representable.
bool RealToInt64(double r, int64_t& out) {
    if (std::isnan(r)) return false;
    double t = std::trunc(r);
    constexpr double kTwo63 = 9223372036854775808.0;
    if (t >= -kTwo63 && t < kTwo63) {
        out = static_cast<int64_t>(t);
        return true;
    }
    if (t >= kTwo63 && t < 2 * kTwo63) {
        out = static_cast<int64_t>(static_cast<uint64_t>(t));
        return true;
    }
    return false;
}

}  // namespace

bool ToInt64(const Datum& d, int64_t& out) {
    if (IsInteger(d.type)) {
        out = d.i;
        return true;
    }
    if (d.type == HV_R32 || d.type == HV_R64) return RealToInt64(d.r, out);
    if (d.type == HV_STR) {
        if (ParseInteger(d.text, out)) return true;
        double r = 0;
        return ParseReal(d.text, r) && RealToInt64(r, out);
    }
    return false;
}

bool ToDouble(const Datum& d, double& out) {
    if (IsInteger(d.type)) {
        out = static_cast<double>(d.i);
        return true;
    }
    if (d.type == HV_R32 || d.type == HV_R64) {
        out = d.r;
        return true;
    }
    if (d.type == HV_STR) return ParseReal(d.text, out);
    return false;
}

bool ToFloat(const Datum& d, float& out) {
    double r = 0;
    if (!ToDouble(d, r)) return false;
    // A finite double beyond the float range has no float to become.
    if (std::isfinite(r) && std::fabs(r) > static_cast<double>(std::numeric_limits<float>::max()))
        return false;
    out = static_cast<float>(r);
    return true;
}

namespace {

// Shortest text that reads back as the same number, independent of the locale.
std::string NumberText(const Datum& d) {
    if (IsInteger(d.type)) {
        // Every integer type fits int64 with its own value.
        uint64_t magnitude = d.i < 0 ? 0 - static_cast<uint64_t>(d.i) : static_cast<uint64_t>(d.i);
        char digits[24];
        char* p = digits + sizeof digits;
        do {
            *--p = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude);
        if (d.i < 0) *--p = '-';
        return std::string(p, digits + sizeof digits);
    }
    char buffer[64];
    std::to_chars_result result{};
    if (d.type == HV_R32)
        result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(d.r));
    else
        result = std::to_chars(buffer, buffer + sizeof buffer, d.r);
    return std::string(buffer, result.ptr);
}

}  // namespace

bool ConvertTo(const Datum& source, uint8_t type, Datum& out) {
    if (IsInteger(type)) {
        int64_t n = 0;
        if (!ToInt64(source, n)) return false;
        out = MakeInteger(type, n);
        return true;
    }
    if (type == HV_R32) {
        float f = 0;
        if (!ToFloat(source, f)) return false;
        out = MakeReal(type, f);
        return true;
    }
    if (type == HV_R64) {
        double r = 0;
        if (!ToDouble(source, r)) return false;
        out = MakeReal(type, r);
        return true;
    }
    if (type == HV_STR) {
        if (source.type == HV_STR) {
            out = source;
            return true;
        }
        if (IsInteger(source.type) || source.type == HV_R32 || source.type == HV_R64) {
            out = MakeText(NumberText(source));
            return true;
        }
        return false;
    }
    if (type == HV_TIME && source.type == HV_TIME) {
        out = source;
        return true;
    }
    return false;
}

}  // namespace hv

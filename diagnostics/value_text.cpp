// Text of host values and tag addresses. Everything renders straight into the
// caller's bounded sink; rendering stops at the first append that did not fit.
#include "diagnostics/value_text.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <charconv>
#include <cstring>

#include "platform/text.h"

namespace {

struct Calendar {
    uint16_t year, month, day, hour, minute, second;
};

// The local calendar time of a whole second, as hvTimeToCalendar gives it.
// Every trace renders now and a value's timestamp, nearly always of the same
// second or two: the last two seconds converted are kept per thread, so the
// C library's time zone conversion runs about once a second.
bool LocalCalendar(uint32_t seconds, Calendar* out) {
    struct Entry {
        bool valid;
        uint32_t seconds;
        Calendar calendar;
    };
    thread_local Entry cache[2] = {};
    thread_local unsigned next = 0;
    for (const Entry& e : cache) {
        if (e.valid && e.seconds == seconds) {
            *out = e.calendar;
            return true;
        }
    }
    const HVTIME time{seconds, 0};
    Calendar c{};
    uint16_t ms = 0;
    if (!hvTimeToCalendar(&time, &c.year, &c.month, &c.day, &c.hour, &c.minute, &c.second, &ms)) return false;
    cache[next] = Entry{true, seconds, c};
    next ^= 1u;
    *out = c;
    return true;
}

}  // namespace

TextSink::TextSink(char* buffer, size_t capacity, unsigned options)
    : m_start(buffer), m_capacity(buffer ? capacity : 0), m_cursor(buffer), m_remaining(m_capacity),
      m_options(options) {
    if (m_start) m_start[0] = '\0';
    HVTIME now{};
    hvGetCurrentTime(&now);
    Calendar today{};
    if (LocalCalendar(now.seconds, &today)) {
        const uint16_t year = today.year, month = today.month, day = today.day;
        m_year = year;
        m_month = static_cast<uint8_t>(month);
        m_day = static_cast<uint8_t>(day);
    }
}

bool TextSink::Append(const char* text) {
    if (text == nullptr || *text == '\0') return true;
    if (m_remaining == 0) {
        m_full = true;  // text was lost: Finish marks the cut
        return false;
    }
    size_t length = std::strlen(text);
    size_t copied = length < m_remaining ? length : m_remaining;
    std::memcpy(m_cursor, text, copied);
    m_cursor += copied;
    m_remaining -= copied;
    *m_cursor = '\0';
    if (copied < length) {
        m_full = true;
        return false;
    }
    return true;
}

bool TextSink::AppendF(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool fit = AppendV(format, args);
    va_end(args);
    return fit;
}

bool TextSink::AppendV(const char* format, va_list args) {
    if (m_remaining == 0) {
        m_full = true;
        return false;
    }
    int written = std::vsnprintf(m_cursor, m_remaining + 1, format, args);
    if (written < 0) {
        *m_cursor = '\0';
        m_full = true;
        return false;
    }
    if (static_cast<size_t>(written) > m_remaining) {
        m_cursor += m_remaining;  // vsnprintf kept the part that fits, terminated
        m_remaining = 0;
        m_full = true;
        return false;
    }
    m_cursor += written;
    m_remaining -= static_cast<size_t>(written);
    return true;
}

void TextSink::Finish() {
    if (m_full && m_capacity >= 3 && Length() >= 3) std::memcpy(m_cursor - 3, "...", 3);
}

namespace {

// Appends value in decimal with at least `width` digits (printf's "%0*u").
char* PutDigits(char* out, unsigned value, unsigned width) {
    char digits[12];
    unsigned count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count < width) digits[count++] = '0';
    while (count > 0) *out++ = digits[--count];
    return out;
}

// "[Y.MM.DD ]HH:MM:SS[.mmm]" as "%u.%02u.%02u %02u:%02u:%02u.%03u" made it: the
// date only when it is not the sink's today, the milliseconds only when not 0.
bool AppendTimeText(TextSink& sink, uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute,
                    uint16_t second, uint16_t ms) {
    char text[48];
    char* out = text;
    if (!(year == sink.Year() && month == sink.Month() && day == sink.Day())) {
        out = PutDigits(out, year, 1);
        *out++ = '.';
        out = PutDigits(out, month, 2);
        *out++ = '.';
        out = PutDigits(out, day, 2);
        *out++ = ' ';
    }
    out = PutDigits(out, hour, 2);
    *out++ = ':';
    out = PutDigits(out, minute, 2);
    *out++ = ':';
    out = PutDigits(out, second, 2);
    if (ms != 0) {
        *out++ = '.';
        out = PutDigits(out, ms, 3);
    }
    *out = '\0';
    return sink.Append(text);
}

bool AppendHostTime(TextSink& sink, const HVTIME& time) {
    Calendar c{};
    if (time.milliseconds > 999 || !LocalCalendar(time.seconds, &c)) return sink.Append("?TIMEX?");
    return AppendTimeText(sink, c.year, c.month, c.day, c.hour, c.minute, c.second, time.milliseconds);
}

// The timestamp, rounded to the millisecond; one outside the host time's range
// cannot be converted.
bool AppendTimestamp(TextSink& sink, double timestamp) {
    double t = timestamp + 0.0005;
    if (!(t >= 0.0 && t < 4294967296.0)) return sink.Append("?TIMEX?");
    double whole = std::floor(t);
    double ms = (t - whole) * 1000.0;
    HVTIME time{static_cast<uint32_t>(whole), static_cast<uint16_t>(ms >= 999.0 ? 999 : ms)};
    return AppendHostTime(sink, time);
}

bool AppendBody(TextSink& sink, HVALUE value);
bool AppendWhole(TextSink& sink, HVALUE value);

bool AppendList(TextSink& sink, HVALUE list) {
    if (!sink.AppendF("list(%u) {", hvListCount(list))) return false;
    HVPOSITION position = 0;
    bool first = true;
    for (HVALUE item = hvListFirst(list, &position); item; item = hvListNext(list, &position)) {
        if (!sink.Append(first ? " " : ", ") || !AppendWhole(sink, item)) return false;
        first = false;
    }
    return sink.Append(" }");
}

// Element i of a value, read as the given element type.
// Number text as printf's "%d", "%u", "%.7g" and "%.15g" would make it, without
// the format parser: a trace shows a value on every request. Non-finite numbers
// keep printf's own spelling.
template <typename T>
bool AppendNumber(TextSink& sink, T n) {
    char text[32];
    auto result = std::to_chars(text, text + sizeof(text) - 1, n);
    *result.ptr = '\0';
    return sink.Append(text);
}

bool AppendGeneral(TextSink& sink, double n, int precision) {
    if (!std::isfinite(n)) return sink.AppendF("%.*g", precision, n);
    char text[48];
    auto result = std::to_chars(text, text + sizeof(text) - 1, n, std::chars_format::general, precision);
    if (result.ec != std::errc()) return sink.AppendF("%.*g", precision, n);
    *result.ptr = '\0';
    return sink.Append(text);
}

bool AppendElement(TextSink& sink, HVALUE value, unsigned type, uint32_t index) {
    switch (type) {
    case HV_NULL: return sink.Append("null");
    case HV_I8:
    case HV_I16:
    case HV_I32: {
        int32_t n = 0;
        if (!hvGetElemI32(value, index, &n)) return sink.Append("?I32ERR?");
        return AppendNumber(sink, n);
    }
    case HV_U8:
    case HV_U16:
    case HV_U32: {
        uint32_t n = 0;
        if (!hvGetElemU32(value, index, &n)) return sink.Append("?U32ERR?");
        return AppendNumber(sink, n);
    }
    case HV_R32: {
        float n = 0;
        if (!hvGetElemR32(value, index, &n)) return sink.Append("?R32ERR?");
        return AppendGeneral(sink, static_cast<double>(n), 7);
    }
    case HV_R64: {
        double n = 0;
        if (!hvGetElemR64(value, index, &n)) return sink.Append("?R64ERR?");
        return AppendGeneral(sink, n, 15);
    }
    case HV_STR: {
        const char* text = nullptr;
        if (!hvGetElemStr(value, index, &text) || text == nullptr) return sink.Append("?STRERR?");
        return sink.Append("'") && sink.Append(text) && sink.Append("'");
    }
    case HV_VALUE: {
        HVALUE inner = nullptr;
        if (!hvGetElem(value, index, &inner) || inner == nullptr) return sink.Append("?HVALERR?");
        bool fit = AppendBody(sink, inner);
        hvRelease(inner);
        return fit;
    }
    case HV_TIME: {
        HVTIME time{};
        if (!hvGetElemTime(value, index, &time)) return sink.Append("?TIMEERR?");
        return AppendHostTime(sink, time);
    }
    case HV_LIST: {
        if (!(hvGetType(value) & HV_ARRAY)) return AppendList(sink, value);
        HVALUE list = nullptr;  // an element of an array of lists
        if (!hvGetElem(value, index, &list) || list == nullptr) return sink.Append("?HVALERR?");
        bool fit = AppendList(sink, list);
        hvRelease(list);
        return fit;
    }
    default: return sink.Append("?TYPE?");
    }
}

// The value without its prefix.
bool AppendBody(TextSink& sink, HVALUE value) {
    unsigned type = hvGetType(value);
    if (!(type & HV_ARRAY)) return AppendElement(sink, value, type, 0);
    unsigned element = type & ~unsigned(HV_ARRAY);
    uint32_t count = hvGetArraySize(value);
    if (!sink.AppendF("array(%u;%s) {", count, TypeName(element))) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (i > 0 && !sink.Append(",")) return false;
        if (!AppendElement(sink, value, element, i)) return false;
    }
    return sink.Append("}");
}

bool AppendWhole(TextSink& sink, HVALUE value) {
    if (value == nullptr || hvGetType(value) == HV_NULL) return sink.Append("<null>");
    if (!(sink.Options() & kTextNoPrefix)) {
        if (!sink.Append("(")) return false;
        uint16_t quality = hvGetQuality(value);
        if (quality != HV_QUALITY_GOOD && !sink.AppendF("%u; ", unsigned(quality))) return false;
        if (!AppendTimestamp(sink, hvGetTimestamp(value)) || !sink.Append(") ")) return false;
    }
    return AppendBody(sink, value);
}

bool AppendWide(TextSink& sink, const wchar_t* text) {
    if (text == nullptr) return true;
    // One character at a time, so nothing is allocated.
    char utf8[5];
    while (*text) {
        char32_t c;
        text += platform::DecodeWide(text, &c);
        platform::EncodeUtf8(c, utf8);
        if (!sink.Append(utf8)) return false;
    }
    return true;
}

bool Empty(const wchar_t* text) { return text == nullptr || *text == L'\0'; }

// Names, numbers and cookie: the part both tag text forms share.
bool AppendTagCommon(TextSink& sink, const wchar_t* tagName, const wchar_t* stringParam, int16_t n1, int16_t n2,
                     int16_t n3, int16_t n4, const void* cookie) {
    bool named = false;
    if (!Empty(tagName)) {
        if (!sink.Append("{") || !AppendWide(sink, tagName) || !sink.Append("}'") ||
            !AppendWide(sink, stringParam) || !sink.Append("'"))
            return false;
        named = true;
    } else if (!Empty(stringParam)) {
        if (!sink.Append("'") || !AppendWide(sink, stringParam) || !sink.Append("'")) return false;
        named = true;
    }
    if (!(named && n1 == 0 && n2 == 0 && n3 == 0 && n4 == 0)) {
        // "%u.%u.%u.%u" without a printf: every traced request shows it.
        char numbers[24];
        char* out = numbers;
        const int16_t parts[4] = {n1, n2, n3, n4};
        for (int i = 0; i < 4; ++i) {
            if (i > 0) *out++ = '.';
            char digits[5];
            int count = 0;
            unsigned value = uint16_t(parts[i]);
            do {
                digits[count++] = static_cast<char>('0' + value % 10);
                value /= 10;
            } while (value != 0);
            while (count > 0) *out++ = digits[--count];
        }
        *out = '\0';
        if (!sink.Append(numbers)) return false;
    }
    // The whole pointer: on 64 bits its upper half tells cookies apart too.
    if (cookie != nullptr && !sink.AppendF(".Blob:%08" PRIXPTR, reinterpret_cast<uintptr_t>(cookie))) return false;
    return true;
}

}  // namespace

void AppendValueText(TextSink& sink, HVALUE value) { AppendWhole(sink, value); }

void AppendTagText(TextSink& sink, const IORequest& request) {
    // The string parameter field exists only from layout version 5 on.
    const wchar_t* stringParam = request.version >= IO_REQUEST_VERSION_STRING_PARAM ? request.stringParam : nullptr;
    if (!AppendTagCommon(sink, request.tagName, stringParam, request.n1, request.n2, request.n3, request.n4,
                         request.cookie))
        return;
    if (request.service & IO_SERVICE_BIT_BLOCK) {
        if (!sink.AppendF("[%u]", unsigned(request.blockSize))) return;
        if ((request.service & IO_SERVICE_BIT_ELEMENT) && !sink.AppendF(".%u", unsigned(request.index))) return;
    }
    if (request.service & IO_SERVICE_BIT_MASK)
        sink.AppendF(";and=%04X;or=%04X", unsigned(request.andMask), unsigned(request.orMask));
}

void AppendTagText(TextSink& sink, const wchar_t* tagName, const wchar_t* stringParam,
                   const TagDefinition& definition) {
    // Fields of the packed record are copied out before use.
    const int16_t n1 = definition.n1, n2 = definition.n2, n3 = definition.n3, n4 = definition.n4;
    const uint16_t blockSize = definition.blockSize;
    void* const cookie = definition.cookie;
    if (!AppendTagCommon(sink, tagName, stringParam, n1, n2, n3, n4, cookie)) return;
    if (blockSize > 1) sink.AppendF("[%u]", unsigned(blockSize));
}

std::string ValueText(HVALUE value, unsigned options, size_t capacity) {
    std::string buffer(capacity + 1, '\0');
    TextSink sink(buffer.data(), capacity, options);
    AppendValueText(sink, value);
    sink.Finish();
    buffer.resize(sink.Length());
    return buffer;
}

std::string ServiceName(uint16_t service) {
    switch (service) {
    case IO_SERVICE_READ_VALUE: return "ReadValue";
    case IO_SERVICE_WRITE_VALUE: return "WriteValue";
    case IO_SERVICE_READ_BLOCK: return "ReadBlock";
    case IO_SERVICE_WRITE_BLOCK: return "WriteBlock";
    case IO_SERVICE_READ_BLOCK_ELEMENT: return "ReadBlockElement";
    case IO_SERVICE_WRITE_BLOCK_ELEMENT: return "WriteBlockElement";
    case IO_SERVICE_MASK_WRITE_VALUE: return "MaskWriteValue";
    case IO_SERVICE_MASK_WRITE_BLOCK_ELEMENT: return "MaskWriteBlockElement";
    default: break;
    }
    char text[64];
    std::snprintf(text, sizeof text, "<unknown driver service(%u,%04X)>", unsigned(service), unsigned(service));
    return text;
}

const char* TypeName(unsigned typeCode) {
    static const char* const kNames[] = {"null", "I8",  "U8",  "I16",  "U16",  "I32", "U32",
                                         "R32",  "R64", "STR", "HVAL", "TIME", "LIST"};
    return typeCode < sizeof kNames / sizeof kNames[0] ? kNames[typeCode] : "?TYPE?";
}

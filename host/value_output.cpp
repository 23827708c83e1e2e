#include "host/value_output.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "host/value_literal.h"
#include "runtime/refcount.h"

namespace hostcli {
namespace {

template <class F>
std::string FloatText(F number) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
    return ec == std::errc() ? std::string(buf, end) : std::string("nan");
}

// A double for a person: its shortest round-trip text, unless that needs more
// than 15 significant digits (3002 ms x 0.001 is 3.0020000000000002), then the
// 15 digits a double surely holds, shortest ("3.002").
std::string PersonDoubleText(double d) {
    std::string exact = FloatText(d);
    size_t digits = 0;
    bool leading = true;
    for (char c : exact) {
        if (c == 'e' || c == 'E') break;
        if (c < '0' || c > '9') continue;
        if (leading && c == '0') continue;
        leading = false;
        ++digits;
    }
    if (digits <= 15) return exact;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", d);
    return buf;
}

std::string TimeText(HVALUE value) {
    HVTIME t{};
    if (!hvGetTime(value, &t)) return "?";
    return UtcTimestampText(t.seconds + t.milliseconds / 1000.0);
}

bool IntegerText(HVALUE value, unsigned type, std::string* out) {
    switch (type) {
        case HV_I8: case HV_I16: case HV_I32: {
            int32_t n = 0;
            if (!hvGetI32(value, &n)) return false;
            *out = std::to_string(n);
            return true;
        }
        case HV_U8: case HV_U16: case HV_U32: {
            uint32_t n = 0;
            if (!hvGetU32(value, &n)) return false;
            *out = std::to_string(n);
            return true;
        }
        default: return false;
    }
}

// Calls f(element) for every element of an array or item of a list.
template <class F>
void ForEachItem(HVALUE value, F f) {
    unsigned type = hvGetType(value);
    if (type == HV_LIST) {
        HVPOSITION position = 0;
        for (HVALUE item = hvListFirst(value, &position); item; item = hvListNext(value, &position)) f(item);
        return;
    }
    uint32_t n = hvGetArraySize(value);
    for (uint32_t i = 0; i < n; ++i) {
        HVALUE raw = nullptr;
        if (!hvGetElem(value, i, &raw)) {
            f(nullptr);
            continue;
        }
        HValueRef item = HValueRef::Adopt(raw);
        f(item.Get());
    }
}

}  // namespace

std::string PlainValueText(HVALUE value) {
    unsigned type = hvGetType(value);
    std::string text;
    if (!value || type == HV_NULL) return "null";
    if ((type & HV_ARRAY) != 0 || type == HV_LIST) {
        bool first = true;
        ForEachItem(value, [&](HVALUE item) {
            if (!first) text += ' ';
            first = false;
            text += PlainValueText(item);
        });
        return text;
    }
    if (IntegerText(value, type, &text)) return text;
    switch (type) {
        case HV_R32: {
            float f = 0;
            return hvGetR32(value, &f) ? FloatText(f) : "?";
        }
        case HV_R64: {
            double d = 0;
            return hvGetR64(value, &d) ? PersonDoubleText(d) : "?";
        }
        case HV_STR: {
            const char* s = nullptr;
            return hvGetStr(value, &s) && s ? std::string(s) : std::string();
        }
        case HV_TIME: return TimeText(value);
        case HV_VALUE: {
            HVALUE raw = nullptr;
            if (!hvGetValue(value, &raw)) return "null";
            HValueRef inner = HValueRef::Adopt(raw);
            return PlainValueText(inner.Get());
        }
        default: return "?";
    }
}

std::string JsonText(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json JsonValue(HVALUE value) {
    unsigned type = hvGetType(value);
    if (!value || type == HV_NULL) return nullptr;
    if ((type & HV_ARRAY) != 0 || type == HV_LIST) {
        Json items = Json::array();
        ForEachItem(value, [&](HVALUE item) { items.push_back(JsonValue(item)); });
        return items;
    }
    switch (type) {
        case HV_I8: case HV_I16: case HV_I32: {
            int32_t n = 0;
            return hvGetI32(value, &n) ? Json(n) : Json(nullptr);
        }
        case HV_U8: case HV_U16: case HV_U32: {
            uint32_t n = 0;
            return hvGetU32(value, &n) ? Json(n) : Json(nullptr);
        }
        case HV_R32: case HV_R64: {
            double d = 0;
            if (!hvGetR64(value, &d) || !std::isfinite(d)) return nullptr;
            // A float as its shortest text reads it (1.1, not 1.100000023841858).
            return type == HV_R32 ? Json(std::strtod(FloatText(static_cast<float>(d)).c_str(), nullptr)) : Json(d);
        }
        case HV_STR: return PlainValueText(value);
        case HV_TIME: return TimeText(value);
        case HV_VALUE: {
            HVALUE raw = nullptr;
            if (!hvGetValue(value, &raw)) return nullptr;
            HValueRef inner = HValueRef::Adopt(raw);
            return JsonValue(inner.Get());
        }
        default: return nullptr;
    }
}

HVALUE ShownValue(HVALUE value, bool singleTag) {
    if (singleTag && hvGetType(value) == (HV_ARRAY | HV_VALUE) && hvGetArraySize(value) == 1) {
        HVALUE raw = nullptr;
        if (hvGetElem(value, 0, &raw)) {
            // An element of an array of values is the array's own: the array keeps it alive.
            hvRelease(raw);
            return raw;
        }
    }
    return value;
}

std::string ShownTypeName(HVALUE value) {
    unsigned type = hvGetType(value);
    if (type == HV_VALUE) {
        HVALUE raw = nullptr;
        if (!hvGetValue(value, &raw)) return hvTypeName(type);
        HValueRef inner = HValueRef::Adopt(raw);
        return ShownTypeName(inner.Get());
    }
    if (type != (HV_ARRAY | HV_VALUE) || hvGetArraySize(value) == 0) return hvTypeName(type);
    std::string common;
    bool same = true;
    ForEachItem(value, [&](HVALUE item) {
        std::string t = item ? ShownTypeName(item) : "NULL";
        if (common.empty()) common = t;
        same = same && t == common;
    });
    return same ? "array(" + common + ")" : std::string(hvTypeName(type));
}

std::string UtcTimestampText(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 253402300799.0) return "?";
    auto whole = static_cast<time_t>(seconds);
    int ms = static_cast<int>(std::lround((seconds - static_cast<double>(whole)) * 1000.0));
    if (ms >= 1000) {
        ++whole;
        ms -= 1000;
    }
    return UtcTimeText(static_cast<uint64_t>(whole), static_cast<unsigned>(ms));
}

std::string LocalClockText(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 4294967295.0) return "?";
    HVTIME t{};
    t.seconds = static_cast<uint32_t>(seconds);
    long ms = std::lround((seconds - t.seconds) * 1000.0);
    t.milliseconds = static_cast<uint16_t>(ms > 999 ? 999 : ms);
    uint16_t y, mo, d, h, mi, s, m;
    if (!hvTimeToCalendar(&t, &y, &mo, &d, &h, &mi, &s, &m)) return "?";
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03u", unsigned{h}, unsigned{mi}, unsigned{s}, unsigned{m});
    return buf;
}

std::string HexResult(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(hr));
    return buf;
}

std::string ResultName(HRESULT hr) {
    struct Named {
        HRESULT hr;
        const char* name;
    };
    static const Named kNames[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_NOTIMPL, "E_NOTIMPL"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_POINTER, "E_POINTER"},
        {E_FAIL, "E_FAIL"},
        {E_UNEXPECTED, "E_UNEXPECTED"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {IO_E_TIMEOUT, "IO_E_TIMEOUT"},
        {IO_E_INTERFACE_NONE, "IO_E_INTERFACE_NONE"},
        {IO_E_TAG_NOT_VALIDATED, "IO_E_TAG_NOT_VALIDATED"},
        {IO_E_NOT_STARTED, "IO_E_NOT_STARTED"},
        {IO_S_CONNECTING, "IO_S_CONNECTING"},
    };
    for (const Named& n : kNames)
        if (n.hr == hr) return n.name;
    auto u = static_cast<uint32_t>(hr);
    if ((u & 0xFFFF0000u) == 0x80070000u) return "system error " + std::to_string(u & 0xFFFFu);
    return "unknown";
}

std::string ResultMeaning(HRESULT hr) {
    switch (hr) {
        case IO_E_NOT_STARTED: return "the driver is not started";
        case IO_E_TIMEOUT: return "no complete reply in time";
        case IO_E_INTERFACE_NONE: return "no interface is configured (IO.Type is 'None')";
        case IO_E_TAG_NOT_VALIDATED: return "the tag was not validated";
        case E_NOTIMPL: return "the driver does not implement this";
        case E_INVALIDARG: return "an argument is not valid";
        case E_OUTOFMEMORY: return "out of memory";
        default: return "the driver logged no reason";
    }
}

std::string ReasonFromLog(const std::vector<std::string>& lines) {
    static const char* const kFailureWords[] = {"error", "fail", "timeout", "time-out", "timed out", "lost",
                                                "not connected", "refused", "invalid", "unknown", "cannot",
                                                "could not", "not found", "no such",
                                                // the modem layer's refusals
                                                "no call", "reentered", "not yet open", "in course"};
    std::vector<std::string> picked;
    for (const std::string& line : lines) {
        size_t tab = line.find('\t');
        std::string text = tab == std::string::npos ? line : line.substr(tab + 1);
        // The configuration dump names keys ("IO.TimeoutMs"), and the request
        // trace lines (one line "==> ...", or the closing "<== ...") only repeat the result code.
        if (text.rfind("  - ", 0) == 0 || text.rfind("Current configuration", 0) == 0 || text.rfind("<==", 0) == 0 ||
            text.rfind("==>", 0) == 0)
            continue;
        std::string lower = text;
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        bool failure = false;
        for (const char* word : kFailureWords) failure = failure || lower.find(word) != std::string::npos;
        if (!failure) continue;
        while (!text.empty() && (text.back() == ' ' || text.back() == '.' || text.back() == '!')) text.pop_back();
        bool seen = false;
        for (const std::string& p : picked) seen = seen || p == text;
        if (!seen && !text.empty()) picked.push_back(text);
    }
    // The last few tell the story; earlier ones are usually their causes repeated.
    constexpr size_t kKeep = 4;
    size_t from = picked.size() > kKeep ? picked.size() - kKeep : 0;
    std::string reason;
    for (size_t i = from; i < picked.size(); ++i) reason += (reason.empty() ? "" : "; ") + picked[i];
    return reason;
}

}  // namespace hostcli

// Text of host values and tag addresses, rendered into bounded sinks. Used by
// the request trace, the configuration messages and the validation lines.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "halvorn/driver.h"
#include "halvorn/hvalue.h"
#include "platform/compiler.h"

// Sink option: omit the "(quality; time) " prefix of values.
constexpr unsigned kTextNoPrefix = 1;

// A bounded text sink over a caller's buffer of capacity + 1 characters.
class TextSink {
public:
    TextSink(char* buffer, size_t capacity, unsigned options = 0);
    // Both report whether everything fit; once full, further appends fail.
    bool Append(const char* text);
    bool AppendF(const char* format, ...) HALVORN_PRINTF(2, 3);
    bool AppendV(const char* format, va_list args) HALVORN_PRINTF(2, 0);
    // When full (and capacity >= 3) the last three characters become "...".
    void Finish();

    const char* Text() const { return m_start ? m_start : ""; }
    size_t Length() const { return m_capacity - m_remaining; }
    bool Full() const { return m_full; }
    unsigned Options() const { return m_options; }
    // Reference date (today by the host value library's clock).
    uint16_t Year() const { return m_year; }
    uint8_t Month() const { return m_month; }
    uint8_t Day() const { return m_day; }

private:
    char* m_start;
    size_t m_capacity;
    char* m_cursor;
    size_t m_remaining;
    bool m_full = false;
    uint16_t m_year = 0;
    uint8_t m_month = 0;
    uint8_t m_day = 0;
    unsigned m_options;
};

// The value with its prefix (unless the sink omits it), e.g. "(10:15:30.250) 25".
void AppendValueText(TextSink& sink, HVALUE value);
// Request form of a tag text, e.g. "1.0.82.100[10].3".
void AppendTagText(TextSink& sink, const IORequest& request);
// Definition form, used by validation.
void AppendTagText(TextSink& sink, const wchar_t* tagName, const wchar_t* stringParam,
                   const TagDefinition& definition);

// Convenience: a value rendered into a sink of the given capacity.
std::string ValueText(HVALUE value, unsigned options = 0, size_t capacity = 2047);
// The configuration messages' form: no prefix, 2047 characters.
inline std::string ConfigValueText(HVALUE value) { return ValueText(value, kTextNoPrefix, 2047); }

// Service names ("ReadValue", ...) and type names ("U16", ...).
std::string ServiceName(uint16_t service);
const char* TypeName(unsigned typeCode);

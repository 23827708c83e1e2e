// Text encodings and name comparison, in one place for every folder.
//
//  - UTF-8 <-> UTF-16 / UTF-32, and wide text (wchar_t: UTF-32 on Linux,
//    UTF-16 on Windows, chosen by its size) <-> UTF-8. Nothing depends on the
//    C locale. Whatever cannot be converted becomes U+FFFD: a surrogate or a
//    value beyond U+10FFFF in UTF-32, an unpaired surrogate in UTF-16, and in
//    UTF-8 a stray byte or a broken, overlong or out-of-range sequence (one
//    replacement for the lead and the continuation bytes it took).
//  - Names (configuration keys, interface types, area names) compare without
//    case for ASCII letters only; every other byte compares as it is, and
//    ordering is by the upper-case form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// One UTF-8 sequence at text[pos] (pos < text.size()).
struct Utf8Sequence {
    char32_t codePoint;  // U+FFFD when not valid
    size_t length;       // bytes taken, at least 1
    bool valid;
};
Utf8Sequence DecodeUtf8(std::string_view text, size_t pos);
// The UTF-8 form of c into out (NUL-terminated); returns its length (1 to 4).
size_t EncodeUtf8(char32_t c, char out[5]);
// One code point of wide text at p (*p not NUL): a UTF-16 surrogate pair is
// combined. Returns the wchar_t units taken (1 or 2).
size_t DecodeWide(const wchar_t* p, char32_t* codePoint);

std::string Utf32ToUtf8(std::u32string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
std::u32string Utf8ToUtf32(std::string_view text);
std::u16string Utf8ToUtf16(std::string_view text);
// Null gives an empty text.
std::string WideToUtf8(const wchar_t* text);
std::wstring Utf8ToWide(const char* text);

constexpr char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
// <0, 0 or >0 as a is ordered before, equal to or after b.
int CompareNoCase(std::string_view a, std::string_view b);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// Ordering for maps keyed by names; finds by a plain view without a copy.
struct NoCaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return CompareNoCase(a, b) < 0; }
};

}  // namespace platform

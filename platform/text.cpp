// Encodings and name comparison behind platform/text.h; portable code only.
#include "platform/text.h"

namespace platform {
namespace {

// 0xD800 to 0xDFFF are reserved for UTF-16 pairs, so a value in that range is never a character by
// itself, whichever encoding it came from.
bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool IsScalar(char32_t c) { return c <= 0x10FFFF && !IsSurrogate(c); }

// Malformed input reaches sink as U+FFFD. DecodeUtf8 reports a length of at least 1 even then, so
// the loop always moves on and ends.
template <class Sink>
void ForEachUtf8(std::string_view text, Sink sink) {
    for (size_t pos = 0; pos < text.size();) {
        Utf8Sequence s = DecodeUtf8(text, pos);
        sink(s.codePoint);
        pos += s.length;
    }
}

void AppendUtf16(std::u16string& out, char32_t c) {
    // Must come before the split below: a value above 0x10FFFF would overflow the 20 bits that a
    // pair can carry.
    if (!IsScalar(c)) c = kReplacementCharacter;
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        // U+1F600 leaves 0xF600: the top ten bits 0x3D give 0xD83D, the low ten bits 0x200 give
        // 0xDE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

// One code point of UTF-16 at p[0..left): a valid pair is combined, an
// unpaired surrogate becomes U+FFFD.
size_t DecodeUtf16(const char16_t* p, size_t left, char32_t* c) {
    char32_t first = p[0];
    // left is tested before p[1] is read, so a high surrogate at the very end counts as unpaired.
    if (first >= 0xD800 && first <= 0xDBFF && left > 1 && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
        *c = 0x10000 + ((first - 0xD800) << 10) + (char32_t(p[1]) - 0xDC00);
        return 2;
    }
    *c = IsSurrogate(first) ? kReplacementCharacter : first;
    // Only the unpaired unit is consumed; the unit after it is decoded afresh.
    return 1;
}

void AppendUtf8(std::string& out, char32_t c) {
    // Four bytes at most plus the NUL that EncodeUtf8 writes. Only the returned length is
    // appended, so the NUL stays out of the string.
    char bytes[5];
    out.append(bytes, EncodeUtf8(c, bytes));
}

}  // namespace

// pos must be less than text.size(), as the lead byte is read unchecked.
Utf8Sequence DecodeUtf8(std::string_view text, size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return {lead, 1, true};
    size_t extra = 0;
    char32_t c = 0;
    char32_t least = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        c = lead & 0x1F, extra = 1, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        c = lead & 0x0F, extra = 2, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        c = lead & 0x07, extra = 3, least = 0x10000;
    } else {
        return {kReplacementCharacter, 1, false};  // a stray continuation byte or an impossible lead
    }
    size_t taken = 0;
    while (taken < extra && pos + 1 + taken < text.size()) {
        const auto next = static_cast<unsigned char>(text[pos + 1 + taken]);
        // The offending byte is not consumed: E2 41 yields U+FFFD with length 1, and the next call
        // still reads the "A".
        if ((next & 0xC0) != 0x80) break;
        c = (c << 6) | (next & 0x3F);
        ++taken;
    }
    // least catches overlong forms: E0 80 80 decodes to 0, below 0x800, and becomes one U+FFFD of
    // length 3. ED A0 80 gives 0xD800 and fails as a surrogate.
    if (taken < extra || c < least || !IsScalar(c)) return {kReplacementCharacter, 1 + taken, false};
    return {c, 1 + extra, true};
}

size_t EncodeUtf8(char32_t c, char out[5]) {
    if (!IsScalar(c)) c = kReplacementCharacter;
    size_t n;
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        n = 1;
    } else if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000) {
        // U+20AC becomes E2 82 AC.
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        n = 3;
    } else {
        out[0] = static_cast<char>(0xF0 | (c >> 18));
        out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (c & 0x3F));
        n = 4;
    }
    out[n] = '\0';
    return n;
}

// p must not point at the terminating NUL, since p[1] is read where wchar_t has two bytes.
size_t DecodeWide(const wchar_t* p, char32_t* codePoint) {
    if constexpr (sizeof(wchar_t) == 2) {
        const char16_t units[2] = {static_cast<char16_t>(p[0]), static_cast<char16_t>(p[1])};
        // p[1] is readable: p[0] is not the terminating NUL.
        return DecodeUtf16(units, 2, codePoint);
    } else {
        *codePoint = static_cast<char32_t>(p[0]);
        // The value is passed on unchecked; WideToUtf8 gets U+FFFD for an invalid one through
        // EncodeUtf8.
        return 1;
    }
}

std::string Utf32ToUtf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) AppendUtf8(out, c);
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        char32_t c;
        i += DecodeUtf16(text.data() + i, text.size() - i, &c);
        AppendUtf8(out, c);
    }
    return out;
}

std::u32string Utf8ToUtf32(std::string_view text) {
    std::u32string out;
    ForEachUtf8(text, [&](char32_t c) { out += c; });
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    ForEachUtf8(text, [&](char32_t c) { AppendUtf16(out, c); });
    return out;
}

std::string WideToUtf8(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    while (*text) {
        char32_t c;
        text += DecodeWide(text, &c);
        AppendUtf8(out, c);
    }
    return out;
}

std::wstring Utf8ToWide(const char* text) {
    std::wstring out;
    if (text == nullptr) return out;
    if constexpr (sizeof(wchar_t) == 2) {
        std::u16string units = Utf8ToUtf16(text);
        out.assign(units.begin(), units.end());
    } else {
        ForEachUtf8(text, [&](char32_t c) { out += static_cast<wchar_t>(c); });
    }
    return out;
}

// Bytes compare as unsigned, so those from 0x80 up sort after ASCII. When one text is a prefix of
// the other the shorter sorts first: "COM1" against "com10" gives -1.
int CompareNoCase(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(UpperAscii(a[i]));
        const auto cb = static_cast<unsigned char>(UpperAscii(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && CompareNoCase(a, b) == 0; }

// The size test is needed because substr would just shorten a text that is too short. An empty
// prefix matches everything.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace platform

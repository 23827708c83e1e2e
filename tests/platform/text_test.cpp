#include "platform/text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace platform;

// Valid text in all three encodings: ASCII, two-, three- and four-byte forms,
// the last code points before and at the surrogate gap and at the top.
struct ValidCase {
    std::string utf8;
    std::u16string utf16;
    std::u32string utf32;
};
const ValidCase kValid[] = {
    {"", u"", U""},
    {"Az", u"Az", U"Az"},
    {"A\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80z", u"A\u00e4\u20ac\U0001F600z", U"A\u00e4\u20ac\U0001F600z"},
    {"\xed\x9f\xbf\xee\x80\x80", u"\uD7FF\uE000", U"\uD7FF\uE000"},
    {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", u"\U00010000\U0010FFFF", U"\U00010000\U0010FFFF"},
};

TEST(TextConversion, ValidTextRoundTripsThroughEveryEncoding) {
    for (const auto& c : kValid) {
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(Utf8ToUtf32(c.utf8), c.utf32) << c.utf8;
        EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
        EXPECT_EQ(Utf32ToUtf8(c.utf32), c.utf8) << c.utf8;
        // wchar_t is UTF-16 on Windows, UTF-32 elsewhere.
        const std::wstring wide = sizeof(wchar_t) == 2 ? std::wstring(c.utf16.begin(), c.utf16.end())
                                                       : std::wstring(c.utf32.begin(), c.utf32.end());
        EXPECT_EQ(WideToUtf8(wide.c_str()), c.utf8);
        EXPECT_EQ(Utf8ToWide(c.utf8.c_str()), wide);
    }
    // A pair becomes one code point: U+1F600 is D83D DE00.
    EXPECT_EQ(Utf8ToUtf16("\xf0\x9f\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
    EXPECT_EQ(WideToUtf8(nullptr), "");
    EXPECT_EQ(Utf8ToWide(nullptr), L"");
}

TEST(TextConversion, BrokenUtf8BecomesOneReplacementPerSequence) {
    const std::pair<std::string, std::u32string> broken[] = {
        {"\xc3", U"\uFFFD"},                      // cut at the end
        {"\xc3" "A", U"\uFFFD" U"A"},             // continuation missing
        {"\xe2\x82", U"\uFFFD"},                  // three-byte form cut after two
        {"\xc0\xaf", U"\uFFFD\uFFFD"},            // impossible lead, stray continuation
        {"\xe0\x80\x80", U"\uFFFD"},              // overlong
        {"\xed\xa0\x80", U"\uFFFD"},              // surrogate
        {"\xf4\x90\x80\x80", U"\uFFFD"},          // beyond U+10FFFF
        {"\xf8\x88\x80\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},  // five-byte form
        {"\x80x", U"\uFFFD" U"x"},
    };
    for (const auto& [in, out] : broken) {
        EXPECT_EQ(Utf8ToUtf32(in), out) << in;
        EXPECT_EQ(Utf8ToWide(in.c_str()), std::wstring(out.begin(), out.end())) << in;
        EXPECT_FALSE(DecodeUtf8(in, 0).valid) << in;
    }
}

TEST(TextConversion, UnpairedSurrogatesAndOutOfRangeValuesBecomeReplacements) {
    const std::pair<std::u16string, std::string> utf16[] = {
        {{u'a', 0xD800}, "a\xef\xbf\xbd"},             // high surrogate at the end
        {{0xD800, u'b'}, "\xef\xbf\xbd" "b"},          // high surrogate before a normal unit
        {{0xDC00, 0xD800}, "\xef\xbf\xbd\xef\xbf\xbd"},  // reversed pair
        {{0xD83D, 0xD83D, 0xDE00}, "\xef\xbf\xbd\xf0\x9f\x98\x80"},
    };
    for (const auto& [in, out] : utf16) EXPECT_EQ(Utf16ToUtf8(in), out);

    const std::u32string utf32 = {U'a', 0xD800, 0x110000, U'b'};
    EXPECT_EQ(Utf32ToUtf8(utf32), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
    EXPECT_EQ(Utf8ToUtf16(Utf32ToUtf8(utf32)), (std::u16string{u'a', 0xFFFD, 0xFFFD, u'b'}));
    if constexpr (sizeof(wchar_t) == 2) {
        const wchar_t wide[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDC00),
                                static_cast<wchar_t>(0xDC00), L'b', 0};  // a pair, then a lone low surrogate
        EXPECT_EQ(WideToUtf8(wide), "a\xf0\x90\x80\x80\xef\xbf\xbd" "b");
    } else {
        const wchar_t wide[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), L'b', 0};
        EXPECT_EQ(WideToUtf8(wide), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
    }
}

TEST(NameComparison, AsciiLettersOnlyFoldAndOrderByUpperCase) {
    EXPECT_TRUE(EqualsNoCase("IO.Log.Enable", "io.LOG.enable"));
    EXPECT_FALSE(EqualsNoCase("IO.Type", "IO.Typ"));
    EXPECT_FALSE(EqualsNoCase("\xc3\xa4", "\xc3\x84"));  // only ASCII folds
    EXPECT_TRUE(StartsWithNoCase("dm100", "DM"));
    EXPECT_FALSE(StartsWithNoCase("D", "DM"));
    EXPECT_LT(CompareNoCase("abc", "ABD"), 0);
    EXPECT_GT(CompareNoCase("abcd", "ABC"), 0);
    // '_' sorts after the letters, as their upper-case forms come before it.
    EXPECT_LT(CompareNoCase("a.z", "a._"), 0);

    std::map<std::string, int, NoCaseLess> names{{"IO.Type", 1}};
    EXPECT_EQ(names.count(std::string_view("io.type")), 1u);
    EXPECT_FALSE(names.emplace("IO.TYPE", 2).second);
}

}  // namespace

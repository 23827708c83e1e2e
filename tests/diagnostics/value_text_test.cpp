/*
 * Checks the exact text made for values, numbers, request addresses, service codes and type codes,
 * and how that text is cut when the buffer is too small. Most tests are tables: a row sets up one
 * value, request or sink, and the produced string is compared with a literal. Value texts depend
 * on what "today" is, so the fixture installs a fixed clock before a test and removes it
 * afterwards. The number tests take printf output as the reference instead of literals. The sink
 * tests pin down the cutting rule that the long value and long tag tests then meet through the
 * higher-level functions.
 */
#include "diagnostics/value_text.h"
#include "tests/support/requests.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <string>

namespace {

// Global because the clock hook is a plain function with no context argument; the fixture sets it
// and FixedNow hands it out.
HVTIME g_now{};
void FixedNow(HVTIME* now) { *now = g_now; }

// Goes through hvCalendarToTime so that the seconds are right in the time zone of the machine
// running the test. The milliseconds become the fraction: 250 gives .25. EXPECT is used since
// ASSERT cannot return from a function with a result.
double LocalSeconds(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms) {
    HVTIME t{};
    EXPECT_TRUE(hvCalendarToTime(y, mo, d, h, mi, s, ms, &t));
    return t.seconds + t.milliseconds / 1000.0;
}

// Today is 2026-12-18 (local time) for every sink made here.
class ValueTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The time is filled in before the hook is installed, and the hook before the value is
        // created, so no call can see a zero or real time. Noon is also what appears as
        // "(12:00:00)" for values that never get a timestamp of their own.
        ASSERT_TRUE(hvCalendarToTime(2026, 12, 18, 12, 0, 0, 0, &g_now));
        hvSetClock(&FixedNow);
        value = hvCreate();
        ASSERT_NE(value, nullptr);
    }
    void TearDown() override {
        hvRelease(value);
        // The clock is global to the process, so it is reset here; otherwise later tests outside
        // this fixture would run with the frozen time.
        hvSetClock(nullptr);
    }
    HVALUE value = nullptr;
};

// Covers the prefix "(quality; time)" and the form of each kind of value. The rows show the prefix
// rules: the quality appears for 0 and 4 but not for a value left good, the date only when the day
// is not today, and milliseconds only when they are not zero. Rounding comes before that last
// choice: 0.9996 s becomes 1.000 s, so 10:15:30 carries to 10:15:31 with no fraction. A null value
// has no prefix even with a timestamp.
TEST_F(ValueTextTest, ValueTexts) {
    const double today = LocalSeconds(2026, 12, 18, 10, 15, 30, 250);
    const double yesterday = LocalSeconds(2026, 12, 17, 10, 15, 30, 250);
    const double todayWhole = LocalSeconds(2026, 12, 18, 10, 15, 30, 0);
    struct Case {
        const char* what;
        std::function<void(HVALUE)> build;
        unsigned options;
        const char* expected;
    };
    const Case cases[] = {
        {"good value today", [&](HVALUE v) { hvSetU16(v, 25); hvSetTimestamp(v, today); }, 0,
         "(10:15:30.250) 25"},
        {"quality 0 on the previous day", [&](HVALUE v) { hvSetU16(v, 25); hvSetQuality(v, 0); hvSetTimestamp(v, yesterday); },
         0, "(0; 2026.12.17 10:15:30.250) 25"},
        {"whole second today", [&](HVALUE v) { hvSetI32(v, -3); hvSetTimestamp(v, todayWhole); }, 0, "(10:15:30) -3"},
        {"whole second another day", [&](HVALUE v) { hvSetI32(v, 1); hvSetTimestamp(v, todayWhole - 86400); }, 0,
         "(2026.12.17 10:15:30) 1"},
        {"rounded up to the next second", [&](HVALUE v) { hvSetI32(v, 1); hvSetTimestamp(v, todayWhole + 0.9996); }, 0,
         "(10:15:31) 1"},
        {"rounded to the millisecond", [&](HVALUE v) { hvSetI32(v, 1); hvSetTimestamp(v, todayWhole + 0.2496); }, 0,
         "(10:15:30.250) 1"},
        {"timestamp before 1970", [](HVALUE v) { hvSetI32(v, 1); hvSetTimestamp(v, -5); }, 0, "(?TIMEX?) 1"},
        {"timestamp beyond host time", [](HVALUE v) { hvSetI32(v, 1); hvSetTimestamp(v, 1e12); }, 0, "(?TIMEX?) 1"},
        {"null value", [&](HVALUE v) { hvSetTimestamp(v, today); }, 0, "<null>"},
        {"U16 array", [&](HVALUE v) {
             // The third argument is the element count, and it has to be set before elements are
             // written by index.
             hvSetType(v, HV_ARRAY | HV_U16, 3);
             for (uint32_t i = 0; i < 3; ++i) hvSetElemU16(v, i, static_cast<uint16_t>(i + 1));
             hvSetTimestamp(v, today);
         }, 0, "(10:15:30.250) array(3;U16) {1,2,3}"},
        {"empty array", [](HVALUE v) { hvSetType(v, HV_ARRAY | HV_R64, 0); }, kTextNoPrefix, "array(0;R64) {}"},
        {"list without prefix", [](HVALUE v) {
             hvSetType(v, HV_LIST, 0);
             for (int32_t n : {1, 2}) {
                 HVALUE item = hvCreate();
                 hvSetI32(item, n);
                 hvListAppend(v, item);
                 // The local handle is given up right after the append, while the text is made
                 // later, so the list must keep the item alive by itself.
                 hvRelease(item);
             }
         }, kTextNoPrefix, "list(2) { 1, 2 }"},
        {"list items with their own prefix", [&](HVALUE v) {
             hvSetType(v, HV_LIST, 0);
             hvSetTimestamp(v, today);
             HVALUE item = hvCreate();
             hvSetStr(item, "a");
             // The item has its own quality and day, so its prefix differs from that of the list
             // around it. Prefixes inside a list are wanted only when the list has one too; the
             // row above with kTextNoPrefix has none at either level.
             hvSetQuality(item, 4);
             hvSetTimestamp(item, yesterday);
             hvListAppend(v, item);
             hvRelease(item);
         }, 0, "(10:15:30.250) list(1) { (4; 2026.12.17 10:15:30.250) 'a' }"},
        {"empty list", [](HVALUE v) { hvSetType(v, HV_LIST, 0); }, kTextNoPrefix, "list(0) { }"},
        {"empty string", [](HVALUE v) { hvSetStr(v, ""); }, kTextNoPrefix, "''"},
        {"string unescaped", [](HVALUE v) { hvSetStr(v, "it's %s"); }, kTextNoPrefix, "'it's %s'"},
        {"signed byte", [](HVALUE v) { hvSetI8(v, -5); }, kTextNoPrefix, "-5"},
        {"unsigned 32", [](HVALUE v) { hvSetU32(v, 4000000000u); }, kTextNoPrefix, "4000000000"},
        {"R32", [](HVALUE v) { hvSetR32(v, 0.1f); }, kTextNoPrefix, "0.1"},
        {"R64", [](HVALUE v) { hvSetR64(v, 1.0 / 3.0); }, kTextNoPrefix, "0.333333333333333"},
        {"time value", [&](HVALUE v) {
             // The cast drops the .250 of the seconds, so the milliseconds are passed separately.
             // A time value follows the same date rule as a prefix: yesterday gets its date, and
             // the array of times below, which holds today, does not.
             HVTIME t{static_cast<uint32_t>(yesterday), 250};
             hvSetTime(v, &t);
         }, kTextNoPrefix, "2026.12.17 10:15:30.250"},
        {"array of values", [](HVALUE v) {
             hvSetType(v, HV_ARRAY | HV_VALUE, 3);
             hvSetElemI32(v, 0, 7);
             // Element 2 is left unset on purpose and has to come out as null.
             hvSetElemStr(v, 1, "x");
         }, kTextNoPrefix, "array(3;HVAL) {7,'x',null}"},
        {"value holding a value", [](HVALUE v) {
             HVALUE inner = hvCreate();
             hvSetType(inner, HV_ARRAY | HV_I16, 2);
             // Element 0 is never written and must read as 0. The outer value adds nothing to the
             // text: what it holds is printed as if it stood alone.
             hvSetElemI16(inner, 1, -2);
             hvSetValue(v, inner);
             hvRelease(inner);
         }, kTextNoPrefix, "array(2;I16) {0,-2}"},
        {"array of lists", [](HVALUE v) { hvSetType(v, HV_ARRAY | HV_LIST, 2); }, kTextNoPrefix,
         "array(2;LIST) {list(0) { },list(0) { }}"},
        {"array of times", [&](HVALUE v) {
             hvSetType(v, HV_ARRAY | HV_TIME, 1);
             HVTIME t{static_cast<uint32_t>(todayWhole), 0};
             hvSetElemTime(v, 0, &t);
         }, kTextNoPrefix, "array(1;TIME) {10:15:30}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh value for each row, so no type, quality or timestamp carries over. EXPECT rather
        // than ASSERT below lets the release and the remaining rows run after a mismatch.
        HVALUE v = hvCreate();
        c.build(v);
        EXPECT_EQ(ValueText(v, c.options), c.expected);
        hvRelease(v);
    }
    EXPECT_EQ(ValueText(nullptr), "<null>");
}

// Numbers are made without printf: their text must be printf's, digit for digit.
TEST(NumberText, SameAsPrintf) {
    // Prefixes are switched off because this test runs without the fixture's clock; only the
    // digits are left to compare.
    auto text = [](const std::function<void(HVALUE)>& set) {
        HVALUE v = hvCreate();
        set(v);
        std::string t = ValueText(v, kTextNoPrefix);
        hvRelease(v);
        return t;
    };
    // The argument is generic so that it reaches snprintf with the type its format expects:
    // int32_t for %d, uint32_t for %u, double for %g.
    auto printed = [](const char* format, auto n) {
        char buffer[64];
        std::snprintf(buffer, sizeof(buffer), format, n);
        return std::string(buffer);
    };
    // The values sit where digit loops go wrong: zero, the step from one digit to two, and the
    // smallest int32_t, whose magnitude 2147483648 does not fit in an int32_t.
    for (int32_t n : {0, 1, -1, 9, 10, -10, 32767, -32768, std::numeric_limits<int32_t>::max(),
                      std::numeric_limits<int32_t>::min()})
        EXPECT_EQ(text([n](HVALUE v) { hvSetI32(v, n); }), printed("%d", n));
    for (uint32_t n : {0u, 7u, 65535u, 4294967295u})
        EXPECT_EQ(text([n](HVALUE v) { hvSetU32(v, n); }), printed("%u", n));
    // Chosen around the rules of %.15g: exponent form starts below 1e-4 (1e-5 prints as 1e-05) and
    // at 1e15, while 123456789012345 still fits in 15 digits. Negative zero keeps its sign,
    // trailing zeros go, and denormals, infinities and NaN have to match as well.
    const double doubles[] = {0.0, -0.0, 1.0, -2.5, 0.1, 1.0 / 3.0, 1e-5, 1e-4, 123456789012345.0, 1e15, 1e16,
                              1.5e300, 4.9e-324, 2.2250738585072014e-308, 100.0, 0.000123456789,
                              std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    for (double n : doubles) {
        SCOPED_TRACE(n);
        EXPECT_EQ(text([n](HVALUE v) { hvSetR64(v, n); }), printed("%.15g", n));
        // Floats get 7 digits, so 0.1f prints as 0.1; with 15 digits it would be
        // 0.100000001490116. The switch to exponent form also moves, to 1e7: the 15-digit value
        // above becomes 1.234568e+14.
        const float f = static_cast<float>(n);
        EXPECT_EQ(text([f](HVALUE v) { hvSetR32(v, f); }), printed("%.7g", static_cast<double>(f)));
    }
}

TEST_F(ValueTextTest, ConfigFormHasNoPrefix) {
    ASSERT_TRUE(hvSetStr(value, "COM1"));
    // A quality of 0 would show in a normal prefix, so its absence proves that the configuration
    // form leaves the prefix out.
    ASSERT_TRUE(hvSetQuality(value, 0));
    EXPECT_EQ(ConfigValueText(value), "'COM1'");
}

TEST(TextSink, AppendsUpToItsCapacity) {
    // The buffer is one byte longer than the capacity given to the sink: the capacity counts
    // characters only, and the terminating zero comes on top.
    char buffer[11];
    TextSink sink(buffer, 10);
    EXPECT_TRUE(sink.Append("abc"));
    EXPECT_TRUE(sink.AppendF("%d-%s", 42, "x"));
    EXPECT_EQ(std::string(sink.Text()), "abc42-x");
    EXPECT_FALSE(sink.AppendF("%s", "12345"));  // the part that fits stays
    EXPECT_EQ(std::string(sink.Text()), "abc42-x123");
    EXPECT_TRUE(sink.Full());
    EXPECT_FALSE(sink.Append("more"));
    // Finish puts the mark over the last three characters instead of adding to them: "abc42-x123"
    // becomes "abc42-x..." and the length stays 10.
    sink.Finish();
    EXPECT_EQ(std::string(sink.Text()), "abc42-x...");
    EXPECT_EQ(sink.Length(), 10u);
}

// The mark depends on text having been lost, not on the sink being full. With capacity 5, "abcdef"
// is first kept as "abcde", then its last three characters turn into dots, giving "ab...". Below a
// capacity of 3 the cut text stays unmarked, and capacity 0 must still give a terminated empty
// string.
TEST(TextSink, CutsAndMarks) {
    struct Case {
        size_t capacity;
        const char* text;
        bool fits;
        const char* finished;
    };
    const Case cases[] = {
        {5, "abc", true, "abc"},
        {5, "abcde", true, "abcde"},      // an exact fit loses nothing, so no mark
        {5, "abcdef", false, "ab..."},
        {3, "abcd", false, "..."},
        {2, "abc", false, "ab"},          // too small for the mark
        {0, "a", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[16];
        TextSink sink(buffer, c.capacity);
        EXPECT_EQ(sink.Append(c.text), c.fits);
        sink.Finish();
        EXPECT_EQ(std::string(sink.Text()), c.finished);
    }
    // A sink filled exactly that then loses text is marked as cut.
    char buffer[6];
    TextSink sink(buffer, 5);
    EXPECT_TRUE(sink.Append("abcde"));
    EXPECT_FALSE(sink.Append("f"));
    sink.Finish();
    EXPECT_EQ(std::string(sink.Text()), "ab...");
}

TEST_F(ValueTextTest, LongValueEndsInDotsExactlyAtCapacity) {
    ASSERT_TRUE(hvSetType(value, HV_ARRAY | HV_U16, 100));
    // "array(100;U16) {0" is 17 characters, which with three dots makes exactly 20.
    EXPECT_EQ(ValueText(value, kTextNoPrefix, 20), "array(100;U16) {0...");
    std::string text = ValueText(value, 0, 2047);
    // The 199 stands for 100 elements of "0" plus the 99 commas between them; nothing is cut at
    // this capacity.
    EXPECT_EQ(text.size(), std::string("(12:00:00) array(100;U16) {}").size() + 199);
    ASSERT_TRUE(hvSetStr(value, std::string(3000, 'x').c_str()));
    text = ValueText(value);
    // Without a capacity argument the limit is 2047. The whole text would be 3013 characters: 11
    // of prefix and space, two quotes and 3000 letters.
    ASSERT_EQ(text.size(), 2047u);
    EXPECT_EQ(text.substr(2044), "...");
    EXPECT_EQ(text.substr(0, 20), "(12:00:00) 'xxxxxxxx");
}

IORequest Request(uint16_t service, int16_t n1, int16_t n2, int16_t n3, int16_t n4) {
    return testing_support::MakeRequest(service, n1, n2, n3, n4);
}

// Room for 1023 characters is far more than the table rows need, so they are compared uncut. The
// result is a std::string because the buffer ends with this function.
std::string TagText(const IORequest& r) {
    char buffer[1024];
    TextSink sink(buffer, 1023);
    AppendTagText(sink, r);
    sink.Finish();
    return sink.Text();
}

TEST(TagText, RequestForm) {
    struct Case {
        const char* what;
        std::function<void(IORequest&)> edit;
        const char* expected;
    };
    const Case cases[] = {
        {"plain address", [](IORequest&) {}, "1.0.82.100"},
        {"block element", [](IORequest& r) {
             r.service = IO_SERVICE_WRITE_BLOCK_ELEMENT;
             r.blockSize = 10;
             // The index is printed for block element services only; the plain block row below
             // sets it too and expects it to be ignored.
             r.index = 3;
         }, "1.0.82.100[10].3"},
        {"block", [](IORequest& r) { r.service = IO_SERVICE_READ_BLOCK; r.blockSize = 10; r.index = 3; },
         "1.0.82.100[10]"},
        {"masked", [](IORequest& r) { r.service = IO_SERVICE_MASK_WRITE_VALUE; r.andMask = 0xFF; r.orMask = 0x100; },
         "1.0.82.100;and=00FF;or=0100"},
        {"masked block element", [](IORequest& r) {
             r.service = IO_SERVICE_MASK_WRITE_BLOCK_ELEMENT;
             r.blockSize = 4;
             r.index = 1;
             r.andMask = 0x12345;
             r.orMask = 0;
         }, "1.0.82.100[4].1;and=12345;or=0000"},
        {"negative numbers as unsigned", [](IORequest& r) { r.n1 = -1; r.n4 = -2; }, "65535.0.82.65534"},
        {"tag name", [](IORequest& r) { r.tagName = L"Pump"; }, "{Pump}''1.0.82.100"},
        {"tag name and string parameter", [](IORequest& r) { r.tagName = L"Pump"; r.stringParam = L"P1"; },
         "{Pump}'P1'1.0.82.100"},
        {"named, numbers all zero", [](IORequest& r) { r.n1 = r.n2 = r.n3 = r.n4 = 0; r.tagName = L"T"; }, "{T}''"},
        {"string parameter only", [](IORequest& r) { r.n1 = -1; r.n2 = r.n3 = r.n4 = 0; r.stringParam = L"IO.Log.Enable"; },
         "'IO.Log.Enable'65535.0.0.0"},
        {"string parameter, numbers all zero", [](IORequest& r) { r.n1 = r.n2 = r.n3 = r.n4 = 0; r.stringParam = L"x"; },
         "'x'"},
        {"empty names count as none", [](IORequest& r) { r.n1 = r.n2 = r.n3 = r.n4 = 0; r.tagName = L""; r.stringParam = L""; },
         "0.0.0.0"},
        {"wide text as UTF-8", [](IORequest& r) { r.tagName = L"Ventil\u00e4%s"; }, "{Ventil\xc3\xa4%s}''1.0.82.100"},
        {"cookie", [](IORequest& r) { r.cookie = reinterpret_cast<void*>(uintptr_t(0x1234)); }, "1.0.82.100.Blob:00001234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IORequest r = Request(IO_SERVICE_READ_VALUE, 1, 0, 82, 100);
        c.edit(r);
        EXPECT_EQ(TagText(r), c.expected);
    }
}

// A definition carries no service, so the block size alone decides on the brackets: 0 and 1 both
// mean a single value and print none, 10 prints [10].
TEST(TagText, DefinitionForm) {
    struct Case {
        const wchar_t* name;
        const wchar_t* param;
        uint16_t blockSize;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, 1, "1.0.82.100"},
        {nullptr, nullptr, 0, "1.0.82.100"},
        {L"Level", nullptr, 10, "{Level}''1.0.82.100[10]"},
        {nullptr, L"Fins.PlcType", 1, "'Fins.PlcType'1.0.82.100"},
    };
    for (const Case& c : cases) {
        TagDefinition d{};
        d.type = HV_U16;
        d.blockSize = c.blockSize;
        d.n1 = 1;
        d.n3 = 82;
        d.n4 = 100;
        char buffer[1024];
        TextSink sink(buffer, 1023);
        AppendTagText(sink, c.name, c.param, d);
        // Read without Finish: the text is terminated after each append, and Finish matters only
        // for marking a cut.
        EXPECT_EQ(std::string(sink.Text()), c.expected);
    }
}

TEST(TagText, CutAtCapacityOfTheSink) {
    std::wstring longName(50, L'n');
    IORequest r = Request(IO_SERVICE_READ_VALUE, 1, 0, 82, 100);
    // The request holds just the pointer, so longName has to outlive the call that makes the text.
    r.tagName = longName.c_str();
    char buffer[21];
    TextSink sink(buffer, 20);
    AppendTagText(sink, r);
    sink.Finish();
    // Of the 20 characters, three are dots and one is the brace, which leaves 16 of the 50
    // letters.
    EXPECT_EQ(std::string(sink.Text()), "{nnnnnnnnnnnnnnnn...");
}

// Unknown codes show the number in decimal and as four hex digits, for example 77 as 004D, so a
// log line still identifies them.
TEST(TextNames, ServiceNames) {
    const std::pair<uint16_t, const char*> cases[] = {
        {5, "ReadValue"},          {6, "WriteValue"},         {9, "ReadBlock"},
        {10, "WriteBlock"},        {25, "ReadBlockElement"},  {26, "WriteBlockElement"},
        {38, "MaskWriteValue"},    {58, "MaskWriteBlockElement"},
        {77, "<unknown driver service(77,004D)>"},
        {65535, "<unknown driver service(65535,FFFF)>"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(ServiceName(code), name) << code;
}

TEST(TextNames, TypeNames) {
    // The position in this table is the type code, so the order matters and 13 is the first code
    // without a name.
    const char* expected[] = {"null", "I8", "U8", "I16", "U16", "I32", "U32", "R32", "R64", "STR", "HVAL", "TIME", "LIST"};
    for (unsigned code = 0; code < 13; ++code) EXPECT_STREQ(TypeName(code), expected[code]);
    EXPECT_STREQ(TypeName(13), "?TYPE?");
    // The array flag is not stripped here: a caller must remove it to get the element type's name,
    // as in "array(3;U16)".
    EXPECT_STREQ(TypeName(HV_ARRAY | HV_U16), "?TYPE?");
}

}  // namespace

#include "halvorn/hvalue.h"
#include "hostvalue/bulk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Owns one reference to a value.
class Val {
public:
    Val() : m_v(hvCreate()) {}
    explicit Val(HVALUE adopt) : m_v(adopt) {}
    Val(Val&& other) noexcept : m_v(other.m_v) { other.m_v = nullptr; }
    Val(const Val&) = delete;
    Val& operator=(const Val&) = delete;
    ~Val() { hvRelease(m_v); }
    HVALUE get() const { return m_v; }
    operator HVALUE() const { return m_v; }

private:
    HVALUE m_v;
};

std::atomic<uint32_t> g_fixedSeconds{0};
void FixedClock(HVTIME* now) {
    now->seconds = g_fixedSeconds.load();
    now->milliseconds = 500;
}

class HValue : public ::testing::Test {
protected:
    void SetUp() override {
        g_fixedSeconds = 1'700'000'000;
        hvSetClock(&FixedClock);
    }
    void TearDown() override { hvSetClock(nullptr); }
};

std::string Str(HVALUE v) {
    const char* text = nullptr;
    return hvGetStr(v, &text) ? std::string(text) : std::string("<no text>");
}

std::vector<uint8_t> Serialize(HVALUE v) {
    std::vector<uint8_t> bytes(hvGetSerializedSize(v));
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(hvSerialize(v, bytes.data(), static_cast<uint32_t>(bytes.size())), bytes.size());
    return bytes;
}

// Reads a value through the getter of one numeric type, as a double.
enum class As { I8, U8, I16, U16, I32, U32, R32, R64 };
bool ReadAs(HVALUE v, As as, double& out) {
    int ok = 0;
    switch (as) {
    case As::I8: { int8_t n = 0; ok = hvGetI8(v, &n); out = n; break; }
    case As::U8: { uint8_t n = 0; ok = hvGetU8(v, &n); out = n; break; }
    case As::I16: { int16_t n = 0; ok = hvGetI16(v, &n); out = n; break; }
    case As::U16: { uint16_t n = 0; ok = hvGetU16(v, &n); out = n; break; }
    case As::I32: { int32_t n = 0; ok = hvGetI32(v, &n); out = n; break; }
    case As::U32: { uint32_t n = 0; ok = hvGetU32(v, &n); out = n; break; }
    case As::R32: { float n = 0; ok = hvGetR32(v, &n); out = n; break; }
    case As::R64: { double n = 0; ok = hvGetR64(v, &n); out = n; break; }
    }
    return ok != 0;
}

TEST_F(HValue, NumericGettersConvert) {
    struct Case {
        const char* what;
        std::function<int(HVALUE)> set;
        As as;
        bool ok;
        double expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"I16 -5 as I32", [](HVALUE v) { return hvSetI16(v, -5); }, As::I32, true, -5},
        {"I16 -5 as U32 wraps", [](HVALUE v) { return hvSetI16(v, -5); }, As::U32, true, 0xFFFFFFFB},
        {"I32 -5 as U16 wraps", [](HVALUE v) { return hvSetI32(v, -5); }, As::U16, true, 0xFFFB},
        {"I8 -1 as U8 wraps", [](HVALUE v) { return hvSetI8(v, -1); }, As::U8, true, 255},
        {"U8 200 as I32", [](HVALUE v) { return hvSetU8(v, 200); }, As::I32, true, 200},
        {"U16 65535 as I16", [](HVALUE v) { return hvSetU16(v, 65535); }, As::I16, true, -1},
        {"I32 300 as U8 truncates", [](HVALUE v) { return hvSetI32(v, 300); }, As::U8, true, 44},
        {"U32 max as I32", [](HVALUE v) { return hvSetU32(v, 0xFFFFFFFF); }, As::I32, true, -1},
        {"I32 as R64", [](HVALUE v) { return hvSetI32(v, -7); }, As::R64, true, -7},
        {"R64 3.7 as I32 truncates", [](HVALUE v) { return hvSetR64(v, 3.7); }, As::I32, true, 3},
        {"R64 -3.7 as I32 truncates", [](HVALUE v) { return hvSetR64(v, -3.7); }, As::I32, true, -3},
        {"R64 -1.5 as U32 wraps", [](HVALUE v) { return hvSetR64(v, -1.5); }, As::U32, true, 0xFFFFFFFF},
        {"R64 NaN as I32", [=](HVALUE v) { return hvSetR64(v, nan); }, As::I32, false, 0},
        {"R64 1e30 as I32", [](HVALUE v) { return hvSetR64(v, 1e30); }, As::I32, false, 0},
        {"R64 1e300 as R32", [](HVALUE v) { return hvSetR64(v, 1e300); }, As::R32, false, 0},
        {"R64 1.5 as R32", [](HVALUE v) { return hvSetR64(v, 1.5); }, As::R32, true, 1.5},
        {"R32 2.25 as R64", [](HVALUE v) { return hvSetR32(v, 2.25f); }, As::R64, true, 2.25},
        {"text decimal", [](HVALUE v) { return hvSetStr(v, "42"); }, As::U16, true, 42},
        {"text negative wraps", [](HVALUE v) { return hvSetStr(v, "-5"); }, As::U32, true, 0xFFFFFFFB},
        {"text hex", [](HVALUE v) { return hvSetStr(v, "0x1F"); }, As::I32, true, 31},
        {"text fraction as R64", [](HVALUE v) { return hvSetStr(v, "1.5"); }, As::R64, true, 1.5},
        {"text fraction as I32", [](HVALUE v) { return hvSetStr(v, "-2.9"); }, As::I32, true, -2},
        {"text with junk", [](HVALUE v) { return hvSetStr(v, "12abc"); }, As::I32, false, 0},
        {"text with blank", [](HVALUE v) { return hvSetStr(v, " 7"); }, As::I32, false, 0},
        {"empty text", [](HVALUE v) { return hvSetStr(v, ""); }, As::R64, false, 0},
        {"text with plus sign", [](HVALUE v) { return hvSetStr(v, "+7"); }, As::I8, true, 7},
        {"text largest 64-bit wraps", [](HVALUE v) { return hvSetStr(v, "18446744073709551615"); }, As::I32, true, -1},
        {"text hex 32-bit", [](HVALUE v) { return hvSetStr(v, "0xFFFFFFFF"); }, As::U32, true, 0xFFFFFFFF},
        {"text two signs", [](HVALUE v) { return hvSetStr(v, "+-7"); }, As::I32, false, 0},
        {"text beyond 64 bits", [](HVALUE v) { return hvSetStr(v, "99999999999999999999"); }, As::I32, false, 0},
        {"null", [](HVALUE v) { hvSetNull(v); return 1; }, As::I32, false, 0},
        {"time", [](HVALUE v) { HVTIME t{5, 0}; return hvSetTime(v, &t); }, As::U32, false, 0},
        {"list", [](HVALUE v) { return hvSetType(v, HV_LIST, 0); }, As::I32, false, 0},
        {"array", [](HVALUE v) { return hvSetType(v, HV_ARRAY | HV_U16, 1); }, As::U32, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Val v;
        ASSERT_TRUE(c.set(v));
        double got = 0;
        ASSERT_EQ(ReadAs(v, c.as, got), c.ok);
        if (c.ok) {
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST_F(HValue, SettersReplaceTypeAndContentOnly) {
    Val v;
    ASSERT_TRUE(hvSetStr(v, "text"));
    EXPECT_EQ(hvGetType(v), unsigned(HV_STR));
    ASSERT_TRUE(hvSetQuality(v, 7));
    ASSERT_TRUE(hvSetTimestamp(v, 12.5));
    ASSERT_TRUE(hvSetI32(v, 1));
    EXPECT_EQ(hvGetType(v), unsigned(HV_I32));
    const char* text = nullptr;
    EXPECT_FALSE(hvGetStr(v, &text));
    ASSERT_TRUE(hvSetType(v, HV_ARRAY | HV_U8, 2));
    hvSetNull(v);
    EXPECT_EQ(hvGetType(v), unsigned(HV_NULL));
    EXPECT_EQ(hvGetQuality(v), 7);
    EXPECT_EQ(hvGetTimestamp(v), 12.5);
    // A refused setter leaves the value as it was.
    ASSERT_TRUE(hvSetU16(v, 9));
    EXPECT_FALSE(hvSetStr(v, nullptr));
    EXPECT_FALSE(hvSetType(v, 13, 0));
    HVTIME bad{1, 1000};
    EXPECT_FALSE(hvSetTime(v, &bad));
    uint32_t n = 0;
    EXPECT_TRUE(hvGetU32(v, &n));
    EXPECT_EQ(n, 9u);
}

TEST_F(HValue, NewValuesAreGoodAndStampedNow) {
    Val v;
    EXPECT_EQ(hvGetType(v), unsigned(HV_NULL));
    EXPECT_EQ(hvGetQuality(v), HV_QUALITY_GOOD);
    EXPECT_DOUBLE_EQ(hvGetTimestamp(v), 1'700'000'000.5);
    Val copy(hvDuplicate(v));
    ASSERT_TRUE(hvSetQuality(v, 0));
    ASSERT_TRUE(hvSetTimestamp(v, 99.25));
    Val target;
    ASSERT_TRUE(hvCopy(target, v));
    EXPECT_EQ(hvGetQuality(target), 0);
    EXPECT_EQ(hvGetTimestamp(target), 99.25);
    EXPECT_EQ(hvGetQuality(copy), HV_QUALITY_GOOD);
    // Null handles are answered, never dereferenced.
    EXPECT_EQ(hvGetType(nullptr), unsigned(HV_NULL));
    EXPECT_EQ(hvDuplicate(nullptr), nullptr);
    EXPECT_FALSE(hvCopy(nullptr, v));
    hvRelease(nullptr);
}

TEST_F(HValue, TypedArraysConvertEachElementType) {
    struct Case {
        unsigned type;
        bool readSigned;
        double expected;  // -5 written as I32, read back
    };
    const Case cases[] = {
        {HV_I8, true, -5},         {HV_U8, false, 251},         {HV_I16, true, -5},
        {HV_U16, false, 65531},    {HV_I32, true, -5},          {HV_U32, false, 0xFFFFFFFB},
        {HV_R32, true, -5},        {HV_R64, true, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hvTypeName(HV_ARRAY | c.type));
        Val a;
        ASSERT_TRUE(hvSetType(a, HV_ARRAY | c.type, 3));
        EXPECT_EQ(hvGetType(a), HV_ARRAY | c.type);
        EXPECT_EQ(hvGetArraySize(a), 3u);
        ASSERT_TRUE(hvSetElemI32(a, 2, -5));
        double got = 0;
        if (c.readSigned) {
            int32_t n = 0;
            ASSERT_TRUE(hvGetElemI32(a, 2, &n));
            got = n;
        } else {
            uint32_t n = 0;
            ASSERT_TRUE(hvGetElemU32(a, 2, &n));
            got = n;
        }
        EXPECT_EQ(got, c.expected);
        double r = -1;
        ASSERT_TRUE(hvGetElemR64(a, 0, &r));
        EXPECT_EQ(r, 0.0);
        EXPECT_FALSE(hvSetElemI32(a, 3, 1));
        int32_t n = 0;
        EXPECT_FALSE(hvGetElemI32(a, 3, &n));
        // An element handed out is a copy of the element.
        HVALUE item = nullptr;
        ASSERT_TRUE(hvGetElem(a, 2, &item));
        EXPECT_EQ(hvGetType(item), c.type);
        ASSERT_TRUE(hvSetI32(item, 77));
        hvRelease(item);
        ASSERT_TRUE(hvGetElemR64(a, 2, &r));
        EXPECT_EQ(r, c.expected);
    }
}

TEST_F(HValue, TextTimeAndNullArrays) {
    Val texts;
    ASSERT_TRUE(hvSetType(texts, HV_ARRAY | HV_STR, 2));
    const char* text = nullptr;
    ASSERT_TRUE(hvGetElemStr(texts, 0, &text));
    EXPECT_STREQ(text, "");
    ASSERT_TRUE(hvSetElemStr(texts, 0, "abc"));
    ASSERT_TRUE(hvSetElemU16(texts, 1, 7));
    ASSERT_TRUE(hvGetElemStr(texts, 0, &text));
    EXPECT_STREQ(text, "abc");
    ASSERT_TRUE(hvGetElemStr(texts, 1, &text));
    EXPECT_STREQ(text, "7");
    EXPECT_FALSE(hvSetElemStr(texts, 0, nullptr));

    Val times;
    ASSERT_TRUE(hvSetType(times, HV_ARRAY | HV_TIME, 1));
    HVTIME t{1234, 567}, back{};
    ASSERT_TRUE(hvSetElemTime(times, 0, &t));
    ASSERT_TRUE(hvGetElemTime(times, 0, &back));
    EXPECT_EQ(back.seconds, 1234u);
    EXPECT_EQ(back.milliseconds, 567);
    EXPECT_FALSE(hvSetElemI32(times, 0, 1));

    Val nulls;
    ASSERT_TRUE(hvSetType(nulls, HV_ARRAY | HV_NULL, 2));
    int32_t n = 0;
    EXPECT_FALSE(hvGetElemI32(nulls, 0, &n));
    EXPECT_FALSE(hvSetElemI32(nulls, 0, 1));
}

TEST_F(HValue, ScalarIsItsOwnElementZero) {
    Val v;
    ASSERT_TRUE(hvSetU16(v, 25));
    uint32_t n = 0;
    ASSERT_TRUE(hvGetElemU32(v, 0, &n));
    EXPECT_EQ(n, 25u);
    EXPECT_FALSE(hvGetElemU32(v, 1, &n));
    // A written -5 reaches a word tag's low bytes as 0xFFFB.
    ASSERT_TRUE(hvSetI32(v, -5));
    ASSERT_TRUE(hvGetElemU32(v, 0, &n));
    EXPECT_EQ(n & 0xFFFF, 0xFFFBu);
    // A value holding a value: its element is the held value.
    Val inner;
    ASSERT_TRUE(hvSetStr(inner, "in"));
    Val holder;
    ASSERT_TRUE(hvSetValue(holder, inner));
    ASSERT_TRUE(hvSetStr(inner, "changed later"));  // the holder keeps its own copy
    HVALUE held = nullptr;
    ASSERT_TRUE(hvGetElem(holder, 0, &held));
    EXPECT_EQ(Str(held), "in");
    HVALUE again = nullptr;
    ASSERT_TRUE(hvGetValue(holder, &again));
    EXPECT_EQ(again, held);
    hvRelease(again);
    hvRelease(held);
    Val list;
    ASSERT_TRUE(hvSetType(list, HV_LIST, 0));
    HVALUE none = nullptr;
    EXPECT_FALSE(hvGetElem(list, 0, &none));
    EXPECT_EQ(none, nullptr);
}

TEST_F(HValue, ArrayOfValuesSharesItsElements) {
    Val a;
    ASSERT_TRUE(hvSetType(a, HV_ARRAY | HV_VALUE, 3));
    EXPECT_EQ(hvGetArraySize(a), 3u);
    HVALUE e1 = nullptr;
    ASSERT_TRUE(hvGetElem(a, 1, &e1));
    EXPECT_EQ(hvGetType(e1), unsigned(HV_NULL));
    EXPECT_EQ(hvGetQuality(e1), HV_QUALITY_GOOD);
    // Changing the element handed out changes the array.
    ASSERT_TRUE(hvSetStr(e1, "saved"));
    const char* text = nullptr;
    ASSERT_TRUE(hvGetElemStr(a, 1, &text));
    EXPECT_STREQ(text, "saved");
    // Typed element setters act on the element, which keeps its own type.
    ASSERT_TRUE(hvSetElemI16(a, 0, -5));
    ASSERT_TRUE(hvSetElemStr(a, 2, "x"));
    HVALUE e0 = nullptr;
    ASSERT_TRUE(hvGetElem(a, 0, &e0));
    EXPECT_EQ(hvGetType(e0), unsigned(HV_I16));
    uint32_t u = 0;
    ASSERT_TRUE(hvGetElemU32(a, 0, &u));
    EXPECT_EQ(u, 0xFFFFFFFBu);
    // hvSetElem copies into the element: the holder of the element sees it, the item stays apart.
    Val item;
    ASSERT_TRUE(hvSetU32(item, 10));
    ASSERT_TRUE(hvSetQuality(item, 3));
    ASSERT_TRUE(hvSetElem(a, 0, item));
    EXPECT_EQ(hvGetType(e0), unsigned(HV_U32));
    EXPECT_EQ(hvGetQuality(e0), 3);
    ASSERT_TRUE(hvSetU32(item, 11));
    ASSERT_TRUE(hvGetElemU32(a, 0, &u));
    EXPECT_EQ(u, 10u);
    // An element outlives the array it came from.
    hvRelease(e0);
    ASSERT_TRUE(hvSetType(a, HV_NULL, 0));
    EXPECT_EQ(Str(e1), "saved");
    hvRelease(e1);
}

// Elements of an array of values that only ever held scalars are kept without
// objects of their own; they read, copy and serialize as the values they stand for.
TEST_F(HValue, ArrayOfValuesScalarElementsAreValuesWhenAskedFor) {
    auto fill = [](HVALUE a) {
        ASSERT_TRUE(hvSetType(a, HV_ARRAY | HV_VALUE, 4));
        ASSERT_TRUE(hvSetElemU16(a, 0, 7));
        ASSERT_TRUE(hvSetElemStr(a, 1, "t"));
        ASSERT_TRUE(hvSetElemR64(a, 3, 0.5));
    };
    Val held, asked;
    fill(held);
    fill(asked);
    for (uint32_t i = 0; i < 4; ++i) {
        HVALUE e = nullptr;
        ASSERT_TRUE(hvGetElem(asked, i, &e));
        EXPECT_EQ(hvGetQuality(e), HV_QUALITY_GOOD);
        EXPECT_EQ(hvGetTimestamp(e), hvGetTimestamp(asked));  // stamped when the array was made
        HVALUE again = nullptr;
        ASSERT_TRUE(hvGetElem(asked, i, &again));
        EXPECT_EQ(again, e);  // one object from then on
        hvRelease(again);
        hvRelease(e);
    }
    EXPECT_EQ(Serialize(held), Serialize(asked));
    const std::vector<uint8_t> bytes = Serialize(held);
    uint32_t used = 0;
    Val back(hvDeserialize(bytes.data(), static_cast<uint32_t>(bytes.size()), &used));
    EXPECT_EQ(Serialize(back), bytes);

    Val copy(hvDuplicate(held));
    ASSERT_TRUE(hvSetElemU16(held, 0, 8));
    uint32_t n = 0;
    ASSERT_TRUE(hvGetElemU32(copy, 0, &n));
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(hvGetType(held), unsigned(HV_ARRAY | HV_VALUE));
    const char* text = nullptr;
    ASSERT_TRUE(hvGetElemStr(copy, 1, &text));
    EXPECT_STREQ(text, "t");
    EXPECT_FALSE(hvGetElemU32(copy, 2, &n));  // a null element
}

TEST_F(HValue, ArrayOfListsHoldsOnlyLists) {
    Val a;
    ASSERT_TRUE(hvSetType(a, HV_ARRAY | HV_LIST, 1));
    HVALUE list = nullptr;
    ASSERT_TRUE(hvGetElem(a, 0, &list));
    EXPECT_EQ(hvGetType(list), unsigned(HV_LIST));
    EXPECT_FALSE(hvSetElemI32(a, 0, 1));
    Val number;
    ASSERT_TRUE(hvSetI32(number, 1));
    EXPECT_FALSE(hvSetElem(a, 0, number));
    EXPECT_TRUE(hvListAppend(list, number));
    hvRelease(list);
    Val copy(hvDuplicate(a));
    ASSERT_TRUE(hvGetElem(copy, 0, &list));
    EXPECT_EQ(hvListCount(list), 1u);
    hvRelease(list);
}

TEST_F(HValue, ListsHoldReferencesInOrder) {
    Val list;
    ASSERT_TRUE(hvSetType(list, HV_LIST, 5));
    EXPECT_EQ(hvListCount(list), 0u);
    HVPOSITION pos = 7;
    EXPECT_EQ(hvListFirst(list, &pos), nullptr);
    for (int i = 0; i < 3; ++i) {
        HVALUE item = hvCreate();
        ASSERT_TRUE(hvSetI32(item, i * 10));
        ASSERT_TRUE(hvListAppend(list, item));
        hvRelease(item);  // the list keeps its own reference
    }
    EXPECT_EQ(hvListCount(list), 3u);
    std::vector<int32_t> seen;
    for (HVALUE item = hvListFirst(list, &pos); item; item = hvListNext(list, &pos)) {
        int32_t n = 0;
        ASSERT_TRUE(hvGetI32(item, &n));
        seen.push_back(n);
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{0, 10, 20}));
    EXPECT_EQ(hvListNext(list, &pos), nullptr);
    EXPECT_EQ(hvListFirst(list, nullptr), nullptr);
    // The same item may be listed twice; the caller's handle stays the item itself.
    Val shared;
    ASSERT_TRUE(hvListAppend(list, shared));
    ASSERT_TRUE(hvListAppend(list, shared));
    ASSERT_TRUE(hvSetStr(shared, "s"));
    hvListFirst(list, &pos);
    for (int i = 0; i < 3; ++i) hvListNext(list, &pos);
    EXPECT_EQ(Str(hvListNext(list, &pos)), "s");
    ASSERT_TRUE(hvListClear(list));
    EXPECT_EQ(hvListCount(list), 0u);
    EXPECT_EQ(Str(shared), "s");
    Val scalar;
    EXPECT_FALSE(hvListAppend(scalar, shared));
    EXPECT_FALSE(hvListAppend(list, nullptr));
    EXPECT_EQ(hvListCount(scalar), 0u);
}

TEST_F(HValue, ListRefusesToHoldItself) {
    Val a, b;
    ASSERT_TRUE(hvSetType(a, HV_LIST, 0));
    ASSERT_TRUE(hvSetType(b, HV_LIST, 0));
    EXPECT_FALSE(hvListAppend(a, a));
    ASSERT_TRUE(hvListAppend(a, b));
    EXPECT_FALSE(hvListAppend(b, a));
    // Also through an element of an array of values that a holds.
    Val array;
    ASSERT_TRUE(hvSetType(array, HV_ARRAY | HV_VALUE, 1));
    ASSERT_TRUE(hvListAppend(a, array));
    HVALUE element = nullptr;
    ASSERT_TRUE(hvGetElem(array, 0, &element));
    ASSERT_TRUE(hvSetType(element, HV_LIST, 0));
    EXPECT_FALSE(hvListAppend(element, a));
    EXPECT_TRUE(hvListAppend(element, b));  // b is shared, but holds no way back
    hvRelease(element);
}

TEST_F(HValue, CopyAndDuplicateAreDeep) {
    Val source;
    ASSERT_TRUE(hvSetType(source, HV_ARRAY | HV_VALUE, 2));
    HVALUE list = nullptr;
    ASSERT_TRUE(hvGetElem(source, 0, &list));
    ASSERT_TRUE(hvSetType(list, HV_LIST, 0));
    Val item;
    ASSERT_TRUE(hvSetI32(item, 1));
    ASSERT_TRUE(hvListAppend(list, item));
    ASSERT_TRUE(hvSetElemStr(source, 1, "a"));
    ASSERT_TRUE(hvSetQuality(source, 5));

    Val duplicate(hvDuplicate(source));
    Val copied;
    ASSERT_TRUE(hvCopy(copied, source));
    // Change the source everywhere; neither copy follows.
    ASSERT_TRUE(hvSetI32(item, 2));
    ASSERT_TRUE(hvSetElemStr(source, 1, "b"));
    ASSERT_TRUE(hvListClear(list));
    hvRelease(list);
    for (HVALUE copy : {duplicate.get(), copied.get()}) {
        EXPECT_EQ(hvGetQuality(copy), 5);
        const char* text = nullptr;
        ASSERT_TRUE(hvGetElemStr(copy, 1, &text));
        EXPECT_STREQ(text, "a");
        HVALUE copiedList = nullptr;
        ASSERT_TRUE(hvGetElem(copy, 0, &copiedList));
        ASSERT_EQ(hvListCount(copiedList), 1u);
        HVPOSITION pos = 0;
        int32_t n = 0;
        ASSERT_TRUE(hvGetI32(hvListFirst(copiedList, &pos), &n));
        EXPECT_EQ(n, 1);
        hvRelease(copiedList);
    }
}

TEST_F(HValue, CopyBetweenAValueAndItsOwnParts) {
    // Destination holding the source: the source must survive being replaced.
    Val array;
    ASSERT_TRUE(hvSetType(array, HV_ARRAY | HV_VALUE, 1));
    ASSERT_TRUE(hvSetElemStr(array, 0, "part"));
    HVALUE part = nullptr;
    ASSERT_TRUE(hvGetElem(array, 0, &part));
    ASSERT_TRUE(hvSetQuality(part, 9));
    ASSERT_TRUE(hvCopy(array, part));
    hvRelease(part);
    EXPECT_EQ(Str(array), "part");
    EXPECT_EQ(hvGetQuality(array), 9);
    // Source holding the destination.
    Val list;
    ASSERT_TRUE(hvSetType(list, HV_LIST, 0));
    Val member;
    ASSERT_TRUE(hvListAppend(list, member));
    ASSERT_TRUE(hvCopy(member, list));
    EXPECT_EQ(hvGetType(member), unsigned(HV_LIST));
    EXPECT_EQ(hvListCount(member), 1u);
    ASSERT_TRUE(hvCopy(member, member));
    ASSERT_TRUE(hvSetValue(member, member));
    EXPECT_EQ(hvGetType(member), unsigned(HV_VALUE));
}

TEST_F(HValue, CalendarRoundTripOnFixedClock) {
    HVTIME now{};
    hvGetCurrentTime(&now);
    EXPECT_EQ(now.seconds, 1'700'000'000u);
    EXPECT_EQ(now.milliseconds, 500);
    uint16_t y, mo, d, h, mi, s, ms;
    ASSERT_TRUE(hvTimeToCalendar(&now, &y, &mo, &d, &h, &mi, &s, &ms));
    HVTIME back{};
    ASSERT_TRUE(hvCalendarToTime(y, mo, d, h, mi, s, ms, &back));
    EXPECT_EQ(back.seconds, now.seconds);
    EXPECT_EQ(back.milliseconds, now.milliseconds);

    HVTIME t{};
    ASSERT_TRUE(hvCalendarToTime(2024, 2, 29, 10, 15, 30, 250, &t));
    ASSERT_TRUE(hvTimeToCalendar(&t, &y, &mo, &d, &h, &mi, &s, &ms));
    EXPECT_EQ((std::vector<unsigned>{y, mo, d, h, mi, s, ms}),
              (std::vector<unsigned>{2024, 2, 29, 10, 15, 30, 250}));

    struct Bad {
        uint16_t y, mo, d, h, mi, s, ms;
    };
    for (const Bad& b : {Bad{2026, 2, 29, 0, 0, 0, 0}, Bad{2026, 13, 1, 0, 0, 0, 0}, Bad{2026, 4, 31, 0, 0, 0, 0},
                         Bad{2026, 1, 0, 0, 0, 0, 0}, Bad{2026, 1, 1, 24, 0, 0, 0}, Bad{2026, 1, 1, 0, 60, 0, 0},
                         Bad{2026, 1, 1, 0, 0, 60, 0}, Bad{2026, 1, 1, 0, 0, 0, 1000}, Bad{2200, 1, 1, 0, 0, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << b.y << "-" << b.mo << "-" << b.d << " " << b.h << ":" << b.mi << ":"
                                        << b.s << "." << b.ms);
        EXPECT_FALSE(hvCalendarToTime(b.y, b.mo, b.d, b.h, b.mi, b.s, b.ms, &t));
    }
    HVTIME bad{100, 1000};
    EXPECT_FALSE(hvTimeToCalendar(&bad, &y, &mo, &d, &h, &mi, &s, &ms));
    EXPECT_FALSE(hvTimeToCalendar(&now, &y, &mo, nullptr, &h, &mi, &s, &ms));
}

// A value with every kind of content, nested.
Val MakeNested() {
    Val root;
    EXPECT_TRUE(hvSetType(root, HV_ARRAY | HV_VALUE, 14));
    EXPECT_TRUE(hvSetElemI8(root, 0, -8));
    EXPECT_TRUE(hvSetElemU8(root, 1, 200));
    EXPECT_TRUE(hvSetElemI16(root, 2, -16000));
    EXPECT_TRUE(hvSetElemU16(root, 3, 65000));
    EXPECT_TRUE(hvSetElemI32(root, 4, -2'000'000'000));
    EXPECT_TRUE(hvSetElemU32(root, 5, 4'000'000'000u));
    EXPECT_TRUE(hvSetElemR32(root, 6, 1.25f));
    EXPECT_TRUE(hvSetElemR64(root, 7, -0.1));
    EXPECT_TRUE(hvSetElemStr(root, 8, "Generic Config Data v1.00"));
    HVTIME t{1'700'000'123, 999};
    EXPECT_TRUE(hvSetElemTime(root, 9, &t));
    HVALUE e = nullptr;
    EXPECT_TRUE(hvGetElem(root, 10, &e));  // a list of a list and a value-of-value
    EXPECT_TRUE(hvSetType(e, HV_LIST, 0));
    {
        Val inner, holder, words;
        EXPECT_TRUE(hvSetType(inner, HV_LIST, 0));
        EXPECT_TRUE(hvListAppend(e, inner));
        EXPECT_TRUE(hvSetStr(words, "deep"));
        EXPECT_TRUE(hvSetValue(holder, words));
        EXPECT_TRUE(hvSetQuality(holder, 0));
        EXPECT_TRUE(hvListAppend(e, holder));
    }
    hvRelease(e);
    EXPECT_TRUE(hvGetElem(root, 11, &e));
    EXPECT_TRUE(hvSetType(e, HV_ARRAY | HV_U16, 3));
    EXPECT_TRUE(hvSetElemU16(e, 2, 0xBEEF));
    EXPECT_TRUE(hvSetTimestamp(e, 1234.5));
    hvRelease(e);
    EXPECT_TRUE(hvGetElem(root, 12, &e));
    EXPECT_TRUE(hvSetType(e, HV_ARRAY | HV_STR, 2));
    EXPECT_TRUE(hvSetElemStr(e, 1, "two"));
    hvRelease(e);
    EXPECT_TRUE(hvGetElem(root, 13, &e));
    EXPECT_TRUE(hvSetType(e, HV_ARRAY | HV_NULL, 2));
    hvRelease(e);
    EXPECT_TRUE(hvSetQuality(root, 64));
    return root;
}

TEST_F(HValue, SerializeRoundTripOfNestedValues) {
    Val root = MakeNested();
    std::vector<uint8_t> bytes = Serialize(root);
    bytes.push_back(0xAA);  // trailing bytes are left alone
    uint32_t consumed = 0;
    Val back(hvDeserialize(bytes.data(), static_cast<uint32_t>(bytes.size()), &consumed));
    ASSERT_NE(back.get(), nullptr);
    EXPECT_EQ(consumed, bytes.size() - 1);
    bytes.pop_back();
    EXPECT_EQ(Serialize(back), bytes);  // the same value, byte for byte

    EXPECT_EQ(hvGetQuality(back), 64);
    EXPECT_EQ(hvGetArraySize(back), 14u);
    int32_t i = 0;
    uint32_t u = 0;
    ASSERT_TRUE(hvGetElemI32(back, 4, &i));
    EXPECT_EQ(i, -2'000'000'000);
    ASSERT_TRUE(hvGetElemU32(back, 5, &u));
    EXPECT_EQ(u, 4'000'000'000u);
    double r = 0;
    ASSERT_TRUE(hvGetElemR64(back, 7, &r));
    EXPECT_EQ(r, -0.1);
    HVALUE list = nullptr;
    ASSERT_TRUE(hvGetElem(back, 10, &list));
    ASSERT_EQ(hvListCount(list), 2u);
    HVPOSITION pos = 0;
    hvListFirst(list, &pos);
    HVALUE holder = hvListNext(list, &pos);
    EXPECT_EQ(hvGetQuality(holder), 0);
    HVALUE words = nullptr;
    ASSERT_TRUE(hvGetValue(holder, &words));
    EXPECT_EQ(Str(words), "deep");
    hvRelease(words);
    hvRelease(list);
    HVALUE array = nullptr;
    ASSERT_TRUE(hvGetElem(back, 11, &array));
    EXPECT_EQ(hvGetTimestamp(array), 1234.5);
    ASSERT_TRUE(hvGetElemU32(array, 2, &u));
    EXPECT_EQ(u, 0xBEEFu);
    hvRelease(array);

    // Too small a buffer writes nothing.
    std::vector<uint8_t> small(bytes.size() - 1);
    EXPECT_EQ(hvSerialize(root, small.data(), static_cast<uint32_t>(small.size())), 0u);
}

// Deserializes from a heap copy of exactly the given bytes, so an overread shows.
HVALUE DeserializeExact(const std::vector<uint8_t>& bytes) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
    uint32_t consumed = 123;
    HVALUE v = hvDeserialize(exact.get(), static_cast<uint32_t>(bytes.size()), &consumed);
    if (!v) {
        EXPECT_EQ(consumed, 0u);
    }
    return v;
}

void AppendLe(std::vector<uint8_t>& out, uint64_t n, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

// Header of one serialized value: type, quality 192, timestamp 0.
void AppendHeader(std::vector<uint8_t>& out, unsigned type) {
    AppendLe(out, type, 1);
    AppendLe(out, 192, 2);
    AppendLe(out, 0, 8);
}

std::vector<uint8_t> Magic() { return {'H', 'V', 1}; }

TEST_F(HValue, DeserializeRefusesTruncatedInput) {
    Val root = MakeNested();
    std::vector<uint8_t> bytes = Serialize(root);
    for (size_t n = 0; n < bytes.size(); ++n) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
        HVALUE v = DeserializeExact(cut);
        EXPECT_EQ(v, nullptr) << "prefix of " << n << " bytes";
        hvRelease(v);
    }
}

TEST_F(HValue, DeserializeRefusesDamagedInput) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, const std::function<void(std::vector<uint8_t>&)>& build) {
        std::vector<uint8_t> b = Magic();
        build(b);
        cases.push_back({what, b});
    };
    cases.push_back({"wrong magic", {'H', 'V', 2, 0, 192, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
    add("unknown type", [](auto& b) { AppendHeader(b, 13); });
    add("unknown array type", [](auto& b) { AppendHeader(b, 0x8D); AppendLe(b, 0, 4); });
    add("huge list count", [](auto& b) { AppendHeader(b, HV_LIST); AppendLe(b, 0xFFFFFFFF, 4); });
    add("huge array count", [](auto& b) { AppendHeader(b, HV_ARRAY | HV_U8); AppendLe(b, 0xFFFFFFFF, 4); b.push_back(1); });
    add("huge null array", [](auto& b) { AppendHeader(b, HV_ARRAY | HV_NULL); AppendLe(b, 0xFFFFFFFF, 4); });
    add("null element not zero", [](auto& b) { AppendHeader(b, HV_ARRAY | HV_NULL); AppendLe(b, 1, 4); b.push_back(1); });
    add("text longer than input", [](auto& b) { AppendHeader(b, HV_STR); AppendLe(b, 100, 4); b.push_back('a'); });
    add("zero inside text", [](auto& b) { AppendHeader(b, HV_STR); AppendLe(b, 3, 4); b.insert(b.end(), {'a', 0, 'b'}); });
    add("milliseconds 1000", [](auto& b) { AppendHeader(b, HV_TIME); AppendLe(b, 5, 4); AppendLe(b, 1000, 2); });
    add("array of lists with a number", [](auto& b) {
        AppendHeader(b, HV_ARRAY | HV_LIST);
        AppendLe(b, 1, 4);
        AppendHeader(b, HV_U8);
        b.push_back(1);
    });
    add("nested too deep", [](auto& b) {
        for (int i = 0; i < 100; ++i) AppendHeader(b, HV_VALUE);
        AppendHeader(b, HV_NULL);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HVALUE v = DeserializeExact(c.bytes);
        EXPECT_EQ(v, nullptr);
        hvRelease(v);
    }
    EXPECT_EQ(hvDeserialize(nullptr, 10, nullptr), nullptr);

    // Nesting within the limit reads back.
    std::vector<uint8_t> ok = Magic();
    for (int i = 0; i < 64; ++i) AppendHeader(ok, HV_VALUE);
    AppendHeader(ok, HV_NULL);
    Val deep(DeserializeExact(ok));
    EXPECT_NE(deep.get(), nullptr);
}

TEST_F(HValue, DeserializeSurvivesEveryByteFlip) {
    Val root = MakeNested();
    const std::vector<uint8_t> bytes = Serialize(root);
    for (size_t i = 0; i < bytes.size(); ++i) {
        for (uint8_t flip : {0x01, 0x80, 0xFF}) {
            std::vector<uint8_t> damaged = bytes;
            damaged[i] ^= flip;
            HVALUE v = DeserializeExact(damaged);
            if (v) {  // whatever is accepted must serialize again
                EXPECT_GT(hvGetSerializedSize(v), 0u);
                hvRelease(v);
            }
        }
    }
}

// The bulk setters leave an array exactly as the element setters of the same
// type would, element by element (compared in serialized form).
TEST_F(HValue, BulkSettersEqualTheElementSetters) {
    const int64_t numbers[] = {0, -1, 70000, 255, -32768, 4294967295LL, 123};
    const float reals[] = {1.5f, -0.25f, 3.0e38f, 0.0f, 7.0f, -1.0f, 2.0f};
    using Each = std::function<int(HVALUE, uint32_t, int64_t, float)>;
    struct Case {
        const char* what;
        unsigned type;  // of the bulk call (HV_R32: hvSetElemsR32)
        Each each;
    };
    const Case cases[] = {
        {"U16", HV_U16, [](HVALUE a, uint32_t i, int64_t n, float) { return hvSetElemU16(a, i, static_cast<uint16_t>(n)); }},
        {"I16", HV_I16, [](HVALUE a, uint32_t i, int64_t n, float) { return hvSetElemI16(a, i, static_cast<int16_t>(n)); }},
        {"I8", HV_I8, [](HVALUE a, uint32_t i, int64_t n, float) { return hvSetElemI8(a, i, static_cast<int8_t>(n)); }},
        {"U32", HV_U32, [](HVALUE a, uint32_t i, int64_t n, float) { return hvSetElemU32(a, i, static_cast<uint32_t>(n)); }},
        {"I32", HV_I32, [](HVALUE a, uint32_t i, int64_t n, float) { return hvSetElemI32(a, i, static_cast<int32_t>(n)); }},
        {"R32", HV_R32, [](HVALUE a, uint32_t i, int64_t, float r) { return hvSetElemR32(a, i, r); }},
    };
    // Arrays the numbers go into: of values (one element a value of its own,
    // with a quality of its own), of the same and of other element types.
    const unsigned arrays[] = {HV_ARRAY | HV_VALUE, HV_ARRAY | HV_U16, HV_ARRAY | HV_I32, HV_ARRAY | HV_STR,
                               HV_ARRAY | HV_R64};
    for (const Case& c : cases) {
        for (unsigned arrayType : arrays) {
            SCOPED_TRACE(std::string(c.what) + " into " + hvTypeName(arrayType));
            Val bulk, single;
            for (HVALUE a : {bulk.get(), single.get()}) {
                ASSERT_TRUE(hvSetType(a, arrayType, 9));
                HVALUE own = nullptr;
                if (arrayType == (HV_ARRAY | HV_VALUE) && hvGetElem(a, 3, &own)) {
                    hvSetQuality(own, 0);
                    hvRelease(own);
                }
            }
            // Elements 1..7; 0 and 8 stay as they were.
            const int bulkOk = c.type == HV_R32 ? hvSetElemsR32(bulk, 1, 7, reals)
                                                : hvSetElemsInteger(bulk, 1, 7, c.type, numbers);
            int singleOk = 1;
            // A refused element ends the bulk call there; the ones after it stay unset.
            for (uint32_t k = 0; k < 7 && singleOk; ++k) singleOk = c.each(single, 1 + k, numbers[k], reals[k]);
            EXPECT_EQ(bulkOk != 0, singleOk != 0);
            EXPECT_EQ(Serialize(bulk), Serialize(single));
        }
    }
}

TEST_F(HValue, BulkSettersRefuseWhatTheyCannotSet) {
    const int64_t numbers[4] = {1, 2, 3, 4};
    Val words, scalar, lists;
    ASSERT_TRUE(hvSetType(words, HV_ARRAY | HV_U16, 4));
    ASSERT_TRUE(hvSetU16(scalar, 5));
    ASSERT_TRUE(hvSetType(lists, HV_ARRAY | HV_LIST, 4));
    struct Case {
        const char* what;
        HVALUE array;
        uint32_t first, count;
        unsigned type;
        const int64_t* numbers;
    };
    const Case cases[] = {
        {"null array", nullptr, 0, 1, HV_U16, numbers},
        {"not an array", scalar, 0, 1, HV_U16, numbers},
        {"past the end", words, 2, 3, HV_U16, numbers},
        {"range wrapping around", words, 2, 0xFFFFFFFFu, HV_U16, numbers},
        {"not an integer type", words, 0, 1, HV_R32, numbers},
        {"text type", words, 0, 1, HV_STR, numbers},
        {"no numbers", words, 0, 1, HV_U16, nullptr},
        {"array of lists", lists, 0, 1, HV_U16, numbers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hvSetElemsInteger(c.array, c.first, c.count, c.type, c.numbers), 0);
    }
    EXPECT_EQ(hvSetElemsR32(words, 3, 2, nullptr), 0);
    // Nothing was set by the refused calls.
    for (uint32_t i = 0; i < 4; ++i) {
        uint16_t n = 99;
        ASSERT_TRUE(hvGetElemU16(words, i, &n));
        EXPECT_EQ(n, 0) << i;
    }
    EXPECT_EQ(hvSetElemsInteger(words, 4, 0, HV_U16, numbers), 1);  // an empty range at the end
}

TEST_F(HValue, TypeNames) {
    EXPECT_STREQ(hvTypeName(HV_U16), "U16");
    EXPECT_STREQ(hvTypeName(HV_ARRAY | HV_VALUE), "array(VALUE)");
    EXPECT_STREQ(hvTypeName(0x55), "unknown");
}

TEST(HValueConcurrency, SharedReferencesAndListReads) {
    constexpr int kItems = 50;
    constexpr int kThreads = 8;
    HVALUE list = hvCreate();
    ASSERT_TRUE(hvSetType(list, HV_LIST, 0));
    for (int i = 0; i < kItems; ++i) {
        HVALUE item = hvCreate();
        ASSERT_TRUE(hvSetI32(item, i));
        ASSERT_TRUE(hvListAppend(list, item));
        hvRelease(item);
    }
    HVALUE array = hvCreate();
    ASSERT_TRUE(hvSetType(array, HV_ARRAY | HV_VALUE, 4));
    std::atomic<int> badSums{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 300; ++round) {
                hvAddRef(list);
                HVPOSITION pos = 0;
                int sum = 0;
                for (HVALUE item = hvListFirst(list, &pos); item; item = hvListNext(list, &pos)) {
                    hvAddRef(item);
                    int32_t n = 0;
                    if (hvGetI32(item, &n)) sum += n;
                    hvRelease(item);
                }
                if (sum != kItems * (kItems - 1) / 2 || hvListCount(list) != kItems) ++badSums;
                HVALUE element = nullptr;
                if (hvGetElem(array, static_cast<uint32_t>(round % 4), &element)) hvRelease(element);
                hvRelease(list);
            }
        });
    }
    // The creator's references go while the readers still hold theirs.
    HVALUE lastElement = nullptr;
    ASSERT_TRUE(hvGetElem(array, 0, &lastElement));
    for (auto& th : threads) th.join();
    EXPECT_EQ(badSums.load(), 0);
    hvRelease(array);
    EXPECT_EQ(hvGetType(lastElement), unsigned(HV_NULL));
    hvRelease(lastElement);
    hvRelease(list);
}

// Readers asking for the same element at once all get the one object it becomes.
TEST(HValueConcurrency, AnElementAskedForByManyThreadsBecomesOneValue) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        HVALUE array = hvCreate();
        ASSERT_TRUE(hvSetType(array, HV_ARRAY | HV_VALUE, 2));
        ASSERT_TRUE(hvSetElemI32(array, 1, 42));
        std::vector<HVALUE> got(kThreads, nullptr);
        std::vector<int32_t> read(kThreads, 0);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                if (t % 2 == 0)
                    hvGetElem(array, 1, &got[t]);
                else
                    hvGetElemI32(array, 1, &read[t]);
            });
        }
        for (auto& th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) {
            if (t % 2 == 0) {
                EXPECT_EQ(got[t], got[0]);
                int32_t n = 0;
                EXPECT_TRUE(hvGetI32(got[t], &n));
                EXPECT_EQ(n, 42);
                hvRelease(got[t]);
            } else {
                EXPECT_EQ(read[t], 42);
            }
        }
        hvRelease(array);
    }
}

TEST(HValueConcurrency, LastReleaseFromAnyThreadFreesOnce) {
    for (int round = 0; round < 50; ++round) {
        HVALUE v = hvCreate();
        ASSERT_TRUE(hvSetStr(v, "shared"));
        constexpr int kThreads = 6;
        for (int i = 1; i < kThreads; ++i) hvAddRef(v);
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                const char* text = nullptr;
                if (hvGetStr(v, &text) && std::string(text) == "shared") ++ok;
                hvRelease(v);
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(ok.load(), kThreads);
    }
}

}  // namespace

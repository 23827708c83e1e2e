#include "runtime/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

bool AllZero(const ByteBuffer& b, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i)
        if (b.Data()[i] != 0) return false;
    return true;
}

void ExpectEmptyInline(const ByteBuffer& b) {
    EXPECT_EQ(b.Length(), 0u);
    EXPECT_EQ(b.Capacity(), 1024u);
    EXPECT_TRUE(b.IsInline());
    EXPECT_TRUE(AllZero(b, 0, 1024));
}

TEST(ByteBuffer, StartsEmptyInlineAndZeroed) {
    ByteBuffer b;
    ExpectEmptyInline(b);
    EXPECT_FALSE(b.Overflow());
}

TEST(ByteBuffer, ByteAppendsStayInlineUntilThe1025thMovesToA4096Block) {
    ByteBuffer b;
    for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(b.Append(static_cast<uint8_t>(i * 7 + 1)), S_OK);
    EXPECT_TRUE(b.IsInline());
    EXPECT_EQ(b.Capacity(), 1024u);

    ASSERT_EQ(b.Append(uint8_t{0xEE}), S_OK);
    EXPECT_FALSE(b.IsInline());
    EXPECT_EQ(b.Capacity(), 4096u);
    EXPECT_EQ(b.Length(), 1025u);
    for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(b.Get(i), static_cast<uint8_t>(i * 7 + 1)) << i;
    EXPECT_EQ(b.Get(1024), 0xEE);
    EXPECT_TRUE(AllZero(b, 1025, 4096));
}

TEST(ByteBuffer, GrowthRoundsUpToWholeSteps) {
    struct Case {
        uint32_t need;
        uint32_t capacity;
    } cases[] = {{1, 1024}, {1024, 1024}, {1025, 4096}, {4096, 4096}, {4097, 8192}, {5000, 8192}};
    for (const Case& c : cases) {
        ByteBuffer b;
        EXPECT_EQ(b.EnsureCapacity(c.need), S_OK) << c.need;
        EXPECT_EQ(b.Capacity(), c.capacity) << c.need;
        EXPECT_EQ(b.Length(), 0u);
        EXPECT_TRUE(AllZero(b, 0, b.Capacity()));
    }
}

TEST(ByteBuffer, HeapGrowthKeepsContentsAndZeroesTheNewPart) {
    ByteBuffer b;
    const uint8_t frame[] = {1, 2, 3, 4};
    ASSERT_EQ(b.Append(frame, 4), S_OK);
    // Moving off the inline storage with short contents leaves no stale bytes.
    ASSERT_EQ(b.EnsureCapacity(2000), S_OK);
    EXPECT_EQ(std::memcmp(b.Data(), frame, 4), 0);
    EXPECT_TRUE(AllZero(b, 4, 4096));
    // Resizing the heap block.
    std::vector<uint8_t> big(5000, 0x5A);
    ASSERT_EQ(b.Append(big.data(), 5000), S_OK);
    EXPECT_EQ(b.Capacity(), 8192u);
    EXPECT_EQ(b.Length(), 5004u);
    EXPECT_EQ(std::memcmp(b.Data(), frame, 4), 0);
    EXPECT_EQ(b.Get(5003), 0x5A);
    EXPECT_TRUE(AllZero(b, 5004, 8192));
}

TEST(ByteBuffer, ElementAccessOutsideTheContents) {
    ByteBuffer b;
    const uint8_t four[] = {9, 8, 7, 6};
    ASSERT_EQ(b.Append(four, 4), S_OK);

    EXPECT_EQ(b.Get(10), 0);
    EXPECT_EQ(b.Get(-1), 0);
    EXPECT_EQ(b.Length(), 4u);

    b.At(10) = 0x42;
    EXPECT_EQ(b.Length(), 11u);
    for (int i = 4; i < 10; ++i) EXPECT_EQ(b.Get(i), 0) << i;
    EXPECT_EQ(b.Get(10), 0x42);

    b.At(2) = 0x11;  // inside: no change of length
    EXPECT_EQ(b.Length(), 11u);
    EXPECT_EQ(b.Get(2), 0x11);
    EXPECT_FALSE(b.Overflow());
}

TEST(ByteBuffer, NegativeIndexSetsTheFlagAndChangesNothingElse) {
    ByteBuffer b;
    const uint8_t two[] = {1, 2};
    ASSERT_EQ(b.Append(two, 2), S_OK);
    b.At(-1) = 0x77;
    EXPECT_TRUE(b.Overflow());
    EXPECT_EQ(b.Length(), 2u);
    EXPECT_EQ(b.Get(0), 1);
    EXPECT_EQ(b.Get(1), 2);
    // The scratch byte reads back as 0 at the next failed access.
    EXPECT_EQ(b.At(-5), 0);
}

// Every way of asking for more than a 32-bit buffer can hold empties the buffer
// and leaves the sticky flag, without touching memory past the contents.
TEST(ByteBuffer, UnsatisfiableGrowthEmptiesAndSetsTheStickyFlag) {
    struct Case {
        const char* name;
        HRESULT (*grow)(ByteBuffer&);
    } cases[] = {
        {"EnsureCapacity(0xFFFFFFFF)", [](ByteBuffer& b) { return b.EnsureCapacity(0xFFFFFFFFu); }},
        {"Reserve past 32 bits",
         [](ByteBuffer& b) {
             uint8_t* p = reinterpret_cast<uint8_t*>(&b);
             HRESULT hr = b.Reserve(0xFFFFFFFFu, &p);
             return p == nullptr ? hr : S_OK;
         }},
        {"Append past 32 bits",
         [](ByteBuffer& b) {
             static const uint8_t src[1] = {0};
             return b.Append(src, 0xFFFFFFFFu);
         }},
        {"At(0xFFFFFFFF)",
         [](ByteBuffer& b) {
             b.At(0xFFFFFFFFll) = 1;
             return b.Overflow() ? E_OUTOFMEMORY : S_OK;
         }},
    };
    for (const Case& c : cases) {
        ByteBuffer b;
        std::vector<uint8_t> data(3000, 0xAB);
        ASSERT_EQ(b.Append(data.data(), 3000), S_OK);
        EXPECT_EQ(c.grow(b), E_OUTOFMEMORY) << c.name;
        EXPECT_TRUE(b.Overflow()) << c.name;
        ExpectEmptyInline(b);

        // Later successful operations keep the flag; only Reset clears it.
        EXPECT_EQ(b.Append(uint8_t{1}), S_OK);
        EXPECT_TRUE(b.Overflow()) << c.name;
        b.Reset();
        EXPECT_FALSE(b.Overflow()) << c.name;
        ExpectEmptyInline(b);
    }
}

TEST(ByteBuffer, ReserveHandsOutThePositionOfTheNewBytes) {
    ByteBuffer b;
    ASSERT_EQ(b.Append(uint8_t{0xA0}), S_OK);
    uint8_t* p = nullptr;
    ASSERT_EQ(b.Reserve(3, &p), S_OK);
    ASSERT_EQ(p, b.Data() + 1);
    p[0] = 1;
    p[2] = 3;
    EXPECT_EQ(b.Length(), 4u);
    EXPECT_EQ(b.Get(3), 3);
    EXPECT_EQ(b.Get(2), 0);
}

TEST(ByteBuffer, AppendNullSourceIsEPointerAndKeepsTheBuffer) {
    ByteBuffer b;
    ASSERT_EQ(b.Append(uint8_t{5}), S_OK);
    EXPECT_EQ(b.Append(nullptr, 4), E_POINTER);
    EXPECT_EQ(b.Length(), 1u);
    EXPECT_FALSE(b.Overflow());
}

TEST(ByteBuffer, AppendingOwnContentsAcrossAMoveToTheHeap) {
    ByteBuffer b;
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(b.Append(data.data(), 1000), S_OK);
    ASSERT_EQ(b.Append(b.Data(), b.Length()), S_OK);
    ASSERT_EQ(b.Length(), 2000u);
    for (uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(b.Get(i), static_cast<uint8_t>(i % 1000)) << i;
}

TEST(ByteBuffer, ResetFreesTheHeapBlockAndZeroesInlineStorage) {
    ByteBuffer b;
    std::vector<uint8_t> data(5000, 0xFF);
    ASSERT_EQ(b.Append(data.data(), 5000), S_OK);
    b.Reset();
    ExpectEmptyInline(b);
    b.At(1) = 3;
    b.Reset();
    ExpectEmptyInline(b);
}

TEST(ByteBuffer, CopyFrom) {
    ByteBuffer big;
    std::vector<uint8_t> data(6000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
    ASSERT_EQ(big.Append(data.data(), 6000), S_OK);

    ByteBuffer copy;
    copy.At(-1);  // flag set before: the copy starts with a reset
    copy.CopyFrom(big);
    EXPECT_FALSE(copy.Overflow());
    ASSERT_EQ(copy.Length(), 6000u);
    EXPECT_NE(copy.Data(), big.Data());
    EXPECT_EQ(std::memcmp(copy.Data(), data.data(), 6000), 0);

    ByteBuffer empty;
    copy.CopyFrom(empty);
    ExpectEmptyInline(copy);
    EXPECT_FALSE(copy.Overflow());

    copy.CopyFrom(big);
    copy.CopyFrom(copy);  // onto itself: unchanged
    ASSERT_EQ(copy.Length(), 6000u);
    EXPECT_EQ(std::memcmp(copy.Data(), data.data(), 6000), 0);
}

}  // namespace

// Older request records (versions 0 to 2) told apart by where they hold the
// request's value. Records are exact-size buffers, so the sanitizer sees any
// read past their end; the handles are never dereferenced.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "driver/older_request.h"

namespace {

HVALUE Handle(uint64_t bits) { return reinterpret_cast<HVALUE>(static_cast<uintptr_t>(bits)); }

struct Record {
    Record(uint16_t version, bool packed, uint16_t service)
        : packed(packed), bytes(OlderRequestSize(version, packed)) {
        Put<uint16_t>(0, version);
        Put<uint16_t>(2, service);
        Put<uint16_t>(4, 1);
        Put<uint16_t>(8, 1);
        Put<int16_t>(12, 111);
        Put<int16_t>(14, 100);
    }
    template <class T>
    void Put(size_t offset, T field) {
        ASSERT_LE(offset + sizeof(T), bytes.size());
        std::memcpy(bytes.data() + offset, &field, sizeof(T));
    }
    void Value(HVALUE v) { Put(packed ? offsetof(IORequestV2Packed, value) : offsetof(IORequestV2Aligned, value), v); }
    void Status(HVALUE v) { Put(packed ? offsetof(IORequestV2Packed, status) : offsetof(IORequestV2Aligned, status), v); }
    void Bytes(uint8_t a, uint8_t b) {
        size_t at = packed ? offsetof(IORequestV2Packed, bytes) : offsetof(IORequestV2Aligned, bytes);
        Put(at, a);
        Put(at + 1, b);
    }
    void Masks(uint32_t andMask, uint32_t orMask) {
        Put(packed ? offsetof(IORequestV2Packed, andMask) : offsetof(IORequestV2Aligned, andMask), andMask);
        Put(packed ? offsetof(IORequestV2Packed, orMask) : offsetof(IORequestV2Aligned, orMask), orMask);
    }
    bool packed;
    std::vector<uint8_t> bytes;
};

// Heap-like handles; the first has the low bits a packed record used to be misread by.
const HVALUE kLowBitsZero = Handle(0x00005612'34560000);
const HVALUE kValue = Handle(0x00007FA3'91C2B4E0);
const HVALUE kStatus = Handle(0x00005575'0D3A1F70);

TEST(OlderRequest, EachPackingIsFoundWhereItHoldsTheValue) {
    struct Case {
        const char* name;
        uint16_t version;
        bool packed;
        uint16_t service;
        HVALUE value;
        uint8_t bytes[2];
        uint16_t padding;  // the aligned record's reserved fields (18 and 30)
        uint32_t andMask, orMask;
    };
    const Case cases[] = {
        {"packed v0, value with low bits zero", 0, true, IO_SERVICE_READ_VALUE, kLowBitsZero, {0, 0}, 0, 0, 0},
        {"packed v1, value with low bits zero", 1, true, IO_SERVICE_WRITE_VALUE, kLowBitsZero, {0, 0}, 0, 0, 0},
        {"packed v2, value with low bits zero", 2, true, IO_SERVICE_WRITE_VALUE, kLowBitsZero, {0, 0}, 0, 0, 0},
        {"packed v2 with reserved bytes", 2, true, IO_SERVICE_READ_VALUE, kValue, {7, 9}, 0, 0, 0},
        {"packed v2 masked", 2, true, IO_SERVICE_MASK_WRITE_VALUE, kLowBitsZero, {0, 0}, 0, 0xFF00, 0x0012},
        {"aligned v0", 0, false, IO_SERVICE_READ_VALUE, kValue, {0, 0}, 0, 0, 0},
        {"aligned v2, value with low bits zero", 2, false, IO_SERVICE_WRITE_VALUE, kLowBitsZero, {0, 0}, 0, 0, 0},
        {"aligned v1 with reserved bytes and padding", 1, false, IO_SERVICE_READ_VALUE, kValue, {0xA5, 1}, 0xBEEF,
         0, 0},
        {"aligned v2 with reserved bytes and padding", 2, false, IO_SERVICE_WRITE_VALUE, kLowBitsZero, {3, 4},
         0xFFFF, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record rec(c.version, c.packed, c.service);
        rec.Value(c.value);
        if (c.version == 2) rec.Status(kStatus);
        rec.Bytes(c.bytes[0], c.bytes[1]);
        rec.Masks(c.andMask, c.orMask);
        if (!c.packed) {
            rec.Put<uint16_t>(offsetof(IORequestV2Aligned, reserved1), c.padding);
            rec.Put<uint16_t>(offsetof(IORequestV2Aligned, reserved2), c.padding);
        }
        IORequest got{};
        EXPECT_EQ(ConvertOlderRequest(rec.bytes.data(), c.value, &got),
                  c.packed ? OlderPacking::Packed : OlderPacking::Aligned);
        EXPECT_EQ(got.version, 6);
        EXPECT_EQ(got.service, c.service);
        EXPECT_EQ(got.n2, 111);
        EXPECT_EQ(got.n3, 100);
        EXPECT_EQ(got.value, c.value);
        EXPECT_EQ(got.status, c.version == 2 ? kStatus : nullptr);
        EXPECT_EQ(got.bytes[0], c.bytes[0]);
        EXPECT_EQ(got.bytes[1], c.bytes[1]);
        EXPECT_EQ(got.andMask, c.andMask);
        EXPECT_EQ(got.orMask, c.orMask);
    }
}

TEST(OlderRequest, ARecordThatFitsNeitherPackingOrBothIsRefused) {
    struct Case {
        const char* name;
        uint16_t version;
        bool packed;
        uint16_t service;
        HVALUE inRecord, passed;
        uint32_t andMask;
        OlderPacking expected;
    };
    // A handle whose two halves are equal sits at both places at once.
    const HVALUE twin = Handle(0x00001234'00001234);
    const Case cases[] = {
        {"another value in the record", 2, true, IO_SERVICE_READ_VALUE, kStatus, kValue, 0, OlderPacking::Unrecognised},
        {"null value in the record", 0, false, IO_SERVICE_READ_VALUE, nullptr, kValue, 0, OlderPacking::Unrecognised},
        {"aligned with a mask but no masked service", 1, false, IO_SERVICE_WRITE_VALUE, kValue, kValue, 0x10,
         OlderPacking::Unrecognised},
        {"packed with a mask but no masked service", 1, true, IO_SERVICE_WRITE_VALUE, kValue, kValue, 0x10,
         OlderPacking::Unrecognised},
        {"masked services are packed only", 2, false, IO_SERVICE_MASK_WRITE_VALUE, kValue, kValue, 0,
         OlderPacking::Unrecognised},
        {"packed, value fits both", 0, true, IO_SERVICE_READ_VALUE, twin, twin, 0, OlderPacking::Ambiguous},
        {"aligned, value fits both", 2, false, IO_SERVICE_READ_VALUE, twin, twin, 0, OlderPacking::Ambiguous},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Where handles are 32 bits a packed record of version 0 or 1 ends
        // before the aligned value: it is never ambiguous, and read as aligned
        // only when it cannot be packed.
        const std::string name = c.name;
        if (sizeof(void*) == 4 && (name == "packed, value fits both" || name == "packed with a mask but no masked service"))
            continue;
        Record rec(c.version, c.packed, c.service);
        rec.Value(c.inRecord);
        rec.Masks(c.andMask, 0);
        if (!c.packed) rec.Bytes(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(twin)), 0x12);
        IORequest got{};
        got.version = 77;
        EXPECT_EQ(ConvertOlderRequest(rec.bytes.data(), c.passed, &got), c.expected);
        EXPECT_EQ(got.version, 77);  // untouched
    }
}

}  // namespace

// Inner model of libhvalue: the value object behind an HVALUE handle, its
// content, and the conversions shared by scalars and typed array elements.
// A value's content is replaced as a whole (built aside, then moved in), so a
// failed operation leaves the value as it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "halvorn/hvalue.h"

namespace hv {

// Values nested deeper than this are neither serialized nor deserialized.
constexpr unsigned kMaxNesting = 64;

// One scalar of a fixed type. Integers are kept in i, already wrapped to the
// width of their type; R32 and R64 in r (an R32 is exact in a double).
struct Datum {
    uint8_t type = HV_NULL;
    int64_t i = 0;
    double r = 0;
    HVTIME time{};
    std::string text;
};

bool IsInteger(unsigned type);
bool IsScalarDatumType(unsigned type);  // types a Datum may hold: 0..9, 11
bool IsValidType(unsigned type);

// An integer of the given integer type, wrapped like a C cast.
Datum MakeInteger(uint8_t type, int64_t value);
// The same into an existing datum, which then equals MakeInteger's.
void AssignInteger(Datum& d, uint8_t type, int64_t value);
Datum MakeReal(uint8_t type, double value);
Datum MakeText(std::string text);
Datum MakeTime(const HVTIME& time);

// Reads a datum as a number (the conversion rules of hvalue.h).
bool ToInt64(const Datum& d, int64_t& out);
bool ToDouble(const Datum& d, double& out);
bool ToFloat(const Datum& d, float& out);
// Converts a datum to another datum type (typed array elements); numbers
// become decimal text in a text array.
bool ConvertTo(const Datum& source, uint8_t type, Datum& out);

// Text to number: integer form (sign, decimal or 0x hex, whole text) and
// real form (any of the above, or a decimal fraction/exponent).
bool ParseInteger(const std::string& text, int64_t& out);
bool ParseReal(const std::string& text, double& out);

// Owns one reference to a value object.
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(hvalue_object* adopt) noexcept : m_p(adopt) {}
    Ref(Ref&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref(std::move(other)).Swap(*this);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref();

    hvalue_object* Get() const noexcept { return m_p; }
    // An array's item that ItemObject may publish while other threads read the
    // array: read with Load, set once with Publish (false when already set).
    hvalue_object* Load() const noexcept {
        return std::atomic_ref<hvalue_object*>(const_cast<hvalue_object*&>(m_p)).load(std::memory_order_acquire);
    }
    bool Publish(hvalue_object* adopt) noexcept {
        hvalue_object* expected = nullptr;
        return std::atomic_ref<hvalue_object*>(m_p).compare_exchange_strong(expected, adopt,
                                                                           std::memory_order_acq_rel);
    }
    hvalue_object* operator->() const noexcept { return m_p; }
    hvalue_object* Detach() noexcept { return std::exchange(m_p, nullptr); }
    void Swap(Ref& other) noexcept { std::swap(m_p, other.m_p); }
    explicit operator bool() const noexcept { return m_p != nullptr; }

private:
    hvalue_object* m_p = nullptr;
};

// The replaceable part of a value: its type and what that type holds.
// An array of values keeps an element that is a scalar without an object of
// its own: its item is null and elems holds its scalar, with quality good and
// the array's element stamp. It becomes a value object (kept in items) only
// when it is asked for as a value or given one.
struct Content {
    unsigned type = HV_NULL;
    Datum scalar;              // scalar types 1..9 and 11
    Ref inner;                 // HV_VALUE
    std::vector<Ref> items;    // HV_LIST, and arrays of values or of lists
    std::vector<Datum> elems;  // every other array; an array of values: scalars of null items
    double elemStamp = 0;      // an array of values: timestamp of the elements without an object

    bool HoldsItems() const {
        return type == HV_LIST || type == (HV_ARRAY | HV_VALUE) || type == (HV_ARRAY | HV_LIST);
    }
};

void AddRef(hvalue_object* value) noexcept;
void Release(hvalue_object* value) noexcept;
// A new null value, quality good, stamped with the library clock's now.
Ref NewValue();
// A deep copy (quality, timestamp and content; list items are copied too).
Ref Clone(const hvalue_object& value);
Content CloneContent(const Content& content);
// The value object of element index of an array of values, made from its
// scalar the first time (the array then holds it). index is in range. Safe
// beside other readers of the array, as reading an element is.
hvalue_object* ItemObject(Content& content, uint32_t index);
double NowSeconds();

}  // namespace hv

struct hvalue_object {
    std::atomic<uint32_t> refs{1};
    uint16_t quality = HV_QUALITY_GOOD;
    double timestamp = 0;
    hv::Content content;
};

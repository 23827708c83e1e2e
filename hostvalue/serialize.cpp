// The serialized form of host values (layout documented in hvalue.h).
// Reading checks every count against the bytes that are left before it
// allocates, so damaged or truncated input is refused without overreading.
#include <cstring>
#include <limits>

#include "hostvalue/value_object.h"

namespace {

using hv::Content;
using hv::Datum;
using hv::Ref;

constexpr uint8_t kMagic[3] = {'H', 'V', 1};
constexpr size_t kValueHeader = 1 + 2 + 8;  // type, quality, timestamp

bool HoldsItems(unsigned type) {
    return type == HV_LIST || type == (HV_ARRAY | HV_VALUE) || type == (HV_ARRAY | HV_LIST);
}

// Smallest encoding of one element of an array of the given element type.
size_t MinElementSize(unsigned element) {
    switch (element) {
    case HV_I16:
    case HV_U16: return 2;
    case HV_I32:
    case HV_U32:
    case HV_R32:
    case HV_STR: return 4;
    case HV_R64: return 8;
    case HV_TIME: return 6;
    case HV_VALUE:
    case HV_LIST: return kValueHeader;
    default: return 1;  // null elements take one zero byte, I8 and U8 one byte
    }
}

// Counts bytes, and writes them too when given a buffer.
class Writer {
public:
    explicit Writer(uint8_t* out) : m_out(out) {}
    void Bytes(const void* data, size_t n) {
        if (m_out && n) std::memcpy(m_out + m_size, data, n);
        m_size += n;
    }
    void Le(uint64_t n, unsigned bytes) {
        uint8_t b[8];
        for (unsigned i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
        Bytes(b, bytes);
    }
    void Real(double r) {
        uint64_t bits = 0;
        std::memcpy(&bits, &r, sizeof bits);
        Le(bits, 8);
    }
    uint64_t Size() const { return m_size; }

private:
    uint8_t* m_out;
    uint64_t m_size = 0;
};

bool WriteDatum(Writer& w, const Datum& d, bool inArray) {
    switch (d.type) {
    case HV_NULL:
        if (inArray) w.Le(0, 1);
        return true;
    case HV_I8:
    case HV_U8: w.Le(static_cast<uint64_t>(d.i), 1); return true;
    case HV_I16:
    case HV_U16: w.Le(static_cast<uint64_t>(d.i), 2); return true;
    case HV_I32:
    case HV_U32: w.Le(static_cast<uint64_t>(d.i), 4); return true;
    case HV_R32: {
        float f = static_cast<float>(d.r);
        uint32_t bits = 0;
        std::memcpy(&bits, &f, sizeof bits);
        w.Le(bits, 4);
        return true;
    }
    case HV_R64: w.Real(d.r); return true;
    case HV_STR:
        if (d.text.size() > std::numeric_limits<uint32_t>::max()) return false;
        w.Le(d.text.size(), 4);
        w.Bytes(d.text.data(), d.text.size());
        return true;
    case HV_TIME:
        w.Le(d.time.seconds, 4);
        w.Le(d.time.milliseconds, 2);
        return true;
    default: return false;
    }
}

bool WriteValue(Writer& w, const hvalue_object& v, unsigned depth) {
    if (depth > hv::kMaxNesting) return false;
    const Content& c = v.content;
    w.Le(c.type, 1);
    w.Le(v.quality, 2);
    w.Real(v.timestamp);
    if (c.type == HV_VALUE) return c.inner && WriteValue(w, *c.inner.Get(), depth + 1);
    if (HoldsItems(c.type)) {
        if (c.items.size() > std::numeric_limits<uint32_t>::max()) return false;
        w.Le(c.items.size(), 4);
        for (size_t i = 0; i < c.items.size(); ++i) {
            if (const hvalue_object* held = c.items[i].Load()) {
                if (!WriteValue(w, *held, depth + 1)) return false;
                continue;
            }
            // An element without an object: written as the scalar value it stands for.
            const Datum& d = c.elems[i];
            w.Le(d.type, 1);
            w.Le(HV_QUALITY_GOOD, 2);
            w.Real(c.elemStamp);
            if (!WriteDatum(w, d, false)) return false;
        }
        return true;
    }
    if (c.type & HV_ARRAY) {
        if (c.elems.size() > std::numeric_limits<uint32_t>::max()) return false;
        w.Le(c.elems.size(), 4);
        for (const Datum& d : c.elems)
            if (!WriteDatum(w, d, true)) return false;
        return true;
    }
    return WriteDatum(w, c.scalar, false);
}

// Measures the whole serialized form; 0 when the value cannot be serialized.
uint64_t SerializedSize(const hvalue_object& v) {
    Writer counter(nullptr);
    counter.Bytes(kMagic, sizeof kMagic);
    if (!WriteValue(counter, v, 0)) return 0;
    return counter.Size();
}

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_p(data), m_left(size) {}
    bool Le(unsigned bytes, uint64_t& out) {
        if (m_left < bytes) return false;
        out = 0;
        for (unsigned i = 0; i < bytes; ++i) out |= uint64_t(m_p[i]) << (8 * i);
        Skip(bytes);
        return true;
    }
    bool Bytes(size_t n, const uint8_t*& out) {
        if (m_left < n) return false;
        out = m_p;
        Skip(n);
        return true;
    }
    bool Real(double& out) {
        uint64_t bits = 0;
        if (!Le(8, bits)) return false;
        std::memcpy(&out, &bits, sizeof out);
        return true;
    }
    size_t Left() const { return m_left; }

private:
    void Skip(size_t n) {
        m_p += n;
        m_left -= n;
    }
    const uint8_t* m_p;
    size_t m_left;
};

bool ReadDatum(Reader& r, uint8_t type, bool inArray, Datum& out) {
    uint64_t n = 0;
    switch (type) {
    case HV_NULL:
        out = Datum{};
        return !inArray || (r.Le(1, n) && n == 0);
    case HV_I8: if (!r.Le(1, n)) return false; out = hv::MakeInteger(type, static_cast<int8_t>(n)); return true;
    case HV_U8: if (!r.Le(1, n)) return false; out = hv::MakeInteger(type, static_cast<uint8_t>(n)); return true;
    case HV_I16: if (!r.Le(2, n)) return false; out = hv::MakeInteger(type, static_cast<int16_t>(n)); return true;
    case HV_U16: if (!r.Le(2, n)) return false; out = hv::MakeInteger(type, static_cast<uint16_t>(n)); return true;
    case HV_I32: if (!r.Le(4, n)) return false; out = hv::MakeInteger(type, static_cast<int32_t>(n)); return true;
    case HV_U32: if (!r.Le(4, n)) return false; out = hv::MakeInteger(type, static_cast<uint32_t>(n)); return true;
    case HV_R32: {
        if (!r.Le(4, n)) return false;
        uint32_t bits = static_cast<uint32_t>(n);
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        out = hv::MakeReal(type, f);
        return true;
    }
    case HV_R64: {
        double d = 0;
        if (!r.Real(d)) return false;
        out = hv::MakeReal(type, d);
        return true;
    }
    case HV_STR: {
        const uint8_t* bytes = nullptr;
        if (!r.Le(4, n) || !r.Bytes(n, bytes)) return false;
        // Texts are zero-terminated strings: a zero byte inside is damage.
        if (n && std::memchr(bytes, 0, n)) return false;
        out = hv::MakeText(std::string(reinterpret_cast<const char*>(bytes), n));
        return true;
    }
    case HV_TIME: {
        uint64_t ms = 0;
        if (!r.Le(4, n) || !r.Le(2, ms) || ms > 999) return false;
        HVTIME t{static_cast<uint32_t>(n), static_cast<uint16_t>(ms)};
        out = hv::MakeTime(t);
        return true;
    }
    default: return false;
    }
}

Ref ReadValue(Reader& r, unsigned depth) {
    if (depth > hv::kMaxNesting) return Ref();
    uint64_t type = 0, quality = 0;
    double timestamp = 0;
    if (!r.Le(1, type) || !r.Le(2, quality) || !r.Real(timestamp)) return Ref();
    if (!hv::IsValidType(static_cast<unsigned>(type))) return Ref();
    Content c;
    c.type = static_cast<unsigned>(type);
    if (c.type == HV_VALUE) {
        c.inner = ReadValue(r, depth + 1);
        if (!c.inner) return Ref();
    } else if (HoldsItems(c.type) || (c.type & HV_ARRAY)) {
        uint64_t count = 0;
        if (!r.Le(4, count)) return Ref();
        unsigned element = c.type & ~HV_ARRAY;
        size_t least = c.type == HV_LIST ? kValueHeader : MinElementSize(element);
        if (count > r.Left() / least) return Ref();
        if (HoldsItems(c.type)) {
            c.items.reserve(count);
            for (uint64_t i = 0; i < count; ++i) {
                Ref item = ReadValue(r, depth + 1);
                if (!item) return Ref();
                // An array of lists holds nothing but lists.
                if (c.type == (HV_ARRAY | HV_LIST) && item->content.type != HV_LIST) return Ref();
                c.items.push_back(std::move(item));
            }
        } else {
            c.elems.reserve(count);
            for (uint64_t i = 0; i < count; ++i) {
                Datum d;
                if (!ReadDatum(r, static_cast<uint8_t>(element), true, d)) return Ref();
                c.elems.push_back(std::move(d));
            }
        }
    } else if (!ReadDatum(r, static_cast<uint8_t>(c.type), false, c.scalar)) {
        return Ref();
    }
    Ref value(new hvalue_object);
    value->quality = static_cast<uint16_t>(quality);
    value->timestamp = timestamp;
    value->content = std::move(c);
    return value;
}

}  // namespace

extern "C" {

HV_API uint32_t hvGetSerializedSize(HVALUE value) {
    if (value == nullptr) return 0;
    try {
        uint64_t size = SerializedSize(*value);
        return size > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(size);
    } catch (...) {
        return 0;
    }
}

HV_API uint32_t hvSerialize(HVALUE value, void* buffer, uint32_t size) {
    if (value == nullptr || buffer == nullptr) return 0;
    try {
        uint64_t needed = SerializedSize(*value);
        if (needed == 0 || needed > size) return 0;
        Writer w(static_cast<uint8_t*>(buffer));
        w.Bytes(kMagic, sizeof kMagic);
        WriteValue(w, *value, 0);
        return static_cast<uint32_t>(w.Size());
    } catch (...) {
        return 0;
    }
}

HV_API HVALUE hvDeserialize(const void* buffer, uint32_t size, uint32_t* consumed) {
    if (consumed) *consumed = 0;
    if (buffer == nullptr || size < sizeof kMagic) return nullptr;
    try {
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
        if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return nullptr;
        Reader r(bytes + sizeof kMagic, size - sizeof kMagic);
        Ref value = ReadValue(r, 0);
        if (!value) return nullptr;
        if (consumed) *consumed = static_cast<uint32_t>(size - r.Left());
        return value.Detach();
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"

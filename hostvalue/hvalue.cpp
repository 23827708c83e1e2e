// libhvalue: life cycle, scalars, array elements and lists of host values.
// No exception leaves an hv* function: failures (allocation included) return 0
// or null and leave the value as it was.
#include <new>
#include <unordered_set>

#include "hostvalue/bulk.h"
#include "hostvalue/value_object.h"

namespace hv {

Ref::~Ref() {
    if (m_p) hv::Release(m_p);
}

void AddRef(hvalue_object* value) noexcept { value->refs.fetch_add(1, std::memory_order_relaxed); }

void Release(hvalue_object* value) noexcept {
    if (value->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete value;
}

Ref NewValue() {
    Ref value(new hvalue_object);
    value->timestamp = NowSeconds();
    return value;
}

Content CloneContent(const Content& content) {
    Content out;
    out.type = content.type;
    out.scalar = content.scalar;
    out.elems = content.elems;
    out.elemStamp = content.elemStamp;
    if (content.inner) out.inner = Clone(*content.inner.Get());
    out.items.reserve(content.items.size());
    for (const Ref& item : content.items) {
        hvalue_object* held = item.Load();
        out.items.push_back(held ? Clone(*held) : Ref());
    }
    return out;
}

hvalue_object* ItemObject(Content& content, uint32_t index) {
    Ref& item = content.items[index];
    if (hvalue_object* held = item.Load()) return held;
    // The scalar is copied, not moved: another thread may be reading it.
    Ref made(new hvalue_object);
    made->timestamp = content.elemStamp;
    made->content.type = content.elems[index].type;
    made->content.scalar = content.elems[index];
    if (item.Publish(made.Get())) return made.Detach();
    return item.Load();  // another thread made it first; ours is released
}

Ref Clone(const hvalue_object& value) {
    Ref copy(new hvalue_object);
    copy->quality = value.quality;
    copy->timestamp = value.timestamp;
    copy->content = CloneContent(value.content);
    return copy;
}

}  // namespace hv

namespace {

using hv::Content;
using hv::Datum;
using hv::Ref;

template <class F>
int Guard(F&& body) noexcept {
    try {
        return body() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// The scalar a value holds (null included); null for other types.
const Datum* ScalarOf(HVALUE value) {
    if (value == nullptr || !hv::IsScalarDatumType(value->content.type)) return nullptr;
    return &value->content.scalar;
}

// Element index of a value: an array's element, the held value of an
// HV_VALUE, or (index 0) the value itself for every other non-list value.
struct Slot {
    hvalue_object* value = nullptr;  // element that is a value of its own
    Datum* datum = nullptr;          // element of a typed array, or a scalar element without an object
    uint8_t elemType = HV_NULL;      // typed array: its element type
    bool listElement = false;        // element of an array of lists
    bool scalarValue = false;        // datum is an array of values' element without an object
};

bool Resolve(HVALUE array, uint32_t index, Slot& slot) {
    if (array == nullptr) return false;
    Content& c = array->content;
    if (c.type & HV_ARRAY) {
        if (c.HoldsItems()) {
            if (index >= c.items.size()) return false;
            slot.value = c.items[index].Load();
            slot.listElement = c.type == (HV_ARRAY | HV_LIST);
            if (slot.value == nullptr) {
                slot.datum = &c.elems[index];
                slot.scalarValue = true;
            }
            return true;
        }
        if (index >= c.elems.size()) return false;
        slot.datum = &c.elems[index];
        slot.elemType = static_cast<uint8_t>(c.type & ~HV_ARRAY);
        return true;
    }
    if (index != 0 || c.type == HV_LIST) return false;
    slot.value = c.type == HV_VALUE ? c.inner.Get() : array;
    return slot.value != nullptr;
}

const Datum* DatumOf(HVALUE array, uint32_t index) {
    Slot slot;
    if (!Resolve(array, index, slot)) return nullptr;
    return slot.datum ? slot.datum : ScalarOf(slot.value);
}

bool SetDatum(HVALUE value, Datum datum) {
    if (value == nullptr) return false;
    Content c;
    c.type = datum.type;
    c.scalar = std::move(datum);
    value->content = std::move(c);
    return true;
}

bool SetElemDatum(HVALUE array, uint32_t index, Datum datum) {
    Slot slot;
    if (!Resolve(array, index, slot)) return false;
    if (slot.scalarValue) {
        *slot.datum = std::move(datum);  // as a value's own setter: type and content replaced
        return true;
    }
    if (slot.datum) {
        Datum converted;
        if (!hv::ConvertTo(datum, slot.elemType, converted)) return false;
        *slot.datum = std::move(converted);
        return true;
    }
    if (slot.listElement) return false;  // an array of lists holds only lists
    return SetDatum(slot.value, std::move(datum));
}

bool CopyInto(hvalue_object* destination, const hvalue_object* source) {
    if (destination == source) return true;
    // Copy first: the source may be inside the destination or the reverse.
    Content copy = hv::CloneContent(source->content);
    uint16_t quality = source->quality;
    double timestamp = source->timestamp;
    destination->content = std::move(copy);
    destination->quality = quality;
    destination->timestamp = timestamp;
    return true;
}

// Whether target is reachable from start through held values and items.
bool Reaches(hvalue_object* start, const hvalue_object* target) {
    std::vector<hvalue_object*> pending{start};
    std::unordered_set<const hvalue_object*> seen;
    while (!pending.empty()) {
        hvalue_object* v = pending.back();
        pending.pop_back();
        if (v == target) return true;
        if (!seen.insert(v).second) continue;
        if (v->content.inner) pending.push_back(v->content.inner.Get());
        for (const Ref& item : v->content.items)
            if (hvalue_object* held = item.Load()) pending.push_back(held);
    }
    return false;
}

template <class T>
int GetInteger(const Datum* d, T* out) {
    return Guard([&] {
        int64_t n = 0;
        if (d == nullptr || out == nullptr || !hv::ToInt64(*d, n)) return false;
        *out = static_cast<T>(n);
        return true;
    });
}

int GetFloat(const Datum* d, float* out) {
    return Guard([&] { return d != nullptr && out != nullptr && hv::ToFloat(*d, *out); });
}

int GetDouble(const Datum* d, double* out) {
    return Guard([&] { return d != nullptr && out != nullptr && hv::ToDouble(*d, *out); });
}

int GetText(const Datum* d, const char** out) {
    if (d == nullptr || out == nullptr || d->type != HV_STR) return 0;
    *out = d->text.c_str();
    return 1;
}

int GetTimeOf(const Datum* d, HVTIME* out) {
    if (d == nullptr || out == nullptr || d->type != HV_TIME) return 0;
    *out = d->time;
    return 1;
}

bool ValidTime(const HVTIME* time) { return time != nullptr && time->milliseconds <= 999; }

template <class Make>
int SetScalar(HVALUE value, Make make) {
    return Guard([&] { return value != nullptr && SetDatum(value, make()); });
}

template <class Make>
int SetElement(HVALUE array, uint32_t index, Make make) {
    return Guard([&] { return array != nullptr && SetElemDatum(array, index, make()); });
}

// The datum an integer of the given type goes into as it is: a scalar element
// of an array of values, or an element of a typed array of that very type.
Datum* InPlaceInteger(HVALUE array, uint32_t index, uint8_t type) {
    if (array == nullptr) return nullptr;
    Content& c = array->content;
    if (c.type == (HV_ARRAY | HV_VALUE))
        return index < c.items.size() && c.items[index].Load() == nullptr ? &c.elems[index] : nullptr;
    return c.type == (HV_ARRAY | type) && index < c.elems.size() ? &c.elems[index] : nullptr;
}

// Integer element setters: block reads fill arrays word by word, so the usual
// cases write the element in place; every other goes the general way.
int SetElementInteger(HVALUE array, uint32_t index, uint8_t type, int64_t n) {
    if (Datum* d = InPlaceInteger(array, index, type)) {
        hv::AssignInteger(*d, type, n);
        return 1;
    }
    return SetElement(array, index, [&] { return hv::MakeInteger(type, n); });
}

const char* const kTypeNames[] = {"null", "I8",  "U8",  "I16",   "U16",  "I32", "U32",
                                  "R32",  "R64", "STR", "VALUE", "TIME", "LIST"};
const char* const kArrayTypeNames[] = {
    "array(null)", "array(I8)",  "array(U8)",  "array(I16)",   "array(U16)",  "array(I32)", "array(U32)",
    "array(R32)",  "array(R64)", "array(STR)", "array(VALUE)", "array(TIME)", "array(LIST)"};

// The datum a number of the given type goes into as it is, for each element of
// [first, first + count): scalars of an array of values without objects of
// their own, or a typed array of that very type. `set` writes it in place;
// every other element takes `make` through the element setter's path.
template <class Set, class Make>
int SetElems(HVALUE array, uint32_t first, uint32_t count, uint8_t type, Set set, Make make) {
    return Guard([&] {
        if (array == nullptr || !(array->content.type & HV_ARRAY)) return false;
        if (uint64_t{first} + count > hvGetArraySize(array)) return false;
        Content& c = array->content;
        if (c.type == (HV_ARRAY | HV_VALUE)) {
            for (uint32_t k = 0; k < count; ++k) {
                const uint32_t i = first + k;
                if (c.items[i].Load() == nullptr)
                    set(c.elems[i], k);
                else if (!SetDatum(c.items[i].Get(), make(k)))
                    return false;
            }
            return true;
        }
        if (c.type == (HV_ARRAY | type)) {
            for (uint32_t k = 0; k < count; ++k) set(c.elems[first + k], k);
            return true;
        }
        for (uint32_t k = 0; k < count; ++k)
            if (!SetElemDatum(array, first + k, make(k))) return false;
        return true;
    });
}

}  // namespace

extern "C" {

HV_API HVALUE hvCreate(void) {
    try {
        return hv::NewValue().Detach();
    } catch (...) {
        return nullptr;
    }
}

HV_API HVALUE hvDuplicate(HVALUE value) {
    if (value == nullptr) return nullptr;
    try {
        return hv::Clone(*value).Detach();
    } catch (...) {
        return nullptr;
    }
}

HV_API int hvCopy(HVALUE destination, HVALUE source) {
    return Guard([&] { return destination != nullptr && source != nullptr && CopyInto(destination, source); });
}

HV_API void hvAddRef(HVALUE value) {
    if (value) hv::AddRef(value);
}

HV_API void hvRelease(HVALUE value) {
    if (value) hv::Release(value);
}

HV_API void hvSetNull(HVALUE value) {
    if (value) value->content = Content{};
}

HV_API unsigned hvGetType(HVALUE value) { return value ? value->content.type : unsigned(HV_NULL); }

HV_API int hvSetType(HVALUE value, unsigned type, uint32_t count) {
    return Guard([&] {
        if (value == nullptr || !hv::IsValidType(type)) return false;
        Content c;
        c.type = type;
        unsigned element = type & ~HV_ARRAY;
        if (type & HV_ARRAY) {
            if (element == HV_VALUE) {
                // Null elements without objects of their own, all stamped now.
                c.items.resize(count);
                c.elems.resize(count);
                c.elemStamp = hv::NowSeconds();
            } else if (c.HoldsItems()) {
                c.items.reserve(count);
                for (uint32_t i = 0; i < count; ++i) {
                    Ref item = hv::NewValue();
                    item->content.type = HV_LIST;
                    c.items.push_back(std::move(item));
                }
            } else {
                Datum zero;
                zero.type = static_cast<uint8_t>(element);
                c.elems.assign(count, zero);
            }
        } else if (type == HV_VALUE) {
            c.inner = hv::NewValue();
        } else if (type != HV_LIST) {
            c.scalar.type = static_cast<uint8_t>(type);
        }
        value->content = std::move(c);
        return true;
    });
}

HV_API uint32_t hvGetArraySize(HVALUE value) {
    if (value == nullptr || !(value->content.type & HV_ARRAY)) return 0;
    const Content& c = value->content;
    return static_cast<uint32_t>(c.HoldsItems() ? c.items.size() : c.elems.size());
}

HV_API const char* hvTypeName(unsigned type) {
    unsigned element = type & ~HV_ARRAY;
    if (element > HV_LIST) return "unknown";
    return (type & HV_ARRAY) ? kArrayTypeNames[element] : kTypeNames[element];
}

HV_API uint16_t hvGetQuality(HVALUE value) { return value ? value->quality : 0; }

HV_API int hvSetQuality(HVALUE value, uint16_t quality) {
    if (value == nullptr) return 0;
    value->quality = quality;
    return 1;
}

HV_API double hvGetTimestamp(HVALUE value) { return value ? value->timestamp : 0.0; }

HV_API int hvSetTimestamp(HVALUE value, double seconds) {
    if (value == nullptr) return 0;
    value->timestamp = seconds;
    return 1;
}

HV_API int hvSetI8(HVALUE v, int8_t n) { return SetScalar(v, [&] { return hv::MakeInteger(HV_I8, n); }); }
HV_API int hvSetU8(HVALUE v, uint8_t n) { return SetScalar(v, [&] { return hv::MakeInteger(HV_U8, n); }); }
HV_API int hvSetI16(HVALUE v, int16_t n) { return SetScalar(v, [&] { return hv::MakeInteger(HV_I16, n); }); }
HV_API int hvSetU16(HVALUE v, uint16_t n) { return SetScalar(v, [&] { return hv::MakeInteger(HV_U16, n); }); }
HV_API int hvSetI32(HVALUE v, int32_t n) { return SetScalar(v, [&] { return hv::MakeInteger(HV_I32, n); }); }
HV_API int hvSetU32(HVALUE v, uint32_t n) { return SetScalar(v, [&] { return hv::MakeInteger(HV_U32, n); }); }
HV_API int hvSetR32(HVALUE v, float n) { return SetScalar(v, [&] { return hv::MakeReal(HV_R32, n); }); }
HV_API int hvSetR64(HVALUE v, double n) { return SetScalar(v, [&] { return hv::MakeReal(HV_R64, n); }); }

HV_API int hvSetStr(HVALUE v, const char* text) {
    if (text == nullptr) return 0;
    return SetScalar(v, [&] { return hv::MakeText(text); });
}

HV_API int hvSetTime(HVALUE v, const HVTIME* time) {
    if (!ValidTime(time)) return 0;
    return SetScalar(v, [&] { return hv::MakeTime(*time); });
}

HV_API int hvSetValue(HVALUE value, HVALUE inner) {
    return Guard([&] {
        if (value == nullptr || inner == nullptr) return false;
        Content c;
        c.type = HV_VALUE;
        c.inner = hv::Clone(*inner);
        value->content = std::move(c);
        return true;
    });
}

HV_API int hvGetI8(HVALUE v, int8_t* n) { return GetInteger(ScalarOf(v), n); }
HV_API int hvGetU8(HVALUE v, uint8_t* n) { return GetInteger(ScalarOf(v), n); }
HV_API int hvGetI16(HVALUE v, int16_t* n) { return GetInteger(ScalarOf(v), n); }
HV_API int hvGetU16(HVALUE v, uint16_t* n) { return GetInteger(ScalarOf(v), n); }
HV_API int hvGetI32(HVALUE v, int32_t* n) { return GetInteger(ScalarOf(v), n); }
HV_API int hvGetU32(HVALUE v, uint32_t* n) { return GetInteger(ScalarOf(v), n); }
HV_API int hvGetR32(HVALUE v, float* n) { return GetFloat(ScalarOf(v), n); }
HV_API int hvGetR64(HVALUE v, double* n) { return GetDouble(ScalarOf(v), n); }
HV_API int hvGetStr(HVALUE v, const char** text) { return GetText(ScalarOf(v), text); }
HV_API int hvGetTime(HVALUE v, HVTIME* time) { return GetTimeOf(ScalarOf(v), time); }

HV_API int hvGetValue(HVALUE value, HVALUE* inner) {
    if (inner == nullptr) return 0;
    *inner = nullptr;
    if (value == nullptr || value->content.type != HV_VALUE || !value->content.inner) return 0;
    hv::AddRef(value->content.inner.Get());
    *inner = value->content.inner.Get();
    return 1;
}

HV_API int hvSetElemI8(HVALUE a, uint32_t i, int8_t n) { return SetElementInteger(a, i, HV_I8, n); }
HV_API int hvSetElemU8(HVALUE a, uint32_t i, uint8_t n) { return SetElementInteger(a, i, HV_U8, n); }
HV_API int hvSetElemI16(HVALUE a, uint32_t i, int16_t n) { return SetElementInteger(a, i, HV_I16, n); }
HV_API int hvSetElemU16(HVALUE a, uint32_t i, uint16_t n) { return SetElementInteger(a, i, HV_U16, n); }
HV_API int hvSetElemI32(HVALUE a, uint32_t i, int32_t n) { return SetElementInteger(a, i, HV_I32, n); }
HV_API int hvSetElemU32(HVALUE a, uint32_t i, uint32_t n) { return SetElementInteger(a, i, HV_U32, n); }
HV_API int hvSetElemR32(HVALUE a, uint32_t i, float n) { return SetElement(a, i, [&] { return hv::MakeReal(HV_R32, n); }); }
HV_API int hvSetElemR64(HVALUE a, uint32_t i, double n) { return SetElement(a, i, [&] { return hv::MakeReal(HV_R64, n); }); }


HV_API int hvSetElemsInteger(HVALUE array, uint32_t first, uint32_t count, unsigned type, const int64_t* numbers) {
    if (numbers == nullptr || !hv::IsInteger(type)) return 0;
    const auto t = static_cast<uint8_t>(type);
    return SetElems(
        array, first, count, t, [&](Datum& d, uint32_t k) { hv::AssignInteger(d, t, numbers[k]); },
        [&](uint32_t k) { return hv::MakeInteger(t, numbers[k]); });
}

HV_API int hvSetElemsR32(HVALUE array, uint32_t first, uint32_t count, const float* numbers) {
    if (numbers == nullptr) return 0;
    return SetElems(
        array, first, count, HV_R32,
        [&](Datum& d, uint32_t k) {
            // What MakeReal(HV_R32, n) makes, written in place.
            d.type = HV_R32;
            d.i = 0;
            d.r = static_cast<double>(numbers[k]);
            d.time = HVTIME{};
            d.text.clear();
        },
        [&](uint32_t k) { return hv::MakeReal(HV_R32, numbers[k]); });
}

HV_API int hvSetElemStr(HVALUE a, uint32_t i, const char* text) {
    if (text == nullptr) return 0;
    return SetElement(a, i, [&] { return hv::MakeText(text); });
}

HV_API int hvSetElemTime(HVALUE a, uint32_t i, const HVTIME* time) {
    if (!ValidTime(time)) return 0;
    return SetElement(a, i, [&] { return hv::MakeTime(*time); });
}

HV_API int hvSetElem(HVALUE array, uint32_t index, HVALUE item) {
    return Guard([&] {
        Slot slot;
        if (item == nullptr || !Resolve(array, index, slot)) return false;
        // The element takes the item's quality and time too, so it needs an object.
        if (slot.scalarValue) return CopyInto(hv::ItemObject(array->content, index), item);
        if (slot.datum) {
            const Datum* d = ScalarOf(item);
            Datum converted;
            if (d == nullptr || !hv::ConvertTo(*d, slot.elemType, converted)) return false;
            *slot.datum = std::move(converted);
            return true;
        }
        if (slot.listElement && item->content.type != HV_LIST) return false;
        return CopyInto(slot.value, item);
    });
}

HV_API int hvGetElemI8(HVALUE a, uint32_t i, int8_t* n) { return GetInteger(DatumOf(a, i), n); }
HV_API int hvGetElemU8(HVALUE a, uint32_t i, uint8_t* n) { return GetInteger(DatumOf(a, i), n); }
HV_API int hvGetElemI16(HVALUE a, uint32_t i, int16_t* n) { return GetInteger(DatumOf(a, i), n); }
HV_API int hvGetElemU16(HVALUE a, uint32_t i, uint16_t* n) { return GetInteger(DatumOf(a, i), n); }
HV_API int hvGetElemI32(HVALUE a, uint32_t i, int32_t* n) { return GetInteger(DatumOf(a, i), n); }
HV_API int hvGetElemU32(HVALUE a, uint32_t i, uint32_t* n) { return GetInteger(DatumOf(a, i), n); }
HV_API int hvGetElemR32(HVALUE a, uint32_t i, float* n) { return GetFloat(DatumOf(a, i), n); }
HV_API int hvGetElemR64(HVALUE a, uint32_t i, double* n) { return GetDouble(DatumOf(a, i), n); }
HV_API int hvGetElemStr(HVALUE a, uint32_t i, const char** text) { return GetText(DatumOf(a, i), text); }
HV_API int hvGetElemTime(HVALUE a, uint32_t i, HVTIME* time) { return GetTimeOf(DatumOf(a, i), time); }

HV_API int hvGetElem(HVALUE array, uint32_t index, HVALUE* item) {
    if (item == nullptr) return 0;
    *item = nullptr;
    return Guard([&] {
        Slot slot;
        if (!Resolve(array, index, slot)) return false;
        // Asked for as a value, the element gets its object: changes through it reach the array.
        if (slot.scalarValue) slot.value = hv::ItemObject(array->content, index);
        if (slot.value) {
            hv::AddRef(slot.value);
            *item = slot.value;
            return true;
        }
        // A typed array's element comes out as a new scalar carrying the array's stamp.
        Ref copy(new hvalue_object);
        copy->quality = array->quality;
        copy->timestamp = array->timestamp;
        SetDatum(copy.Get(), *slot.datum);
        *item = copy.Detach();
        return true;
    });
}

HV_API int hvListAppend(HVALUE list, HVALUE item) {
    return Guard([&] {
        if (list == nullptr || item == nullptr || list->content.type != HV_LIST) return false;
        // A list never holds itself, directly or through its items.
        if (Reaches(item, list)) return false;
        hv::AddRef(item);
        Ref held(item);
        list->content.items.push_back(std::move(held));
        return true;
    });
}

HV_API uint32_t hvListCount(HVALUE list) {
    if (list == nullptr || list->content.type != HV_LIST) return 0;
    return static_cast<uint32_t>(list->content.items.size());
}

HV_API HVALUE hvListFirst(HVALUE list, HVPOSITION* position) {
    if (position == nullptr) return nullptr;
    *position = 0;
    return hvListNext(list, position);
}

HV_API HVALUE hvListNext(HVALUE list, HVPOSITION* position) {
    if (position == nullptr || list == nullptr || list->content.type != HV_LIST) return nullptr;
    const auto& items = list->content.items;
    if (*position >= items.size()) return nullptr;
    return items[(*position)++].Get();
}

HV_API int hvListClear(HVALUE list) {
    if (list == nullptr || list->content.type != HV_LIST) return 0;
    std::vector<Ref> old;
    old.swap(list->content.items);
    return 1;
}

}  // extern "C"

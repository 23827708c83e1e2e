// Host values for tests: one-line makers of scalar values.
#pragma once

#include <cstdint>

#include "halvorn/hvalue.h"
#include "runtime/refcount.h"

namespace testing_support {

inline HValueRef Str(const char* text) {
    HValueRef v = HValueRef::Create();
    hvSetStr(v.Get(), text);
    return v;
}
inline HValueRef U32(uint32_t n) {
    HValueRef v = HValueRef::Create();
    hvSetU32(v.Get(), n);
    return v;
}
inline HValueRef I32(int32_t n) {
    HValueRef v = HValueRef::Create();
    hvSetI32(v.Get(), n);
    return v;
}
inline HValueRef R32(float f) {
    HValueRef v = HValueRef::Create();
    hvSetR32(v.Get(), f);
    return v;
}
inline HValueRef R64(double d) {
    HValueRef v = HValueRef::Create();
    hvSetR64(v.Get(), d);
    return v;
}

}  // namespace testing_support

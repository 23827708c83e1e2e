// Bulk element setters of libhvalue, for the driver's block reads: a reply's
// elements go into the host value in one call per chunk instead of one call
// per element. Not part of the host's library interface (halvorn/hvalue.h):
// the driver's own libhvalue exports them beside it.
//  - Element first + k gets numbers[k] (k < count) exactly as the typed
//    element setter of that type would set it (hvSetElemU16 for HV_U16, ...):
//    in an array of values its scalar, in a typed array converted to the
//    array's element type.
//  - 0 when array is null, is not an array, the range is not inside it, type
//    is not an integer type (HV_I8 .. HV_U32), or an element cannot take the
//    number; elements before a refused one keep what they were given.
// Threads: as every setter, one thread changes one value at a time.
#pragma once

#include <stdint.h>

#include "halvorn/hvalue.h"

#ifdef __cplusplus
extern "C" {
#endif

HV_API int hvSetElemsInteger(HVALUE array, uint32_t first, uint32_t count, unsigned type, const int64_t* numbers);
HV_API int hvSetElemsR32(HVALUE array, uint32_t first, uint32_t count, const float* numbers);

#ifdef __cplusplus
}
#endif

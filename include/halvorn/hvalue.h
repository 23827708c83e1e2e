/* libhvalue: the host value library.
 *
 * An HVALUE is a handle to a reference-counted value: null, an integer or float
 * scalar, a UTF-8 text, a time, a value holding another value, a list, or an
 * array of any of these element types. Every value also carries a quality
 * (192 = good) and a timestamp (seconds since 1970-01-01 UTC, with fraction).
 *
 * Conventions:
 *  - Functions returning int return nonzero on success, 0 on failure.
 *  - hvCreate, hvDuplicate, hvDeserialize and hvGetElem/hvGetValue hand out one
 *    reference that the caller releases with hvRelease.
 *  - Reference counts are thread-safe; the content of one value must not be
 *    changed by two threads at once.
 *  - Setters replace type and content (quality and timestamp stay).
 *  - Numeric getters convert: integers between each other like C casts (two's
 *    complement wrap), floats to integers by truncation toward zero (failing for
 *    NaN or outside the 64-bit range), texts by parsing a decimal number (with an
 *    optional sign, or 0x for hexadecimal) that must fill the whole text; a
 *    text with a fraction or exponent ("2.5", "1e3") converts like a float.
 *    Integers and texts convert to floats; a float outside the R32 range does
 *    not convert to R32. Null, time, list and array values convert to nothing.
 *    Booleans are I32 0 or 1.
 *  - Text getters succeed only on texts; the pointer is owned by the value and
 *    stays valid until the value is changed or released.
 *  - Element accessors work on arrays (type | HV_ARRAY). In an array of values
 *    (HV_ARRAY | HV_VALUE) every element is a value of its own: hvGetElem returns
 *    that element itself (changing it changes the array), and the typed element
 *    setters and getters act on it like the scalar ones. An array of lists
 *    (HV_ARRAY | HV_LIST) is the same with list elements, which stay lists. In a
 *    typed array the element is converted to and from the array's element type
 *    (numbers become decimal text in a text array); hvGetElem returns a new
 *    scalar copy of it. A value that is not an array has one element, index 0:
 *    the held value of an HV_VALUE, the value itself otherwise (not for lists).
 *  - Host times have milliseconds 0..999; setters refuse others.
 *  - A list never holds itself: hvListAppend refuses an item from which the
 *    list can be reached.
 *
 * Serialized form (all numbers little-endian): the bytes 'H' 'V' 1, then one
 * value. A value is type (1 byte), quality (2), timestamp (IEEE double, 8),
 * then by type: null nothing; I8, U8 1 byte; I16, U16 2; I32, U32 4; R32 4
 * (IEEE single); R64 8; text a 4-byte length and the bytes (no zero byte);
 * HV_VALUE the held value; time seconds (4) and milliseconds (2); list a 4-byte
 * count and the items as values. An array is a 4-byte count and the elements:
 * as values in arrays of values or of lists, otherwise each in its scalar
 * form (one zero byte for a null element). Values nested more than 64 levels
 * deep are neither written nor read.
 */
#ifndef HALVORN_HVALUE_H
#define HALVORN_HVALUE_H

#include <stddef.h>
#include <stdint.h>

/* HV_API: exported by the library; on Windows imported from hvalue.dll by
 * whoever links its import library. */
#if defined(_WIN32) && defined(HVALUE_BUILDING_LIBRARY)
#define HV_API __declspec(dllexport)
#elif defined(_WIN32)
#define HV_API __declspec(dllimport)
#elif defined(HVALUE_BUILDING_LIBRARY)
#define HV_API __attribute__((visibility("default")))
#else
#define HV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hvalue_object* HVALUE;

/* Type codes (hvGetType). */
enum {
    HV_NULL = 0,
    HV_I8 = 1,
    HV_U8 = 2,
    HV_I16 = 3,
    HV_U16 = 4,
    HV_I32 = 5,
    HV_U32 = 6,
    HV_R32 = 7,
    HV_R64 = 8,
    HV_STR = 9,
    HV_VALUE = 10,
    HV_TIME = 11,
    HV_LIST = 12,
    HV_ARRAY = 0x80 /* flag: array of the element type in the low bits */
};

#define HV_QUALITY_GOOD 192

/* Host time: whole seconds since 1970-01-01 UTC and milliseconds. */
typedef struct HVTIME {
    uint32_t seconds;
    uint16_t milliseconds;
} HVTIME;

/* Iteration position of a list (hvListFirst / hvListNext). */
typedef uintptr_t HVPOSITION;

/* Life cycle */
HV_API HVALUE hvCreate(void);                     /* new null value, quality 192, stamped now */
HV_API HVALUE hvDuplicate(HVALUE value);          /* deep copy, or null */
HV_API int hvCopy(HVALUE destination, HVALUE source); /* deep copy of content, quality and time */
HV_API void hvAddRef(HVALUE value);
HV_API void hvRelease(HVALUE value);
HV_API void hvSetNull(HVALUE value);

/* Type */
HV_API unsigned hvGetType(HVALUE value);          /* 0 for a null handle */
HV_API int hvSetType(HVALUE value, unsigned type, uint32_t count); /* empty array of count elements, empty list, or a zero scalar */
HV_API uint32_t hvGetArraySize(HVALUE value);     /* elements of an array, 0 otherwise */
HV_API const char* hvTypeName(unsigned type);     /* "U16", "array(U16)" style, "unknown"; never null */

/* Quality and timestamp */
HV_API uint16_t hvGetQuality(HVALUE value);
HV_API int hvSetQuality(HVALUE value, uint16_t quality);
HV_API double hvGetTimestamp(HVALUE value);       /* seconds since 1970 UTC */
HV_API int hvSetTimestamp(HVALUE value, double seconds);

/* Scalars */
HV_API int hvSetI8(HVALUE value, int8_t number);
HV_API int hvSetU8(HVALUE value, uint8_t number);
HV_API int hvSetI16(HVALUE value, int16_t number);
HV_API int hvSetU16(HVALUE value, uint16_t number);
HV_API int hvSetI32(HVALUE value, int32_t number);
HV_API int hvSetU32(HVALUE value, uint32_t number);
HV_API int hvSetR32(HVALUE value, float number);
HV_API int hvSetR64(HVALUE value, double number);
HV_API int hvSetStr(HVALUE value, const char* text);      /* null text fails */
HV_API int hvSetTime(HVALUE value, const HVTIME* time);
HV_API int hvSetValue(HVALUE value, HVALUE inner);        /* holds a deep copy of inner */

HV_API int hvGetI8(HVALUE value, int8_t* number);
HV_API int hvGetU8(HVALUE value, uint8_t* number);
HV_API int hvGetI16(HVALUE value, int16_t* number);
HV_API int hvGetU16(HVALUE value, uint16_t* number);
HV_API int hvGetI32(HVALUE value, int32_t* number);
HV_API int hvGetU32(HVALUE value, uint32_t* number);
HV_API int hvGetR32(HVALUE value, float* number);
HV_API int hvGetR64(HVALUE value, double* number);
HV_API int hvGetStr(HVALUE value, const char** text);
HV_API int hvGetTime(HVALUE value, HVTIME* time);
HV_API int hvGetValue(HVALUE value, HVALUE* inner);       /* caller releases */

/* Array elements (index from 0) */
HV_API int hvSetElemI8(HVALUE array, uint32_t index, int8_t number);
HV_API int hvSetElemU8(HVALUE array, uint32_t index, uint8_t number);
HV_API int hvSetElemI16(HVALUE array, uint32_t index, int16_t number);
HV_API int hvSetElemU16(HVALUE array, uint32_t index, uint16_t number);
HV_API int hvSetElemI32(HVALUE array, uint32_t index, int32_t number);
HV_API int hvSetElemU32(HVALUE array, uint32_t index, uint32_t number);
HV_API int hvSetElemR32(HVALUE array, uint32_t index, float number);
HV_API int hvSetElemR64(HVALUE array, uint32_t index, double number);
HV_API int hvSetElemStr(HVALUE array, uint32_t index, const char* text);
HV_API int hvSetElemTime(HVALUE array, uint32_t index, const HVTIME* time);
HV_API int hvSetElem(HVALUE array, uint32_t index, HVALUE item);   /* copies item (with quality and time into a value element) */

HV_API int hvGetElemI8(HVALUE array, uint32_t index, int8_t* number);
HV_API int hvGetElemU8(HVALUE array, uint32_t index, uint8_t* number);
HV_API int hvGetElemI16(HVALUE array, uint32_t index, int16_t* number);
HV_API int hvGetElemU16(HVALUE array, uint32_t index, uint16_t* number);
HV_API int hvGetElemI32(HVALUE array, uint32_t index, int32_t* number);
HV_API int hvGetElemU32(HVALUE array, uint32_t index, uint32_t* number);
HV_API int hvGetElemR32(HVALUE array, uint32_t index, float* number);
HV_API int hvGetElemR64(HVALUE array, uint32_t index, double* number);
HV_API int hvGetElemStr(HVALUE array, uint32_t index, const char** text);
HV_API int hvGetElemTime(HVALUE array, uint32_t index, HVTIME* time);
HV_API int hvGetElem(HVALUE array, uint32_t index, HVALUE* item);  /* caller releases */

/* Lists: ordered items, each held with one reference by the list. */
HV_API int hvListAppend(HVALUE list, HVALUE item);        /* the caller keeps its reference */
HV_API uint32_t hvListCount(HVALUE list);
HV_API HVALUE hvListFirst(HVALUE list, HVPOSITION* position); /* borrowed item, or null at the end */
HV_API HVALUE hvListNext(HVALUE list, HVPOSITION* position);  /* the item at *position, then advances */
HV_API int hvListClear(HVALUE list);

/* Time */
HV_API void hvGetCurrentTime(HVTIME* time);
/* Local calendar time of a host time. */
HV_API int hvTimeToCalendar(const HVTIME* time, uint16_t* year, uint16_t* month, uint16_t* day,
                            uint16_t* hour, uint16_t* minute, uint16_t* second,
                            uint16_t* millisecond);
/* Host time of a local calendar time; fails for fields out of range, for local
 * times that do not exist, and outside the host time's range. */
HV_API int hvCalendarToTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                            uint16_t minute, uint16_t second, uint16_t millisecond,
                            HVTIME* time);
/* Tests and hosts may fix the library's clock; null returns to the system clock. */
typedef void (*HVCLOCKFUNC)(HVTIME* now);
HV_API void hvSetClock(HVCLOCKFUNC clock);

/* Serialized form: a self-contained little-endian byte string of the value. */
HV_API uint32_t hvGetSerializedSize(HVALUE value);
HV_API uint32_t hvSerialize(HVALUE value, void* buffer, uint32_t size); /* bytes written, 0 on failure */
/* A new value read from the start of buffer, consumed set to the bytes it took;
 * null (consumed 0) on damaged or truncated input. Never reads past size. */
HV_API HVALUE hvDeserialize(const void* buffer, uint32_t size, uint32_t* consumed);

#ifdef __cplusplus
}
#endif

#endif

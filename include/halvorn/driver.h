/* The driver module's flat entry points and the records a host passes to them.
 *
 * ABI (64-bit Linux): records keep the stated field order; a field holding a
 * pointer, a handle or an object reference is pointer-sized, every other field
 * keeps its stated width. On a 32-bit target the offsets equal the classic
 * ones; the static_assert block at the end shows the 64-bit offsets. Wide text
 * is wchar_t (UTF-32 here); narrow text is UTF-8.
 */
#ifndef HALVORN_DRIVER_H
#define HALVORN_DRIVER_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "halvorn/hresult.h"
#include "halvorn/hvalue.h"

/* DRV_API marks the entry points: exported by the module (a DLL export on
 * Windows); a host reaches them through GetProcAddress / dlsym. */
#if defined(HALVORN_BUILDING_MODULE) && defined(_WIN32)
#define DRV_API __declspec(dllexport)
#elif defined(HALVORN_BUILDING_MODULE)
#define DRV_API __attribute__((visibility("default")))
#else
#define DRV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Service codes of IORequest.service; bits: 1 read, 2 write, 4 single value,
 * 8 block, 0x10 block element, 0x20 masked. */
enum {
    IO_SERVICE_READ_VALUE = 5,
    IO_SERVICE_WRITE_VALUE = 6,
    IO_SERVICE_READ_BLOCK = 9,
    IO_SERVICE_WRITE_BLOCK = 10,
    IO_SERVICE_READ_BLOCK_ELEMENT = 25,
    IO_SERVICE_WRITE_BLOCK_ELEMENT = 26,
    IO_SERVICE_MASK_WRITE_VALUE = 38,
    IO_SERVICE_MASK_WRITE_BLOCK_ELEMENT = 58
};
enum {
    IO_SERVICE_BIT_READ = 0x01,
    IO_SERVICE_BIT_WRITE = 0x02,
    IO_SERVICE_BIT_SINGLE = 0x04,
    IO_SERVICE_BIT_BLOCK = 0x08,
    IO_SERVICE_BIT_ELEMENT = 0x10,
    IO_SERVICE_BIT_MASK = 0x20
};

/* IORequest.flags: the host validated the tag; N1..N4 and the cookie are final. */
#define IO_REQUEST_FLAG_VALIDATED 0x00000002u

/* IORequest.version: a host sets IO_REQUEST_VERSION_CURRENT. The driver also
 * takes 3 and 4 (this layout, without the string parameter) and 0 to 2 (the
 * older layouts below, which it converts to this one). */
#define IO_REQUEST_VERSION_CURRENT 6
/* The first version whose stringParam is read (the configuration parameter tags need it). */
#define IO_REQUEST_VERSION_STRING_PARAM 5

/* Current request record (layout version 3 or more).
 *
 * The outcome is the result of IO (drvIO: 1 or -1) and, for reads, the value;
 * some framework tags also store a status text in status. Why a request
 * failed is what the driver logged for it: see IIOLogListener in lumox.h. */
typedef struct IORequest {
    uint16_t version;          /* IO_REQUEST_VERSION_CURRENT (0..2 older layouts, 3 or more this layout) */
    uint16_t service;
    uint16_t count;            /* elements of this access */
    uint16_t index;            /* first element (block element services) */
    uint16_t blockSize;        /* elements of the tag (1 for a single value) */
    int16_t n1;
    int16_t n2;
    int16_t n3;
    int16_t n4;
    uint16_t reserved1;
    uint32_t andMask;
    uint32_t orMask;
    uint8_t bytes[2];          /* reserved bytes, carried along */
    uint16_t reserved2;
    HVALUE value;              /* receives read data, supplies write data */
    HVALUE status;             /* receives a status text; may be null */
    uint32_t reserved3;
    uint32_t flags;
    void* cookie;              /* IUnknown attached at validation, or null */
    const wchar_t* tagName;    /* may be null */
    const wchar_t* stringParam;/* may be null; version 5 or more */
    uint32_t reserved4;
} IORequest;

/* Older layouts (versions 0 to 2), aligned packing. */
typedef struct IORequestV2Aligned {
    uint16_t version;
    uint16_t service;
    uint16_t count;
    uint16_t index;
    uint16_t blockSize;
    int16_t n1;
    int16_t n2;
    int16_t n3;
    int16_t n4;
    uint16_t reserved1;
    uint32_t andMask;
    uint32_t orMask;
    uint8_t bytes[2];
    uint16_t reserved2;
    HVALUE value;
    HVALUE status;             /* version 2 only */
} IORequestV2Aligned;

/* Older layouts (versions 0 to 2), packed. */
#pragma pack(push, 1)
typedef struct IORequestV2Packed {
    uint16_t version;
    uint16_t service;
    uint16_t count;
    uint16_t index;
    uint16_t blockSize;
    int16_t n1;
    int16_t n2;
    int16_t n3;
    int16_t n4;
    uint32_t andMask;
    uint32_t orMask;
    uint8_t bytes[2];
    HVALUE value;
    HVALUE status;             /* version 2 only */
} IORequestV2Packed;

/* The host's packed tag record given to validation. */
typedef struct TagDefinition {
    uint8_t type;              /* value type code (hvalue.h) */
    uint16_t blockSize;        /* 0 = not a block */
    int16_t n1;
    int16_t n2;
    int16_t n3;
    int16_t n4;
    uint32_t access;           /* bit 0: cannot be read; bit 1: cannot be written */
    void* cookie;              /* IUnknown the validation may attach; its holder releases it */
} TagDefinition;
#pragma pack(pop)

#define TAG_ACCESS_NOT_READABLE 0x1u
#define TAG_ACCESS_NOT_WRITABLE 0x2u

/* Import item record handed to the host's import callback (narrow texts). */
enum {
    IMPORT_KIND_FOLDER = 1,
    IMPORT_KIND_TAG = 4,
    IMPORT_KIND_BLOCK = 5,
    IMPORT_KIND_ELEMENT = 6
};
typedef struct ImportItem {
    uint32_t size;             /* sizeof(ImportItem) */
    uint32_t kind;
    uint32_t reserved1;
    const char* name;
    uint32_t reserved2;
    const char* description;
    uint8_t reserved3[12];
    const char* tagString;     /* tags and block tags: the string parameter */
    uint32_t reserved4;
    uint32_t access;           /* tags and block tags */
    uint32_t blockSizeOrIndex; /* block size (block tags) or element index (elements) */
    uint8_t reserved5[16];
} ImportItem;

/* Flat entry points (all act on the module's singleton instance). */
DRV_API const char* drvGetDriverName(void);
DRV_API int32_t drvGetCaps(void);
DRV_API void drvSetSettingsHandle(HVALUE settings);
DRV_API int16_t drvDriverDialog(void* parentWindow);
DRV_API int16_t drvStartComm(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4);
DRV_API int16_t drvStopComm(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4);
DRV_API int16_t drvIO(IORequest* request, HVALUE value);
DRV_API int16_t drvGetStatus(const char* name, HVALUE value);
DRV_API int16_t drvSetStatus(const char* name, HVALUE value);
/* out: IIODriverInstance** (lumox.h); void** keeps this header C-compatible. */
DRV_API int16_t drvGetDriverObject(void** instance);
DRV_API int32_t drvCreateDriverInstance(void* hostObject, void** instance);
DRV_API int32_t LumoxLibGetVersion(void);
DRV_API int32_t LumoxLibGetVersionFull(void);
DRV_API int32_t LumoxLib_v2_0_37(void);

/* Function pointer types, for hosts that resolve the entry points with dlsym. */
typedef const char* (*PFN_drvGetDriverName)(void);
typedef int32_t (*PFN_drvGetCaps)(void);
typedef void (*PFN_drvSetSettingsHandle)(HVALUE);
typedef int16_t (*PFN_drvDriverDialog)(void*);
typedef int16_t (*PFN_drvStartComm)(uint32_t, uint32_t, uint32_t, uint32_t);
typedef int16_t (*PFN_drvStopComm)(uint32_t, uint32_t, uint32_t, uint32_t);
typedef int16_t (*PFN_drvIO)(IORequest*, HVALUE);
typedef int16_t (*PFN_drvGetStatus)(const char*, HVALUE);
typedef int16_t (*PFN_drvSetStatus)(const char*, HVALUE);
typedef int16_t (*PFN_drvGetDriverObject)(void**);
typedef int32_t (*PFN_drvCreateDriverInstance)(void*, void**);
typedef int32_t (*PFN_LumoxLibGetVersion)(void);

#ifdef __cplusplus
}
#endif

/* Layout checks, in C and C++: C11 and C++ use static assertions, C99 an
 * array whose size is negative when a check fails. */
#if defined(__cplusplus)
#define HALVORN_LAYOUT_CHECK(name, condition) static_assert(condition, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define HALVORN_LAYOUT_CHECK(name, condition) _Static_assert(condition, #name)
#else
#define HALVORN_LAYOUT_CHECK(name, condition) typedef char halvorn_layout_##name[(condition) ? 1 : -1]
#endif

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* 64-bit offsets of the records (pointer-sized fields widened). */
HALVORN_LAYOUT_CHECK(request_andMask, offsetof(IORequest, andMask) == 20);
HALVORN_LAYOUT_CHECK(request_bytes, offsetof(IORequest, bytes) == 28);
HALVORN_LAYOUT_CHECK(request_value, offsetof(IORequest, value) == 32);
HALVORN_LAYOUT_CHECK(request_status, offsetof(IORequest, status) == 40);
HALVORN_LAYOUT_CHECK(request_flags, offsetof(IORequest, flags) == 52);
HALVORN_LAYOUT_CHECK(request_cookie, offsetof(IORequest, cookie) == 56);
HALVORN_LAYOUT_CHECK(request_tagName, offsetof(IORequest, tagName) == 64);
HALVORN_LAYOUT_CHECK(request_stringParam, offsetof(IORequest, stringParam) == 72);
HALVORN_LAYOUT_CHECK(request_size, sizeof(IORequest) == 88);
HALVORN_LAYOUT_CHECK(v2aligned_value, offsetof(IORequestV2Aligned, value) == 32);
HALVORN_LAYOUT_CHECK(v2aligned_status, offsetof(IORequestV2Aligned, status) == 40);
HALVORN_LAYOUT_CHECK(v2packed_andMask, offsetof(IORequestV2Packed, andMask) == 18);
HALVORN_LAYOUT_CHECK(v2packed_bytes, offsetof(IORequestV2Packed, bytes) == 26);
HALVORN_LAYOUT_CHECK(v2packed_value, offsetof(IORequestV2Packed, value) == 28);
HALVORN_LAYOUT_CHECK(v2packed_status, offsetof(IORequestV2Packed, status) == 36);
HALVORN_LAYOUT_CHECK(tag_access, offsetof(TagDefinition, access) == 11);
HALVORN_LAYOUT_CHECK(tag_cookie, offsetof(TagDefinition, cookie) == 15);
HALVORN_LAYOUT_CHECK(tag_size, sizeof(TagDefinition) == 23);
HALVORN_LAYOUT_CHECK(import_name, offsetof(ImportItem, name) == 16);
HALVORN_LAYOUT_CHECK(import_description, offsetof(ImportItem, description) == 32);
HALVORN_LAYOUT_CHECK(import_tagString, offsetof(ImportItem, tagString) == 56);
HALVORN_LAYOUT_CHECK(import_access, offsetof(ImportItem, access) == 68);
HALVORN_LAYOUT_CHECK(import_blockSizeOrIndex, offsetof(ImportItem, blockSizeOrIndex) == 72);
HALVORN_LAYOUT_CHECK(import_size, sizeof(ImportItem) == 96);
#elif UINTPTR_MAX == 0xFFFFFFFFu
/* 32-bit offsets: the classic layouts. */
HALVORN_LAYOUT_CHECK(request_value, offsetof(IORequest, value) == 32);
HALVORN_LAYOUT_CHECK(request_flags, offsetof(IORequest, flags) == 44);
HALVORN_LAYOUT_CHECK(request_cookie, offsetof(IORequest, cookie) == 48);
HALVORN_LAYOUT_CHECK(request_stringParam, offsetof(IORequest, stringParam) == 56);
HALVORN_LAYOUT_CHECK(request_size, sizeof(IORequest) == 64);
HALVORN_LAYOUT_CHECK(v2packed_status, offsetof(IORequestV2Packed, status) == 32);
HALVORN_LAYOUT_CHECK(tag_cookie, offsetof(TagDefinition, cookie) == 15);
HALVORN_LAYOUT_CHECK(tag_size, sizeof(TagDefinition) == 19);
HALVORN_LAYOUT_CHECK(import_name, offsetof(ImportItem, name) == 12);
HALVORN_LAYOUT_CHECK(import_tagString, offsetof(ImportItem, tagString) == 36);
HALVORN_LAYOUT_CHECK(import_access, offsetof(ImportItem, access) == 44);
HALVORN_LAYOUT_CHECK(import_size, sizeof(ImportItem) == 68);
#endif

#endif

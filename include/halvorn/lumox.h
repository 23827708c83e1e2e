/* COM-style interfaces of the Lumox framework that a host sees.
 *
 * Objects are reference counted: every pointer handed out through an out
 * parameter carries one reference for the receiver, released with Release.
 *
 * C++ (C++11 or later): interfaces are abstract classes whose virtual
 * functions are declared in the framework's order. The identifiers are the
 * IID_* constants; from C++17 on each interface also has them as its static
 * member `iid` (an inline variable; before C++17 it would need a definition
 * in one translation unit, so it is left out there).
 *
 * C (C99 or later, also with -pedantic): the same objects seen as structs
 * whose first member points to a table of function pointers in the same
 * order, each taking the object first:
 *
 *     IIODriverInstance* d = ...;
 *     d->lpVtbl->StartComm(d, 0, 0, 0, 0);
 *     d->lpVtbl->Release(d);
 *
 * A host object written in C (an import callback, a log listener) is a struct
 * whose first member points to a table the host fills. An interface pointer
 * obtained with QueryInterface may differ from the object's other interface
 * pointers: call each through its own table.
 */
#ifndef HALVORN_LUMOX_H
#define HALVORN_LUMOX_H

#include <stdint.h>
#include <string.h>
#include <wchar.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "halvorn/driver.h"
#include "halvorn/hresult.h"
#include "halvorn/hvalue.h"

/* GUID, IUnknown and IID_IUnknown are the system's own on Windows. Reference
 * counts are ULONG there (32 bits) and uint32_t elsewhere: HALVORN_REFCOUNT. */
#if defined(_WIN32)
#include <unknwn.h>
#define HALVORN_REFCOUNT ULONG
#else
typedef struct GUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} GUID;
#define HALVORN_REFCOUNT uint32_t
#endif

#if defined(__GNUC__)
#define HALVORN_IID_UNUSED __attribute__((unused))
#else
#define HALVORN_IID_UNUSED
#endif
#ifdef __cplusplus
#define HALVORN_IID_CONST constexpr
#else
#define HALVORN_IID_CONST const
#endif
#define HALVORN_DEFINE_IID(name, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
    static HALVORN_IID_CONST GUID name HALVORN_IID_UNUSED = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}}

#if !defined(_WIN32)
HALVORN_DEFINE_IID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
#endif
HALVORN_DEFINE_IID(IID_IIODriverInstance, 0xBC758971, 0xD406, 0x407F, 0xA6, 0xC7, 0xCD, 0x56, 0x75, 0x2C, 0x50, 0xE3);
HALVORN_DEFINE_IID(IID_IIOParseTag, 0xD74B266B, 0xBF47, 0x461D, 0x9C, 0x97, 0x9C, 0xE6, 0x5B, 0xF9, 0xDA, 0x1B);
HALVORN_DEFINE_IID(IID_IIOImportTags, 0x0F2083A6, 0xDAC2, 0x4A72, 0x9E, 0xD1, 0xD1, 0x25, 0xC5, 0xC0, 0x34, 0x38);
HALVORN_DEFINE_IID(IID_IIOImportCallback, 0x7E1B5C2A, 0x3D94, 0x4F61, 0x8A, 0x0C, 0x51, 0x6E, 0x2B, 0x97, 0xC4, 0x0D);
HALVORN_DEFINE_IID(IID_IIOServiceProvider, 0x493AC57A, 0x6EDA, 0x45E1, 0x8B, 0xD5, 0x20, 0xD6, 0xF4, 0x93, 0xBA, 0x7B);
HALVORN_DEFINE_IID(IID_IIOJob, 0x516BC290, 0x8F3E, 0x4E47, 0xAB, 0x72, 0x55, 0xCB, 0xA6, 0x00, 0x1D, 0xCB);
HALVORN_DEFINE_IID(IID_IIOLogListener, 0x3C8E5D21, 0x7A4B, 0x4F0E, 0x9B, 0x61, 0x2D, 0xF4, 0x80, 0x1A, 0xC7, 0x5E);
HALVORN_DEFINE_IID(IID_IIOThreadPool, 0xBCEC093E, 0xA121, 0x4CE9, 0xA5, 0xCC, 0x1A, 0xB0, 0xD2, 0xAB, 0x60, 0xBD);

/* Body of a thread-pool job; the result is not used. */
typedef int32_t(HALVORN_COMCALL* IOJobFunction)(void* context);

#define IO_WAIT_OBJECT_0 0u
#define IO_WAIT_TIMEOUT 258u
#define IO_INFINITE 0xFFFFFFFFu

#ifdef __cplusplus

#if __cplusplus >= 201703L
#define HALVORN_INTERFACE_IID(name) static constexpr GUID iid = name;
#else
#define HALVORN_INTERFACE_IID(name)
#endif

#if !defined(_WIN32)
inline bool operator==(const GUID& a, const GUID& b) {
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

struct IUnknown {
    virtual HRESULT HALVORN_COMCALL QueryInterface(const GUID& iid, void** out) = 0;
    virtual uint32_t HALVORN_COMCALL AddRef() = 0;
    virtual uint32_t HALVORN_COMCALL Release() = 0;

protected:
    ~IUnknown() = default;
};
#endif

struct IIOImportCallback;

/* A driver instance: configuration, start and stop, requests, status. */
struct IIODriverInstance : IUnknown {
    HALVORN_INTERFACE_IID(IID_IIODriverInstance)
    virtual const char* HALVORN_COMCALL GetDriverName() = 0;
    virtual HRESULT HALVORN_COMCALL SetSettingsHandle(HVALUE settings) = 0;
    virtual HRESULT HALVORN_COMCALL DriverDialog(void* parentWindow) = 0;
    virtual int32_t HALVORN_COMCALL GetCaps() = 0;
    virtual HRESULT HALVORN_COMCALL StartComm(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) = 0;
    virtual HRESULT HALVORN_COMCALL StopComm(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) = 0;
    virtual HRESULT HALVORN_COMCALL IO(IORequest* request, HVALUE value) = 0;
    virtual HRESULT HALVORN_COMCALL GetStatus(const char* name, HVALUE value) = 0;
    virtual HRESULT HALVORN_COMCALL SetStatus(const char* name, HVALUE value) = 0;

protected:
    ~IIODriverInstance() = default;
};

/* Tag validation: may change the definition's numbers and attach a cookie. */
struct IIOParseTag : IUnknown {
    HALVORN_INTERFACE_IID(IID_IIOParseTag)
    virtual HRESULT HALVORN_COMCALL Validate(const wchar_t* tagName, const wchar_t* stringParam,
                             TagDefinition* definition) = 0;

protected:
    ~IIOParseTag() = default;
};

/* Tag browsing: the driver adds its import tree to the host's callback. */
struct IIOImportTags : IUnknown {
    HALVORN_INTERFACE_IID(IID_IIOImportTags)
    virtual HRESULT HALVORN_COMCALL ImportTags(IIOImportCallback* callback) = 0;

protected:
    ~IIOImportTags() = default;
};

/* The host's import callback. AddItem adds one item; folders and block tags
 * pass a non-null child pointer and receive the callback for their contents
 * (one reference for the caller), tags and elements pass null. */
struct IIOImportCallback : IUnknown {
    HALVORN_INTERFACE_IID(IID_IIOImportCallback)
    virtual HRESULT HALVORN_COMCALL AddItem(const ImportItem* item, IIOImportCallback** child, uint32_t reserved) = 0;

protected:
    ~IIOImportCallback() = default;
};

/* Registry of shared services keyed by identifier. A host object that answers
 * QueryInterface for it lets all its driver instances share one thread pool. */
struct IIOServiceProvider : IUnknown {
    HALVORN_INTERFACE_IID(IID_IIOServiceProvider)
    virtual HRESULT HALVORN_COMCALL QueryService(const GUID& service, const GUID& iid, void** out) = 0;
    virtual HRESULT HALVORN_COMCALL RegisterService(const GUID& service, IUnknown* object) = 0;
    virtual HRESULT HALVORN_COMCALL RevokeService(const GUID& service) = 0;

protected:
    ~IIOServiceProvider() = default;
};

struct IIOJob : IUnknown {
    HALVORN_INTERFACE_IID(IID_IIOJob)
    virtual int32_t HALVORN_COMCALL Start() = 0;                 /* nonzero when the start event was set */
    virtual uint32_t HALVORN_COMCALL Wait(uint32_t milliseconds) = 0; /* 0 done, 258 time-out */
    virtual bool HALVORN_COMCALL IsCurrentThread() = 0;
    virtual uint32_t HALVORN_COMCALL GetThreadId() = 0;

protected:
    ~IIOJob() = default;
};

/* A host object given to drvCreateDriverInstance that answers QueryInterface
 * for IIOLogListener hears every line its instance logs, whether or not a log
 * file is open (the user's log settings stay as they are). category is the log
 * category's name ("DRIVER", "SOCKET", "TAG", ...), text the line without its
 * header. Called on the logging thread, possibly several at once, under the
 * instance's log lock: the listener must return quickly and must not call the
 * driver. Frame dumps are not passed on. */
struct IIOLogListener : IUnknown {
    HALVORN_INTERFACE_IID(IID_IIOLogListener)
    virtual void HALVORN_COMCALL OnLogLine(const char* category, const char* text) = 0;

protected:
    ~IIOLogListener() = default;
};

/* The shared thread pool; also the service identifier it is registered under. */
struct IIOThreadPool : IUnknown {
    HALVORN_INTERFACE_IID(IID_IIOThreadPool)
    /* name: wide text, or a string resource number below 0x10000 cast to a pointer */
    virtual HRESULT HALVORN_COMCALL QueueJob(const wchar_t* name, IOJobFunction function, void* context,
                             bool deferred, IIOJob** job) = 0;
    virtual HRESULT HALVORN_COMCALL AddClient() = 0;
    virtual HRESULT HALVORN_COMCALL RemoveClient() = 0;

protected:
    ~IIOThreadPool() = default;
};

#else /* C: the objects as structs with a function table, in the order above */

#if !defined(_WIN32)
typedef struct IUnknown IUnknown;
#endif
typedef struct IIODriverInstance IIODriverInstance;
typedef struct IIOParseTag IIOParseTag;
typedef struct IIOImportTags IIOImportTags;
typedef struct IIOImportCallback IIOImportCallback;
typedef struct IIOServiceProvider IIOServiceProvider;
typedef struct IIOJob IIOJob;
typedef struct IIOLogListener IIOLogListener;
typedef struct IIOThreadPool IIOThreadPool;

/* The three functions every table starts with. */
#define HALVORN_IUNKNOWN_METHODS(Self)                                          \
    HRESULT(HALVORN_COMCALL* QueryInterface)(Self * self, const GUID* iid, void** out); \
    HALVORN_REFCOUNT(HALVORN_COMCALL* AddRef)(Self * self);                       \
    HALVORN_REFCOUNT(HALVORN_COMCALL* Release)(Self * self)

#if !defined(_WIN32)
typedef struct IUnknownVtbl {
    HALVORN_IUNKNOWN_METHODS(IUnknown);
} IUnknownVtbl;
struct IUnknown {
    const IUnknownVtbl* lpVtbl;
};
#endif

typedef struct IIODriverInstanceVtbl {
    HALVORN_IUNKNOWN_METHODS(IIODriverInstance);
    const char*(HALVORN_COMCALL* GetDriverName)(IIODriverInstance* self);
    HRESULT(HALVORN_COMCALL* SetSettingsHandle)(IIODriverInstance* self, HVALUE settings);
    HRESULT(HALVORN_COMCALL* DriverDialog)(IIODriverInstance* self, void* parentWindow);
    int32_t(HALVORN_COMCALL* GetCaps)(IIODriverInstance* self);
    HRESULT(HALVORN_COMCALL* StartComm)(IIODriverInstance* self, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4);
    HRESULT(HALVORN_COMCALL* StopComm)(IIODriverInstance* self, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4);
    HRESULT(HALVORN_COMCALL* IO)(IIODriverInstance* self, IORequest* request, HVALUE value);
    HRESULT(HALVORN_COMCALL* GetStatus)(IIODriverInstance* self, const char* name, HVALUE value);
    HRESULT(HALVORN_COMCALL* SetStatus)(IIODriverInstance* self, const char* name, HVALUE value);
} IIODriverInstanceVtbl;
struct IIODriverInstance {
    const IIODriverInstanceVtbl* lpVtbl;
};

typedef struct IIOParseTagVtbl {
    HALVORN_IUNKNOWN_METHODS(IIOParseTag);
    HRESULT(HALVORN_COMCALL* Validate)(IIOParseTag* self, const wchar_t* tagName, const wchar_t* stringParam,
                        TagDefinition* definition);
} IIOParseTagVtbl;
struct IIOParseTag {
    const IIOParseTagVtbl* lpVtbl;
};

typedef struct IIOImportTagsVtbl {
    HALVORN_IUNKNOWN_METHODS(IIOImportTags);
    HRESULT(HALVORN_COMCALL* ImportTags)(IIOImportTags* self, IIOImportCallback* callback);
} IIOImportTagsVtbl;
struct IIOImportTags {
    const IIOImportTagsVtbl* lpVtbl;
};

typedef struct IIOImportCallbackVtbl {
    HALVORN_IUNKNOWN_METHODS(IIOImportCallback);
    HRESULT(HALVORN_COMCALL* AddItem)(IIOImportCallback* self, const ImportItem* item, IIOImportCallback** child,
                       uint32_t reserved);
} IIOImportCallbackVtbl;
struct IIOImportCallback {
    const IIOImportCallbackVtbl* lpVtbl;
};

typedef struct IIOServiceProviderVtbl {
    HALVORN_IUNKNOWN_METHODS(IIOServiceProvider);
    HRESULT(HALVORN_COMCALL* QueryService)(IIOServiceProvider* self, const GUID* service, const GUID* iid, void** out);
    HRESULT(HALVORN_COMCALL* RegisterService)(IIOServiceProvider* self, const GUID* service, IUnknown* object);
    HRESULT(HALVORN_COMCALL* RevokeService)(IIOServiceProvider* self, const GUID* service);
} IIOServiceProviderVtbl;
struct IIOServiceProvider {
    const IIOServiceProviderVtbl* lpVtbl;
};

typedef struct IIOJobVtbl {
    HALVORN_IUNKNOWN_METHODS(IIOJob);
    int32_t(HALVORN_COMCALL* Start)(IIOJob* self);
    uint32_t(HALVORN_COMCALL* Wait)(IIOJob* self, uint32_t milliseconds);
    bool(HALVORN_COMCALL* IsCurrentThread)(IIOJob* self);
    uint32_t(HALVORN_COMCALL* GetThreadId)(IIOJob* self);
} IIOJobVtbl;
struct IIOJob {
    const IIOJobVtbl* lpVtbl;
};

typedef struct IIOLogListenerVtbl {
    HALVORN_IUNKNOWN_METHODS(IIOLogListener);
    void(HALVORN_COMCALL* OnLogLine)(IIOLogListener* self, const char* category, const char* text);
} IIOLogListenerVtbl;
struct IIOLogListener {
    const IIOLogListenerVtbl* lpVtbl;
};

typedef struct IIOThreadPoolVtbl {
    HALVORN_IUNKNOWN_METHODS(IIOThreadPool);
    HRESULT(HALVORN_COMCALL* QueueJob)(IIOThreadPool* self, const wchar_t* name, IOJobFunction function, void* context,
                        bool deferred, IIOJob** job);
    HRESULT(HALVORN_COMCALL* AddClient)(IIOThreadPool* self);
    HRESULT(HALVORN_COMCALL* RemoveClient)(IIOThreadPool* self);
} IIOThreadPoolVtbl;
struct IIOThreadPool {
    const IIOThreadPoolVtbl* lpVtbl;
};

#if !defined(_WIN32)
/* Nonzero when two identifiers are equal (on Windows: the system's IsEqualGUID). */
static inline int IsEqualGUID(const GUID* a, const GUID* b) { return memcmp(a, b, sizeof(GUID)) == 0; }
#endif

#endif /* __cplusplus */

#endif

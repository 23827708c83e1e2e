/* COM-style interfaces of the Lumox framework that a host sees.
 *
 * Interfaces are abstract classes whose virtual functions are declared in the
 * framework's order. Objects are reference counted: every pointer handed out
 * through an out parameter carries one reference for the receiver.
 */
#ifndef HALVORN_LUMOX_H
#define HALVORN_LUMOX_H

#include <stdint.h>
#include <string.h>
#include <wchar.h>

#include "halvorn/driver.h"
#include "halvorn/hresult.h"
#include "halvorn/hvalue.h"

#ifdef __cplusplus

struct GUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

inline bool operator==(const GUID& a, const GUID& b) {
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

struct IUnknown {
    static constexpr GUID iid{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IIOImportCallback;

/* A driver instance: configuration, start and stop, requests, status. */
struct IIODriverInstance : IUnknown {
    static constexpr GUID iid{0xBC758971, 0xD406, 0x407F, {0xA6, 0xC7, 0xCD, 0x56, 0x75, 0x2C, 0x50, 0xE3}};
    virtual const char* GetDriverName() = 0;
    virtual HRESULT SetSettingsHandle(HVALUE settings) = 0;
    virtual HRESULT DriverDialog(void* parentWindow) = 0;
    virtual int32_t GetCaps() = 0;
    virtual HRESULT StartComm(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) = 0;
    virtual HRESULT StopComm(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) = 0;
    virtual HRESULT IO(IORequest* request, HVALUE value) = 0;
    virtual HRESULT GetStatus(const char* name, HVALUE value) = 0;
    virtual HRESULT SetStatus(const char* name, HVALUE value) = 0;

protected:
    ~IIODriverInstance() = default;
};

/* Tag validation: may change the definition's numbers and attach a cookie. */
struct IIOParseTag : IUnknown {
    static constexpr GUID iid{0xD74B266B, 0xBF47, 0x461D, {0x9C, 0x97, 0x9C, 0xE6, 0x5B, 0xF9, 0xDA, 0x1B}};
    virtual HRESULT Validate(const wchar_t* tagName, const wchar_t* stringParam,
                             TagDefinition* definition) = 0;

protected:
    ~IIOParseTag() = default;
};

/* Tag browsing: the driver adds its import tree to the host's callback. */
struct IIOImportTags : IUnknown {
    static constexpr GUID iid{0x0F2083A6, 0xDAC2, 0x4A72, {0x9E, 0xD1, 0xD1, 0x25, 0xC5, 0xC0, 0x34, 0x38}};
    virtual HRESULT ImportTags(IIOImportCallback* callback) = 0;

protected:
    ~IIOImportTags() = default;
};

/* The host's import callback. AddItem adds one item; folders and block tags
 * pass a non-null child pointer and receive the callback for their contents
 * (one reference for the caller), tags and elements pass null. */
struct IIOImportCallback : IUnknown {
    static constexpr GUID iid{0x7E1B5C2A, 0x3D94, 0x4F61, {0x8A, 0x0C, 0x51, 0x6E, 0x2B, 0x97, 0xC4, 0x0D}};
    virtual HRESULT AddItem(const ImportItem* item, IIOImportCallback** child, uint32_t reserved) = 0;

protected:
    ~IIOImportCallback() = default;
};

/* Registry of shared services keyed by identifier. A host object that answers
 * QueryInterface for it lets all its driver instances share one thread pool. */
struct IIOServiceProvider : IUnknown {
    static constexpr GUID iid{0x493AC57A, 0x6EDA, 0x45E1, {0x8B, 0xD5, 0x20, 0xD6, 0xF4, 0x93, 0xBA, 0x7B}};
    virtual HRESULT QueryService(const GUID& service, const GUID& iid, void** out) = 0;
    virtual HRESULT RegisterService(const GUID& service, IUnknown* object) = 0;
    virtual HRESULT RevokeService(const GUID& service) = 0;

protected:
    ~IIOServiceProvider() = default;
};

/* Body of a thread-pool job; the result is not used. */
typedef int32_t (*IOJobFunction)(void* context);

struct IIOJob : IUnknown {
    static constexpr GUID iid{0x516BC290, 0x8F3E, 0x4E47, {0xAB, 0x72, 0x55, 0xCB, 0xA6, 0x00, 0x1D, 0xCB}};
    virtual int32_t Start() = 0;                 /* nonzero when the start event was set */
    virtual uint32_t Wait(uint32_t milliseconds) = 0; /* 0 done, 258 time-out */
    virtual bool IsCurrentThread() = 0;
    virtual uint32_t GetThreadId() = 0;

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
    static constexpr GUID iid{0x3C8E5D21, 0x7A4B, 0x4F0E, {0x9B, 0x61, 0x2D, 0xF4, 0x80, 0x1A, 0xC7, 0x5E}};
    virtual void OnLogLine(const char* category, const char* text) = 0;

protected:
    ~IIOLogListener() = default;
};

#define IO_WAIT_OBJECT_0 0u
#define IO_WAIT_TIMEOUT 258u
#define IO_INFINITE 0xFFFFFFFFu

/* The shared thread pool; also the service identifier it is registered under. */
struct IIOThreadPool : IUnknown {
    static constexpr GUID iid{0xBCEC093E, 0xA121, 0x4CE9, {0xA5, 0xCC, 0x1A, 0xB0, 0xD2, 0xAB, 0x60, 0xBD}};
    /* name: wide text, or a string resource number below 0x10000 cast to a pointer */
    virtual HRESULT QueueJob(const wchar_t* name, IOJobFunction function, void* context,
                             bool deferred, IIOJob** job) = 0;
    virtual HRESULT AddClient() = 0;
    virtual HRESULT RemoveClient() = 0;

protected:
    ~IIOThreadPool() = default;
};

#endif /* __cplusplus */

#endif

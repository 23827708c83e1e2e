// The module's flat entry points. All but the name, caps, version and
// drvCreateDriverInstance act on the module's singleton instance, created on
// first use and released when the module is unloaded. Exceptions of the
// framework never cross the C boundary: they become the result they carry.
#include <new>

#include "driver/io_factory.h"
#include "fins/fins_factory.h"
#include "halvorn/driver.h"
#include "platform/compiler.h"
#include "platform/io_exception.h"
#include "platform/module_hooks.h"
#include "platform/sync.h"
#include "runtime/version.h"

namespace {

// Singleton state: the lock lives from module load to module unload.
struct SingletonState {
    platform::CriticalSection* lock = nullptr;
    bool created = false;
    CIOFactory* instance = nullptr;  // one reference
};
SingletonState g_singleton;

}  // namespace

void platform::OnModuleLoad() noexcept { g_singleton.lock = new (std::nothrow) platform::CriticalSection(); }

void platform::OnModuleUnload() noexcept {
    if (g_singleton.lock == nullptr) return;
    CIOFactory* instance = nullptr;
    {
        platform::Lock guard(*g_singleton.lock);
        instance = g_singleton.instance;
        g_singleton.instance = nullptr;
    }
    if (instance) {
        try {
            instance->OnUnload();
            instance->Release();
        } catch (...) {
            // Unloading cannot report anything.
        }
    }
    delete g_singleton.lock;
    g_singleton.lock = nullptr;
}

namespace {

HRESULT CurrentFailure() {
    try {
        throw;
    } catch (const IOException& e) {
        return e.Result();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// The singleton with one reference for the caller. A failed creation is final.
HRESULT GetSingleton(CIOFactory** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (g_singleton.lock == nullptr) return E_OUTOFMEMORY;  // the load hook found no memory
    platform::Lock guard(*g_singleton.lock);
    if (!g_singleton.created) {
        g_singleton.created = true;
        g_singleton.instance = CreateDriverInstance(nullptr, CreateFinsFactory);
    }
    if (g_singleton.instance == nullptr) return E_OUTOFMEMORY;
    *out = g_singleton.instance;
    g_singleton.instance->AddRef();
    return S_OK;
}

// Runs op on the singleton, holding a reference for the call.
template <class Op>
HRESULT WithSingleton(Op op) {
    try {
        CIOFactory* instance = nullptr;
        HRESULT hr = GetSingleton(&instance);
        if (FAILED(hr)) return hr;
        RefPtr<CIOFactory> hold = RefPtr<CIOFactory>::Adopt(instance);
        return op(*hold);
    } catch (...) {
        return CurrentFailure();
    }
}

int16_t Flat(HRESULT hr) { return FAILED(hr) ? -1 : 1; }

}  // namespace

extern "C" {

DRV_API const char* drvGetDriverName(void) { return halvorn::kDriverName; }

DRV_API int32_t drvGetCaps(void) { return halvorn::kDriverCaps; }

DRV_API void drvSetSettingsHandle(HVALUE settings) {
    WithSingleton([&](CIOFactory& f) { return f.SetSettingsHandle(settings); });
}

DRV_API int16_t drvDriverDialog(void* parentWindow) {
    return Flat(WithSingleton([&](CIOFactory& f) { return f.DriverDialog(parentWindow); }));
}

DRV_API int16_t drvStartComm(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) {
    return Flat(WithSingleton([&](CIOFactory& f) { return f.StartComm(p1, p2, p3, p4); }));
}

DRV_API int16_t drvStopComm(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) {
    return Flat(WithSingleton([&](CIOFactory& f) { return f.StopComm(p1, p2, p3, p4); }));
}

DRV_API int16_t drvIO(IORequest* request, HVALUE value) {
    return Flat(WithSingleton([&](CIOFactory& f) { return f.IO(request, value); }));
}

DRV_API int16_t drvGetStatus(const char* name, HVALUE value) {
    return Flat(WithSingleton([&](CIOFactory& f) { return f.GetStatus(name, value); }));
}

DRV_API int16_t drvSetStatus(const char* name, HVALUE value) {
    return Flat(WithSingleton([&](CIOFactory& f) { return f.SetStatus(name, value); }));
}

DRV_API int16_t drvGetDriverObject(void** instance) {
    if (instance == nullptr) return -1;
    try {
        CIOFactory* singleton = nullptr;
        HRESULT hr = GetSingleton(&singleton);
        *instance = singleton ? static_cast<IIODriverInstance*>(singleton) : nullptr;
        return Flat(hr);
    } catch (...) {
        *instance = nullptr;
        return -1;
    }
}

DRV_API int32_t drvCreateDriverInstance(void* hostObject, void** instance) {
    if (instance == nullptr) return -1;
    *instance = nullptr;
    try {
        CIOFactory* created = CreateDriverInstance(static_cast<IUnknown*>(hostObject), CreateFinsFactory);
        if (created == nullptr) return -1;
        *instance = static_cast<IIODriverInstance*>(created);
        return 1;
    } catch (...) {
        return -1;
    }
}

DRV_API int32_t LumoxLibGetVersion(void) { return halvorn::kFrameworkVersionShort; }

// The versioned name is the same function.
DRV_API int32_t LumoxLib_v2_0_37(void) HALVORN_ALIAS_OF("LumoxLibGetVersion");

DRV_API int32_t LumoxLibGetVersionFull(void) { return halvorn::kFrameworkVersionFull; }

}  // extern "C"

// The module's flat entry points. All but the name, caps, version and
// drvCreateDriverInstance act on the module's singleton instance, created on
// first use and released when the module is unloaded. Exceptions of the
// framework never cross the C boundary: they become the result they carry.
#include <new>
#include <utility>

#include "driver/io_factory.h"
#include "fins/fins_factory.h"
#include "halvorn/driver.h"
#include "platform/compiler.h"
#include "platform/module_hooks.h"
#include "platform/sync.h"
#include "runtime/guard.h"
#include "runtime/refcount.h"
#include "runtime/version.h"

namespace {

// Singleton state, made at module load and destroyed at unload (so no static
// destructor runs in an order of the loader's choosing).
struct SingletonState {
    platform::CriticalSection lock;
    bool created = false;
    RefPtr<CIOFactory> instance;
};
SingletonState* g_singleton = nullptr;

}  // namespace

void platform::OnModuleLoad() noexcept { g_singleton = new (std::nothrow) SingletonState(); }

void platform::OnModuleUnload(bool canWait) noexcept {
    if (g_singleton == nullptr) return;
    // Releasing the instance stops its threads and waits for them: under the
    // loader lock that would never end, so the instance and its state are
    // left to the end of the process.
    if (!canWait) return;
    RefPtr<CIOFactory> instance;
    {
        platform::Lock guard(g_singleton->lock);
        instance = std::move(g_singleton->instance);
    }
    if (instance) {
        // Unloading cannot report anything.
        GuardResult([&] {
            instance->OnUnload();
            instance.Reset();
            return S_OK;
        });
    }
    delete g_singleton;
    g_singleton = nullptr;
}

namespace {

// The singleton, shared with the caller. A failed creation is final.
HRESULT GetSingleton(RefPtr<CIOFactory>* out) {
    if (g_singleton == nullptr) return E_OUTOFMEMORY;  // the load hook found no memory
    platform::Lock guard(g_singleton->lock);
    if (!g_singleton->created) {
        g_singleton->created = true;
        g_singleton->instance = RefPtr<CIOFactory>::Adopt(CreateDriverInstance(nullptr, CreateFinsFactory));
    }
    if (!g_singleton->instance) return E_OUTOFMEMORY;
    *out = g_singleton->instance;
    return S_OK;
}

// Runs op on the singleton, holding a reference for the call.
template <class Op>
HRESULT WithSingleton(Op op) {
    return GuardResult([&]() -> HRESULT {
        RefPtr<CIOFactory> hold;
        HRESULT hr = GetSingleton(&hold);
        if (FAILED(hr)) return hr;
        return op(*hold);
    });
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
    *instance = nullptr;
    return Flat(GuardResult([&]() -> HRESULT {
        RefPtr<CIOFactory> singleton;
        HRESULT hr = GetSingleton(&singleton);
        if (singleton) *instance = static_cast<IIODriverInstance*>(singleton.Detach());
        return hr;
    }));
}

DRV_API int32_t drvCreateDriverInstance(void* hostObject, void** instance) {
    if (instance == nullptr) return -1;
    *instance = nullptr;
    return Flat(GuardResult([&]() -> HRESULT {
        CIOFactory* created = CreateDriverInstance(static_cast<IUnknown*>(hostObject), CreateFinsFactory);
        if (created == nullptr) return E_FAIL;
        *instance = static_cast<IIODriverInstance*>(created);
        return S_OK;
    }));
}

DRV_API int32_t LumoxLibGetVersion(void) { return halvorn::kFrameworkVersionShort; }

// The versioned name is the same function.
DRV_API int32_t LumoxLib_v2_0_37(void) HALVORN_ALIAS_OF("LumoxLibGetVersion");

DRV_API int32_t LumoxLibGetVersionFull(void) { return halvorn::kFrameworkVersionFull; }

}  // extern "C"

// CIOServiceProvider: service map under one lock, releases after the lock.
#include "runtime/service_provider.h"

#include <cstring>
#include <new>
#include <utility>

namespace {

void Words(const GUID& g, uint32_t (&w)[4]) {
    static_assert(sizeof(GUID) == sizeof(w));
    std::memcpy(w, &g, sizeof(w));
}

}  // namespace

bool GuidWordsLess::operator()(const GUID& a, const GUID& b) const {
    uint32_t wa[4];
    uint32_t wb[4];
    Words(a, wa);
    Words(b, wb);
    for (int i = 0; i < 4; ++i)
        if (wa[i] != wb[i]) return wa[i] < wb[i];
    return false;
}

CIOServiceProvider::~CIOServiceProvider() {
    ServiceMap services;
    {
        platform::Lock lock(m_lock);
        services.swap(m_services);
    }
    services.clear();  // released outside the lock
}

HRESULT CIOServiceProvider::QueryService(const GUID& service, const GUID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    RefPtr<IUnknown> object;
    {
        platform::Lock lock(m_lock);
        auto it = m_services.find(service);
        if (it == m_services.end()) return E_FAIL;
        object = it->second;
    }
    return object->QueryInterface(iid, out);
}

HRESULT CIOServiceProvider::RegisterService(const GUID& service, IUnknown* object) {
    if (object == nullptr) return E_POINTER;
    RefPtr<IUnknown> replaced(object);
    try {
        platform::Lock lock(m_lock);
        m_services[service].Swap(replaced);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;  // `replaced` now holds the previous object, released here
}

HRESULT CIOServiceProvider::RevokeService(const GUID& service) {
    RefPtr<IUnknown> removed;
    {
        platform::Lock lock(m_lock);
        auto it = m_services.find(service);
        if (it == m_services.end()) return S_FALSE;
        removed = std::move(it->second);
        m_services.erase(it);
    }
    return S_OK;
}

RefPtr<IIOServiceProvider> CreateServiceProvider() {
    auto* provider = new (std::nothrow) CIOServiceProvider();
    return RefPtr<IIOServiceProvider>::Adopt(provider);
}

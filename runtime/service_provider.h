// CIOServiceProvider: the private registry of shared services (e.g. the thread
// pool) of a driver instance whose host offers none. Services are keyed by
// identifier; each registered object holds one reference, and objects are
// released outside the provider's lock, so a service's destructor may call back.
#pragma once

#include <map>

#include "platform/sync.h"
#include "runtime/refcount.h"

// Orders identifiers by their four 32-bit words, unsigned, first word first.
struct GuidWordsLess {
    bool operator()(const GUID& a, const GUID& b) const;
};

class CIOServiceProvider : public CInterfaceImpl<IIOServiceProvider> {
public:
    CIOServiceProvider() = default;
    ~CIOServiceProvider() override;

    HRESULT HALVORN_COMCALL QueryService(const GUID& service, const GUID& iid, void** out) override;
    HRESULT HALVORN_COMCALL RegisterService(const GUID& service, IUnknown* object) override;
    HRESULT HALVORN_COMCALL RevokeService(const GUID& service) override;

private:
    using ServiceMap = std::map<GUID, RefPtr<IUnknown>, GuidWordsLess>;
    platform::CriticalSection m_lock;
    ServiceMap m_services;
};

// A new private provider (one reference for the caller); null when out of memory.
RefPtr<IIOServiceProvider> CreateServiceProvider();

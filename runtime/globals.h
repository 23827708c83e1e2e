// Per-instance globals and the base every framework object derives from.
//  - CIOGlobals: the logger, the host object, the service provider and the
//    shared thread pool of one driver instance; reference counted.
//  - TIOApi<CIOGlobals>: holds one reference to the globals from construction
//    to destruction and offers Log / LogData (raising IOException(E_FAIL) when
//    the globals have no logger).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "platform/compiler.h"
#include "platform/sync.h"
#include "runtime/interfaces.h"
#include "runtime/refcount.h"

class CIOGlobals : public CRefCountClass<CIOGlobals> {
public:
    // Creates the globals for a host object (may be null); count 1 for the caller.
    static CIOGlobals* Create(IUnknown* hostObject);

    virtual bool IsValid() const;  // a logger exists

    IIOLogger* Logger() const { return m_logger.Get(); }
    IUnknown* HostObject() const { return m_host.Get(); }
    RefPtr<IIOServiceProvider> ServiceProvider();

    // The shared thread pool (found in, or registered with, the service provider).
    HRESULT GetThreadPool(IIOThreadPool** pool);
    // Queues a deferred job on the pool; the caller starts it with IIOJob::Start.
    HRESULT StartJob(const wchar_t* name, IOJobFunction function, void* context, IIOJob** job);

protected:
    explicit CIOGlobals(IUnknown* hostObject);
    ~CIOGlobals() override;

private:
    platform::CriticalSection m_lock;
    RefPtr<IIOLogger> m_logger;
    RefPtr<IUnknown> m_host;
    RefPtr<IIOServiceProvider> m_provider;
    RefPtr<IIOThreadPool> m_pool;
};

template <class G>
class TIOApi {
public:
    explicit TIOApi(G* globals) : m_globals(globals) {}
    TIOApi(const TIOApi& other) : m_globals(other.m_globals) {}
    TIOApi& operator=(const TIOApi&) = delete;
    virtual ~TIOApi() = default;

    G* Globals() const { return m_globals.Get(); }

    void Log(int category, const char* format, ...) const HALVORN_PRINTF(3, 4);
    void LogV(int category, const char* format, va_list args) const HALVORN_PRINTF(3, 0);
    void LogData(int category, const void* data, uint32_t count) const;

private:
    RefPtr<G> m_globals;
};

extern template class TIOApi<CIOGlobals>;
using CIOApi = TIOApi<CIOGlobals>;

// CIOGlobals (construction, destruction, accessors) and the log operations of
// TIOApi<CIOGlobals>. The thread-pool operations live in globals_pool.cpp.
#include "runtime/globals.h"

#include <new>
#include <utility>

#include "diagnostics/logger.h"
#include "platform/io_exception.h"
#include "runtime/service_provider.h"

// Sets up one instance's logger, host reference and service provider, and passes log calls on to
// that logger. The constructor asks the host for a listener and a provider; the destructor leaves
// the pool before it drops the other references. Create gives null when memory runs out.
CIOGlobals* CIOGlobals::Create(IUnknown* hostObject) { return new (std::nothrow) CIOGlobals(hostObject); }

CIOGlobals::CIOGlobals(IUnknown* hostObject) : m_host(hostObject) {
    // A host that listens to the log hears every line of this instance.
    RefPtr<IIOLogListener> listener = hostObject ? QueryAs<IIOLogListener>(hostObject) : RefPtr<IIOLogListener>();
    m_logger = CreateLogger(listener.Get());
    if (hostObject) m_provider = QueryAs<IIOServiceProvider>(hostObject);
    // Without a host, or with one that offers no provider, the instance gets its own.
    if (!m_provider) m_provider = CreateServiceProvider();
}

CIOGlobals::~CIOGlobals() {
    // These outlive the lock's scope, so host and logger are released after m_lock is free again.
    RefPtr<IUnknown> host;
    RefPtr<IIOLogger> logger;
    {
        platform::Lock lock(m_lock);
        if (m_pool) {
            // Gives back the client place taken in GetThreadPool, while the pointer is still held.
            m_pool->RemoveClient();
            m_pool.Reset();
        }
        m_provider.Reset();
        host = std::move(m_host);
        logger = std::move(m_logger);
    }
    host.Reset();
    logger.Reset();
}

bool CIOGlobals::IsValid() const { return static_cast<bool>(m_logger); }

RefPtr<IIOServiceProvider> CIOGlobals::ServiceProvider() {
    platform::Lock lock(m_lock);
    return m_provider;
}

template <class G>
void TIOApi<G>::Log(int category, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    LogV(category, format, args);
    va_end(args);
}

template <class G>
void TIOApi<G>::LogV(int category, const char* format, va_list args) const {
    // Tested before the logger, so a null format returns quietly even where a missing logger would
    // throw.
    if (format == nullptr) return;
    IIOLogger* logger = m_globals ? m_globals->Logger() : nullptr;
    if (logger == nullptr) throw IOException(E_FAIL);
    logger->LogV(category, kLogReserved, format, args);
}

template <class G>
void TIOApi<G>::LogData(int category, const void* data, uint32_t count) const {
    IIOLogger* logger = m_globals ? m_globals->Logger() : nullptr;
    if (logger == nullptr) throw IOException(E_FAIL);
    logger->LogData(category, kLogReserved, data, count);
}

// The template bodies live here, so this instantiation supplies the code that the header's extern
// declaration refers to.
template class TIOApi<CIOGlobals>;

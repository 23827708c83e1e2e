// CIOGlobals: getting the shared thread pool and queuing jobs on it.
#include <utility>

#include "runtime/globals.h"
#include "runtime/thread_pool.h"

// Finds or creates the thread pool on first use and keeps it in m_pool; StartJob goes through the
// same path before queuing. The lock spans lookup and registration, so two threads cannot both set
// up a pool for this object.
HRESULT CIOGlobals::GetThreadPool(IIOThreadPool** pool) {
    if (!pool) return E_POINTER;
    *pool = nullptr;
    platform::Lock lock(m_lock);
    if (!m_pool) {
        if (!m_provider) return E_UNEXPECTED;
        RefPtr<IIOThreadPool> found;
        HRESULT hr = m_provider->QueryService(IIOThreadPool::iid, IIOThreadPool::iid, found.PutVoid());
        if (SUCCEEDED(hr) && found) {
            found->AddClient();  // this instance becomes one more user
        } else {
            found.Reset();
            hr = ThreadPool::CreateThreadPool(found.Put());
            if (FAILED(hr)) return hr;
            hr = m_provider->RegisterService(IIOThreadPool::iid, found.Get());
            if (FAILED(hr)) return hr;  // the new pool goes with found
        }
        // Stored after registration has succeeded, so a failed attempt leaves m_pool empty and the
        // next call tries again.
        m_pool = std::move(found);
    }
    m_pool.CopyTo(pool);
    return S_OK;
}

HRESULT CIOGlobals::StartJob(const wchar_t* name, IOJobFunction function, void* context, IIOJob** job) {
    if (!job) return E_POINTER;
    *job = nullptr;
    // This reference of its own holds the pool during QueueJob, which runs without m_lock.
    RefPtr<IIOThreadPool> pool;
    HRESULT hr = GetThreadPool(pool.Put());
    if (FAILED(hr)) return hr;
    return pool->QueueJob(name, function, context, true, job);
}

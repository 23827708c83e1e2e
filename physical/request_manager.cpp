#include "physical/request_manager.h"

#include <utility>

CRequestManager::CRequestManager(CIOGlobals* globals) : TIOApi<CIOGlobals>(globals) {}

CRequestManager::~CRequestManager() = default;

void CRequestManager::Enable() {
    platform::Lock state(m_stateLock);
    m_enabled = true;
    Log(LOG_LUMOX, "Request handler enabled");
}

void CRequestManager::Disable() {
    platform::Lock state(m_stateLock);
    m_enabled = false;
    Log(LOG_LUMOX, "Request handler disabled");
    CancelPending();
}

bool CRequestManager::TryBorrow() {
    std::lock_guard<std::mutex> token(m_tokenLock);
    if (m_owner != Owner::Idle || m_layerWaits) return false;
    m_owner = Owner::Borrowed;
    return true;
}

void CRequestManager::GiveBack(std::exception_ptr failure) {
    {
        std::lock_guard<std::mutex> token(m_tokenLock);
        // A layer thread that woke meanwhile gets the token before anyone borrows it again.
        m_owner = m_layerWaits ? Owner::Layer : Owner::Idle;
        if (failure) m_failure = std::move(failure);
    }
    m_tokenReturned.notify_all();
}

bool CRequestManager::Lent() const {
    std::lock_guard<std::mutex> token(m_tokenLock);
    return m_owner == Owner::Idle;
}

void CRequestManager::Park(bool lend) {
    std::lock_guard<std::mutex> token(m_tokenLock);
    m_owner = lend ? Owner::Idle : Owner::Layer;
}

void CRequestManager::TakeBack() {
    std::exception_ptr failure;
    {
        std::unique_lock<std::mutex> token(m_tokenLock);
        if (m_owner == Owner::Borrowed) {
            m_layerWaits = true;
            m_tokenReturned.wait(token, [this] { return m_owner != Owner::Borrowed; });
            m_layerWaits = false;
        }
        m_owner = Owner::Layer;
        failure = std::exchange(m_failure, nullptr);
    }
    if (failure) std::rethrow_exception(failure);
}

HRESULT CRequestManager::Submit(PhysicalLayerRequest* request, Executor execute, void* context) {
    FairLock::Guard submit(m_submitLock);
    bool borrowed = false;
    {
        platform::Lock state(m_stateLock);
        if (!m_enabled || m_pending != nullptr) return E_FAIL;
        borrowed = execute != nullptr && TryBorrow();
        if (!borrowed) m_pending = request;
    }
    if (borrowed) {
        // The connection is this thread's until GiveBack: the exchange runs
        // here, as the layer thread would run it.
        m_borrowed.fetch_add(1, std::memory_order_relaxed);
        request->taken = 1;
        HRESULT hr = E_FAIL;
        std::exception_ptr failure;
        try {
            hr = execute(context, request);
        } catch (...) {
            failure = std::current_exception();
        }
        request->taken = 0;
        request->result = failure ? E_FAIL : hr;
        // Moved, not copied: the layer thread alone holds the exception then.
        GiveBack(std::move(failure));
        // A failed exchange may have lost the connection (or thrown): the
        // layer thread looks at once, as it would after running it itself.
        if (FAILED(request->result)) m_requestEvent.Set();
        return request->result;
    }
    const uint64_t depositedAt = SpinNowNs();
    m_depositedAt.store(depositedAt, std::memory_order_relaxed);
    // Set after the state lock is left, so the woken layer thread does not
    // wait for it in TakePending. A cancel in between only leaves a spurious
    // wake that finds nothing pending.
    m_requestEvent.Set();
    // The layer thread always completes or cancels a deposited request, so
    // this wait needs no bound; the record is read only after it returns.
    // A short request is often done before this thread would have fallen
    // asleep: spin as long as recent requests took, if that is short.
    bool slept = false;
    if (!m_submitterSpin.Spin([this] { return m_done.load(std::memory_order_acquire); })) {
        std::unique_lock<std::mutex> done(m_doneLock);
        if (!m_done.load(std::memory_order_acquire)) {
            m_doneSignal.wait(done, [this] { return m_done.load(std::memory_order_acquire); });
            slept = true;
        }
    }
    // Learned from when the request was completed, not from when this thread woke.
    const uint64_t completedAt = m_completedAt.load(std::memory_order_relaxed);
    m_submitterSpin.Record(completedAt > depositedAt ? completedAt - depositedAt : 0);
    // How long this thread took to run again after the completion was signalled.
    if (slept && completedAt > depositedAt) {
        const uint64_t now = SpinNowNs();
        WakeCost::Record(now > completedAt ? now - completedAt : 0);
    }
    // Only the next deposit can be signalled again, and it is made after this.
    m_done.store(false, std::memory_order_relaxed);
    return request->result;
}

PhysicalLayerRequest* CRequestManager::TakePending() {
    platform::Lock state(m_stateLock);
    PhysicalLayerRequest* request = m_pending;
    if (request == nullptr) return nullptr;
    // The gap since the last completion, from both sides' stamps (not from
    // when this thread woke), teaches the layer thread's spin.
    const uint64_t depositedAt = m_depositedAt.load(std::memory_order_relaxed);
    const uint64_t completedAt = m_completedAt.load(std::memory_order_relaxed);
    if (completedAt != 0 && depositedAt > completedAt) m_layerSpin.Record(depositedAt - completedAt);
    // Not found by a spin: this thread slept (or was busy) until it got here.
    if (!m_spunToNext && depositedAt != 0) {
        const uint64_t now = SpinNowNs();
        WakeCost::Record(now > depositedAt ? now - depositedAt : 0);
    }
    m_spunToNext = false;
    request->taken = 1;
    request->result = E_FAIL;
    request->counters = RequestCounters{};
    return request;
}

void CRequestManager::Complete(PhysicalLayerRequest* request, HRESULT result) {
    {
        platform::Lock state(m_stateLock);
        if (m_pending != request) return;
        request->taken = 0;
        request->result = result;
        m_pending = nullptr;
    }
    // Outside the state lock: the released submitter goes straight on to its
    // next deposit and must not find the lock still held.
    SignalDone();
}

bool CRequestManager::SpinForNextRequest() {
    m_spunToNext = m_layerSpin.Spin([this] { return PendingHint(); });
    return m_spunToNext;
}

void CRequestManager::SignalDone() {
    m_completedAt.store(SpinNowNs(), std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> done(m_doneLock);
        m_done.store(true, std::memory_order_release);
    }
    m_doneSignal.notify_one();
}

void CRequestManager::CancelPending() {
    {
        platform::Lock state(m_stateLock);
        PhysicalLayerRequest* request = m_pending;
        if (request == nullptr) return;
        Log(LOG_LUMOX, "Pending request canceled!");
        request->counters.framesNotSent += 1;
        request->taken = 0;
        request->result = E_FAIL;
        m_pending = nullptr;
    }
    SignalDone();
}

bool CRequestManager::IsEnabled() const {
    platform::Lock state(m_stateLock);
    return m_enabled;
}

bool CRequestManager::HasPending() const {
    platform::Lock state(m_stateLock);
    return m_pending != nullptr;
}

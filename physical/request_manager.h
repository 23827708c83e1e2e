// CRequestManager: the hand-over of host requests to the physical layer thread.
// A single-slot mailbox: a request event (in the layer thread's wait list)
// and a done signal. A host thread deposits its request under the submit
// lock, sets the request event and waits for the done signal until the layer
// thread completed or cancelled it.
// Lock order: submit lock, then state lock. The layer thread takes only the
// state lock, briefly and never while a request executes, so it never waits
// for a host thread.
// The submit lock is fair (runtime/fair_lock.h): host threads get it in the
// order they asked for it, so a thread that submits again at once queues
// behind the threads already waiting and no thread waits longer than the
// requests queued before it. It is re-entrant for its owner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "physical/adaptive_spin.h"
#include "platform/sync.h"
#include "runtime/fair_lock.h"
#include "runtime/globals.h"
#include "runtime/interfaces.h"

class ByteBuffer;

// One transaction; lives on the submitting thread's stack during SendReceive.
struct PhysicalLayerRequest {
    ByteBuffer* request = nullptr;  // frame to send, may be null
    ByteBuffer* reply = nullptr;    // where the host's reader stores the reply, may be null
    HRESULT result = E_FAIL;
    int32_t taken = 0;              // 1 while the layer thread executes it
    RequestCounters counters{};
};

class CRequestManager : public TIOApi<CIOGlobals> {
public:
    explicit CRequestManager(CIOGlobals* globals);
    ~CRequestManager() override;
    CRequestManager(const CRequestManager&) = delete;
    CRequestManager& operator=(const CRequestManager&) = delete;

    // Layer thread: accept requests from now on ("Request handler enabled").
    void Enable();
    // Layer thread: refuse requests and cancel the pending one.
    void Disable();
    // Host thread: deposits the request and waits until it was completed or
    // cancelled; E_FAIL at once when disabled.
    HRESULT Submit(PhysicalLayerRequest* request);
    // Layer thread: marks the pending request taken (result E_FAIL, counters 0)
    // and returns it; null when none is pending. It stays deposited meanwhile.
    PhysicalLayerRequest* TakePending();
    // Layer thread: ends a taken request with its result and releases its submitter.
    void Complete(PhysicalLayerRequest* request, HRESULT result);
    // Layer thread: fails the pending request ("Pending request canceled!").
    void CancelPending();

    bool IsEnabled() const;
    bool HasPending() const;
    // HasPending without the lock: a hint for the layer thread's short spin.
    bool PendingHint() const { return m_pending.load(std::memory_order_acquire) != nullptr; }
    // Layer thread, after serving a request: spins while the next one has
    // typically followed within a few microseconds; true when one is pending.
    bool SpinForNextRequest();

    platform::Event& RequestEvent() { return m_requestEvent; }
    // Held by whoever runs a transaction outside the mailbox (the direct path).
    FairLock& SubmitLock() { return m_submitLock; }
    // Host threads waiting for their turn to submit.
    uint32_t WaitingSubmitters() const { return m_submitLock.Waiting(); }

private:
    // Releases the one submitter waiting for its request (auto-reset: the
    // submitter clears the flag when it wakes).
    void SignalDone();

    FairLock m_submitLock;
    mutable platform::CriticalSection m_stateLock;
    platform::Event m_requestEvent{platform::Event::Reset::Auto};
    // The done signal. Only the submitter waits on it, for its own request,
    // so a condition variable serves (cheaper to wake than a platform event).
    std::mutex m_doneLock;
    std::condition_variable m_doneSignal;
    std::atomic<bool> m_done{false};  // written under m_doneLock
    bool m_enabled = false;                    // guarded by m_stateLock
    std::atomic<PhysicalLayerRequest*> m_pending{nullptr};  // changed under m_stateLock
    // When the last request was completed and when the next was deposited
    // (SpinNowNs), and what they taught each waiting side.
    std::atomic<uint64_t> m_completedAt{0};
    std::atomic<uint64_t> m_depositedAt{0};
    AdaptiveSpin m_submitterSpin;  // deposit to completion
    AdaptiveSpin m_layerSpin;      // completion to the next deposit
    bool m_spunToNext = false;     // layer thread only: its last spin found the request pending
};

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
//
// Ownership of the connection is a token: the layer thread holds it (Layer)
// whenever it runs, and lends it (Idle) only while it is parked in its wait
// with the connection up and a layer that allows it. A host thread that holds
// the submit lock and finds the token Idle takes it (Borrowed) under the token
// lock and runs its exchange itself, without the hand-over; it gives the token
// back when the exchange ends. The layer thread, woken meanwhile, waits in
// TakeBack until then and gets the token before the next host thread can
// borrow it again, so it never touches the connection while it is borrowed
// and is never kept out of it for longer than one exchange. A borrowing
// thread holds the submit lock like any submitter: it never jumps the queue.
// An exception of a borrowed exchange is handed to the layer thread, which
// meets it in TakeBack as if its own exchange had thrown it.
// Lock order: submit lock, state lock, token lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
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
    // Runs a borrowed exchange on the submitting thread (ExecuteRequest).
    using Executor = HRESULT (*)(void* context, PhysicalLayerRequest* request);
    // Host thread: runs the request itself through `execute` when the layer
    // lent the connection, else deposits it and waits until it was completed
    // or cancelled; E_FAIL at once when disabled. Without an executor it
    // always deposits.
    HRESULT Submit(PhysicalLayerRequest* request, Executor execute = nullptr, void* context = nullptr);
    // Layer thread, just before its wait: the connection may be borrowed
    // until TakeBack when lend is set; otherwise it stays the layer's.
    void Park(bool lend);
    // Layer thread, after its wait: the connection is the layer's again,
    // once a borrowed exchange ended; rethrows that exchange's exception.
    void TakeBack();
    // Exchanges run by host threads themselves (tests and statistics).
    uint64_t BorrowedExchanges() const { return m_borrowed.load(std::memory_order_relaxed); }
    // The layer thread is parked with the connection lent (a hint, for tests).
    bool Lent() const;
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
    // The token (see the top of this file).
    enum class Owner : uint8_t { Layer, Idle, Borrowed };
    bool TryBorrow();
    void GiveBack(std::exception_ptr failure);
    mutable std::mutex m_tokenLock;
    std::condition_variable m_tokenReturned;
    Owner m_owner = Owner::Layer;        // guarded by m_tokenLock
    bool m_layerWaits = false;           // guarded by m_tokenLock: TakeBack waits for the token
    std::exception_ptr m_failure;        // guarded by m_tokenLock: thrown by a borrowed exchange
    std::atomic<uint64_t> m_borrowed{0};
    AdaptiveSpin m_submitterSpin;  // deposit to completion
    AdaptiveSpin m_layerSpin;      // completion to the next deposit
    bool m_spunToNext = false;     // layer thread only: its last spin found the request pending
};

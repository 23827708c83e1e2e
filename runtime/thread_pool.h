// The thread pool behind the framework's long-running work (above all the
// physical layer's thread). Workers stay alive after their job and take the
// next one, dispatch their thread's messages between jobs, and retire after
// two idle hours. The pool stops its idle workers when its last client leaves.
//
//  - CThreadPool (IIOThreadPool): QueueJob hands a new job to an idle worker
//    or a new one; AddClient / RemoveClient count the pool's users.
//  - CThread: one worker thread; pooled (sequence >= 1) or one-shot (0).
//  - CJob (IIOJob): a function and its context; Start lets it begin, Wait
//    waits for its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
#include <set>
#include <string>

#include "platform/sync.h"
#include "platform/thread.h"
#include "runtime/refcount.h"

namespace ThreadPool {

class CThreadPool;

class CJob : public CInterfaceImpl<IIOJob> {
public:
    CJob(std::string name, IOJobFunction function, void* context);

    int32_t HALVORN_COMCALL Start() override;
    uint32_t HALVORN_COMCALL Wait(uint32_t milliseconds) override;
    bool HALVORN_COMCALL IsCurrentThread() override;
    uint32_t HALVORN_COMCALL GetThreadId() override;

    const std::string& Name() const { return m_name; }
    // Worker side: records the calling thread, waits for Start, runs the
    // function and sets the done event. *endTick is the tick count read as
    // the function returned, before the done event, so the worker no longer
    // needs the clock once the job's owner may see it done.
    // *functionRunning is true exactly while the function runs (cleared before
    // the done event), so shutdown can tell a busy worker from one finishing.
    void Run(uint32_t* endTick, std::atomic<bool>* functionRunning);

    ~CJob() override = default;

private:
    const std::string m_name;
    const IOJobFunction m_function;
    void* const m_context;
    std::atomic<uint32_t> m_threadId{0};
    platform::Event m_start{platform::Event::Reset::Auto};
    platform::Event m_done{platform::Event::Reset::Auto};
};

class CThread : public CRefCountClass<CThread> {
public:
    static constexpr GUID iid{0x61B8E09F, 0x4DA6, 0x4DB6, {0xA4, 0x7A, 0xFF, 0x0B, 0xF9, 0x73, 0x86, 0x66}};

    // Takes a reference on the pool; sequence 0 makes a one-shot worker.
    CThread(CThreadPool* pool, uint32_t sequence);

    // Starts the system thread and waits until its body runs.
    HRESULT StartThread();
    // Gives the worker its job; E_UNEXPECTED when it already has one.
    HRESULT Assign(CJob* job, bool deferred);
    // Sets the stop flag and wakes the worker.
    void Stop();
    // Hands out the system thread (shutdown waits for it).
    std::unique_ptr<platform::Thread> TakeThread();

    uint32_t Sequence() const { return m_sequence; }

    ~CThread() override;

private:
    friend class CThreadPool;
    // Runs on the worker's thread, holding the reference StartThread took.
    void Body(RefPtr<CThread> self);
    bool RunCurrentJob(uint32_t* endTick);

    RefPtr<CThreadPool> m_pool;
    const uint32_t m_sequence;
    platform::CriticalSection m_lock;            // guards m_job and m_thread
    RefPtr<CJob> m_job;
    std::unique_ptr<platform::Thread> m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_functionRunning{false};
    std::atomic<uint32_t> m_lastActivity;
    platform::Event m_wake{platform::Event::Reset::Auto};
    platform::Event m_started{platform::Event::Reset::Auto};
};

class CThreadPool : public CInterfaceImpl<IIOThreadPool> {
public:
    static constexpr uint32_t kIdleTimeoutMs = 7200000;  // two hours
    static constexpr uint32_t kWorkerWaitMs = 5000;      // an idle worker's longest sleep
    static constexpr uint32_t kShutdownWaitMs = 2000;    // how long shutdown waits for idle workers

    CThreadPool() = default;

    // name: wide text, or a string resource number below 0x10000 cast to a pointer.
    HRESULT HALVORN_COMCALL QueueJob(const wchar_t* name, IOJobFunction function, void* context, bool deferred,
                     IIOJob** job) override;
    HRESULT HALVORN_COMCALL AddClient() override;
    HRESULT HALVORN_COMCALL RemoveClient() override;

    uint32_t ClientCount();
    size_t IdleWorkerCount();
    // Worker threads whose body is still running (pooled and one-shot).
    uint32_t RunningWorkerCount() const { return m_running.load(); }
    uint32_t IdleTimeoutMs() const { return m_idleTimeout; }

    ~CThreadPool() override;

private:
    friend class CThread;

    // Worker side, under the pool lock: back into the idle set after a job,
    // or false when the pool has no clients left (the worker then stops).
    bool ReturnToIdle(CThread* worker);
    // Worker side: ends a worker that stayed idle too long.
    void Retire(CThread* worker);
    void Shutdown();

    platform::CriticalSection m_lock;            // guards m_idle and m_clients
    using IdleSet = std::map<CThread*, RefPtr<CThread>>;
    IdleSet m_idle;                              // one reference each
    std::set<CThread*> m_live;                   // every worker whose body runs; no reference
    std::atomic<uint32_t> m_sequence{0};
    uint32_t m_clients = 1;
    const uint32_t m_idleTimeout = kIdleTimeoutMs;
    std::atomic<uint32_t> m_running{0};
};

// A new pool with client count 1 for the caller (one reference in *out).
HRESULT CreateThreadPool(IIOThreadPool** out);

}  // namespace ThreadPool

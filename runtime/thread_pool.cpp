// Thread pool, workers and jobs.
#include "runtime/thread_pool.h"

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "diagnostics/value_text.h"
#include "platform/text.h"
#include "platform/clock.h"
#include "platform/message_queue.h"
#include "resources/strings.h"
#include "platform/io_exception.h"

namespace ThreadPool {
namespace {

// A job name is wide text or, below 0x10000, a string resource number.
std::string JobName(const wchar_t* name) {
    const uintptr_t raw = reinterpret_cast<uintptr_t>(name);
    if (raw < 0x10000u) {
        const char* text = ResourceString(static_cast<uint32_t>(raw));
        return text ? std::string(text) : std::string();
    }
    return platform::WideToUtf8(name);
}

}  // namespace

// ---------------------------------------------------------------------------
// CJob

CJob::CJob(std::string name, IOJobFunction function, void* context)
    : m_name(std::move(name)), m_function(function), m_context(context) {}

int32_t CJob::Start() {
    m_start.Set();
    return 1;
}

uint32_t CJob::Wait(uint32_t milliseconds) { return m_done.Wait(milliseconds) ? IO_WAIT_OBJECT_0 : IO_WAIT_TIMEOUT; }

bool CJob::IsCurrentThread() {
    const uint32_t id = m_threadId.load();
    return id != 0 && id == platform::CurrentThreadId();
}

uint32_t CJob::GetThreadId() { return m_threadId.load(); }

void CJob::Run(uint32_t* endTick, std::atomic<bool>* functionRunning) {
    m_threadId.store(platform::CurrentThreadId());
    m_start.Wait(platform::kInfinite);
    functionRunning->store(true);
    m_function(m_context);
    functionRunning->store(false);
    *endTick = platform::GetTickCount();
    m_done.Set();
}

// ---------------------------------------------------------------------------
// CThread

CThread::CThread(CThreadPool* pool, uint32_t sequence)
    : m_pool(pool), m_sequence(sequence), m_lastActivity(platform::GetTickCount()) {}

CThread::~CThread() = default;

HRESULT CThread::StartThread() {
    // The body's reference is taken here, so the worker cannot vanish before
    // the body runs; the body takes it over (a thread that did not start drops it).
    std::unique_ptr<platform::Thread> thread;
    HRESULT hr = platform::Thread::Start([self = RefPtr<CThread>(this)]() mutable { self->Body(std::move(self)); },
                                         &thread);
    if (FAILED(hr)) return hr;
    {
        platform::Lock lock(m_lock);
        m_thread = std::move(thread);
    }
    m_started.Wait(platform::kInfinite);
    return S_OK;
}

HRESULT CThread::Assign(CJob* job, bool deferred) {
    platform::Lock lock(m_lock);
    if (m_job) return E_UNEXPECTED;
    m_job = RefPtr<CJob>(job);
    m_wake.Set();
    if (!deferred) job->Start();
    return S_OK;
}

void CThread::Stop() {
    m_stop.store(true);
    m_wake.Set();
}

std::unique_ptr<platform::Thread> CThread::TakeThread() {
    platform::Lock lock(m_lock);
    return std::move(m_thread);
}

bool CThread::RunCurrentJob(uint32_t* endTick) {
    RefPtr<CJob> job;
    {
        platform::Lock lock(m_lock);
        job = m_job;
    }
    if (!job) return false;
    job->Run(endTick, &m_functionRunning);  // never under the worker lock
    job.Reset();
    platform::Lock lock(m_lock);
    m_job.Reset();
    return true;
}

void CThread::Body(RefPtr<CThread> self) {
    CThreadPool* pool = m_pool.Get();
    pool->m_running.fetch_add(1);
    {
        platform::Lock lock(pool->m_lock);
        pool->m_live.insert(this);
    }
    m_started.Set();
    platform::EnsureMessageQueue();
    while (!m_stop.load()) {
        platform::Event* wake[] = {&m_wake};
        platform::MsgWaitForEvents(wake, 1, CThreadPool::kWorkerWaitMs);
        platform::DispatchMessages();
        uint32_t now = 0;
        const bool ran = RunCurrentJob(&now);
        if (!ran) now = platform::GetTickCount();
        if (ran) {
            m_lastActivity.store(now);
            if (m_sequence == 0 || !pool->ReturnToIdle(this)) Stop();
        } else if (now - m_lastActivity.load() >= pool->m_idleTimeout) {
            pool->Retire(this);
        }
    }
    {
        platform::Lock lock(pool->m_lock);
        pool->m_live.erase(this);
    }
    pool->m_running.fetch_sub(1);
    self.Reset();  // the body's reference, released as the thread ends
}

// ---------------------------------------------------------------------------
// CThreadPool

CThreadPool::~CThreadPool() {
    IdleSet idle;
    {
        platform::Lock lock(m_lock);
        idle.swap(m_idle);
    }
}

HRESULT CThreadPool::QueueJob(const wchar_t* name, IOJobFunction function, void* context, bool deferred,
                              IIOJob** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!function) return E_POINTER;

    RefPtr<CJob> job;
    try {
        job = RefPtr<CJob>::Adopt(new CJob(JobName(name), function, context));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const IOException& e) {
        return e.Result();
    }

    RefPtr<CThread> worker;
    {
        platform::Lock lock(m_lock);
        if (!m_idle.empty()) {
            auto first = m_idle.begin();
            worker = std::move(first->second);  // the set's reference passes to us
            m_idle.erase(first);
        }
    }
    if (!worker) {
        uint32_t sequence = 0;
        {
            platform::Lock lock(m_lock);
            if (m_clients >= 1) sequence = m_sequence.fetch_add(1) + 1;
        }
        try {
            worker = RefPtr<CThread>::Adopt(new CThread(this, sequence));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (const IOException&) {
            return E_FAIL;  // its events could not be created
        }
        HRESULT hr = worker->StartThread();
        if (FAILED(hr)) return hr;
    }

    HRESULT hr = worker->Assign(job.Get(), deferred);
    if (FAILED(hr)) return hr;
    *out = job.Detach();
    return S_OK;
}

HRESULT CThreadPool::AddClient() {
    platform::Lock lock(m_lock);
    ++m_clients;
    return S_OK;
}

HRESULT CThreadPool::RemoveClient() {
    bool last = false;
    {
        platform::Lock lock(m_lock);
        // A surplus call must not wrap the count around and revive the pool.
        if (m_clients == 0) return S_OK;
        last = --m_clients == 0;
    }
    if (last) Shutdown();
    return S_OK;
}

uint32_t CThreadPool::ClientCount() {
    platform::Lock lock(m_lock);
    return m_clients;
}

size_t CThreadPool::IdleWorkerCount() {
    platform::Lock lock(m_lock);
    return m_idle.size();
}

bool CThreadPool::ReturnToIdle(CThread* worker) {
    platform::Lock lock(m_lock);
    if (m_clients < 1) return false;
    if (m_idle.count(worker) == 0) m_idle.emplace(worker, RefPtr<CThread>(worker));
    return true;
}

void CThreadPool::Retire(CThread* worker) {
    platform::Lock lock(m_lock);
    // Only a worker still in the idle set retires: one that was just taken
    // out is about to receive a job, which it must still run.
    auto it = m_idle.find(worker);
    if (it == m_idle.end()) return;
    RefPtr<CThread> held = std::move(it->second);  // the set's reference; the body still holds one
    m_idle.erase(it);
    worker->Stop();
}

void CThreadPool::Shutdown() {
    std::vector<std::unique_ptr<platform::Thread>> threads;
    for (;;) {
        RefPtr<CThread> worker;
        {
            platform::Lock lock(m_lock);
            if (m_idle.empty()) break;
            auto first = m_idle.begin();
            worker = std::move(first->second);
            m_idle.erase(first);
            std::unique_ptr<platform::Thread> thread = worker->TakeThread();
            if (thread) threads.push_back(std::move(thread));
            worker->Stop();
        }
    }
    // A worker whose job has just ended is on its way back to the idle set,
    // where it will find no client and stop: wait for it too, so no pool
    // thread is left running once the last client is gone (a host may unload
    // the module next). Workers still running a job are not waited for.
    {
        platform::Lock lock(m_lock);
        for (CThread* worker : m_live) {
            if (worker->m_functionRunning.load()) continue;
            std::unique_ptr<platform::Thread> thread = worker->TakeThread();
            if (thread) threads.push_back(std::move(thread));
        }
    }
    // All together for at most kShutdownWaitMs; a thread still running then
    // ends on its own, detached. The bound is real time: woken idle workers end
    // at once, and a test clock must not cut short the wait that tells the
    // last client its idle workers are gone.
    platform::Clock& real = platform::SystemClock();
    const uint64_t start = real.NowMs();
    for (auto& thread : threads) {
        const uint64_t elapsed = real.NowMs() - start;
        thread->JoinRealTime(elapsed >= kShutdownWaitMs ? 0 : static_cast<uint32_t>(kShutdownWaitMs - elapsed));
    }
}

HRESULT CreateThreadPool(IIOThreadPool** out) {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) CThreadPool();
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace ThreadPool

// Threads on pthreads; identifiers are kernel thread ids.
#include "platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <utility>

#include "platform/clock.h"
#include "platform/posix/wait_core.h"
#include "platform/sync.h"
#include "platform/io_exception.h"

namespace platform {

namespace {

// The calling thread's id once asked for; 0 until then.
thread_local uint32_t t_threadId = 0;

// A forked child runs on a new kernel thread: its one thread asks again.
void ForgetThreadIdInChild() { t_threadId = 0; }

}  // namespace

uint32_t CurrentThreadId() {
    if (t_threadId != 0) return t_threadId;
    const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
    // Kept only when a fork is sure to forget it.
    static const bool forgetsOnFork = pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild) == 0;
    if (forgetsOnFork) t_threadId = id;
    return id;
}

namespace {

// Shared by the Thread object and the running thread, so a detached thread
// keeps its state alive until it ends.
struct SharedState {
    std::function<void()> body;
    std::atomic<uint32_t> id{0};
    Event started{Event::Reset::Manual};
    Event finished{Event::Reset::Manual};
};

void* ThreadMain(void* arg) {
    std::shared_ptr<SharedState>* handoff = static_cast<std::shared_ptr<SharedState>*>(arg);
    std::shared_ptr<SharedState> state = std::move(*handoff);
    delete handoff;
    state->id.store(CurrentThreadId());
    std::function<void()> body = std::move(state->body);
    state->started.Set();
    body();
    body = nullptr;  // the body's captures die on this thread, before Join returns
    state->finished.Set();
    return nullptr;
}

}  // namespace

struct Thread::Impl {
    pthread_t handle{};
    bool created = false;  // handle names a system thread
    bool joined = false;
    std::shared_ptr<SharedState> state;
};

Thread::Thread(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Thread::~Thread() {
    if (m_impl && m_impl->created && !m_impl->joined) pthread_detach(m_impl->handle);
}

HRESULT Thread::Start(std::function<void()> body, std::unique_ptr<Thread>* out) {
    if (!out || !body) return E_INVALIDARG;
    out->reset();
    std::unique_ptr<Thread> thread;
    std::unique_ptr<std::shared_ptr<SharedState>> handoff;
    try {
        auto impl = std::make_unique<Impl>();
        impl->state = std::make_shared<SharedState>();
        thread.reset(new Thread(std::move(impl)));
        handoff = std::make_unique<std::shared_ptr<SharedState>>(thread->m_impl->state);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const IOException& e) {
        return e.Result();  // the thread's events could not be created
    }
    Impl& impl = *thread->m_impl;
    impl.state->body = std::move(body);
    int err = pthread_create(&impl.handle, nullptr, &ThreadMain, handoff.get());
    if (err != 0) return HRESULT_FROM_SYSTEM(err);
    handoff.release();  // the new thread owns it now
    impl.created = true;
    // Id() is valid as soon as Start returns.
    impl.state->started.Wait(kInfinite);
    *out = std::move(thread);
    return S_OK;
}

bool Thread::Join(uint32_t timeoutMs) { return JoinOn(timeoutMs, nullptr); }

bool Thread::JoinRealTime(uint32_t timeoutMs) { return JoinOn(timeoutMs, &SystemClock()); }

bool Thread::JoinOn(uint32_t timeoutMs, Clock* clock) {
    if (m_impl->joined) return true;
    // A thread cannot wait for its own end.
    if (pthread_equal(m_impl->handle, pthread_self())) return false;
    Event* finished = &m_impl->state->finished;
    if (detail::WaitForEventsOrInput(&finished, 1, nullptr, timeoutMs, clock) != kWaitObject0) return false;
    pthread_join(m_impl->handle, nullptr);
    m_impl->joined = true;
    return true;
}

uint32_t Thread::Id() const { return m_impl->state->id.load(); }

}  // namespace platform

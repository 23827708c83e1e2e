// Threads on pthreads; identifiers are kernel thread ids.
#include "platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "platform/clock.h"
#include "platform/posix/wait_core.h"
#include "platform/sync.h"

namespace platform {

// Not cached, so a forked child reports its own id.
uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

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
    std::shared_ptr<SharedState> state;
    bool joined = false;
};

Thread::Thread(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Thread::~Thread() {
    if (m_impl && !m_impl->joined) pthread_detach(m_impl->handle);
}

HRESULT Thread::Start(std::function<void()> body, std::unique_ptr<Thread>* out) {
    if (!out || !body) return E_INVALIDARG;
    out->reset();
    auto impl = std::make_unique<Impl>();
    impl->state = std::make_shared<SharedState>();
    impl->state->body = std::move(body);
    auto* handoff = new std::shared_ptr<SharedState>(impl->state);
    int err = pthread_create(&impl->handle, nullptr, &ThreadMain, handoff);
    if (err != 0) {
        delete handoff;
        return HRESULT_FROM_SYSTEM(err);
    }
    // Id() is valid as soon as Start returns.
    impl->state->started.Wait(kInfinite);
    out->reset(new Thread(std::move(impl)));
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

// Threads on CreateThread; identifiers are the system's thread ids.
#include "platform/thread.h"

#include <windows.h>

#include <atomic>
#include <new>
#include <utility>

#include "platform/clock.h"
#include "platform/io_exception.h"
#include "platform/sync.h"
#include "platform/win/wait_core.h"

namespace platform {

uint32_t CurrentThreadId() { return static_cast<uint32_t>(GetCurrentThreadId()); }

namespace {

// Shared by the Thread object and the running thread, so a detached thread
// keeps its state alive until it ends.
struct SharedState {
    std::function<void()> body;
};

// The module (DLL or program) that holds this code, with one more load
// reference: a host that frees the DLL while one of its threads still runs
// leaves it mapped until that thread has ended.
HMODULE PinOwnModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&PinOwnModule), &module);
    return module;
}

DWORD WINAPI ThreadMain(void* arg) {
    {
        std::shared_ptr<SharedState>* handoff = static_cast<std::shared_ptr<SharedState>*>(arg);
        std::shared_ptr<SharedState> state = std::move(*handoff);
        delete handoff;
        std::function<void()> body = std::move(state->body);
        body();
        body = nullptr;  // the body's captures die on this thread, before Join returns
    }
    return 0;
}

DWORD WINAPI PinnedThreadMain(void* arg) {
    HMODULE module = static_cast<HMODULE>(static_cast<void**>(arg)[1]);
    void* handoff = static_cast<void**>(arg)[0];
    delete[] static_cast<void**>(arg);
    ThreadMain(handoff);
    // Lets go of the module and ends the thread in one step, so no code of a
    // module that this unloads runs afterwards.
    if (module) FreeLibraryAndExitThread(module, 0);
    return 0;
}

}  // namespace

struct Thread::Impl {
    HANDLE handle = nullptr;
    uint32_t id = 0;
    bool joined = false;
    std::shared_ptr<SharedState> state;
};

Thread::Thread(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Thread::~Thread() {
    // Closing the handle detaches a thread that was never joined.
    if (m_impl && m_impl->handle) CloseHandle(m_impl->handle);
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
    }
    Impl& impl = *thread->m_impl;
    impl.state->body = std::move(body);
    DWORD id = 0;
    void** start = new (std::nothrow) void*[2];
    if (start == nullptr) return E_OUTOFMEMORY;
    start[0] = handoff.get();
    start[1] = PinOwnModule();
    impl.handle = CreateThread(nullptr, 0, &PinnedThreadMain, start, 0, &id);
    if (impl.handle == nullptr) {
        const DWORD error = GetLastError();
        if (start[1]) FreeLibrary(static_cast<HMODULE>(start[1]));
        delete[] start;
        return HRESULT_FROM_SYSTEM(error);
    }
    handoff.release();  // the new thread owns it now
    impl.id = static_cast<uint32_t>(id);
    *out = std::move(thread);
    return S_OK;
}

bool Thread::Join(uint32_t timeoutMs) { return JoinOn(timeoutMs, nullptr); }

bool Thread::JoinRealTime(uint32_t timeoutMs) { return JoinOn(timeoutMs, &SystemClock()); }

bool Thread::JoinOn(uint32_t timeoutMs, Clock* clock) {
    if (m_impl->joined) return true;
    // A thread cannot wait for its own end.
    if (m_impl->id == CurrentThreadId()) return false;
    if (detail::WaitForKernelHandles(&m_impl->handle, 1, false, timeoutMs, clock) != kWaitObject0) return false;
    m_impl->joined = true;
    return true;
}

uint32_t Thread::Id() const { return m_impl->id; }

}  // namespace platform

// Per-thread message queues on Windows: a deque of callbacks per thread,
// found by thread id in a process-wide registry; a post also puts a wake-up
// message into the thread's own Windows message queue, so the owner's
// MsgWaitForMultipleObjectsEx returns. Watched sockets notify a hidden
// message-only window of the owner (class "LumoxSocketWindow", message
// 0x08D8): the notification carries no work, it only wakes the wait, which
// then looks whether a watched socket is readable.
#include <winsock2.h>
#include <windows.h>

#include "platform/message_queue.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/thread.h"
#include "platform/win/wait_core.h"

namespace platform {
namespace {

constexpr UINT kWakeMessage = WM_APP + 0x1D;
constexpr UINT kSocketMessage = 0x08D8;
constexpr wchar_t kWindowClass[] = L"LumoxSocketWindow";

struct Queue {
    explicit Queue(uint32_t id) : owner(id) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    const uint32_t owner;
    std::mutex lock;
    std::deque<Message> messages;        // guarded by lock
    std::vector<NativeSocket> watched;   // touched by the owner thread only
    std::vector<WSAPOLLFD> pollFds;      // the owner's readiness check, reused
    HWND window = nullptr;               // the owner's notification window
};

struct Registry {
    std::mutex lock;
    std::map<uint32_t, std::shared_ptr<Queue>> queues;
};

// Never destroyed: threads may still end (and unregister) during process exit.
Registry& TheRegistry() {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* registry = new (storage) Registry;
    return *registry;
}

// The calling thread's queue, owned by the registry. It leaves the registry
// (and its window goes) when the thread ends: a fiber-local slot's callback
// runs on every ending thread, whoever started it.
thread_local Queue* t_queue = nullptr;

void WINAPI EndOfThread(void* queue) {
    if (queue == nullptr) return;
    auto* ending = static_cast<Queue*>(queue);
    if (ending->window) DestroyWindow(ending->window);
    std::shared_ptr<Queue> last;  // freed outside the registry lock
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.queues.find(ending->owner);
        if (it != r.queues.end() && it->second.get() == ending) {
            last = std::move(it->second);
            r.queues.erase(it);
        }
    }
    t_queue = nullptr;
}

// The slot lives from first use to unload; freeing it runs the callback for
// the threads that still have a queue.
struct QueueSlot {
    QueueSlot() : index(FlsAlloc(&EndOfThread)) {}
    ~QueueSlot() {
        if (index != FLS_OUT_OF_INDEXES) FlsFree(index);
    }
    DWORD index;
};

QueueSlot& TheSlot() {
    static QueueSlot slot;
    return slot;
}

Queue* Current() { return t_queue; }

Queue& EnsureCurrentQueue() {
    if (t_queue == nullptr) {
        auto queue = std::make_shared<Queue>(CurrentThreadId());
        QueueSlot& slot = TheSlot();
        if (slot.index == FLS_OUT_OF_INDEXES || !FlsSetValue(slot.index, queue.get())) throw std::bad_alloc();
        // The thread's Windows message queue exists once it has looked at it.
        MSG msg;
        PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> guard(r.lock);
        r.queues[queue->owner] = queue;
        t_queue = queue.get();
    }
    return *t_queue;
}

bool PopMessage(Queue& q, Message* out) {
    std::lock_guard<std::mutex> guard(q.lock);
    if (q.messages.empty()) return false;
    *out = std::move(q.messages.front());
    q.messages.pop_front();
    return true;
}

size_t PendingCount(Queue& q) {
    std::lock_guard<std::mutex> guard(q.lock);
    return q.messages.size();
}

// Removes the thread's Windows messages: wake-ups are dropped, the rest
// (socket notifications, other windows' messages) dispatched.
void PumpSystemMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.hwnd == nullptr && msg.message == kWakeMessage) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// A watched socket with data, a pending connection, a hang-up or an error;
// a socket closed meanwhile is not.
bool AnySocketReady(Queue& q) {
    if (q.watched.empty()) return false;
    q.pollFds.clear();
    for (NativeSocket s : q.watched) q.pollFds.push_back(WSAPOLLFD{static_cast<SOCKET>(s), POLLRDNORM, 0});
    if (WSAPoll(q.pollFds.data(), static_cast<ULONG>(q.pollFds.size()), 0) <= 0) return false;
    for (const WSAPOLLFD& p : q.pollFds)
        if (p.revents & (POLLRDNORM | POLLHUP | POLLERR)) return true;
    return false;
}

HWND NotificationWindow(Queue& q) {
    if (q.window) return q.window;
    HINSTANCE instance = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&NotificationWindow), &instance);
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    RegisterClassW(&wc);  // an existing registration is fine
    q.window = CreateWindowExW(0, kWindowClass, kWindowClass, 0, 0, 0, 100, 100, HWND_MESSAGE, nullptr, instance,
                               nullptr);
    return q.window;
}

}  // namespace

void EnsureMessageQueue() { EnsureCurrentQueue(); }

bool PostToThread(uint32_t threadId, Message message) {
    if (!message) return false;
    std::shared_ptr<Queue> queue;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.queues.find(threadId);
        if (it == r.queues.end()) return false;
        queue = it->second;
    }
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        queue->messages.push_back(std::move(message));
    }
    PostThreadMessageW(threadId, kWakeMessage, 0, 0);
    return true;
}

bool HasWaitingMessage() {
    Queue* q = Current();
    return q && PendingCount(*q) > 0;
}

bool DispatchOneMessage() {
    Queue* q = Current();
    if (!q) return false;
    PumpSystemMessages();
    Message message;
    if (!PopMessage(*q, &message)) return false;
    message();  // outside the lock: a message may post further messages
    return true;
}

uint32_t DispatchMessages() {
    Queue* q = Current();
    if (!q) return 0;
    PumpSystemMessages();
    // Only what was waiting on entry: a message that posts again runs next time.
    size_t waiting = PendingCount(*q);
    uint32_t ran = 0;
    Message message;
    while (waiting-- > 0 && PopMessage(*q, &message)) {
        message();
        message = nullptr;
        ++ran;
    }
    return ran;
}

void WatchSocket(NativeSocket socket) {
    if (socket == kInvalidNativeSocket) return;
    Queue& q = EnsureCurrentQueue();
    if (std::find(q.watched.begin(), q.watched.end(), socket) != q.watched.end()) return;
    HWND window = NotificationWindow(q);
    if (window) WSAAsyncSelect(static_cast<SOCKET>(socket), window, kSocketMessage, FD_READ | FD_ACCEPT | FD_CLOSE);
    q.watched.push_back(socket);
}

void UnwatchSocket(NativeSocket socket) {
    Queue* q = Current();
    if (!q) return;
    auto it = std::find(q->watched.begin(), q->watched.end(), socket);
    if (it == q->watched.end()) return;
    q->watched.erase(it);
    if (q->window) WSAAsyncSelect(static_cast<SOCKET>(socket), q->window, 0, 0);
}

uint32_t MsgWaitForEvents(Event* const* events, uint32_t count, uint32_t timeoutMs) {
    if (count > kMaxWaitEvents || count >= MAXIMUM_WAIT_OBJECTS || (count > 0 && events == nullptr))
        return kWaitFailed;
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    for (uint32_t i = 0; i < count; ++i) {
        if (events[i] == nullptr) return kWaitFailed;
        handles[i] = events[i]->state().handle;
    }
    Queue& q = EnsureCurrentQueue();
    const uint32_t real = CurrentClock().RealWaitMs(timeoutMs);
    const bool infinite = real == kInfinite;
    const uint64_t deadline = SystemClock().NowMs() + (infinite ? 0 : real);
    for (;;) {
        // Events come first, then input: a waiting message, a ready socket.
        if (count > 0) {
            const DWORD set = WaitForMultipleObjects(count, handles, FALSE, 0);
            if (set < WAIT_OBJECT_0 + count) return kWaitObject0 + (set - WAIT_OBJECT_0);
        }
        PumpSystemMessages();
        if (PendingCount(q) > 0 || AnySocketReady(q)) return kWaitObject0 + count;
        DWORD wait = INFINITE;
        if (!infinite) {
            const uint64_t now = SystemClock().NowMs();
            if (now >= deadline) {
                CurrentClock().OnWaitTimedOut(timeoutMs);
                return kWaitTimeout;
            }
            wait = static_cast<DWORD>(deadline - now);
        }
        const DWORD woke = MsgWaitForMultipleObjectsEx(count, handles, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (woke < WAIT_OBJECT_0 + count) return kWaitObject0 + (woke - WAIT_OBJECT_0);
        if (woke == WAIT_FAILED) return kWaitFailed;
        // Input or the time: looked at again at the top.
    }
}

}  // namespace platform

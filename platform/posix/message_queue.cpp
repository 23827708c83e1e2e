// Per-thread message queues: a deque of callbacks and an eventfd that a post
// makes readable, so the owner's poll() wakes. Queues are found by thread id
// in a process-wide registry; a queue leaves it when its thread ends.
#include "platform/message_queue.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <map>
#include <utility>
#include <vector>

#include "platform/posix/wait_core.h"
#include "platform/thread.h"

namespace platform {
namespace {

struct Queue {
    explicit Queue(uint32_t id) : owner(id), wakeFd(detail::CreateEventFd()) {}
    ~Queue() { ::close(wakeFd); }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    const uint32_t owner;
    const int wakeFd;
    std::mutex lock;
    std::deque<Message> messages;  // guarded by lock
    std::vector<int> watched;      // touched by the owner thread only
    std::vector<pollfd> pollFds;   // the owner's wait list, reused by each wait
};

struct Registry {
    std::mutex lock;
    std::map<uint32_t, std::shared_ptr<Queue>> queues;  // empty: no heap memory
};

// Never destroyed: threads may still end (and unregister) during process exit.
// Built in static storage rather than on the heap, so an unloaded module
// leaves nothing behind.
Registry& TheRegistry() {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* registry = new (storage) Registry;
    return *registry;
}

// The calling thread's queue, owned by the registry. A plain pointer: a
// thread_local with a destructor would keep a module that holds this code
// loaded for as long as any thread that used it lives (the C library counts
// such destructors per module), so a host could never unload the driver. The
// queue leaves the registry through a thread-specific key's destructor instead.
thread_local Queue* t_queue = nullptr;

void EndOfThread(void* queue) {
    auto* ending = static_cast<Queue*>(queue);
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

// The key lives from first use to unload (or exit); deleting it keeps a
// thread that outlives an unloaded module from calling into its code.
struct QueueKey {
    QueueKey() { created = ::pthread_key_create(&key, &EndOfThread) == 0; }
    ~QueueKey() {
        if (created) ::pthread_key_delete(key);
    }
    pthread_key_t key{};
    bool created = false;
};

QueueKey& TheKey() {
    static QueueKey key;
    return key;
}

Queue* CurrentQueue() { return t_queue; }

Queue& EnsureCurrentQueue() {
    if (t_queue == nullptr) {
        auto queue = std::make_shared<Queue>(CurrentThreadId());
        QueueKey& key = TheKey();
        if (!key.created || ::pthread_setspecific(key.key, queue.get()) != 0) throw std::bad_alloc();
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
    detail::SignalEventFd(queue->wakeFd);
    return true;
}

bool HasWaitingMessage() {
    Queue* q = CurrentQueue();
    return q && PendingCount(*q) > 0;
}

bool DispatchOneMessage() {
    Queue* q = CurrentQueue();
    Message message;
    if (!q || !PopMessage(*q, &message)) return false;
    message();  // outside the lock: a message may post further messages
    return true;
}

uint32_t DispatchMessages() {
    Queue* q = CurrentQueue();
    if (!q) return 0;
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

void WatchSocket(NativeSocket fd) {
    if (fd < 0) return;
    Queue& q = EnsureCurrentQueue();
    if (std::find(q.watched.begin(), q.watched.end(), fd) == q.watched.end()) q.watched.push_back(fd);
}

void UnwatchSocket(NativeSocket fd) {
    Queue* q = CurrentQueue();
    if (!q) return;
    q->watched.erase(std::remove(q->watched.begin(), q->watched.end(), fd), q->watched.end());
}

uint32_t MsgWaitForEvents(Event* const* events, uint32_t count, uint32_t timeoutMs) {
    Queue& q = EnsureCurrentQueue();
    // Kept with the queue, so a wait allocates only when the watch list grew.
    q.pollFds.clear();
    q.pollFds.push_back(pollfd{q.wakeFd, POLLIN, 0});
    for (int fd : q.watched) q.pollFds.push_back(pollfd{fd, POLLIN, 0});
    detail::WaitInput input;
    input.fds = q.pollFds.data();
    input.fdCount = q.pollFds.size();
    input.ready = [&q](const pollfd* fds, size_t n) {
        // The wake fd only breaks the poll; the queue itself says whether a
        // message waits, so one left undispatched still counts next time.
        if (fds[0].revents & POLLIN) detail::DrainEventFd(q.wakeFd);
        if (PendingCount(q) > 0) return true;
        for (size_t i = 1; i < n; ++i) {
            // A closed fd that is still watched (POLLNVAL) is not input.
            if (fds[i].revents & POLLNVAL) continue;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) return true;
        }
        return false;
    };
    return detail::WaitForEventsOrInput(events, count, &input, timeoutMs);
}

}  // namespace platform

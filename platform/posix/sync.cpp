// Events on a flag and an eventfd, waits on poll(). An auto-reset event is
// taken under its lock, so of two waiters woken by one Set only one gets it.
#include "platform/sync.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <vector>
#include <climits>

#include "platform/clock.h"
#include "platform/posix/wait_core.h"
#include "platform/io_exception.h"

namespace platform {
namespace detail {

int CreateEventFd() {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw IOException(HRESULT_FROM_SYSTEM(errno));
    return fd;
}

bool DrainEventFd(int fd) {
    uint64_t value = 0;
    for (;;) {
        ssize_t n = ::read(fd, &value, sizeof value);
        if (n == static_cast<ssize_t>(sizeof value)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;  // EAGAIN: not set (or another waiter took it)
    }
}

void SignalEventFd(int fd) {
    const uint64_t one = 1;
    for (;;) {
        ssize_t n = ::write(fd, &one, sizeof one);
        if (n < 0 && errno == EINTR) continue;
        return;  // EAGAIN only when the counter is saturated: it is set anyway
    }
}

namespace {

// Takes a set event: an auto-reset one by clearing it, a manual one as is.
// The state's mutex orders the setter's work before the waiter's.
bool TakeEventLocked(Event::State& s) {
    if (!s.set) return false;  // another waiter took it first
    if (!s.manual) {
        s.set = false;
        if (s.signalled) DrainEventFd(s.fd);
        s.signalled = false;
    }
    return true;
}

bool TakeEvent(Event::State& s) {
    // A Set signals the eventfd with the lock held, and the poller it wakes
    // often gets here before the setter has let go: a short spin on the lock
    // spares this thread a sleep on the mutex (and the setter a wake-up call).
    std::unique_lock<std::mutex> guard(s.lock, std::try_to_lock);
    for (int i = 0; i < 64 && !guard.owns_lock(); ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        guard.try_lock();
    }
    if (!guard.owns_lock()) guard.lock();
    return TakeEventLocked(s);
}

// Makes the eventfd readable for a poller when the event is set.
void SignalLocked(Event::State& s) {
    if (s.set && !s.signalled && s.pollers > 0) {
        SignalEventFd(s.fd);
        s.signalled = true;
    }
}

// Registers a wait as poller of the events for its lifetime, so that a Set
// meanwhile makes their eventfds readable.
class Pollers {
public:
    Pollers(Event* const* events, uint32_t count) : m_events(events) {
        for (; m_count < count; ++m_count) {
            Event::State& s = m_events[m_count]->state();
            std::lock_guard<std::mutex> guard(s.lock);
            s.pollers += 1;
            SignalLocked(s);  // set after the first look: poll sees it at once
        }
    }
    ~Pollers() {
        for (uint32_t i = 0; i < m_count; ++i) {
            Event::State& s = m_events[i]->state();
            std::lock_guard<std::mutex> guard(s.lock);
            s.pollers -= 1;
        }
    }
    Pollers(const Pollers&) = delete;
    Pollers& operator=(const Pollers&) = delete;

private:
    Event* const* m_events;
    uint32_t m_count = 0;
};

}  // namespace

uint32_t WaitForEventsOrInput(Event* const* events, uint32_t count, WaitInput* input, uint32_t timeoutMs,
                              Clock* clock) {
    if (count > kMaxWaitEvents || (count > 0 && !events)) return kWaitFailed;
    if (count == 0 && !input) return kWaitFailed;
    for (uint32_t i = 0; i < count; ++i) {
        if (!events[i]) return kWaitFailed;
    }
    // An event already set is taken without a poll: the flags are what the
    // eventfds mirror, looked at in the same order.
    for (uint32_t i = 0; i < count; ++i) {
        if (TakeEvent(events[i]->state())) return kWaitObject0 + i;
    }

    // Short lists (every wait of the driver) live on the stack.
    const size_t total = count + (input ? input->fdCount : 0);
    pollfd local[16];
    std::vector<pollfd> heap;
    pollfd* fds = local;
    if (total > std::size(local)) {
        heap.resize(total);
        fds = heap.data();
    }
    for (uint32_t i = 0; i < count; ++i) fds[i] = pollfd{events[i]->state().fd, POLLIN, 0};
    const Pollers polling(events, count);
    if (input && input->fdCount > 0) std::copy(input->fds, input->fds + input->fdCount, fds + count);

    const uint32_t real = (clock ? *clock : CurrentClock()).RealWaitMs(timeoutMs);
    const bool infinite = real == kInfinite;
    const uint64_t deadline = SystemClock().NowMs() + (infinite ? 0 : real);

    // Input already waiting (a message left undispatched) is seen before the
    // wait starts; anything readable ends the first poll at once.
    for (size_t i = 0; i < total; ++i) fds[i].revents = 0;
    if (input && input->ready(fds + count, total - count)) return kWaitObject0 + count;
    int pollTimeout = infinite ? -1 : static_cast<int>(std::min<uint64_t>(real, static_cast<uint64_t>(INT_MAX)));
    for (;;) {
        for (size_t i = 0; i < total; ++i) fds[i].revents = 0;
        int n = ::poll(fds, total, pollTimeout);
        if (n < 0 && errno != EINTR) return kWaitFailed;
        if (n > 0) {
            for (uint32_t i = 0; i < count; ++i) {
                if ((fds[i].revents & POLLIN) && TakeEvent(events[i]->state())) return kWaitObject0 + i;
            }
        }
        if (input && input->ready(fds + count, total - count)) return kWaitObject0 + count;
        // A descriptor closed while watched would make every poll return at
        // once; leave it out of the rest of this wait.
        for (size_t i = 0; i < total; ++i) {
            if (fds[i].revents & POLLNVAL) fds[i].fd = -1;
        }

        if (infinite) {
            pollTimeout = -1;
            continue;
        }
        uint64_t now = SystemClock().NowMs();
        if (now >= deadline) {
            // Looked up again: a test may have put its clock back meanwhile.
            (clock ? *clock : CurrentClock()).OnWaitTimedOut(timeoutMs);
            return kWaitTimeout;
        }
        uint64_t left = deadline - now;
        pollTimeout = left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    }
}

}  // namespace detail

Event::Event(Reset mode, bool initiallySet) : m_state(std::make_unique<State>()) {
    m_state->fd = detail::CreateEventFd();
    m_state->manual = mode == Reset::Manual;
    m_state->set = initiallySet;
}

Event::~Event() {
    if (m_state && m_state->fd >= 0) ::close(m_state->fd);
}

void Event::Set() {
    std::lock_guard<std::mutex> guard(m_state->lock);
    if (m_state->set) return;
    m_state->set = true;
    detail::SignalLocked(*m_state);
}

void Event::ResetEvent() {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->set = false;
    if (m_state->signalled) detail::DrainEventFd(m_state->fd);
    m_state->signalled = false;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->set;
}

bool Event::Wait(uint32_t timeoutMs) {
    Event* self = this;
    return detail::WaitForEventsOrInput(&self, 1, nullptr, timeoutMs) == kWaitObject0;
}

uint32_t WaitForEvents(Event* const* events, uint32_t count, uint32_t timeoutMs) {
    if (count == 0) return kWaitFailed;
    return detail::WaitForEventsOrInput(events, count, nullptr, timeoutMs);
}

}  // namespace platform

// Events on a flag and an eventfd, waits on poll(). An auto-reset event is
// taken under its lock, so of two waiters woken by one Set only one gets it.
#include "platform/sync.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/clock.h"
#include "platform/posix/wait_core.h"
#include "runtime/io_exception.h"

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
bool TakeEvent(Event::State& s) {
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.set) return false;  // another waiter took it first
    if (!s.manual) {
        s.set = false;
        DrainEventFd(s.fd);
    }
    return true;
}

}  // namespace

uint32_t WaitForEventsOrInput(Event* const* events, uint32_t count, WaitInput* input, uint32_t timeoutMs,
                              Clock* clock) {
    if (count > kMaxWaitEvents || (count > 0 && !events)) return kWaitFailed;
    if (count == 0 && !input) return kWaitFailed;
    std::vector<pollfd> fds;
    fds.reserve(count + (input ? input->fds.size() : 0));
    for (uint32_t i = 0; i < count; ++i) {
        if (!events[i]) return kWaitFailed;
        fds.push_back(pollfd{events[i]->state().fd, POLLIN, 0});
    }
    if (input) fds.insert(fds.end(), input->fds.begin(), input->fds.end());

    const uint32_t real = (clock ? *clock : CurrentClock()).RealWaitMs(timeoutMs);
    const bool infinite = real == kInfinite;
    const uint64_t deadline = SystemClock().NowMs() + (infinite ? 0 : real);

    // The first pass does not block, so anything already set or waiting is
    // seen before the wait starts.
    int pollTimeout = 0;
    for (;;) {
        for (auto& p : fds) p.revents = 0;
        int n = ::poll(fds.data(), fds.size(), pollTimeout);
        if (n < 0 && errno != EINTR) return kWaitFailed;
        if (n > 0) {
            for (uint32_t i = 0; i < count; ++i) {
                if ((fds[i].revents & POLLIN) && TakeEvent(events[i]->state())) return kWaitObject0 + i;
            }
        }
        if (input && input->ready(fds.data() + count, fds.size() - count)) return kWaitObject0 + count;
        // A descriptor closed while watched would make every poll return at
        // once; leave it out of the rest of this wait.
        for (auto& p : fds) {
            if (p.revents & POLLNVAL) p.fd = -1;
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
    if (initiallySet) {
        m_state->set = true;
        detail::SignalEventFd(m_state->fd);
    }
}

Event::~Event() {
    if (m_state && m_state->fd >= 0) ::close(m_state->fd);
}

void Event::Set() {
    std::lock_guard<std::mutex> guard(m_state->lock);
    if (m_state->set) return;
    m_state->set = true;
    detail::SignalEventFd(m_state->fd);
}

void Event::ResetEvent() {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->set = false;
    detail::DrainEventFd(m_state->fd);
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

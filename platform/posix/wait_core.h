// Internal to platform/posix: the eventfd behind each Event, and the one poll()
// loop shared by WaitForEvents and MsgWaitForEvents.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"

namespace platform {

// The flag under the mutex is the event's state. The eventfd mirrors it for
// poll() only while some wait polls it: a set with nobody polling makes no
// syscall, and a wait that starts finds the flag before it polls.
struct Event::State {
    std::mutex lock;
    bool set = false;        // guarded by lock
    bool signalled = false;  // the eventfd is readable; guarded by lock
    uint32_t pollers = 0;    // waits polling the eventfd; guarded by lock
    bool manual = false;
    int fd = -1;
};

namespace detail {

// Extra input of a message-aware wait: fds polled beside the events, and a
// check run after every poll (also the first, non-blocking one) that tells
// whether the thread has input. revents holds the poll results of fds.
struct WaitInput {
    const pollfd* fds = nullptr;  // borrowed for the wait; copied before polling
    size_t fdCount = 0;
    std::function<bool(const pollfd* revents, size_t count)> ready;
};

// kWaitObject0 + index of the first set event (consumed when auto-reset),
// kWaitObject0 + count when input reports ready, kWaitTimeout, or kWaitFailed.
// The timeout is converted by clock, or by the clock in effect when null.
uint32_t WaitForEventsOrInput(Event* const* events, uint32_t count, WaitInput* input, uint32_t timeoutMs,
                              Clock* clock = nullptr);

// Drains an eventfd without blocking; true when it was readable.
bool DrainEventFd(int fd);
// Makes an eventfd readable.
void SignalEventFd(int fd);
// Creates a non-blocking eventfd; raises IOException when the system refuses.
int CreateEventFd();

}  // namespace detail
}  // namespace platform

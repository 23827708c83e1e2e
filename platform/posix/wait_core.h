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

// The flag under the mutex is the event's state; the eventfd mirrors it
// (readable exactly while set) so that poll() can wait on it.
struct Event::State {
    std::mutex lock;
    bool set = false;  // guarded by lock
    bool manual = false;
    int fd = -1;
};

namespace detail {

// Extra input of a message-aware wait: fds polled beside the events, and a
// check run after every poll (also the first, non-blocking one) that tells
// whether the thread has input. revents holds the poll results of fds.
struct WaitInput {
    std::vector<pollfd> fds;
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

// Internal to platform/win: the kernel event behind each Event, and the one
// wait on kernel handles shared by the event, thread and message waits.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/clock.h"
#include "platform/sync.h"

namespace platform {

struct Event::State {
    HANDLE handle = nullptr;
    bool manual = false;
};

namespace detail {

// Waits for one of count handles (count <= MAXIMUM_WAIT_OBJECTS, or one
// fewer with messages) or, with messages, for input of the calling thread's
// queue. kWaitObject0 + index, kWaitObject0 + count for input, kWaitTimeout
// or kWaitFailed. The timeout is converted by clock (the clock in effect when
// null), which hears of a wait that ran out.
uint32_t WaitForKernelHandles(const HANDLE* handles, uint32_t count, bool messages, uint32_t timeoutMs,
                              Clock* clock = nullptr);

}  // namespace detail
}  // namespace platform

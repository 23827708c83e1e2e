// poll() implementation of platform/handle_wait.h, on the wait loop of the
// events, so the wake event and the handles are watched by one poll.
#include "platform/handle_wait.h"

#include <poll.h>

#include <vector>

#include "platform/clock.h"
#include "platform/posix/wait_core.h"

namespace platform {

uint32_t WaitForHandles(HandleWait* handles, size_t count, Event* const* events, uint32_t eventCount,
                        uint32_t timeoutMs) {
    if (count > 0 && handles == nullptr) return kWaitFailed;
    if (count == 0 && eventCount == 0) return kWaitFailed;
    std::vector<pollfd> fds(count);
    for (size_t i = 0; i < count; ++i) {
        handles[i].ready = false;
        fds[i] = pollfd{handles[i].handle, static_cast<short>(handles[i].writable ? POLLOUT : POLLIN), 0};
    }
    detail::WaitInput input;
    input.fds = fds.data();
    input.fdCount = fds.size();
    input.ready = [handles](const pollfd* revents, size_t n) {
        bool any = false;
        for (size_t i = 0; i < n; ++i) {
            // POLLNVAL is a closed descriptor: not ready, and left out by the wait loop.
            const bool ready = (revents[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) != 0;
            handles[i].ready = ready;
            any = any || ready;
        }
        return any;
    };
    uint32_t result = detail::WaitForEventsOrInput(events, eventCount, &input, timeoutMs, &SystemClock());
    if (result < kWaitObject0 + eventCount)
        for (size_t i = 0; i < count; ++i) handles[i].ready = false;
    return result;
}

uint32_t WaitForSockets(SocketWait* sockets, size_t count, Event* const* events, uint32_t eventCount,
                        uint32_t timeoutMs) {
    if (count > 0 && sockets == nullptr) return kWaitFailed;
    // A socket is a descriptor here: the one poll serves both.
    std::vector<HandleWait> handles(count);
    for (size_t i = 0; i < count; ++i) handles[i] = HandleWait{sockets[i].socket, sockets[i].writable, false};
    uint32_t result = WaitForHandles(handles.data(), count, events, eventCount, timeoutMs);
    for (size_t i = 0; i < count; ++i) sockets[i].ready = handles[i].ready;
    return result;
}

}  // namespace platform

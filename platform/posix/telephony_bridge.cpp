// The telephony engine's waits on Linux: one poll over the modem device and
// the pty master, on the wait loop of the events.
#include "platform/telephony_bridge.h"

#include <poll.h>

#include "platform/posix/wait_core.h"

namespace platform::detail {

LineIoReady WaitLineIo(Event* wake, NativeHandle device, bool deviceIn, bool deviceOut, NativeHandle pty, bool ptyIn,
                       bool ptyOut, uint32_t timeoutMs) {
    LineIoReady ready;
    const short deviceEvents = static_cast<short>((deviceIn ? POLLIN : 0) | (deviceOut ? POLLOUT : 0));
    const short ptyEvents = static_cast<short>((ptyIn ? POLLIN : 0) | (ptyOut ? POLLOUT : 0));
    pollfd fds[2] = {{deviceEvents != 0 ? device : -1, deviceEvents, 0}, {ptyEvents != 0 ? pty : -1, ptyEvents, 0}};
    WaitInput input;
    input.fds = fds;
    input.fdCount = 2;
    input.ready = [&ready](const pollfd* revents, size_t count) {
        if (count < 2) return false;
        ready.device = (revents[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        ready.deviceOut = (revents[0].revents & POLLOUT) != 0;
        ready.pty = (revents[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        ready.ptyOut = (revents[1].revents & POLLOUT) != 0;
        return ready.device || ready.deviceOut || ready.pty || ready.ptyOut;
    };
    Event* events[1] = {wake};
    const uint32_t rc = WaitForEventsOrInput(events, wake ? 1 : 0, &input, timeoutMs);
    if (wake && rc == kWaitObject0) ready.wake = true;
    return ready;
}

bool PtyPeerGone(NativeHandle master) {
    pollfd p{master, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace platform::detail

// The telephony engine's waits on Windows, where a call has no pseudo-terminal
// (OpenPtyPair refuses) and the modem device is not available yet: only the
// wake event or the time ends a wait.
#include "platform/telephony_bridge.h"

#include "platform/clock.h"

namespace platform::detail {

LineIoReady WaitLineIo(Event* wake, NativeHandle, bool, bool, NativeHandle, bool, bool, uint32_t timeoutMs) {
    LineIoReady ready;
    if (wake != nullptr) {
        ready.wake = wake->Wait(timeoutMs);
    } else {
        Sleep(timeoutMs == kInfinite ? 1000 : timeoutMs);
    }
    return ready;
}

bool PtyPeerGone(NativeHandle) { return true; }

}  // namespace platform::detail

// Internal to the telephony engine (platform/telephony.cpp): the system's
// part of a line worker's wait, on the modem device and the pty master of a
// call's byte stream at once, and whether the caller let go of that stream.
// platform/posix/telephony_bridge.cpp polls both; on a system without
// pseudo-terminals only the wake event ends the wait.
#pragma once

#include <cstdint>

#include "platform/native_types.h"
#include "platform/sync.h"

namespace platform::detail {

// The readiness one wait found.
struct LineIoReady {
    bool wake = false;
    bool device = false;     // readable, hung up or failed
    bool deviceOut = false;  // room to write
    bool pty = false;
    bool ptyOut = false;
};

// Waits for the wake event (may be null), the device and the pty master as
// asked, at most timeoutMs through the injectable clock (kInfinite: no bound).
LineIoReady WaitLineIo(Event* wake, NativeHandle device, bool deviceIn, bool deviceOut, NativeHandle pty, bool ptyIn,
                       bool ptyOut, uint32_t timeoutMs);
// True when the other side of a pty master hung up (without waiting).
bool PtyPeerGone(NativeHandle master);

}  // namespace platform::detail

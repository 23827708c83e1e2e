// Waits on several sockets or handles at once: the stand-in for a select over
// sockets and for a wait on devices, for code that serves many of them from
// one thread.
//  - WaitForSockets: the same for sockets (on Windows a socket is not a
//    handle the system waits on).
//  - WaitForHandles: waits until one of the handles is ready (readable, hung
//    up or failed; or writable, where asked), or one of the events is set, or
//    the timeout passes. Every handle's ready flag is filled in when it returns
//    for readiness.
//  - Timeouts are real milliseconds (the system clock): a test clock shortens
//    the driver's waits, not those of the peers it talks to.
//  - A handle that is closed, or kInvalidNativeHandle, never becomes ready.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/native_types.h"
#include "platform/sync.h"

namespace platform {

struct HandleWait {
    NativeHandle handle = kInvalidNativeHandle;
    bool writable = false;  // wait for room to write instead of data to read
    bool ready = false;     // set by the wait
};

// kWaitObject0 + index of the first set event (consumed when auto-reset;
// events come before handles), kWaitObject0 + eventCount when at least one
// handle is ready, kWaitTimeout, or kWaitFailed for bad arguments (nothing to
// wait for, more than kMaxWaitEvents events) or a failed wait.
uint32_t WaitForHandles(HandleWait* handles, size_t count, Event* const* events, uint32_t eventCount,
                        uint32_t timeoutMs);
// The same with at most one event (wake may be null).
inline uint32_t WaitForHandles(HandleWait* handles, size_t count, Event* wake, uint32_t timeoutMs) {
    Event* events[1] = {wake};
    return WaitForHandles(handles, count, events, wake ? 1 : 0, timeoutMs);
}

struct SocketWait {
    NativeSocket socket = kInvalidNativeSocket;
    bool writable = false;  // wait for room to send instead of data (or a connection) to take
    bool ready = false;     // set by the wait
};

// As WaitForHandles, for sockets; a closed socket or kInvalidNativeSocket never becomes ready.
uint32_t WaitForSockets(SocketWait* sockets, size_t count, Event* const* events, uint32_t eventCount,
                        uint32_t timeoutMs);
inline uint32_t WaitForSockets(SocketWait* sockets, size_t count, Event* wake, uint32_t timeoutMs) {
    Event* events[1] = {wake};
    return WaitForSockets(sockets, count, events, wake ? 1 : 0, timeoutMs);
}

}  // namespace platform

// Waits on several handles at once: the stand-in for a select over sockets
// and devices, for code that serves many handles from one thread.
//  - WaitForHandles: waits until one of the handles is ready (readable, hung
//    up or failed; or writable, where asked), or the wake event is set, or the
//    timeout passes. Every handle's ready flag is filled in when it returns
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

// kWaitObject0 when wake (may be null) was set (consumed when auto-reset),
// kWaitObject0 + 1 when at least one handle is ready, kWaitTimeout, or
// kWaitFailed for bad arguments or a failed wait.
uint32_t WaitForHandles(HandleWait* handles, size_t count, Event* wake, uint32_t timeoutMs);

}  // namespace platform

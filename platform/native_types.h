// The system's own handle types, one header per system (the Linux one is
// platform/posix/native_types.h, the Windows one platform/win/native_types.h).
// Shared headers name these aliases, never a system type:
//  - NativeHandle / kInvalidNativeHandle: an open file, device or wake-up
//    object the waits can watch.
//  - NativeSocket / kInvalidNativeSocket: a socket.
//  - NativeHandleValue: the handle as a number, for log lines.
//  - CloseNativeHandle: closes a handle when open and sets it to
//    kInvalidNativeHandle.
#pragma once

#if defined(_WIN32)
#include "platform/win/native_types.h"
#else
#include "platform/posix/native_types.h"
#endif

namespace platform {

void CloseNativeHandle(NativeHandle* handle);

}  // namespace platform

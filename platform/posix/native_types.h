// Handle types of POSIX systems: everything is a file descriptor, so a
// socket is also a handle the waits can watch.
#pragma once

namespace platform {

using NativeHandle = int;
constexpr NativeHandle kInvalidNativeHandle = -1;

using NativeSocket = NativeHandle;
constexpr NativeSocket kInvalidNativeSocket = kInvalidNativeHandle;

inline long long NativeHandleValue(NativeHandle handle) { return handle; }

}  // namespace platform

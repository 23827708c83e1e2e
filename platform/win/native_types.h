// Handle types of Windows: a handle is a kernel object the waits can watch;
// a socket is a Winsock SOCKET (an integer the size of a pointer), which the
// waits watch through its notifications, not as a handle.
#pragma once

#include <cstdint>

namespace platform {

using NativeHandle = void*;  // HANDLE
inline const NativeHandle kInvalidNativeHandle = reinterpret_cast<NativeHandle>(static_cast<intptr_t>(-1));

using NativeSocket = uintptr_t;  // SOCKET
constexpr NativeSocket kInvalidNativeSocket = ~static_cast<uintptr_t>(0);

inline long long NativeHandleValue(NativeHandle handle) { return static_cast<long long>(reinterpret_cast<intptr_t>(handle)); }

}  // namespace platform

// Closing a kernel handle.
#include <windows.h>

#include "platform/native_types.h"

namespace platform {

void CloseNativeHandle(NativeHandle* handle) {
    if (handle == nullptr || *handle == kInvalidNativeHandle || *handle == nullptr) return;
    ::CloseHandle(*handle);
    *handle = kInvalidNativeHandle;
}

}  // namespace platform

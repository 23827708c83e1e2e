// Closing a descriptor.
#include <unistd.h>

#include "platform/native_types.h"

namespace platform {

void CloseNativeHandle(NativeHandle* handle) {
    if (handle == nullptr || *handle < 0) return;
    // Linux releases the descriptor even when close reports EINTR: no retry.
    ::close(*handle);
    *handle = kInvalidNativeHandle;
}

}  // namespace platform

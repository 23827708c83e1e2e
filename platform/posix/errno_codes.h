// Internal to platform/posix: the Windows error codes that stand for errno
// values, so failures read as they do on Windows ("WSAECONNREFUSED (10061)").
#pragma once

#include <cstdint>

namespace platform {

// The Winsock code of an errno value (socket calls).
int WinsockCodeFromErrno(int error);
// The Win32 code of an errno value (serial devices).
uint32_t Win32ErrorFromErrno(int error);

}  // namespace platform

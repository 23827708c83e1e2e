// Defaults of Windows.
#pragma once

namespace platform {

inline constexpr const char kDefaultLogFilename[] = "C:\\Logs\\FINS_%DATE%.log";

}  // namespace platform

// Defaults of POSIX systems.
#pragma once

namespace platform {

// A bare name: the log puts it into the user's own log folder
// (~/.local/state/halvorn), never a shared one.
inline constexpr const char kDefaultLogFilename[] = "FINS_%DATE%.log";

}  // namespace platform

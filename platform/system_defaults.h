// Defaults that differ per system, one header per system (the Linux one is
// platform/posix/system_defaults.h):
//  - kDefaultLogFilename: the log file of a new configuration (on Windows
//    "C:\Logs\FINS_%DATE%.log").
#pragma once

#if defined(_WIN32)
#include "platform/win/system_defaults.h"
#else
#include "platform/posix/system_defaults.h"
#endif

// The calling process: its identifier, as the log's "%PROCESS%" placeholder
// shows it, and the folder of its program file.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

uint32_t CurrentProcessId();

// Makes CurrentProcessId report `id` (tests of name expansion); 0 restores the real one.
void OverrideProcessIdForTesting(uint32_t id);

// Directory of the running program (no trailing slash), "." when unknown.
std::string ExecutableDirectory();

}  // namespace platform

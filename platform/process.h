// The calling process: its identifier, as the log's "%PROCESS%" placeholder shows it.
#pragma once

#include <cstdint>

namespace platform {

uint32_t CurrentProcessId();

// Makes CurrentProcessId report `id` (tests of name expansion); 0 restores the real one.
void OverrideProcessIdForTesting(uint32_t id);

}  // namespace platform

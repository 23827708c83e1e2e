// Process identifier from getpid, with a test override.
#include "platform/process.h"

#include <unistd.h>

#include <atomic>

namespace platform {
namespace {
std::atomic<uint32_t> g_override{0};
}

uint32_t CurrentProcessId() {
    uint32_t id = g_override.load(std::memory_order_relaxed);
    return id != 0 ? id : static_cast<uint32_t>(getpid());
}

void OverrideProcessIdForTesting(uint32_t id) { g_override.store(id, std::memory_order_relaxed); }

}  // namespace platform

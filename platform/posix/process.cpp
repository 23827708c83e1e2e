// Process identifier from getpid, with a test override; the program's folder
// from /proc/self/exe.
#include "platform/process.h"

#include <unistd.h>

#include <atomic>
#include <climits>

namespace platform {
namespace {
std::atomic<uint32_t> g_override{0};
}

uint32_t CurrentProcessId() {
    uint32_t id = g_override.load(std::memory_order_relaxed);
    return id != 0 ? id : static_cast<uint32_t>(getpid());
}

void OverrideProcessIdForTesting(uint32_t id) { g_override.store(id, std::memory_order_relaxed); }

std::string ExecutableDirectory() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string exe(buf, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : exe.substr(0, slash);
}

}  // namespace platform

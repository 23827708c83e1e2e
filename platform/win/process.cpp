// The calling process on Windows.
#include "platform/process.h"

#include <windows.h>

#include <atomic>
#include <vector>

#include "platform/path.h"
#include "platform/win/win_util.h"

namespace platform {
namespace {

std::atomic<uint32_t> g_overrideId{0};

}  // namespace

uint32_t CurrentProcessId() {
    const uint32_t id = g_overrideId.load();
    return id != 0 ? id : static_cast<uint32_t>(GetCurrentProcessId());
}

void OverrideProcessIdForTesting(uint32_t id) { g_overrideId.store(id); }

std::string ExecutableDirectory() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return ".";
        if (n < buffer.size()) return ParentFolder(win::Narrow(std::wstring(buffer.data(), n)));
        if (buffer.size() > 32768) return ".";
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace platform

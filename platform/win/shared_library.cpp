// Libraries loaded at run time with LoadLibraryExW; a library's own folder
// is searched for what it imports (LOAD_WITH_ALTERED_SEARCH_PATH).
#include <windows.h>

#include "platform/shared_library.h"

#include <vector>

#include "platform/path.h"
#include "platform/win/win_util.h"

namespace platform {

void* LoadSharedLibrary(const std::string& path, std::string* error) {
    HMODULE module = LoadLibraryExW(win::Wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr && error) *error = path + ": " + win::SystemErrorText(GetLastError());
    return reinterpret_cast<void*>(module);
}

void* SharedLibrarySymbol(void* library, const char* name) {
    if (library == nullptr || name == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string FolderOfAddress(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return std::string();
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::string();
        if (n < buffer.size()) return ParentFolder(win::Narrow(std::wstring(buffer.data(), n)));
        if (buffer.size() > 32768) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace platform

// dlopen behind platform/shared_library.h.
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace platform {

// On failure returns null and, if error is given, stores the loader's message there; a successful
// load leaves error untouched.
void* LoadSharedLibrary(const std::string& path, std::string* error) {
    // Clears any message left by an earlier call, so the text read after dlopen belongs to this
    // load.
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr && error != nullptr) {
        const char* reason = dlerror();
        *error = reason ? reason : "unknown error";
    }
    return handle;
}

void* SharedLibrarySymbol(void* library, const char* name) {
    return library != nullptr && name != nullptr ? dlsym(library, name) : nullptr;
}

std::string FolderOfAddress(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return std::string();
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    // "/opt/app/libx.so" gives "/opt/app"; a bare "libx.so" gives ".".
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace platform

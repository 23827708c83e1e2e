// POSIX paths: '/' separates folders; modules are lib<name>.so.
#include "platform/path.h"

namespace platform {

std::string JoinPath(std::string_view folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    std::string path(folder);
    if (path.back() != '/') path += '/';
    path += name;
    return path;
}

bool IsBareFileName(std::string_view name) { return name.find('/') == std::string_view::npos; }

std::string ParentFolder(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

std::string ModuleFileName(std::string_view base) { return "lib" + std::string(base) + ".so"; }

}  // namespace platform

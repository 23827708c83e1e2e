// Windows paths: '\' separates folders ('/' is taken too), a drive letter
// makes a path absolute; modules are <name>.dll.
#include "platform/path.h"

namespace platform {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string JoinPath(std::string_view folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    std::string path(folder);
    if (!IsSeparator(path.back())) path += '\\';
    path += name;
    return path;
}

bool IsBareFileName(std::string_view name) {
    return name.find_first_of("\\/") == std::string_view::npos && name.find(':') == std::string_view::npos;
}

std::string ParentFolder(std::string_view path) {
    const size_t slash = path.find_last_of("\\/");
    if (slash == std::string_view::npos) {
        // "C:name" lies in the drive's current folder.
        return path.size() >= 2 && path[1] == ':' ? std::string(path.substr(0, 2)) : std::string(".");
    }
    // The root of a drive ("C:\") or of the current drive ("\") stays the root.
    if (slash == 0 || (slash == 2 && path[1] == ':')) return std::string(path.substr(0, slash + 1));
    return std::string(path.substr(0, slash));
}

std::string ModuleFileName(std::string_view base) { return std::string(base) + ".dll"; }

}  // namespace platform

// Folders on mkdtemp, opendir and unlink behind platform/directory.h.
#include "platform/directory.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/system_error.h"

namespace platform {

bool MakeTemporaryDirectory(const std::string& prefix, std::string* path, std::string* error) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        *error = "cannot create a directory " + pattern + ": " + SystemErrorText(errno);
        return false;
    }
    *path = name.data();
    return true;
}

bool RemoveFlatDirectory(const std::string& dir, std::string* error) {
    for (const std::string& name : ListDirectory(dir)) {
        std::string file = dir + "/" + name;
        if (unlink(file.c_str()) != 0 && errno != ENOENT) {
            *error = "cannot remove " + file + ": " + SystemErrorText(errno);
            return false;
        }
    }
    if (rmdir(dir.c_str()) != 0) {
        *error = "cannot remove " + dir + ": " + SystemErrorText(errno);
        return false;
    }
    return true;
}

std::vector<std::string> ListDirectory(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace platform

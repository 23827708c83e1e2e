// AppendFile on open(O_APPEND): the kernel positions every write at the end.
#include "platform/file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {
namespace {

int OpenForAppend(const char* path, int extraFlags) {
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | extraFlags, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether anyone may create entries in the folder that holds path.
bool InWorldWritableFolder(const char* path) {
    std::string folder(path);
    size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos)
        folder = ".";
    else
        folder.resize(slash == 0 ? 1 : slash);
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return false;
    return (st.st_mode & S_IWOTH) != 0;
}

}  // namespace

bool AppendFile::Open(const char* path) {
    Close();
    if (path == nullptr || *path == '\0') return false;
    int fd;
    if (InWorldWritableFolder(path)) {
        fd = OpenForAppend(path, O_NOFOLLOW);
        if (fd < 0 && errno == ELOOP) {
            // A link we made ourselves is ours to follow; one planted by
            // another user is not. In a sticky folder only its owner can
            // replace the link between this check and the open.
            struct stat link{};
            if (::lstat(path, &link) != 0 || !S_ISLNK(link.st_mode) || link.st_uid != ::geteuid()) return false;
            fd = OpenForAppend(path, 0);
        }
    } else {
        fd = OpenForAppend(path, 0);
    }
    if (fd < 0) return false;
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    m_handle = fd;
    return true;
}

bool AppendFile::Append(const void* data, size_t count) {
    if (m_handle == kInvalidNativeHandle) return false;
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        ssize_t n = ::write(m_handle, p, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

void AppendFile::Close() {
    if (m_handle == kInvalidNativeHandle) return;
    ::close(m_handle);  // not retried on EINTR: the descriptor is released either way on Linux
    m_handle = kInvalidNativeHandle;
}

std::string UserLogDirectory(bool create) {
    std::string base;
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        std::string homeDir = home != nullptr && home[0] == '/' ? home : "";
        if (homeDir.empty()) {
            std::vector<char> buffer(16384);
            passwd entry{};
            passwd* found = nullptr;
            if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
                found->pw_dir != nullptr && found->pw_dir[0] == '/')
                homeDir = found->pw_dir;
        }
        if (homeDir.empty()) return std::string();
        base = homeDir + "/.local/state";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string folder = base + "/halvorn";
    if (create) {
        // Each missing level in turn; an existing one is left as it is.
        for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
            const std::string level = folder.substr(0, at);  // the whole path once at is npos
            if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) break;
            if (at == std::string::npos) break;
        }
    }
    return folder;
}

}  // namespace platform

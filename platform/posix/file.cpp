// AppendFile on open(O_APPEND): the kernel positions every write at the end.
#include "platform/file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/posix/system_error.h"

namespace platform {
namespace {

int OpenForAppend(const char* path, int extraFlags) {
    int fd;
    // Non-blocking, so that a FIFO or a device at the path cannot hold the open.
    do {
        fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extraFlags, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

struct FolderAccess {
    bool othersMayWrite = false;  // a user other than us (root aside) may create or replace entries
    bool sticky = false;          // ... but only the owner of an entry may replace it
};

FolderAccess FolderOf(const char* path) {
    std::string folder(path);
    size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos)
        folder = ".";
    else
        folder.resize(slash == 0 ? 1 : slash);
    FolderAccess access;
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return access;
    const bool ownerIsOther = st.st_uid != ::geteuid() && st.st_uid != 0;
    access.othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (ownerIsOther && (st.st_mode & S_IWUSR) != 0);
    access.sticky = (st.st_mode & S_ISVTX) != 0;
    return access;
}

bool SameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool AppendFile::Open(const char* path) {
    Close();
    m_error.clear();
    if (path == nullptr || *path == '\0') {
        m_error = "no file name";
        return false;
    }
    const FolderAccess folder = FolderOf(path);
    int fd;
    if (folder.othersMayWrite) {
        fd = OpenForAppend(path, O_NOFOLLOW);
        if (fd < 0 && errno == ELOOP) {
            // A link we made ourselves is ours to follow; one planted by
            // another user is not. Without the sticky bit another user could
            // swap the link between this check and the open: it must still be
            // the same link after it.
            struct stat link{};
            if (::lstat(path, &link) != 0 || !S_ISLNK(link.st_mode) || link.st_uid != ::geteuid()) {
                m_error = "a symbolic link of another user in a folder others may write to";
                return false;
            }
            fd = OpenForAppend(path, 0);
            struct stat after{};
            if (fd >= 0 && !folder.sticky && (::lstat(path, &after) != 0 || !SameEntry(link, after))) {
                ::close(fd);
                m_error = "the symbolic link changed while it was opened";
                return false;
            }
        }
    } else {
        fd = OpenForAppend(path, 0);
    }
    if (fd < 0) {
        // ENXIO: a FIFO nobody reads.
        m_error = errno == ENXIO ? "not a regular file" : SystemErrorText(errno);
        return false;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        m_error = "not a regular file";
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    m_handle = fd;
    return true;
}

uint64_t AppendFile::Size() const {
    struct stat st{};
    if (m_handle == kInvalidNativeHandle || ::fstat(m_handle, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

bool AppendFile::IsAt(const char* path) const {
    struct stat open{};
    struct stat named{};
    if (m_handle == kInvalidNativeHandle || ::fstat(m_handle, &open) != 0 || ::stat(path, &named) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool ReplaceFileName(const char* from, const char* to) { return std::rename(from, to) == 0; }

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

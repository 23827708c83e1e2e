// AppendFile on open(O_APPEND): the kernel positions every write at the end.
#include "platform/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool AppendFile::Open(const char* path) {
    Close();
    if (path == nullptr || *path == '\0') return false;
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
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

}  // namespace platform

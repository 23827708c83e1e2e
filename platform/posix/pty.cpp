// Pseudo-terminals on posix_openpt, behind platform/pty.h.
#include "platform/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/handle_wait.h"

namespace platform {
namespace {

std::string Reason(const std::string& what, int error) { return what + ": " + std::strerror(error); }

void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

bool SetNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

bool SetPtyRaw(NativeHandle handle) {
    termios t{};
    if (::tcgetattr(handle, &t) != 0) return false;
    ::cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    int rc;
    do {
        rc = ::tcsetattr(handle, TCSANOW, &t);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool OpenPtyPair(PtyPair* pair, std::string* error) {
    if (pair == nullptr || pair->master != kInvalidNativeHandle || pair->slave != kInvalidNativeHandle) {
        SetError(error, "the pseudo-terminal pair is in use");
        return false;
    }
    int master;
    do {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    } while (master < 0 && errno == EINTR);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        SetError(error, Reason("cannot make a pseudo-terminal", errno));
        if (master >= 0) ::close(master);
        return false;
    }
    char name[128] = {};
    int rc = ::ptsname_r(master, name, sizeof(name));
    if (rc != 0) {
        SetError(error, Reason("ptsname", rc));
        ::close(master);
        return false;
    }
    if (!SetNonBlocking(master)) {
        SetError(error, Reason("cannot make the pseudo-terminal non-blocking", errno));
        ::close(master);
        return false;
    }
    std::string openError;
    int slave = OpenPtySlave(name, true, &openError);
    if (slave < 0) {
        SetError(error, openError);
        ::close(master);
        return false;
    }
    if (!SetPtyRaw(slave)) {
        SetError(error, Reason(std::string("cannot set raw mode on ") + name, errno));
        ::close(slave);
        ::close(master);
        return false;
    }
    pair->master = master;
    pair->slave = slave;
    pair->slavePath = name;
    return true;
}

void ClosePtyPair(PtyPair* pair) {
    if (pair == nullptr) return;
    ClosePtyHandle(&pair->master);
    ClosePtyHandle(&pair->slave);
}

NativeHandle OpenPtySlave(const std::string& path, bool nonBlocking, std::string* error) {
    int flags = O_RDWR | O_NOCTTY | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0);
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetError(error, Reason("cannot open " + path, errno));
        return kInvalidNativeHandle;
    }
    return fd;
}

bool MakePtyLink(const std::string& link, const std::string& target, std::string* error) {
    struct stat st{};
    if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        SetError(error, link + " exists and is not a symbolic link; not replaced");
        return false;
    }
    // A new link beside the old one, renamed over it.
    const std::string temporary =
        link + ".new." + std::to_string(::getpid()) + "." +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) {
        SetError(error, Reason("cannot make the link " + link, errno));
        return false;
    }
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
        int saved = errno;
        ::unlink(temporary.c_str());
        SetError(error, Reason("cannot make the link " + link, saved));
        return false;
    }
    return true;
}

bool RemovePtyLink(const std::string& link, const std::string& target) {
    if (link.empty() || target.empty()) return false;
    std::vector<char> buffer(target.size() + 2);
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0 || static_cast<size_t>(n) != target.size() || target.compare(0, target.size(), buffer.data(), n) != 0)
        return false;
    return ::unlink(link.c_str()) == 0;
}

long PtyRead(NativeHandle handle, uint8_t* buffer, size_t count) {
    if (handle < 0) return -1;
    if (count == 0) return 0;
    for (;;) {
        ssize_t n = ::read(handle, buffer, count);
        if (n > 0) return static_cast<long>(n);
        if (n == 0) return -1;  // end of file: the other side hung up
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;  // EIO: the other side is gone
    }
}

long PtyWrite(NativeHandle handle, const uint8_t* data, size_t count, uint32_t timeoutMs) {
    if (handle < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(handle, data + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return done > 0 ? static_cast<long>(done) : -1;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        HandleWait room{handle, true};
        uint32_t woke = WaitForHandles(&room, 1, nullptr, static_cast<uint32_t>(left > 0 ? left : 1));
        if (woke == kWaitFailed) return done > 0 ? static_cast<long>(done) : -1;
    }
    return static_cast<long>(done);
}

}  // namespace platform

// Whole-file reading and atomic replacement behind platform/file_content.h.
#include "platform/file_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/interrupt.h"
#include "platform/posix/system_error.h"

namespace platform {
ReadResult ReadFileText(const std::string& path, std::string* text, std::string* error, size_t maxBytes) {
    int fd = -1;
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int err = errno;
        *error = "cannot read " + path + ": " + SystemErrorText(err);
        return err == ENOENT ? ReadResult::NotFound : ReadResult::Failed;
    }
    auto fail = [&](const std::string& why) {
        close(fd);
        *error = "cannot read " + path + ": " + why;
        return ReadResult::Failed;
    };
    const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail(SystemErrorText(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return fail(tooLarge);
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        if (InterruptRequested()) return fail("interrupted");
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(SystemErrorText(errno));
        if (n == 0) break;
        // The file may have grown since it was measured.
        if (static_cast<size_t>(n) > maxBytes - out.size()) return fail(tooLarge);
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    *text = std::move(out);
    return ReadResult::Ok;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error) {
    std::string target = path;
    struct stat st {};
    bool exists = stat(path.c_str(), &st) == 0;
    if (exists) {
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved) != nullptr) target = resolved;
    }
    mode_t mode = exists ? (st.st_mode & 07777) : 0644;
    std::string temp = target + ".tmpXXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = "cannot write " + path + ": " + SystemErrorText(errno);
        return false;
    }
    auto fail = [&](int err) {
        close(fd);
        unlink(name.data());
        *error = "cannot write " + path + ": " + SystemErrorText(err);
        return false;
    };
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        done += static_cast<size_t>(n);
    }
    if (fchmod(fd, mode) != 0) return fail(errno);
    if (fsync(fd) != 0) return fail(errno);
    if (close(fd) != 0) {
        int err = errno;
        unlink(name.data());
        *error = "cannot write " + path + ": " + SystemErrorText(err);
        return false;
    }
    if (rename(name.data(), target.c_str()) != 0) {
        int err = errno;
        unlink(name.data());
        *error = "cannot replace " + path + ": " + SystemErrorText(err);
        return false;
    }
    return true;
}

}  // namespace platform

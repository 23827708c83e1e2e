// Linux side of host/system.h.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "host/system.h"

namespace hostcli {
namespace {

// Returns a std::string, so the text is copied before the local buf goes out of scope.
std::string SystemError(int err) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    return strerror_r(err, buf, sizeof buf);
}

// Set by the watcher thread on the first signal and not cleared here, so an interrupt stays in
// force for the rest of the run.
std::atomic<bool> g_interrupted{false};
// Read end of the wake pipe. At -1 there is no pipe, and ReadInputLine polls standard input alone.
std::atomic<int> g_wakeRead{-1};
// A plain int is enough: it is written before the watcher thread starts, and only that thread
// reads it afterwards.
int g_wakeWrite = -1;

}  // namespace

// *text is assigned only after the whole file has been read; on failure it keeps its old content
// and *error is set.
ReadResult ReadFileText(const std::string& path, std::string* text, std::string* error, size_t maxBytes) {
    int fd = -1;
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    // ENOENT alone gives NotFound, which lets a caller tell a missing file from one that exists
    // but cannot be opened.
    if (fd < 0) {
        int err = errno;
        *error = "cannot read " + path + ": " + SystemError(err);
        return err == ENOENT ? ReadResult::NotFound : ReadResult::Failed;
    }
    // The reason is built as the argument, before close runs, so close cannot change the errno
    // being reported.
    auto fail = [&](const std::string& why) {
        close(fd);
        *error = "cannot read " + path + ": " + why;
        return ReadResult::Failed;
    };
    const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
    struct stat st {};
    // The checks use the open descriptor, not the path, so the file examined is the one read even
    // if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) return fail(SystemError(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return fail(tooLarge);
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    // out.size() never exceeds maxBytes, so maxBytes - out.size() cannot wrap, while adding n to
    // the size could when maxBytes is SIZE_MAX. With a limit of 10 and 8 bytes held, a chunk of 3
    // is refused because 3 > 2.
    for (;;) {
        if (InterruptRequested()) return fail("interrupted");
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(SystemError(errno));
        if (n == 0) break;
        // The file may have grown since it was measured.
        if (static_cast<size_t>(n) > maxBytes - out.size()) return fail(tooLarge);
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    *text = std::move(out);
    return ReadResult::Ok;
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
// Directories count too.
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
        // rename replaces a link itself, not what it points to, so the real path is needed to keep
        // the link in place.
        if (realpath(path.c_str(), resolved) != nullptr) target = resolved;
    }
    // mkstemp creates the file with mode 0600, so the final mode has to be set explicitly. fchmod
    // ignores the umask, so a new file gets exactly 0644.
    mode_t mode = exists ? (st.st_mode & 07777) : 0644;
    // The temporary file must be in the target's directory because rename cannot cross file
    // systems.
    std::string temp = target + ".tmpXXXXXX";
    // mkstemp overwrites the six X characters in place, so it needs a writable buffer ending in a
    // null. The later unlink and rename use the name it leaves there.
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = "cannot write " + path + ": " + SystemError(errno);
        return false;
    }
    auto fail = [&](int err) {
        close(fd);
        unlink(name.data());
        *error = "cannot write " + path + ": " + SystemError(err);
        return false;
    };
    size_t done = 0;
    // write may accept only part of the data, so done tracks the position and the loop continues
    // from there.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        done += static_cast<size_t>(n);
    }
    // Permissions and data are settled before the rename. Without the fsync, a crash could leave
    // the target name on a file whose content never reached the disk.
    if (fchmod(fd, mode) != 0) return fail(errno);
    if (fsync(fd) != 0) return fail(errno);
    // This does not go through fail, which would close the descriptor a second time; its number
    // may already belong to another thread's file.
    if (close(fd) != 0) {
        int err = errno;
        unlink(name.data());
        *error = "cannot write " + path + ": " + SystemError(err);
        return false;
    }
    if (rename(name.data(), target.c_str()) != 0) {
        int err = errno;
        unlink(name.data());
        *error = "cannot replace " + path + ": " + SystemError(err);
        return false;
    }
    return true;
}

bool MakeTemporaryDirectory(const std::string& prefix, std::string* path, std::string* error) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one, which avoids creating the directory directly
    // under "/".
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        *error = "cannot create a directory " + pattern + ": " + SystemError(errno);
        return false;
    }
    *path = name.data();
    return true;
}

bool RemoveFlatDirectory(const std::string& dir, std::string* error) {
    for (const std::string& name : ListDirectory(dir)) {
        std::string file = dir + "/" + name;
        // A file that vanished after the listing is fine. Any other failure, such as meeting a
        // subdirectory, stops the work with the earlier files already removed.
        if (unlink(file.c_str()) != 0 && errno != ENOENT) {
            *error = "cannot remove " + file + ": " + SystemError(errno);
            return false;
        }
    }
    if (rmdir(dir.c_str()) != 0) {
        *error = "cannot remove " + dir + ": " + SystemError(errno);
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
    // readdir gives no particular order; sorting by bytes makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

std::string ExecutableDirectory() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    // readlink does not add a terminating null, so the string is built from the returned length.
    std::string exe(buf, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/opt/bin/halvorn" gives "/opt/bin". A program directly in the root has its slash at 0,
    // where substr would give an empty text.
    return slash == 0 ? "/" : exe.substr(0, slash);
}

bool SharedLibrary::Open(const std::string& path, SharedLibrary* out, std::string* error) {
    // Clears any older loader error, so that the text fetched below belongs to this dlopen.
    dlerror();
    // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
    // keeps the library's symbols from resolving references in libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        *error = "cannot load the driver " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    out->m_handle = handle;
    return true;
}

void* SharedLibrary::Symbol(const char* name) const { return m_handle ? dlsym(m_handle, name) : nullptr; }

platform::Event& InterruptEvent() {
    static platform::Event event(platform::Event::Reset::Manual);
    return event;
}

bool InterruptRequested() { return g_interrupted.load(); }

void InstallInterruptHandling() {
    static std::atomic<bool> installed{false};
    // Only the first call installs anything; a second watcher would compete for the same signals.
    if (installed.exchange(true)) return;
    InterruptEvent();  // constructed before the watcher can use it
    int fds[2];
    // Non-blocking, so the watcher can never hang while writing the wake byte.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_wakeWrite = fds[1];
        g_wakeRead.store(fds[0]);
    }
    // A closed output (halvorn poll D100 | head -1) fails the write instead of
    // killing the program, so the driver is still stopped cleanly.
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked here, inherited by every later thread, received only by the watcher.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The signal set is captured by value because the detached thread outlives this function's
    // locals.
    std::thread([set] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            // exchange returns the previous value: false for the first signal, true for the
            // second. _exit skips exit handlers and static destructors, so a stuck cleanup cannot
            // delay the end.
            if (g_interrupted.exchange(true)) _exit(130);
            InterruptEvent().Set();
            if (g_wakeWrite >= 0) {
                char b = 1;
                // ReadInputLine polls for this byte but never reads it, so the pipe stays readable
                // and later waits end at once too.
                ssize_t ignored = write(g_wakeWrite, &b, 1);
                (void)ignored;
            }
        }
    }).detach();
}

// pending and atEnd carry over between calls without a lock, so only one thread may read at a
// time. Input is read ahead into pending, so other readers of standard input would miss those
// bytes.
LineResult ReadInputLine(std::string* line) {
    static std::string pending;
    static bool atEnd = false;
    for (;;) {
        // Buffered lines are handed out before the interrupt check. From "a\r\nb" at the end of
        // input, the calls return "a", then "b", then End.
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            *line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return LineResult::Line;
        }
        if (atEnd) {
            if (pending.empty()) return LineResult::End;
            *line = std::move(pending);
            pending.clear();
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return LineResult::Line;
        }
        if (InterruptRequested()) return LineResult::Interrupted;
        pollfd fds[2] = {{0, POLLIN, 0}, {g_wakeRead.load(), POLLIN, 0}};
        nfds_t count = fds[1].fd >= 0 ? 2 : 1;
        int r = poll(fds, count, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return LineResult::Failed;
        // Checked before standard input, so an interrupt wins when both are ready.
        if (count == 2 && (fds[1].revents & POLLIN)) return LineResult::Interrupted;
        // A closed pipe may report POLLHUP without POLLIN; the read then returns 0 and marks the
        // end.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            ssize_t n = read(0, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) return LineResult::Failed;
            if (n == 0)
                atEnd = true;
            else
                pending.append(buf, static_cast<size_t>(n));
        } else if (fds[0].revents & POLLNVAL) {
            return LineResult::End;  // no standard input at all
        }
    }
}

}  // namespace hostcli

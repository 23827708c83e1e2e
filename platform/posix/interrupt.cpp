// Interrupts on a signal-waiting thread, and standard input read with poll
// on a wake pipe, behind platform/interrupt.h.
#include "platform/interrupt.h"
#include "platform/interrupt_action.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {
namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal{0};
std::atomic<int> g_wakeRead{-1};
int g_wakeWrite = -1;

}  // namespace

int InterruptExitStatus() {
    int sig = g_signal.load();
    return sig == 0 ? 0 : 128 + sig;
}


Event& InterruptEvent() {
    // Never destroyed: the detached watcher may set it while the process exits.
    static Event* event = new Event(Event::Reset::Manual);
    return *event;
}

bool InterruptRequested() { return g_interrupted.load(); }

void InstallInterruptHandling() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    InterruptEvent();  // constructed before the watcher can use it
    int fds[2];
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
    std::thread([set] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (g_interrupted.load()) _exit(128 + sig);
            g_signal.store(sig);
            g_interrupted.store(true);
            InterruptEvent().Set();
            if (g_wakeWrite >= 0) {
                char b = 1;
                ssize_t ignored = write(g_wakeWrite, &b, 1);
                (void)ignored;
            }
            detail::StartInterruptAction();
        }
    }).detach();
}

LineResult ReadInputLine(std::string* line) {
    static std::string pending;
    static bool atEnd = false;
    for (;;) {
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
        if (count == 2 && (fds[1].revents & POLLIN)) return LineResult::Interrupted;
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

}  // namespace platform

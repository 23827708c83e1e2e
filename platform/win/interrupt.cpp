// Ctrl-C, Ctrl-Break and the console's close on Windows through a console
// control handler, and standard input read by a reader thread of its own, so
// that a wait for a line also ends on the interrupt event.
#include <windows.h>

#include "platform/interrupt.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/interrupt_action.h"
#include "platform/win/wait_core.h"

namespace platform {
namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_status{0};

// The handler runs on a thread the system starts for it. Ctrl-C reads as
// SIGINT did (130), Ctrl-Break and closing the console as SIGTERM (143).
BOOL WINAPI OnConsoleControl(DWORD type) {
    int status = 0;
    switch (type) {
        case CTRL_C_EVENT: status = 130; break;
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT: status = 143; break;
        default: return FALSE;
    }
    if (g_interrupted.load()) _exit(status);
    g_status.store(status);
    g_interrupted.store(true);
    InterruptEvent().Set();
    detail::StartInterruptAction();
    return TRUE;
}

// What the reader thread took from standard input, guarded by lock.
struct InputState {
    std::mutex lock;
    std::string pending;
    bool atEnd = false;
    bool failed = false;
    Event arrived{Event::Reset::Auto};
};

InputState& Input() {
    // Never destroyed: the detached reader may still use it at exit.
    static InputState* state = new InputState;
    return *state;
}

void StartReader() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            InputState& s = Input();
            HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
            char buf[4096];
            for (;;) {
                DWORD n = 0;
                const bool ok = in != nullptr && in != INVALID_HANDLE_VALUE && ReadFile(in, buf, sizeof buf, &n, nullptr);
                {
                    std::lock_guard<std::mutex> guard(s.lock);
                    if (ok && n > 0) {
                        s.pending.append(buf, n);
                    } else {
                        // A closed pipe reads as its end; no input at all too.
                        const DWORD err = ok ? 0 : GetLastError();
                        s.atEnd = true;
                        s.failed = !ok && err != ERROR_BROKEN_PIPE && err != ERROR_HANDLE_EOF &&
                                   err != ERROR_INVALID_HANDLE && in != nullptr && in != INVALID_HANDLE_VALUE;
                    }
                }
                s.arrived.Set();
                if (!ok || n == 0) return;
            }
        }).detach();
    });
}

}  // namespace

Event& InterruptEvent() {
    // Never destroyed: the control handler may set it while the process exits.
    static Event* event = new Event(Event::Reset::Manual);
    return *event;
}

bool InterruptRequested() { return g_interrupted.load(); }

int InterruptExitStatus() { return g_status.load(); }

void InstallInterruptHandling() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    InterruptEvent();  // made before the handler can use it
    SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
}

LineResult ReadInputLine(std::string* line) {
    StartReader();
    InputState& s = Input();
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(s.lock);
            const size_t nl = s.pending.find('\n');
            if (nl != std::string::npos) {
                *line = s.pending.substr(0, nl);
                s.pending.erase(0, nl + 1);
                if (!line->empty() && line->back() == '\r') line->pop_back();
                return LineResult::Line;
            }
            if (s.atEnd) {
                if (s.pending.empty()) return s.failed ? LineResult::Failed : LineResult::End;
                *line = std::move(s.pending);
                s.pending.clear();
                if (!line->empty() && line->back() == '\r') line->pop_back();
                return LineResult::Line;
            }
        }
        if (InterruptRequested()) return LineResult::Interrupted;
        Event* waits[2] = {&s.arrived, &InterruptEvent()};
        if (WaitForEvents(waits, 2, kInfinite) == kWaitObject0 + 1) return LineResult::Interrupted;
    }
}

}  // namespace platform

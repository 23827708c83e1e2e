#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

// Each case runs in a child process of its own: the handling is process-wide,
// cannot be undone, and a second interrupt ends the process.
namespace {

using namespace platform;

// Standard input becomes a pipe holding `text`, closed after it when `close`.
// Returns the write end (or -1 once closed).
int StdinFrom(const std::string& text, bool close) {
    int fds[2];
    if (::pipe(fds) != 0) std::_Exit(90);
    if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(91);
    if (::dup2(fds[0], 0) < 0) std::_Exit(92);
    ::close(fds[0]);
    if (!close) return fds[1];
    ::close(fds[1]);
    return -1;
}

void Expect(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "failed: %s\n", what);
    std::_Exit(1);
}

void ExpectLine(const char* want) {
    std::string line;
    Expect(ReadInputLine(&line) == LineResult::Line, want);
    Expect(line == want, want);
}

TEST(InputLines, SplitOnLineEndsWithTheLastUnterminatedLineBeforeTheEnd) {
    EXPECT_EXIT(
        {
            InstallInterruptHandling();
            StdinFrom("first\r\n\nthird\nlast", true);
            ExpectLine("first");
            ExpectLine("");
            ExpectLine("third");
            ExpectLine("last");
            std::string line;
            Expect(ReadInputLine(&line) == LineResult::End, "end");
            Expect(ReadInputLine(&line) == LineResult::End, "end again");
            Expect(!InterruptRequested(), "no interrupt");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Lines already read are still handed out; then the interrupt ends a read
// that would otherwise wait for ever (the pipe stays open and empty).
TEST(Interrupts, FirstSetsTheEventAndEndsAWaitingReadSecondEndsTheProcess) {
    EXPECT_EXIT(
        {
            InstallInterruptHandling();
            const int writer = StdinFrom("ready\n", false);
            ExpectLine("ready");
            Expect(!InterruptRequested() && !InterruptEvent().Wait(0), "nothing yet");
            Expect(::kill(::getpid(), SIGINT) == 0, "kill");
            std::string line;
            Expect(ReadInputLine(&line) == LineResult::Interrupted, "read interrupted");
            Expect(InterruptEvent().Wait(60000), "event set");
            Expect(InterruptRequested(), "requested");
            Expect(InterruptExitStatus() == 130, "Ctrl-C stands for 130");
            Expect(ReadInputLine(&line) == LineResult::Interrupted, "still interrupted");
            ::close(writer);
            Expect(::kill(::getpid(), SIGTERM) == 0, "kill again");
            for (;;) ::pause();
        },
        ::testing::ExitedWithCode(143), "");
}

// The action cuts a blocked call short: it runs once, off the thread that waits;
// one given after the interrupt runs at once; none runs before an interrupt.
TEST(Interrupts, TheActionRunsOnceOnItsOwnThreadAndAtOnceWhenGivenLate) {
    EXPECT_EXIT(
        {
            InstallInterruptHandling();
            Expect(InterruptExitStatus() == 0, "no status before an interrupt");
            static std::atomic<int> runs{0};
            Event ran(Event::Reset::Manual);
            SetInterruptAction([] { runs += 100; });  // replaced before the interrupt
            SetInterruptAction([&ran] {
                runs += 1;
                ran.Set();
            });
            Expect(runs == 0, "nothing runs before the interrupt");
            Expect(::kill(::getpid(), SIGTERM) == 0, "kill");
            Expect(ran.Wait(60000), "the action ran");  // this thread is free: the action has its own
            SetInterruptAction(nullptr);
            Expect(runs == 1, "once, the latest action");
            Expect(InterruptExitStatus() == 143, "SIGTERM stands for 143");
            bool late = false;
            SetInterruptAction([&late] { late = true; });
            Expect(late, "an action given after the interrupt runs at once");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Interrupts, AClosedOutputFailsTheWrite) {
    EXPECT_EXIT(
        {
            InstallInterruptHandling();
            int fds[2];
            Expect(::pipe(fds) == 0, "pipe");
            ::close(fds[0]);
            char byte = 1;
            Expect(::write(fds[1], &byte, 1) < 0 && errno == EPIPE, "EPIPE");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

// Ctrl-C (SIGINT) and SIGTERM for a command-line program, and reading lines
// of standard input so that such an interrupt ends the wait. After
// InstallInterruptHandling the first interrupt sets the interrupt event and
// wakes a blocked ReadInputLine and starts the interrupt action; a second one
// ends the process at once with status 128 + its signal. A closed output no longer kills the process (SIGPIPE is
// ignored); writes then fail. Call it before any thread is started: the
// signals are blocked in the calling thread and every thread started later.
#pragma once

#include <functional>
#include <string>

#include "platform/sync.h"

namespace platform {

void InstallInterruptHandling();
// Whether an interrupt has arrived since InstallInterruptHandling.
bool InterruptRequested();
// Set (manual reset) when the first interrupt arrives.
Event& InterruptEvent();
// The exit status the first interrupt stands for: 128 + its signal (130 for
// Ctrl-C, SIGINT; 143 for SIGTERM); 0 while none has arrived.
int InterruptExitStatus();

// What the first interrupt does besides setting the event (cutting a blocked
// call short): action runs once, on a thread of its own. Given after the
// interrupt it runs at once on the calling thread. A later call replaces it;
// a call (nullptr removes it) returns only once a running action has ended.
void SetInterruptAction(std::function<void()> action);

enum class LineResult { Line, End, Interrupted, Failed };
// Reads one line of standard input (without the line end, "\n" or "\r\n").
// A last line without a line end is returned before End.
LineResult ReadInputLine(std::string* line);

}  // namespace platform

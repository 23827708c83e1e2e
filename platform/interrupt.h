// Ctrl-C (SIGINT) and SIGTERM for a command-line program, and reading lines
// of standard input so that such an interrupt ends the wait. After
// InstallInterruptHandling the first interrupt sets the interrupt event and
// wakes a blocked ReadInputLine; a second one ends the process at once with
// status 130. A closed output no longer kills the process (SIGPIPE is
// ignored); writes then fail. Call it before any thread is started: the
// signals are blocked in the calling thread and every thread started later.
#pragma once

#include <string>

#include "platform/sync.h"

namespace platform {

void InstallInterruptHandling();
// Whether an interrupt has arrived since InstallInterruptHandling.
bool InterruptRequested();
// Set (manual reset) when the first interrupt arrives.
Event& InterruptEvent();

enum class LineResult { Line, End, Interrupted, Failed };
// Reads one line of standard input (without the line end, "\n" or "\r\n").
// A last line without a line end is returned before End.
LineResult ReadInputLine(std::string* line);

}  // namespace platform

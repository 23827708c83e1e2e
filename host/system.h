// What the halvorn command needs from the operating system, kept in one place:
// files (read, atomic replace), the module loader, the program's directory,
// Ctrl-C handling and reading standard input so that Ctrl-C interrupts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sync.h"

namespace hostcli {

enum class ReadResult { Ok, NotFound, Failed };

// Reads the whole of a regular file of at most maxBytes. Anything else (a
// directory, a FIFO, a device, a larger file) is refused without waiting on it
// or reading it, and reading stops when an interrupt is requested. *error names
// the file and the reason.
ReadResult ReadFileText(const std::string& path, std::string* text, std::string* error,
                        size_t maxBytes = SIZE_MAX);
bool FileExists(const std::string& path);

// Replaces the file's content atomically: a temporary file beside it, flushed
// to disk, then renamed over it. A symbolic link is followed, an existing
// file keeps its permissions. On failure the old file stays as it was.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error);

// A new private directory (mode 0700) named PREFIX plus six random characters,
// under $TMPDIR or /tmp.
bool MakeTemporaryDirectory(const std::string& prefix, std::string* path, std::string* error);
// Removes the files directly inside dir, then dir itself (no subdirectories are descended).
bool RemoveFlatDirectory(const std::string& dir, std::string* error);
// Names of the entries of dir (without "." and ".."), sorted; empty when it cannot be read.
std::vector<std::string> ListDirectory(const std::string& dir);

// Directory of the running program (no trailing slash), "." when unknown.
std::string ExecutableDirectory();

// A loaded shared library. It stays loaded until the process ends, when the
// module's own unload step runs: process-wide state the module keeps for its
// life (tables, the singleton) is released by the module itself then.
class SharedLibrary {
public:
    static bool Open(const std::string& path, SharedLibrary* out, std::string* error);
    void* Symbol(const char* name) const;
    bool IsOpen() const { return m_handle != nullptr; }

private:
    void* m_handle = nullptr;
};

// Ctrl-C (SIGINT) and SIGTERM: after InstallInterruptHandling, the first one
// sets the interrupt event and wakes a blocked ReadInputLine; a second one ends
// the process at once with status 130. A closed output no longer kills the
// process (SIGPIPE is ignored); writes then fail. Call it before any thread is started.
void InstallInterruptHandling();
bool InterruptRequested();
platform::Event& InterruptEvent();

enum class LineResult { Line, End, Interrupted, Failed };
// Reads one line of standard input (without the line end).
LineResult ReadInputLine(std::string* line);

}  // namespace hostcli

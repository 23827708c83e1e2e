// Whole files by path: reading one with a size limit, checking that a path
// exists, and replacing a file's content atomically. Error texts name the file
// and the system's reason ("cannot read PATH: ...", "cannot write PATH: ...").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

enum class ReadResult { Ok, NotFound, Failed };

// Reads the whole of a regular file of at most maxBytes. Anything else (a
// directory, a FIFO, a device, a larger file) is refused without waiting on it
// or reading it, and reading stops when an interrupt is requested
// (platform/interrupt.h). *error names the file and the reason.
ReadResult ReadFileText(const std::string& path, std::string* text, std::string* error,
                        size_t maxBytes = SIZE_MAX);
// Whether anything (a dangling symbolic link too) is at path.
bool FileExists(const std::string& path);

// Replaces the file's content atomically: a temporary file beside it, flushed
// to disk, then renamed over it. A symbolic link is followed, an existing
// file keeps its permissions. On failure the old file stays as it was.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error);

}  // namespace platform

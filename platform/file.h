// A file opened for appending, shared with other writers and readers: every
// write lands at the current end of the file, whoever else appends to it.
// Opening creates a missing file (mode 0644) and keeps existing contents;
// directories are never created. Only a regular file is opened (a FIFO or a
// device is refused without waiting on it). In a folder another user may
// write to (group- or world-writable, or owned by someone else, like /tmp) a
// symbolic link is followed only when it belongs to the calling user: a
// link planted there by someone else is refused, not written through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/native_types.h"

namespace platform {

class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile() { Close(); }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Closes any open file first; false (and closed) when the path cannot be
    // opened, with the reason in ErrorText().
    bool Open(const char* path);
    const std::string& ErrorText() const { return m_error; }
    bool IsOpen() const { return m_handle != kInvalidNativeHandle; }
    // Writes all bytes at the end of the file; false on an error or when closed.
    bool Append(const void* data, size_t count);
    // The size of the open file now, whoever wrote it; 0 when closed.
    uint64_t Size() const;
    // Whether path still names the open file (false once it was renamed or replaced).
    bool IsAt(const char* path) const;
    void Close();

private:
    NativeHandle m_handle = kInvalidNativeHandle;
    std::string m_error;
};

// Renames from to to, replacing a file of that name; false when it fails.
bool ReplaceFileName(const char* from, const char* to);

// The calling user's folder for logs: $XDG_STATE_HOME/halvorn when that is an
// absolute path, else $HOME/.local/state/halvorn (the home of the password
// database when HOME is unset). With create set, missing folders are made
// (mode 0700). Empty when the user has no home.
std::string UserLogDirectory(bool create);

}  // namespace platform

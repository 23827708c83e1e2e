// Whole-file reading and atomic replacement on Windows: CreateFileW, and a
// temporary file beside the target put in its place with MoveFileExW.
#include <windows.h>

#include "platform/file_content.h"

#include <vector>

#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/win/win_util.h"

namespace platform {

ReadResult ReadFileText(const std::string& path, std::string* text, std::string* error, size_t maxBytes) {
    const std::wstring wide = win::Wide(path);
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        // A folder cannot be opened as a file: it is refused as one.
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            *error = "cannot read " + path + ": not a regular file";
            return ReadResult::Failed;
        }
        *error = "cannot read " + path + ": " + win::SystemErrorText(err);
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? ReadResult::NotFound : ReadResult::Failed;
    }
    auto fail = [&](const std::string& why) {
        CloseHandle(h);
        *error = "cannot read " + path + ": " + why;
        return ReadResult::Failed;
    };
    const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
    if (GetFileType(h) != FILE_TYPE_DISK) return fail("not a regular file");
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) return fail(win::SystemErrorText(GetLastError()));
    if (static_cast<uint64_t>(size.QuadPart) > maxBytes) return fail(tooLarge);
    std::string out;
    out.reserve(static_cast<size_t>(size.QuadPart));
    char buf[65536];
    for (;;) {
        if (InterruptRequested()) return fail("interrupted");
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return fail(win::SystemErrorText(GetLastError()));
        if (n == 0) break;
        // The file may have grown since it was measured.
        if (n > maxBytes - out.size()) return fail(tooLarge);
        out.append(buf, n);
    }
    CloseHandle(h);
    *text = std::move(out);
    return ReadResult::Ok;
}

bool FileExists(const std::string& path) {
    return GetFileAttributesW(win::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error) {
    const std::wstring target = win::Wide(path);
    static LONG counter = 0;
    const std::wstring temp = target + L".tmp" + std::to_wstring(CurrentProcessId()) + L"_" +
                              std::to_wstring(InterlockedIncrement(&counter));
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = "cannot write " + path + ": " + win::SystemErrorText(GetLastError());
        return false;
    }
    auto fail = [&](DWORD err, const char* verb) {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        DeleteFileW(temp.c_str());
        *error = std::string(verb) + path + ": " + win::SystemErrorText(err);
        return false;
    };
    size_t done = 0;
    while (done < text.size()) {
        const size_t left = text.size() - done;
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(h, text.data() + done, chunk, &written, nullptr)) return fail(GetLastError(), "cannot write ");
        done += written;
    }
    if (!FlushFileBuffers(h)) return fail(GetLastError(), "cannot write ");
    CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(GetLastError(), "cannot replace ");
    return true;
}

}  // namespace platform

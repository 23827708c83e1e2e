// Folders on Windows: a temporary folder under GetTempPathW, listing with
// FindFirstFileW, removing with DeleteFileW / RemoveDirectoryW.
#include <windows.h>

#include "platform/directory.h"

#include <algorithm>

#include "platform/path.h"
#include "platform/win/win_util.h"

namespace platform {

bool MakeTemporaryDirectory(const std::string& prefix, std::string* path, std::string* error) {
    wchar_t base[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    if (n == 0 || n > MAX_PATH) {
        *error = "cannot find the temporary folder: " + win::SystemErrorText(GetLastError());
        return false;
    }
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    LARGE_INTEGER seed{};
    QueryPerformanceCounter(&seed);
    uint64_t state = static_cast<uint64_t>(seed.QuadPart) ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 6; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            name += kLetters[(state >> 33) % (sizeof(kLetters) - 1)];
        }
        const std::string candidate = JoinPath(win::Narrow(base), name);
        if (CreateDirectoryW(win::Wide(candidate).c_str(), nullptr)) {
            *path = candidate;
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            *error = "cannot create a directory " + candidate + ": " + win::SystemErrorText(GetLastError());
            return false;
        }
    }
    *error = "cannot create a directory under " + win::Narrow(base) + ": every name was taken";
    return false;
}

std::vector<std::string> ListDirectory(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileW(win::Wide(JoinPath(dir, "*")).c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = win::Narrow(found.cFileName);
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

bool RemoveFlatDirectory(const std::string& dir, std::string* error) {
    for (const std::string& name : ListDirectory(dir)) {
        const std::string file = JoinPath(dir, name);
        if (!DeleteFileW(win::Wide(file).c_str())) {
            *error = "cannot remove " + file + ": " + win::SystemErrorText(GetLastError());
            return false;
        }
    }
    if (!RemoveDirectoryW(win::Wide(dir).c_str())) {
        *error = "cannot remove " + dir + ": " + win::SystemErrorText(GetLastError());
        return false;
    }
    return true;
}

}  // namespace platform

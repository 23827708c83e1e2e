// AppendFile on CreateFileW with FILE_APPEND_DATA: the system positions every
// write at the end; the file is shared for reading, writing and deleting, so
// other writers append beside us and a viewer or a cleaner may open it.
#include <windows.h>

#include "platform/file.h"

#include "platform/path.h"
#include "platform/win/win_util.h"

namespace platform {

bool AppendFile::Open(const char* path) {
    Close();
    if (path == nullptr || path[0] == '\0') return false;
    const std::wstring wide = win::Wide(path);
    HANDLE h = CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        m_error = win::SystemErrorText(GetLastError());
        return false;
    }
    m_error.clear();
    m_handle = h;
    return true;
}

uint64_t AppendFile::Size() const {
    LARGE_INTEGER size{};
    if (m_handle == kInvalidNativeHandle || !GetFileSizeEx(m_handle, &size)) return 0;
    return static_cast<uint64_t>(size.QuadPart);
}

bool AppendFile::IsAt(const char* path) const {
    if (m_handle == kInvalidNativeHandle || path == nullptr) return false;
    BY_HANDLE_FILE_INFORMATION open{}, named{};
    if (!GetFileInformationByHandle(m_handle, &open)) return false;
    HANDLE other = CreateFileW(win::Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (other == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(other, &named) != 0;
    CloseHandle(other);
    return ok && open.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
           open.nFileIndexHigh == named.nFileIndexHigh && open.nFileIndexLow == named.nFileIndexLow;
}

bool ReplaceFileName(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return false;
    return MoveFileExW(win::Wide(from).c_str(), win::Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool AppendFile::Append(const void* data, size_t count) {
    if (!IsOpen()) return false;
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        const DWORD chunk = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
        DWORD written = 0;
        if (!WriteFile(m_handle, p, chunk, &written, nullptr) || written == 0) return false;
        p += written;
        count -= written;
    }
    return true;
}

void AppendFile::Close() {
    if (m_handle != kInvalidNativeHandle) CloseHandle(m_handle);
    m_handle = kInvalidNativeHandle;
}

std::string UserLogDirectory(bool create) {
    // %LOCALAPPDATA%\halvorn\logs, the user's own folder.
    DWORD size = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
    if (size == 0) return std::string();
    std::wstring base(size, L'\0');
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", base.data(), size);
    if (n == 0 || n >= size) return std::string();
    base.resize(n);
    const std::string root = win::Narrow(base);
    const std::string app = JoinPath(root, "halvorn");
    const std::string logs = JoinPath(app, "logs");
    if (create) {
        CreateDirectoryW(win::Wide(app).c_str(), nullptr);
        CreateDirectoryW(win::Wide(logs).c_str(), nullptr);
    }
    return logs;
}

}  // namespace platform

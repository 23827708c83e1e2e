// A line's two ends on Windows, which has no pseudo-terminals: a local named
// pipe "\\.\pipe\halvorn-line-<process>-<n>" in byte mode, the master its
// server end, the held slave its one client end, both overlapped. Another
// handle of the slave is a duplicate of the held one (a pipe takes one client),
// found by its name in this process's table of open pairs; closing every
// handle of one end is the hang-up the other end sees (ERROR_BROKEN_PIPE).
// Links are not available: the simulator's --pty refuses here.
#include <windows.h>

#include "platform/pty.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/sync.h"
#include "platform/win/win_util.h"

namespace platform {
namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;

struct OpenPairs {
    std::mutex lock;
    std::map<std::string, HANDLE> slaves;  // pipe name -> the held slave
};

OpenPairs& Pairs() {
    static OpenPairs* pairs = new OpenPairs;  // outlives every static that closes a pair
    return *pairs;
}

bool Refuse(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

// One overlapped transfer on a pipe handle, waited for at most timeoutMs
// (then cancelled): the bytes moved, or -1 with the system's error.
long PipeTransfer(HANDLE handle, uint8_t* buffer, DWORD count, bool write, uint32_t timeoutMs) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr) return -1;
    DWORD moved = 0;
    const BOOL done = write ? WriteFile(handle, buffer, count, &moved, &ov) : ReadFile(handle, buffer, count, &moved, &ov);
    long result = static_cast<long>(moved);
    if (!done) {
        if (GetLastError() != ERROR_IO_PENDING) {
            result = -1;
        } else {
            if (WaitForSingleObject(ov.hEvent, timeoutMs) != WAIT_OBJECT_0) CancelIoEx(handle, &ov);
            if (GetOverlappedResult(handle, &ov, &moved, TRUE) || GetLastError() == ERROR_OPERATION_ABORTED)
                result = static_cast<long>(moved);
            else
                result = -1;
        }
    }
    CloseHandle(ov.hEvent);
    return result;
}

}  // namespace

bool OpenPtyPair(PtyPair* pair, std::string* error) {
    static std::atomic<uint32_t> counter{0};
    if (pair == nullptr) return Refuse(error, "no pair given");
    char name[96];
    std::snprintf(name, sizeof(name), "\\\\.\\pipe\\halvorn-line-%lu-%u", static_cast<unsigned long>(GetCurrentProcessId()),
                  counter.fetch_add(1) + 1);
    const std::wstring wide = win::Wide(name);
    HANDLE master = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                     kPipeBuffer, kPipeBuffer, 0, nullptr);
    if (master == INVALID_HANDLE_VALUE)
        return Refuse(error, "cannot make the pipe " + std::string(name) + ": " + win::SystemErrorText(GetLastError()));
    HANDLE slave = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                               nullptr);
    if (slave == INVALID_HANDLE_VALUE) {
        const DWORD failure = GetLastError();
        CloseHandle(master);
        return Refuse(error, "cannot open the pipe " + std::string(name) + ": " + win::SystemErrorText(failure));
    }
    // The client is there already: the server end is connected at once.
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent != nullptr) {
        if (!ConnectNamedPipe(master, &ov) && GetLastError() == ERROR_IO_PENDING) CancelIoEx(master, &ov);
        DWORD ignored = 0;
        GetOverlappedResult(master, &ov, &ignored, FALSE);
        CloseHandle(ov.hEvent);
    }
    {
        std::lock_guard<std::mutex> guard(Pairs().lock);
        Pairs().slaves[name] = slave;
    }
    pair->master = master;
    pair->slave = slave;
    pair->slavePath = name;
    return true;
}

void ClosePtyPair(PtyPair* pair) {
    if (pair == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(Pairs().lock);
        auto it = Pairs().slaves.find(pair->slavePath);
        if (it != Pairs().slaves.end() && (it->second == pair->slave || pair->slave == kInvalidNativeHandle))
            Pairs().slaves.erase(it);
    }
    CloseNativeHandle(&pair->master);
    CloseNativeHandle(&pair->slave);
}

NativeHandle OpenPtySlave(const std::string& path, bool, std::string* error) {
    std::lock_guard<std::mutex> guard(Pairs().lock);
    auto it = Pairs().slaves.find(path);
    HANDLE copy = nullptr;
    if (it == Pairs().slaves.end() ||
        !DuplicateHandle(GetCurrentProcess(), it->second, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        Refuse(error, path + " is not an open line");
        return kInvalidNativeHandle;
    }
    return copy;
}

bool SetPtyRaw(NativeHandle) { return false; }

bool MakePtyLink(const std::string&, const std::string&, std::string* error) {
    return Refuse(error, "pseudo-terminal links are not available on Windows");
}
bool RemovePtyLink(const std::string&, const std::string&) { return false; }

long PtyRead(NativeHandle handle, uint8_t* buffer, size_t count) {
    DWORD available = 0;
    if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) return -1;
    if (available == 0 || count == 0) return 0;
    const DWORD n = static_cast<DWORD>(count < available ? count : available);
    return PipeTransfer(handle, buffer, n, false, kInfinite);
}

long PtyWrite(NativeHandle handle, const uint8_t* data, size_t count, uint32_t timeoutMs) {
    if (count == 0) return 0;
    const DWORD n = count > MAXDWORD ? MAXDWORD : static_cast<DWORD>(count);
    return PipeTransfer(handle, const_cast<uint8_t*>(data), n, true, timeoutMs);
}

}  // namespace platform

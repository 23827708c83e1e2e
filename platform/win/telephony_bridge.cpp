// The telephony engine's waits on Windows, beside the wake event: a call's
// byte stream (a named pipe, platform/win/pty.cpp) through a zero-byte
// overlapped read, which completes once bytes wait and takes none of them
// (cancelled before the wait returns); the modem device's input queue is
// looked at every kDevicePollMs. A WaitCommEvent per wait would cost far
// more: Wine starts a thread for each and ends it early again and again.
#include <windows.h>

#include "platform/telephony_bridge.h"

#include "platform/clock.h"
#include "platform/win/wait_core.h"

namespace platform::detail {
namespace {

constexpr uint32_t kDevicePollMs = 5;

// Input waiting on the device, or a device that failed (a read says how).
bool DeviceReadable(HANDLE device) {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(device, &errors, &stat)) return true;
    return stat.cbInQue > 0;
}

// One overlapped wait on a handle, ended and cancelled with its owner.
class PendingIo {
public:
    explicit PendingIo(HANDLE handle) : m_handle(handle) {}
    ~PendingIo() {
        if (m_pending) Cancel();
        if (m_ov.hEvent != nullptr) CloseHandle(m_ov.hEvent);
    }
    PendingIo(const PendingIo&) = delete;
    PendingIo& operator=(const PendingIo&) = delete;

    bool Pending() const { return m_pending; }
    HANDLE Event() const { return m_ov.hEvent; }

    // Starts the read unless one runs: false when it could not be started.
    // *done: it completed at once (or failed, which a read then reports).
    bool StartZeroRead(bool* done) {
        return Start(done, [this] {
            DWORD ignored = 0;
            return ReadFile(m_handle, m_byte, 0, &ignored, &m_ov) != FALSE;
        });
    }
    void Cancel() {
        CancelIoEx(m_handle, &m_ov);
        DWORD ignored = 0;
        GetOverlappedResult(m_handle, &m_ov, &ignored, TRUE);
        m_pending = false;
    }
    // After its event was seen set: the wait is over.
    void Finish() {
        DWORD ignored = 0;
        GetOverlappedResult(m_handle, &m_ov, &ignored, FALSE);
        m_pending = false;
    }

private:
    template <typename Call>
    bool Start(bool* done, Call call) {
        *done = false;
        if (m_pending) return true;
        if (m_ov.hEvent == nullptr) m_ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (m_ov.hEvent == nullptr) return false;
        ResetEvent(m_ov.hEvent);
        if (call()) {
            *done = true;
            return true;
        }
        if (GetLastError() != ERROR_IO_PENDING) {
            *done = true;
            return true;
        }
        m_pending = true;
        return true;
    }

    HANDLE m_handle;
    OVERLAPPED m_ov{};
    uint8_t m_byte[1] = {};
    bool m_pending = false;
};

}  // namespace

LineIoReady WaitLineIo(Event* wake, NativeHandle device, bool deviceIn, bool deviceOut, NativeHandle pty, bool ptyIn,
                       bool ptyOut, uint32_t timeoutMs) {
    LineIoReady ready;
    const bool watchDevice = device != kInvalidNativeHandle && deviceIn;
    const bool watchPty = pty != kInvalidNativeHandle && ptyIn;
    // Room to write is not waited for: the writes are bounded themselves.
    ready.deviceOut = device != kInvalidNativeHandle && deviceOut;
    ready.ptyOut = pty != kInvalidNativeHandle && ptyOut;
    Clock& clock = CurrentClock();
    const uint64_t start = clock.NowMs();
    PendingIo ptyWait(pty);
    for (;;) {
        if (wake != nullptr && wake->IsSet()) {
            wake->Wait(0);  // consumed, as the wait would have
            ready.wake = true;
        }
        bool done = false;
        if (watchPty && !ready.pty && ptyWait.StartZeroRead(&done) && done) ready.pty = true;
        if (watchDevice) ready.device = DeviceReadable(device);
        if (ready.wake || ready.device || ready.pty || ready.deviceOut || ready.ptyOut) break;
        const uint64_t spent = clock.NowMs() - start;
        if (timeoutMs != kInfinite && spent >= timeoutMs) break;
        uint32_t slice = timeoutMs == kInfinite ? kInfinite : static_cast<uint32_t>(timeoutMs - spent);
        if (watchDevice && slice > kDevicePollMs) slice = kDevicePollMs;
        HANDLE handles[2];
        DWORD count = 0;
        if (wake != nullptr) handles[count++] = wake->state().handle;
        const DWORD ptyIndex = count;
        if (ptyWait.Pending()) handles[count++] = ptyWait.Event();
        if (count == 0) {
            Sleep(slice == kInfinite ? 1000 : slice);
            continue;
        }
        const uint32_t rc = WaitForKernelHandles(handles, count, false, slice);
        if (wake != nullptr && rc == kWaitObject0) ready.wake = true;
        if (ptyWait.Pending() && rc == kWaitObject0 + ptyIndex) {
            ptyWait.Finish();
            ready.pty = true;
        }
    }
    return ready;
}

bool PtyPeerGone(NativeHandle master) {
    DWORD available = 0;
    return !PeekNamedPipe(master, nullptr, 0, nullptr, &available, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
}

}  // namespace platform::detail

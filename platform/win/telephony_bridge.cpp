// The telephony engine's waits on Windows: the modem device through
// WaitCommEvent(EV_RXCHAR) beside the wake event; a call's byte stream is a
// named pipe (platform/win/pty.cpp), which has no readiness to wait for, so
// while it is watched the wait looks at it every kPipePollMs.
#include <windows.h>

#include "platform/telephony_bridge.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/win/wait_core.h"

namespace platform::detail {
namespace {

constexpr uint32_t kPipePollMs = 2;

bool PipeReadable(HANDLE pipe) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return true;  // hung up: a read says so
    return available > 0;
}

// Input waiting on the device, or a device that failed (a read says how).
bool DeviceReadable(HANDLE device) {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(device, &errors, &stat)) return true;
    return stat.cbInQue > 0;
}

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
    OVERLAPPED ov{};
    bool eventWait = false;
    for (;;) {
        if (wake != nullptr && wake->IsSet()) {
            wake->Wait(0);  // consumed, as the wait would have
            ready.wake = true;
        }
        if (watchDevice) ready.device = DeviceReadable(device);
        if (watchPty) ready.pty = PipeReadable(pty);
        if (ready.wake || ready.device || ready.pty || ready.deviceOut || ready.ptyOut) break;
        const uint64_t spent = clock.NowMs() - start;
        if (timeoutMs != kInfinite && spent >= timeoutMs) break;
        uint32_t slice = timeoutMs == kInfinite ? kInfinite : static_cast<uint32_t>(timeoutMs - spent);
        if (watchPty) slice = std::min(slice, kPipePollMs);
        HANDLE handles[2];
        DWORD count = 0;
        if (wake != nullptr) handles[count++] = wake->state().handle;
        if (watchDevice && !eventWait) {
            if (ov.hEvent == nullptr) ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            DWORD mask = 0;
            if (ov.hEvent != nullptr && SetCommMask(device, EV_RXCHAR) &&
                (WaitCommEvent(device, &mask, &ov) || GetLastError() == ERROR_IO_PENDING))
                eventWait = true;
            else if (!watchPty)
                slice = std::min<uint32_t>(slice, 10);  // no comm events: look again soon
        }
        if (eventWait) {
            // Bytes that came before the wait was armed raise no event.
            if (DeviceReadable(device)) continue;
            handles[count++] = ov.hEvent;
        }
        if (count == 0) {
            Sleep(slice == kInfinite ? 1000 : slice);
            continue;
        }
        const uint32_t rc = WaitForKernelHandles(handles, count, false, slice);
        if (eventWait && rc == kWaitObject0 + count - 1) {
            DWORD ignored = 0;
            GetOverlappedResult(device, &ov, &ignored, FALSE);
            eventWait = false;
            ResetEvent(ov.hEvent);
        }
        if (wake != nullptr && rc == kWaitObject0) ready.wake = true;
    }
    if (eventWait) {
        CancelIoEx(device, &ov);
        DWORD ignored = 0;
        GetOverlappedResult(device, &ov, &ignored, TRUE);
    }
    if (ov.hEvent != nullptr) CloseHandle(ov.hEvent);
    return ready;
}

bool PtyPeerGone(NativeHandle master) {
    DWORD available = 0;
    return !PeekNamedPipe(master, nullptr, 0, nullptr, &available, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
}

}  // namespace platform::detail

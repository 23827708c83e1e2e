// COM ports on Windows behind platform/serial_port.h: "\\.\COMn" opened with
// CreateFileW for overlapped I/O, the line settings as a DCB, reads and
// writes bounded by COMMTIMEOUTS (set only when they change), modem lines
// through EscapeCommFunction and GetCommModemStatus, the character watcher on
// WaitCommEvent(EV_RXCHAR). Abort() sets an event every wait also watches and
// cancels the pending I/O with CancelIoEx. An adopted handle may also be a
// call's byte stream of the AT modems, a named pipe (platform/win/pty.cpp):
// it has no line settings and no modem lines, and its time-outs are kept
// here, looking every kPipePollMs.
#include <windows.h>

#include "platform/serial_port.h"

#include <algorithm>
#include <cstdio>

#include "platform/clock.h"
#include "platform/pty.h"
#include "platform/sync.h"
#include "platform/win/wait_core.h"
#include "platform/win/win_util.h"

namespace platform {
namespace {

// What a device that is gone reports: the far end hung up (a pipe or a
// pseudo-terminal behind the port), the device was removed, or the call of
// an adopted modem handle ended.
bool MeansLost(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_BAD_COMMAND ||
           error == ERROR_DEVICE_REMOVED || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

// The safety margin of an event wait beyond the port's own time-outs.
constexpr uint32_t kWaitMarginMs = 1000;
constexpr uint32_t kPipePollMs = 2;

class OverlappedIo {
public:
    OverlappedIo() { m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~OverlappedIo() {
        if (m_event) CloseHandle(m_event);
    }
    OverlappedIo(const OverlappedIo&) = delete;
    OverlappedIo& operator=(const OverlappedIo&) = delete;

    bool Valid() const { return m_event != nullptr; }
    OVERLAPPED* Fresh() {
        ZeroMemory(&m_ov, sizeof(m_ov));
        ResetEvent(m_event);
        m_ov.hEvent = m_event;
        return &m_ov;
    }
    OVERLAPPED* Get() { return &m_ov; }
    HANDLE Event() const { return m_event; }

private:
    OVERLAPPED m_ov{};
    HANDLE m_event = nullptr;
};

class ComDevice final : public SerialDevice {
public:
    ComDevice() { m_abort = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~ComDevice() override {
        Close();
        if (m_abort) CloseHandle(m_abort);
    }

    bool Open(const std::string& path) override {
        if (IsOpen()) return Fail(ERROR_ACCESS_DENIED);
        if (!m_abort || !m_read.Valid() || !m_write.Valid() || !m_watch.Valid()) return Fail(ERROR_NOT_ENOUGH_MEMORY);
        ClearLost();
        const std::wstring name = win::Wide(path);
        HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return Fail(GetLastError());
        Take(handle);
        return true;
    }

    bool Adopt(NativeHandle handle) override {
        if (IsOpen()) return Fail(ERROR_ACCESS_DENIED);
        if (handle == kInvalidNativeHandle || handle == nullptr) return Fail(ERROR_INVALID_HANDLE);
        ClearLost();
        Take(static_cast<HANDLE>(handle));
        m_pipe = GetFileType(m_handle) == FILE_TYPE_PIPE;
        if (m_pipe) return true;
        // Its line settings stay as whoever opened it made them; only a line
        // error must not stop every later read.
        DCB dcb{};
        dcb.DCBlength = sizeof(dcb);
        if (GetCommState(m_handle, &dcb) && dcb.fAbortOnError) {
            dcb.fAbortOnError = FALSE;
            SetCommState(m_handle, &dcb);
        }
        return true;
    }

    void Close() override {
        if (!IsOpen()) return;
        if (m_savedValid) {
            SetCommState(m_handle, &m_saved);
            m_savedValid = false;
        }
        CancelIoEx(m_handle, nullptr);
        CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }

    bool IsOpen() const override { return m_handle != INVALID_HANDLE_VALUE; }
    NativeHandle Handle() const override { return IsOpen() ? m_handle : kInvalidNativeHandle; }

    bool SaveSettings() override {
        if (!CheckComm()) return false;
        m_saved = DCB{};
        m_saved.DCBlength = sizeof(m_saved);
        m_savedValid = GetCommState(m_handle, &m_saved) != FALSE;
        if (!m_savedValid) return Fail(GetLastError());
        return true;
    }

    bool Configure(const SerialLineSettings& settings, Shortfall* shortfall) override {
        Shortfall none;
        Shortfall& out = shortfall ? *shortfall : none;
        out = Shortfall{};
        if (!CheckComm()) return false;
        DCB dcb{};
        dcb.DCBlength = sizeof(dcb);
        if (!GetCommState(m_handle, &dcb)) return Fail(GetLastError());
        dcb.BaudRate = settings.baudRate;
        dcb.ByteSize = settings.dataBits == 7 ? 7 : 8;
        dcb.Parity = settings.parity <= kParitySpace ? settings.parity : uint8_t{kParityNone};
        dcb.StopBits = settings.stopBits <= kTwoStopBits ? settings.stopBits : uint8_t{kOneStopBit};
        dcb.fBinary = TRUE;  // the system takes nothing else
        dcb.fParity = TRUE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fTXContinueOnXoff = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fErrorChar = FALSE;
        dcb.fNull = FALSE;
        dcb.fAbortOnError = FALSE;
        dcb.fDtrControl = settings.dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
        dcb.fRtsControl = settings.rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
        if (!SetCommState(m_handle, &dcb)) {
            const DWORD error = GetLastError();
            // A device without modem-control lines refuses raised lines: it
            // gets the rest, and the caller says what is missing.
            if (error != ERROR_NOT_SUPPORTED || (!settings.dtr && !settings.rts)) return Fail(error);
            dcb.fDtrControl = DTR_CONTROL_DISABLE;
            dcb.fRtsControl = RTS_CONTROL_DISABLE;
            if (!SetCommState(m_handle, &dcb)) return Fail(GetLastError());
            out.modemLines = true;
        }
        DCB now{};
        now.DCBlength = sizeof(now);
        if (GetCommState(m_handle, &now)) {
            out.dataBits = now.ByteSize != dcb.ByteSize;
            out.parity = now.Parity != dcb.Parity;
            out.stopBits = now.StopBits != dcb.StopBits && !(dcb.StopBits == ONE5STOPBITS && now.StopBits == TWOSTOPBITS);
            out.oneAndHalf = dcb.StopBits == ONE5STOPBITS && now.StopBits == TWOSTOPBITS;
            out.baudRate = now.BaudRate != dcb.BaudRate;
        }
        return true;
    }

    // The system driver's RTS toggle, where the port offers it.
    bool EnableRs485() override {
        if (!CheckComm()) return false;
        DCB dcb{};
        dcb.DCBlength = sizeof(dcb);
        if (!GetCommState(m_handle, &dcb)) return Fail(GetLastError());
        dcb.fRtsControl = RTS_CONTROL_TOGGLE;
        if (!SetCommState(m_handle, &dcb)) return Fail(GetLastError());
        return true;
    }

    bool SetRts(bool on) override { return Escape(on ? SETRTS : CLRRTS); }
    bool SetDtr(bool on) override { return Escape(on ? SETDTR : CLRDTR); }

    bool GetModemStatus(uint32_t* status) override {
        *status = 0;
        if (!CheckComm()) return false;
        DWORD bits = 0;
        if (!GetCommModemStatus(m_handle, &bits)) return Fail(GetLastError());
        // MS_CTS_ON, MS_DSR_ON, MS_RING_ON and MS_RLSD_ON are the kModem* bits.
        *status = bits & (kModemCts | kModemDsr | kModemRing | kModemDcd);
        return true;
    }

    bool Purge() override {
        if (!CheckOpen()) return false;
        if (m_pipe) {
            uint8_t dropped[256];
            long n;
            while ((n = PtyRead(m_handle, dropped, sizeof(dropped))) > 0) {
            }
            return n == 0 || FailIo(GetLastError()) == 0;
        }
        if (!PurgeComm(m_handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
            return Fail(GetLastError());
        return true;
    }

    bool Drain() override {
        if (!CheckOpen()) return false;
        if (m_pipe) return true;  // a pipe keeps no bytes on their way out
        if (!FlushFileBuffers(m_handle)) return Fail(GetLastError());
        return true;
    }

    long BytesWaiting() override {
        if (!CheckOpen()) return -1;
        if (m_pipe) {
            DWORD available = 0;
            if (!PeekNamedPipe(m_handle, nullptr, 0, nullptr, &available, nullptr)) return FailIo(GetLastError());
            return static_cast<long>(available);
        }
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(m_handle, &errors, &stat)) {
            FailIo(GetLastError());
            return -1;
        }
        return static_cast<long>(stat.cbInQue);
    }

    bool CheckHangUp() override {
        if (!IsOpen()) return false;
        if (m_pipe) {
            DWORD available = 0;
            if (PeekNamedPipe(m_handle, nullptr, 0, nullptr, &available, nullptr)) return false;
            const DWORD error = GetLastError();
            if (!MeansLost(error)) return false;
            FailIo(error);
            return true;
        }
        DWORD errors = 0;
        COMSTAT stat{};
        if (ClearCommError(m_handle, &errors, &stat)) return false;
        const DWORD error = GetLastError();
        if (!MeansLost(error)) return false;
        FailIo(error);
        return true;
    }

    long Read(uint8_t* buffer, size_t count, uint32_t intervalMs, uint32_t totalMs) override {
        if (!CheckOpen()) return -1;
        if (count == 0) return 0;
        if (Aborted()) totalMs = 0;
        if (m_pipe) return PipeRead(buffer, count, intervalMs, totalMs);
        if (totalMs == 0) return ReadAvailable(buffer, count);
        COMMTIMEOUTS t = m_timeouts;
        t.ReadIntervalTimeout = intervalMs;
        t.ReadTotalTimeoutMultiplier = 0;
        t.ReadTotalTimeoutConstant = totalMs;
        if (!SetTimeouts(t)) return -1;
        return Transfer(m_read, buffer, count, totalMs, false);
    }

    long ReadAvailable(uint8_t* buffer, size_t count) override {
        if (!CheckOpen()) return -1;
        if (count == 0) return 0;
        if (m_pipe) {
            const long n = PtyRead(m_handle, buffer, count);
            return n >= 0 ? n : FailIo(GetLastError());
        }
        // Only what the queue holds is asked for: an overlapped read of an
        // empty queue may stay pending even with "return at once" time-outs.
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(m_handle, &errors, &stat)) return FailIo(GetLastError());
        if (stat.cbInQue == 0) return 0;
        COMMTIMEOUTS t = m_timeouts;
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = 0;
        t.ReadTotalTimeoutConstant = 0;
        if (!SetTimeouts(t)) return -1;
        return Transfer(m_read, buffer, std::min<size_t>(count, stat.cbInQue), 0, false);
    }

    long Write(const uint8_t* data, size_t count, uint32_t totalMs) override {
        if (!CheckOpen()) return -1;
        if (count == 0) return 0;
        if (m_pipe) {
            const long n = PtyWrite(m_handle, data, count, totalMs);
            return n >= 0 ? n : FailIo(GetLastError());
        }
        COMMTIMEOUTS t = m_timeouts;
        t.WriteTotalTimeoutMultiplier = 0;
        t.WriteTotalTimeoutConstant = totalMs == 0 ? 1 : totalMs;
        if (!SetTimeouts(t)) return -1;
        return Transfer(m_write, const_cast<uint8_t*>(data), count, totalMs, true);
    }

    int WaitReadable(Event& stop, uint32_t timeoutMs) override {
        HANDLE handle = m_handle;
        if (handle == INVALID_HANDLE_VALUE) return 0;
        if (m_pipe) return WaitPipeReadable(stop, timeoutMs);
        if (!m_maskSet) {
            if (!SetCommMask(handle, EV_RXCHAR)) return MeansLost(GetLastError()) ? -1 : 0;
            m_maskSet = true;
        }
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(handle, &errors, &stat)) return MeansLost(GetLastError()) ? -1 : 0;
        if (stat.cbInQue > 0) return 1;
        DWORD mask = 0;
        OVERLAPPED* ov = m_watch.Fresh();
        if (!WaitCommEvent(handle, &mask, ov)) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) return MeansLost(error) ? -1 : 0;
            const HANDLE handles[] = {m_watch.Event(), stop.state().handle};
            const uint32_t rc = detail::WaitForKernelHandles(handles, 2, false, timeoutMs);
            if (rc != kWaitObject0) {
                CancelIoEx(handle, ov);
                DWORD ignored = 0;
                GetOverlappedResult(handle, ov, &ignored, TRUE);
                return 0;
            }
            DWORD ignored = 0;
            if (!GetOverlappedResult(handle, ov, &ignored, FALSE)) return MeansLost(GetLastError()) ? -1 : 0;
        }
        return (mask & EV_RXCHAR) != 0 ? 1 : 0;
    }

    void Abort() override {
        if (m_abort) SetEvent(m_abort);
        if (IsOpen()) CancelIoEx(m_handle, nullptr);
    }

    bool Pause(uint32_t us) override {
        if (!m_abort) return true;
        const uint32_t ms = (us + 999) / 1000;
        return WaitForSingleObject(m_abort, ms) != WAIT_OBJECT_0;
    }

private:
    bool Fail(DWORD error) {
        SetError(error, win::SystemErrorText(error));
        return false;
    }

    // A failed transfer: a device that is gone is marked lost.
    long FailIo(DWORD error) {
        if (MeansLost(error)) MarkLost();
        SetError(error, win::SystemErrorText(error));
        return -1;
    }

    bool CheckOpen() { return IsOpen() || Fail(ERROR_INVALID_HANDLE); }
    // A COM port: a pipe has no line settings or modem lines.
    bool CheckComm() { return CheckOpen() && (!m_pipe || Fail(ERROR_NOT_SUPPORTED)); }

    // The port's read time-outs on a pipe: at most totalMs in all and
    // intervalMs between two bytes once the first came; ends on Abort().
    long PipeRead(uint8_t* buffer, size_t count, uint32_t intervalMs, uint32_t totalMs) {
        Clock& clock = CurrentClock();
        const uint64_t start = clock.NowMs();
        uint64_t lastByte = 0;
        size_t got = 0;
        while (got < count) {
            const long n = PtyRead(m_handle, buffer + got, count - got);
            if (n < 0) return got > 0 ? static_cast<long>(got) : FailIo(GetLastError());
            if (n > 0) {
                got += static_cast<size_t>(n);
                lastByte = clock.NowMs();
                continue;
            }
            const uint64_t now = clock.NowMs();
            uint64_t limit = start + totalMs;
            if (got > 0 && intervalMs != 0 && lastByte + intervalMs < limit) limit = lastByte + intervalMs;
            if (now >= limit) break;
            const uint32_t slice = clock.RealWaitMs(static_cast<uint32_t>(std::min<uint64_t>(limit - now, kPipePollMs)));
            if (m_abort && WaitForSingleObject(m_abort, slice) == WAIT_OBJECT_0) break;
        }
        return static_cast<long>(got);
    }

    int WaitPipeReadable(Event& stop, uint32_t timeoutMs) {
        const uint64_t start = GetTickCount64();
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(m_handle, nullptr, 0, nullptr, &available, nullptr))
                return MeansLost(GetLastError()) ? -1 : 0;
            if (available > 0) return 1;
            const uint64_t spent = GetTickCount64() - start;
            if (timeoutMs != kInfinite && spent >= timeoutMs) return 0;
            const uint32_t slice =
                timeoutMs == kInfinite ? kPipePollMs : static_cast<uint32_t>(std::min<uint64_t>(timeoutMs - spent, kPipePollMs));
            if (stop.Wait(slice)) {
                stop.Set();  // the watcher's owner looks at it again
                return 0;
            }
        }
    }

    bool Aborted() const { return m_abort && WaitForSingleObject(m_abort, 0) == WAIT_OBJECT_0; }

    void Take(HANDLE handle) {
        m_handle = handle;
        m_savedValid = false;
        m_timeoutsKnown = false;
        m_maskSet = false;
        m_pipe = false;
        if (m_abort) ResetEvent(m_abort);
    }

    bool Escape(DWORD function) {
        if (!CheckComm()) return false;
        if (!EscapeCommFunction(m_handle, function)) return Fail(GetLastError());
        return true;
    }

    bool SetTimeouts(const COMMTIMEOUTS& t) {
        if (m_timeoutsKnown && t.ReadIntervalTimeout == m_timeouts.ReadIntervalTimeout &&
            t.ReadTotalTimeoutMultiplier == m_timeouts.ReadTotalTimeoutMultiplier &&
            t.ReadTotalTimeoutConstant == m_timeouts.ReadTotalTimeoutConstant &&
            t.WriteTotalTimeoutMultiplier == m_timeouts.WriteTotalTimeoutMultiplier &&
            t.WriteTotalTimeoutConstant == m_timeouts.WriteTotalTimeoutConstant)
            return true;
        COMMTIMEOUTS copy = t;
        if (!SetCommTimeouts(m_handle, &copy)) {
            FailIo(GetLastError());
            m_timeoutsKnown = false;
            return false;
        }
        m_timeouts = t;
        m_timeoutsKnown = true;
        return true;
    }

    // One overlapped ReadFile or WriteFile: the port's time-outs end it; the
    // wait for it also ends on Abort() and, as a safety net, boundMs plus a
    // margin later, which cancels it. The bytes moved, or -1.
    long Transfer(OverlappedIo& io, uint8_t* buffer, size_t count, uint32_t boundMs, bool write) {
        const DWORD n = count > MAXDWORD ? MAXDWORD : static_cast<DWORD>(count);
        OVERLAPPED* ov = io.Fresh();
        DWORD moved = 0;
        const BOOL done = write ? WriteFile(m_handle, buffer, n, &moved, ov) : ReadFile(m_handle, buffer, n, &moved, ov);
        if (!done) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) {
                DWORD errors = 0;
                ClearCommError(m_handle, &errors, nullptr);
                return error == ERROR_TIMEOUT ? 0 : FailIo(error);
            }
            const HANDLE handles[] = {io.Event(), m_abort};
            const uint32_t limit = boundMs > kInfinite - kWaitMarginMs - 1 ? kInfinite - 1 : boundMs + kWaitMarginMs;
            // Real time: the port's own time-outs run on the system's clock.
            const DWORD rc = WaitForMultipleObjects(m_abort ? 2 : 1, handles, FALSE, limit);
            if (rc != WAIT_OBJECT_0) CancelIoEx(m_handle, ov);
            if (!GetOverlappedResult(m_handle, ov, &moved, TRUE)) {
                const DWORD failure = GetLastError();
                // A read that ran out of time or was cancelled keeps what it got.
                if (failure != ERROR_TIMEOUT && failure != ERROR_OPERATION_ABORTED) return FailIo(failure);
            }
        }
        return static_cast<long>(moved);
    }

    HANDLE m_handle = INVALID_HANDLE_VALUE;
    HANDLE m_abort = nullptr;
    OverlappedIo m_read;
    OverlappedIo m_write;
    OverlappedIo m_watch;
    DCB m_saved{};
    bool m_savedValid = false;
    COMMTIMEOUTS m_timeouts{};
    bool m_timeoutsKnown = false;
    bool m_maskSet = false;
    bool m_pipe = false;  // an adopted named pipe, not a COM port
};

}  // namespace

std::string SerialDevicePath(uint32_t port) {
    char name[32];
    std::snprintf(name, sizeof(name), "\\\\.\\COM%u", port);
    return name;
}

std::unique_ptr<SerialDevice> CreateSerialDevice() { return std::make_unique<ComDevice>(); }

}  // namespace platform

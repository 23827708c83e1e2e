// termios device behind platform/serial_port.h.
#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <linux/serial.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/machine_settings.h"
#include "platform/posix/errno_codes.h"
#include "platform/posix/wait_core.h"
#include "platform/sync.h"

namespace platform {

// serial_baud.cpp: rates without a B constant, through termios2 (it cannot
// share a file with <termios.h>). 0, or the errno of the refusal.
int SetCustomBaudRate(int fd, uint32_t rate);

namespace {

struct RateEntry {
    uint32_t rate;
    speed_t code;
};

constexpr RateEntry kRates[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool StandardRate(uint32_t rate, speed_t* code) {
    for (const RateEntry& e : kRates) {
        if (e.rate == rate) {
            *code = e.code;
            return true;
        }
    }
    return false;
}

tcflag_t SizeFlag(uint8_t dataBits) { return dataBits == 7 ? CS7 : CS8; }

tcflag_t ParityFlags(uint8_t parity) {
    switch (parity) {
        case kParityOdd: return PARENB | PARODD;
        case kParityEven: return PARENB;
        case kParityMark: return PARENB | CMSPAR | PARODD;
        case kParitySpace: return PARENB | CMSPAR;
        default: return 0;
    }
}

constexpr tcflag_t kParityMask = PARENB | PARODD | CMSPAR;

class TermiosDevice final : public SerialDevice {
    void SetErrno(int error) { SetError(Win32ErrorFromErrno(error), std::strerror(error)); }

public:
    TermiosDevice() {
        m_abort = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~TermiosDevice() override {
        Close();
        if (m_abort >= 0) ::close(m_abort);
    }

    bool Open(const std::string& path) override {
        if (m_fd >= 0) {
            SetErrno(EBUSY);
            return false;
        }
        ClearLost();
        int fd;
        do {
            fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            SetErrno(errno);
            return false;
        }
        if (!::isatty(fd)) {
            int error = errno == 0 ? ENOTTY : errno;
            ::close(fd);
            SetErrno(error);
            return false;
        }
        // Not shared: the lock refuses a second opener of ours (also as root),
        // TIOCEXCL any other program that is not root.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno == EWOULDBLOCK ? EBUSY : errno;
            ::close(fd);
            SetErrno(error);
            return false;
        }
        ::ioctl(fd, TIOCEXCL);
        m_fd = fd;
        m_savedValid = false;
        DrainAbort();
        return true;
    }

    bool Adopt(NativeHandle handle) override {
        if (m_fd >= 0 || handle < 0) {
            SetErrno(m_fd >= 0 ? EBUSY : EBADF);
            return false;
        }
        int flags = ::fcntl(handle, F_GETFL, 0);
        if (flags < 0 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0) {
            SetErrno(errno);
            return false;
        }
        // Its line settings stay; only reads are made to tell "empty" (EAGAIN)
        // from a hang-up (0 bytes).
        termios t{};
        if (::tcgetattr(handle, &t) == 0 && (t.c_cc[VMIN] != 1 || t.c_cc[VTIME] != 0)) {
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
            ::tcsetattr(handle, TCSANOW, &t);
        }
        ClearLost();
        m_fd = handle;
        m_savedValid = false;
        DrainAbort();
        return true;
    }

    void Close() override {
        if (m_fd < 0) return;
        if (m_savedValid) {
            ::tcsetattr(m_fd, TCSANOW, &m_saved);
            m_savedValid = false;
        }
        ::ioctl(m_fd, TIOCNXCL);
        ::close(m_fd);
        m_fd = -1;
    }

    bool IsOpen() const override { return m_fd >= 0; }
    NativeHandle Handle() const override { return m_fd; }

    bool SaveSettings() override {
        if (!CheckOpen()) return false;
        if (::tcgetattr(m_fd, &m_saved) != 0) {
            SetErrno(errno);
            m_savedValid = false;
            return false;
        }
        m_savedValid = true;
        return true;
    }

    bool Configure(const SerialLineSettings& settings, Shortfall* shortfall) override {
        Shortfall none;
        Shortfall& out = shortfall ? *shortfall : none;
        out = Shortfall{};
        if (!CheckOpen()) return false;
        termios t{};
        if (::tcgetattr(m_fd, &t) != 0) {
            SetErrno(errno);
            return false;
        }
        ::cfmakeraw(&t);
        t.c_cflag &= ~(CSIZE | CSTOPB | kParityMask | CRTSCTS);
        t.c_cflag |= CREAD | CLOCAL | SizeFlag(settings.dataBits) | ParityFlags(settings.parity);
        if (settings.stopBits == kTwoStopBits || settings.stopBits == kOne5StopBits) t.c_cflag |= CSTOPB;
        out.oneAndHalf = settings.stopBits == kOne5StopBits;
        t.c_iflag &= ~(IXON | IXOFF | IXANY | IGNPAR | PARMRK);
        if (settings.parity != kParityNone) t.c_iflag |= INPCK;
        // VMIN 1: an empty queue reads as EAGAIN, so 0 bytes can only mean a hang-up.
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        speed_t code = B9600;
        bool standard = StandardRate(settings.baudRate, &code);
        if (standard) {
            ::cfsetispeed(&t, code);
            ::cfsetospeed(&t, code);
        }
        if (::tcsetattr(m_fd, TCSANOW, &t) != 0) {
            // A device that refuses the framing (a pseudo-terminal: 8 bits,
            // no parity) gets what it takes; the caller says what is missing.
            if (errno != EINVAL) {
                SetErrno(errno);
                return false;
            }
            t.c_cflag &= ~(CSIZE | kParityMask);
            t.c_cflag |= CS8;
            t.c_iflag &= ~INPCK;
            if (::tcsetattr(m_fd, TCSANOW, &t) != 0) {
                SetErrno(errno);
                return false;
            }
        }
        if (!standard) {
            int error = SetCustomBaudRate(m_fd, settings.baudRate);
            if (error != 0) out.baudRate = true;
        }
        termios now{};
        if (::tcgetattr(m_fd, &now) == 0) {
            out.dataBits = settings.dataBits == 7 && (now.c_cflag & CSIZE) != CS7;
            out.parity = (now.c_cflag & kParityMask) != ParityFlags(settings.parity);
            out.stopBits = (t.c_cflag & CSTOPB) != 0 && (now.c_cflag & CSTOPB) == 0;
        }
        bool linesOk = ModemBits(TIOCM_DTR, settings.dtr) && ModemBits(TIOCM_RTS, settings.rts);
        out.modemLines = !linesOk && LastError() == kErrorInvalidFunction;
        if (!linesOk && !out.modemLines) return false;
        return true;
    }

    bool EnableRs485() override {
        if (!CheckOpen()) return false;
        serial_rs485 rs{};
        if (::ioctl(m_fd, TIOCGRS485, &rs) != 0) {
            SetErrno(errno);
            return false;
        }
        rs.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        rs.flags &= ~SER_RS485_RTS_AFTER_SEND;
        if (::ioctl(m_fd, TIOCSRS485, &rs) != 0) {
            SetErrno(errno);
            return false;
        }
        return true;
    }

    bool SetRts(bool on) override { return CheckOpen() && ModemBits(TIOCM_RTS, on); }
    bool SetDtr(bool on) override { return CheckOpen() && ModemBits(TIOCM_DTR, on); }

    bool GetModemStatus(uint32_t* status) override {
        *status = 0;
        if (!CheckOpen()) return false;
        int bits = 0;
        if (::ioctl(m_fd, TIOCMGET, &bits) != 0) {
            SetErrno(errno);
            return false;
        }
        if (bits & TIOCM_CTS) *status |= kModemCts;
        if (bits & TIOCM_DSR) *status |= kModemDsr;
        if (bits & TIOCM_RI) *status |= kModemRing;
        if (bits & TIOCM_CD) *status |= kModemDcd;
        return true;
    }

    bool Purge() override {
        if (!CheckOpen()) return false;
        if (::tcflush(m_fd, TCIOFLUSH) != 0) {
            SetErrno(errno);
            return false;
        }
        return true;
    }

    bool Drain() override {
        if (!CheckOpen()) return false;
        int rc;
        do {
            rc = ::tcdrain(m_fd);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            SetErrno(errno);
            return false;
        }
        return true;
    }

    long BytesWaiting() override {
        if (!CheckOpen()) return -1;
        int n = 0;
        if (::ioctl(m_fd, FIONREAD, &n) != 0) {
            SetErrno(errno);
            return -1;
        }
        return n;
    }

    bool CheckHangUp() override {
        if (m_fd < 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, 0);
        } while (rc < 0 && errno == EINTR);
        if (rc <= 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) return false;
        Lost();
        return true;
    }

    long Read(uint8_t* buffer, size_t count, uint32_t intervalMs, uint32_t totalMs) override {
        if (!CheckOpen()) return -1;
        Clock& clock = CurrentClock();
        const uint64_t start = clock.NowMs();
        uint64_t lastByte = 0;
        size_t got = 0;
        while (got < count) {
            ssize_t n = ::read(m_fd, buffer + got, count - got);
            if (n > 0) {
                got += static_cast<size_t>(n);
                lastByte = clock.NowMs();
                continue;
            }
            if (n == 0) return Lost();  // hang-up: the other end or the device is gone
            if (errno == EINTR) continue;
            if (errno != EAGAIN) {
                if (errno == EIO || errno == ENXIO || errno == ENODEV) return Lost();
                SetErrno(errno);
                return -1;
            }
            uint64_t now = clock.NowMs();
            uint64_t limit = start + totalMs;
            if (got > 0 && intervalMs != 0 && lastByte + intervalMs < limit) limit = lastByte + intervalMs;
            if (now >= limit) break;
            int rc = WaitFor(POLLIN, static_cast<uint32_t>(limit - now));
            if (rc < 0) return -1;
            if (rc == 0) continue;     // re-evaluated against the clock
            if (rc == 2) break;        // aborted
            if (rc == 3) {
                // Hang-up with nothing left to read.
                ssize_t last = ::read(m_fd, buffer + got, count - got);
                if (last > 0) {
                    got += static_cast<size_t>(last);
                    continue;
                }
                return got > 0 ? static_cast<long>(got) : Lost();
            }
        }
        return static_cast<long>(got);
    }

    long ReadAvailable(uint8_t* buffer, size_t count) override {
        if (!CheckOpen()) return -1;
        for (;;) {
            ssize_t n = ::read(m_fd, buffer, count);
            if (n > 0) return static_cast<long>(n);
            if (n == 0) return Lost();
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return 0;
            if (errno == EIO || errno == ENXIO || errno == ENODEV) return Lost();
            SetErrno(errno);
            return -1;
        }
    }

    long Write(const uint8_t* data, size_t count, uint32_t totalMs) override {
        if (!CheckOpen()) return -1;
        Clock& clock = CurrentClock();
        const uint64_t deadline = clock.NowMs() + totalMs;
        size_t done = 0;
        while (done < count) {
            ssize_t n = ::write(m_fd, data + done, count - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) {
                if (errno == EIO || errno == ENXIO || errno == ENODEV) return Lost();
                SetErrno(errno);
                return -1;
            }
            uint64_t now = clock.NowMs();
            if (now >= deadline) break;
            int rc = WaitFor(POLLOUT, static_cast<uint32_t>(deadline - now));
            if (rc < 0) return -1;
            if (rc == 2) break;
            if (rc == 3) return Lost();
        }
        return static_cast<long>(done);
    }

    int WaitReadable(Event& stop, uint32_t timeoutMs) override {
        int fd = m_fd;
        if (fd < 0) return 0;
        pollfd watched{fd, POLLIN, 0};
        short seen = 0;
        detail::WaitInput input;
        input.fds = &watched;
        input.fdCount = 1;
        input.ready = [&seen](const pollfd* revents, size_t count) {
            if (count == 0) return false;
            seen = revents[0].revents;
            return seen != 0;
        };
        Event* events[] = {&stop};
        uint32_t rc = detail::WaitForEventsOrInput(events, 1, &input, timeoutMs);
        if (rc != kWaitObject0 + 1) return 0;
        if (seen & POLLIN) return 1;
        return (seen & (POLLHUP | POLLERR | POLLNVAL)) ? -1 : 0;
    }

    bool Pause(uint32_t us) override {
        if (m_abort < 0) return true;
        pollfd p{m_abort, POLLIN, 0};
        const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            const timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
            int rc = ::ppoll(&p, 1, &ts, nullptr);
            if (rc > 0) return false;  // aborted
            if (rc == 0 || errno != EINTR) return true;
        }
    }

    void Abort() override {
        if (m_abort < 0) return;
        uint64_t one = 1;
        if (::write(m_abort, &one, sizeof(one)) < 0) {
            // Only a full counter refuses, and then the event is set already.
        }
    }

private:
    bool CheckOpen() {
        if (m_fd >= 0) return true;
        SetErrno(EBADF);
        return false;
    }

    long Lost() {
        MarkLost();
        SetErrno(EIO);
        return -1;
    }

    bool ModemBits(int bit, bool on) {
        if (::ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
            SetErrno(errno);
            return false;
        }
        return true;
    }

    void DrainAbort() {
        if (m_abort < 0) return;
        uint64_t value = 0;
        while (::read(m_abort, &value, sizeof(value)) > 0) {
        }
    }

    // 1 ready, 0 time passed, 2 aborted, 3 hang-up, -1 failure.
    int WaitFor(short events, uint32_t ms) {
        pollfd p[2] = {{m_fd, events, 0}, {m_abort, POLLIN, 0}};
        Clock& clock = CurrentClock();
        int wait = static_cast<int>(clock.RealWaitMs(ms));
        int rc;
        do {
            rc = ::poll(p, m_abort >= 0 ? 2 : 1, wait);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            SetErrno(errno);
            return -1;
        }
        if (rc == 0) {
            clock.OnWaitTimedOut(ms);
            return 0;
        }
        if (m_abort >= 0 && (p[1].revents & POLLIN)) return 2;
        if (p[0].revents & POLLNVAL) {
            SetErrno(EBADF);
            return -1;
        }
        if (p[0].revents & events) return 1;
        if (p[0].revents & (POLLHUP | POLLERR)) return 3;
        return 0;
    }

    int m_fd = -1;
    int m_abort = -1;
    termios m_saved{};
    bool m_savedValid = false;
};

}  // namespace

uint32_t Win32ErrorFromErrno(int error) {
    switch (error) {
        case 0: return 0;
        case ENOENT:
        case ENXIO:
        case ENODEV: return kErrorFileNotFound;
        case EACCES:
        case EPERM:
        case EBUSY: return kErrorAccessDenied;
        case EBADF: return kErrorInvalidHandle;
        case ENOMEM: return kErrorNotEnoughMemory;
        case EINVAL: return kErrorInvalidParameter;
        case ENOTTY: return kErrorInvalidFunction;
        case EIO: return kErrorDeviceNotConnected;
        case ECANCELED: return kErrorOperationAborted;
        default: return kErrorGenFailure;
    }
}


std::string SerialDevicePath(uint32_t port) {
    MachineKey key;
    std::string path;
    char name[16];
    std::snprintf(name, sizeof(name), "COM%u", port);
    if (key.Open(kSerialPortsKey) && key.ReadText(name, &path) && !path.empty()) return path;
    return "/dev/ttyS" + std::to_string(static_cast<int64_t>(port) - 1);
}

std::unique_ptr<SerialDevice> CreateSerialDevice() { return std::make_unique<TermiosDevice>(); }

}  // namespace platform

#include "sim/serial_line.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/handle_wait.h"
#include "platform/serial_port.h"
#include "sim/fins_responder.h"

namespace finsim {
namespace {

constexpr uint32_t kPollMs = 200;
constexpr uint32_t kWriteWaitMs = 1000;

void MakeRaw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return;
    ::cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &t);
}

// Writes everything to a non-blocking descriptor, waiting a little for room.
void WriteAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            platform::HandleWait room{fd, true};
            if (platform::WaitForHandles(&room, 1, nullptr, kWriteWaitMs) != platform::kWaitObject0) return;
            continue;
        }
        if (n <= 0) return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

}  // namespace

bool ParseSerialFormat(const std::string& text, uint8_t* dataBits, uint8_t* parity, uint8_t* stopBits) {
    if (text.size() < 3) return false;
    if (text[0] != '7' && text[0] != '8') return false;
    const char* parities = "NOEMS";
    const char* p = std::strchr(parities, std::toupper(static_cast<unsigned char>(text[1])));
    if (p == nullptr || *p == '\0') return false;
    std::string stop = text.substr(2);
    uint8_t code;
    if (stop == "1") code = 0;
    else if (stop == "1.5") code = 1;
    else if (stop == "2") code = 2;
    else return false;
    *dataBits = static_cast<uint8_t>(text[0] - '0');
    *parity = static_cast<uint8_t>(p - parities);
    *stopBits = code;
    return true;
}

SerialLine::SerialLine(Server& server) : m_server(server) {}

SerialLine::~SerialLine() { Stop(); }

bool SerialLine::OpenPty(std::string* error) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        if (error) *error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0) ::close(master);
        return false;
    }
    char name[128] = {};
    if (::ptsname_r(master, name, sizeof(name)) != 0) {
        if (error) *error = std::string("ptsname: ") + std::strerror(errno);
        ::close(master);
        return false;
    }
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave < 0) {
        if (error) *error = std::string("cannot open ") + name + ": " + std::strerror(errno);
        ::close(master);
        return false;
    }
    MakeRaw(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL, 0) | O_NONBLOCK);
    if (!m_options.link.empty()) {
        struct stat st{};
        if (::lstat(m_options.link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                if (error) *error = m_options.link + " exists and is not a symbolic link; not replaced";
                ::close(slave);
                ::close(master);
                return false;
            }
            ::unlink(m_options.link.c_str());
        }
        if (::symlink(name, m_options.link.c_str()) != 0) {
            if (error) *error = "cannot make the link " + m_options.link + ": " + std::strerror(errno);
            ::close(slave);
            ::close(master);
            return false;
        }
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_fd = master;
    ++m_generation;
    m_heldSlave = slave;
    m_path = name;
    return true;
}

bool SerialLine::OpenDevice(std::string* error) {
    uint8_t dataBits = 8;
    uint8_t parity = 0;
    uint8_t stopBits = 0;
    if (!ParseSerialFormat(m_options.format, &dataBits, &parity, &stopBits)) {
        if (error) *error = "bad format '" + m_options.format + "' (expected e.g. 7E2 or 8N1)";
        return false;
    }
    std::unique_ptr<platform::SerialDevice> device = platform::CreateSerialDevice();
    if (!device->Open(m_options.device)) {
        if (error) *error = "cannot open " + m_options.device + ": " + device->LastErrorText();
        return false;
    }
    platform::SerialLineSettings line;
    line.baudRate = m_options.baud;
    line.dataBits = dataBits;
    line.parity = parity;
    line.stopBits = stopBits;
    line.rts = true;
    line.dtr = true;
    platform::SerialDevice::Shortfall shortfall;
    if (!device->Configure(line, &shortfall)) {
        if (error) *error = "cannot configure " + m_options.device + ": " + device->LastErrorText();
        return false;
    }
    // The descriptor moves to the line; the device object only set it up.
    int fd = ::dup(device->Handle());
    device->Close();
    if (fd < 0) {
        if (error) *error = std::string("dup: ") + std::strerror(errno);
        return false;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    std::lock_guard<std::mutex> guard(m_lock);
    m_fd = fd;
    ++m_generation;
    m_path = m_options.device;
    return true;
}

bool SerialLine::Start(const SerialLineOptions& options, std::string* error) {
    Stop();
    m_options = options;
    m_stop.ResetEvent();
    m_changed.ResetEvent();
    bool opened = options.device.empty() ? OpenPty(error) : OpenDevice(error);
    if (!opened) {
        Stop();
        return false;
    }
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        if (error) *error = e.what();
        Stop();
        return false;
    }
    return true;
}

void SerialLine::ClosePort() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_fd >= 0) ::close(m_fd);
    if (m_heldSlave >= 0) ::close(m_heldSlave);
    m_fd = -1;
    m_heldSlave = -1;
}

void SerialLine::Stop() {
    if (m_thread.joinable()) {
        m_stop.Set();
        m_thread.join();
    }
    std::string path = Path();
    ClosePort();
    if (!m_options.link.empty() && m_options.device.empty()) {
        // Only a link that still points at our slave is ours to remove.
        char target[256] = {};
        ssize_t n = ::readlink(m_options.link.c_str(), target, sizeof(target) - 1);
        if (n > 0 && path == std::string(target, static_cast<size_t>(n))) ::unlink(m_options.link.c_str());
    }
}

void SerialLine::Hangup() {
    ClosePort();
    m_changed.Set();
}

bool SerialLine::Reopen(std::string* error) {
    ClosePort();
    bool opened = m_options.device.empty() ? OpenPty(error) : OpenDevice(error);
    m_changed.Set();
    return opened;
}

std::string SerialLine::Path() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_path;
}

void SerialLine::Run() {
    HostLinkSplitter splitter;
    uint64_t current = 0;
    for (;;) {
        int fd;
        uint64_t generation;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            fd = m_fd;
            generation = m_generation;
        }
        if (generation != current) {
            splitter = HostLinkSplitter();  // a new line starts without old bytes
            current = generation;
        }
        platform::Event* events[2] = {&m_stop, &m_changed};
        platform::HandleWait line{fd};
        uint32_t woke = platform::WaitForHandles(&line, fd >= 0 ? 1 : 0, events, 2, kPollMs);
        if (woke == platform::kWaitObject0 || woke == platform::kWaitFailed) return;
        if (woke != platform::kWaitObject0 + 2 || !line.ready) continue;  // a change or the time passed

        uint8_t buffer[4096];
        ssize_t n;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_generation != generation) continue;
            n = ::read(fd, buffer, sizeof(buffer));
            if (n > 0 && m_options.echo) {
                WriteAll(fd, buffer, static_cast<size_t>(n));
                m_echoed.fetch_add(static_cast<uint32_t>(n));
            }
        }
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // A device that fails (or a master without a slave): wait for a change.
            if (platform::WaitForHandles(nullptr, 0, events, 2, kPollMs) == platform::kWaitObject0) return;
            continue;
        }
        m_received.fetch_add(static_cast<uint32_t>(n));
        splitter.Feed(buffer, static_cast<size_t>(n));
        std::vector<uint8_t> frame;
        while (splitter.Next(frame)) {
            std::vector<uint8_t> reply = m_server.AnswerHostLinkFrame(frame.data(), frame.size(), "serial " + Path());
            if (reply.empty()) continue;
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_generation == generation) WriteAll(fd, reply.data(), reply.size());
        }
    }
}

}  // namespace finsim

#include "sim/serial_line.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/clock.h"
#include "platform/handle_wait.h"
#include "sim/fins_responder.h"

namespace finsim {
namespace {

constexpr uint32_t kPollMs = 200;
constexpr uint32_t kWriteWaitMs = 1000;
// How often a modem without a caller looks whether one opened the port.
constexpr uint32_t kCallerProbeMs = 10;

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
    platform::PtyPair pair;
    if (!platform::OpenPtyPair(&pair, error)) return false;
    // With a modem the caller's last close must reach the master as a hang-up.
    if (m_options.modem) platform::ClosePtyHandle(&pair.slave);
    if (!m_options.link.empty() && !platform::MakePtyLink(m_options.link, pair.slavePath, error)) {
        platform::ClosePtyPair(&pair);
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_pty = pair;
    ++m_generation;
    m_path = pair.slavePath;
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
    if (!device->SaveSettings() || !device->Configure(line, &shortfall)) {
        if (error) *error = "cannot configure " + m_options.device + ": " + device->LastErrorText();
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_device = std::move(device);
    ++m_generation;
    m_path = m_options.device;
    return true;
}

bool SerialLine::Start(const SerialLineOptions& options, std::string* error) {
    Stop();
    m_options = options;
    if (!m_options.device.empty()) m_options.modem = false;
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
    platform::ClosePtyPair(&m_pty);
    if (m_device) m_device->Close();
    m_device.reset();
}

void SerialLine::Stop() {
    if (m_thread.joinable()) {
        m_stop.Set();
        m_thread.join();
    }
    std::string path = Path();
    ClosePort();
    // Only a link that still points at our slave is ours to remove.
    if (!m_options.link.empty() && m_options.device.empty()) platform::RemovePtyLink(m_options.link, path);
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

platform::NativeHandle SerialLine::PortHandle() const {
    if (m_device) return m_device->Handle();
    return m_pty.master;
}

long SerialLine::ReadPort(uint8_t* buffer, size_t count) {
    if (m_device) return m_device->ReadAvailable(buffer, count);
    return platform::PtyRead(m_pty.master, buffer, count);
}

void SerialLine::WritePort(const uint8_t* data, size_t length, uint64_t generation) {
    if (length == 0) return;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_generation != generation) return;
    if (m_device)
        m_device->Write(data, length, kWriteWaitMs);
    else
        platform::PtyWrite(m_pty.master, data, length, kWriteWaitMs);
}

void SerialLine::Run() {
    HostLinkSplitter splitter;
    std::string peer;  // before the modem, whose answer refers to it
    std::unique_ptr<AtModem> modem;
    bool callerPresent = false;
    uint64_t current = 0;
    platform::Clock& clock = platform::SystemClock();  // the line's peer keeps real time
    for (;;) {
        platform::NativeHandle handle;
        uint64_t generation;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            handle = PortHandle();
            generation = m_generation;
        }
        if (generation != current) {
            // A new line starts without old bytes, and a new modem without a call.
            splitter = HostLinkSplitter();
            current = generation;
            peer = "serial " + Path();
            callerPresent = false;
            if (m_options.modem) {
                modem = std::make_unique<AtModem>(
                    m_options.modemOptions,
                    [this, &peer](const std::vector<uint8_t>& frame) {
                        return m_server.AnswerHostLinkFrame(frame.data(), frame.size(), peer);
                    },
                    clock.NowMs(), [this](const std::string& line) { m_server.Log(line); });
            }
        }
        uint32_t timeoutMs = kPollMs;
        bool watch = handle != platform::kInvalidNativeHandle;
        // What the modem sends keeps the line busy until it has been written.
        auto modemSends = [&](const std::vector<uint8_t>& bytes) {
            if (bytes.empty()) return;
            WritePort(bytes, generation);
            modem->Sent(clock.NowMs());
        };
        if (modem) {
            const uint64_t now = clock.NowMs();
            modemSends(modem->Tick(now));
            const uint64_t due = modem->NextDueMs();
            if (due <= now) timeoutMs = 0;
            else if (due - now < timeoutMs) timeoutMs = static_cast<uint32_t>(due - now);
            // Without a caller the master reports a hang-up all the time: look now and then.
            if (!callerPresent) {
                watch = false;
                timeoutMs = std::min(timeoutMs, kCallerProbeMs);
            }
        }
        platform::Event* events[2] = {&m_stop, &m_changed};
        platform::HandleWait line{handle};
        uint32_t woke = platform::WaitForHandles(&line, watch ? 1 : 0, events, 2, timeoutMs);
        if (woke == platform::kWaitObject0 || woke == platform::kWaitFailed) return;
        if (woke == platform::kWaitObject0 + 1) continue;  // the port changed
        const bool probe = modem && !callerPresent && handle != platform::kInvalidNativeHandle;
        if (!(woke == platform::kWaitObject0 + 2 && line.ready) && !probe) continue;

        uint8_t buffer[4096];
        long n;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_generation != generation) continue;
            n = ReadPort(buffer, sizeof(buffer));
        }
        if (modem) {
            const uint64_t now = clock.NowMs();
            if (n < 0) {
                if (callerPresent) modem->SetCallerPresent(false, now);
                callerPresent = false;
                continue;
            }
            if (!callerPresent) modem->SetCallerPresent(true, now);
            callerPresent = true;
            if (n == 0) continue;
            m_received.fetch_add(static_cast<uint32_t>(n));
            modemSends(modem->Receive(buffer, static_cast<size_t>(n), now));
            continue;
        }
        if (n == 0) continue;
        if (n < 0) {
            // A device that fails (or a master without a slave): wait for a change.
            if (platform::WaitForHandles(nullptr, 0, events, 2, kPollMs) == platform::kWaitObject0) return;
            continue;
        }
        if (m_options.echo) {
            WritePort(buffer, static_cast<size_t>(n), generation);
            m_echoed.fetch_add(static_cast<uint32_t>(n));
        }
        m_received.fetch_add(static_cast<uint32_t>(n));
        splitter.Feed(buffer, static_cast<size_t>(n));
        std::vector<uint8_t> frame;
        while (splitter.Next(frame)) {
            WritePort(m_server.AnswerHostLinkFrame(frame.data(), frame.size(), peer), generation);
        }
    }
}

}  // namespace finsim

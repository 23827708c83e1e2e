#include "physical/serial_port.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "diagnostics/logger.h"
#include "platform/clock.h"
#include "platform/compiler.h"

namespace {

const char* ParityName(uint8_t parity) {
    static const char* const kNames[] = {"NONE", "ODD", "EVEN", "MARK", "SPACE"};
    return parity < 5 ? kNames[parity] : "(invalid parity)";
}

const char* StopBitsName(uint8_t stopBits) {
    static const char* const kNames[] = {"1", "1.5", "2"};
    return stopBits < 3 ? kNames[stopBits] : "(invalid stop bits)";
}

// Milliseconds elapsed since a high-resolution counter value.
double ElapsedMs(uint64_t since) {
    uint64_t frequency = platform::HighResolutionFrequency();
    if (frequency == 0) return 0.0;
    return static_cast<double>(platform::HighResolutionCounter() - since) * 1000.0 / static_cast<double>(frequency);
}

void SpinFor(double ms) {
    const uint64_t start = platform::HighResolutionCounter();
    platform::Clock& clock = platform::CurrentClock();
    while (ElapsedMs(start) < ms) clock.OnBusyWait();
}

std::string Format(const char* format, ...) HALVORN_PRINTF(1, 2);
std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n < 0) return std::string();
    return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof(buffer) - 1));
}

HRESULT FromWin32(uint32_t error) { return error == 0 ? E_FAIL : static_cast<HRESULT>(0x80070000u | (error & 0xFFFFu)); }

}  // namespace

void PreciseDelayMs(uint32_t ms) {
    if (ms == 0) return;
    if (ms >= 20) {
        platform::Sleep(ms);
        return;
    }
    // Whole milliseconds, as the counter measures them.
    const uint64_t start = platform::HighResolutionCounter();
    platform::Clock& clock = platform::CurrentClock();
    while (static_cast<uint32_t>(ElapsedMs(start)) < ms) clock.OnBusyWait();
}

void PreciseDelayUs(uint32_t us) {
    if (us == 0) return;
    if (us >= 100000) {
        platform::Sleep((us + 500) / 1000);
        return;
    }
    SpinFor(static_cast<double>(us) / 1000.0);
}

CSerialPort::CSerialPort(CIOGlobals* globals, SPhysicalLayerSpy* owner, std::unique_ptr<platform::SerialDevice> device)
    : TIOApi<CIOGlobals>(globals), m_device(device ? std::move(device) : platform::CreateSerialDevice()), m_owner(owner) {}

CSerialPort::~CSerialPort() { Close(); }

void CSerialPort::Configure(const SerialSettings& s) {
    m_line.baudRate = s.baudrate;
    m_line.dataBits = s.dataBits == 7 ? 7 : 8;
    m_line.stopBits = s.stopBits <= 2 ? static_cast<uint8_t>(s.stopBits) : uint8_t{platform::kOneStopBit};
    m_line.parity = s.parity <= 4 ? static_cast<uint8_t>(s.parity) : uint8_t{platform::kParityNone};
    m_line.dtr = s.dtr == 1;
    m_line.rts = s.rts == 1;
    m_toggleWanted = s.rts == 2 || s.rts == 3;
    m_delayBeforeMs = s.delayBeforeMs;
    m_delayAfterMs = s.delayAfterMs;
    m_waitCts = s.waitCts;
    m_ctsTimeoutMs = s.ctsTimeoutMs;
    m_interbyteDelayUs = s.interbyteDelayUs;
    m_interframeDelayMs = s.interframeDelayMs;
    m_suppressEcho = s.supressEcho;
    // Start bit, data bits, parity and stop bits, counted in half bits (1.5 stop bits).
    const uint64_t halfBits = 2u * (1u + m_line.dataBits + (m_line.parity != platform::kParityNone ? 1u : 0u)) +
                              (m_line.stopBits == platform::kOneStopBit ? 2u : m_line.stopBits == platform::kOne5StopBits ? 3u : 4u);
    m_charNs = m_line.baudRate == 0 ? 0 : halfBits * 1000000000u / (2u * m_line.baudRate);
    // Toggle resolution: the system toggles RTS only without delays and CTS
    // wait; whether the port can is known once it is open.
    if (!m_toggleWanted)
        m_rtsMode = m_line.rts ? kRtsOn : kRtsOff;
    else
        m_rtsMode = (m_delayBeforeMs == 0 && m_delayAfterMs == 0 && !m_waitCts) ? kRtsSystemToggle : kRtsLayerToggle;
    m_modeAsked = m_rtsMode;
}

std::string CSerialPort::SystemReason() const { return m_device->LastErrorText(); }

void CSerialPort::ReportShortfall(const platform::SerialDevice::Shortfall& s) {
    if (s.oneAndHalf) Log(LOG_SERIAL, "WARNING: %s has no 1.5 stop bits, using 2", m_path.c_str());
    std::string missing;
    auto add = [&missing](const std::string& what) { missing += (missing.empty() ? "" : ", ") + what; };
    if (s.dataBits) add(Format("%u data bits", unsigned{m_line.dataBits}));
    if (s.parity) add(Format("%s parity", ParityName(m_line.parity)));
    if (s.stopBits) add(Format("%s stop bits", StopBitsName(m_line.stopBits)));
    if (s.baudRate) add(Format("%u baud", m_line.baudRate));
    if (!missing.empty())
        Log(LOG_SERIAL, "WARNING: %s does not take %s; going on with what it took", m_path.c_str(), missing.c_str());
    if (s.modemLines && !m_noModemLinesSaid) {
        m_noModemLinesSaid = true;
        Log(LOG_SERIAL, "WARNING: %s has no modem-control lines; RTS and DTR are not set", m_path.c_str());
    }
}

void CSerialPort::ResolveToggle() {
    if (!m_toggleWanted) return;
    if (m_rtsMode == kRtsLayerToggle) {
        Log(LOG_SERIAL, "RTS toggled by the driver (delays or CTS wait configured)");
        return;
    }
    if (m_device->EnableRs485()) {
        Log(LOG_SERIAL, "RTS toggled by the system driver (RS-485 mode of %s)", m_path.c_str());
        return;
    }
    m_rtsMode = kRtsLayerToggle;
    Log(LOG_SERIAL, "RTS toggled by the driver: %s has no RS-485 mode (%s)", m_path.c_str(), SystemReason().c_str());
}

HRESULT CSerialPort::Open(uint16_t port) {
    m_errorText.clear();
    Log(LOG_SERIAL, "Opening COM%u:%u,%u,%s,%s ...", unsigned{port}, m_line.baudRate, unsigned{m_line.dataBits},
        ParityName(m_line.parity), StopBitsName(m_line.stopBits));
    if (IsOpen()) {
        m_errorText = Format("tried to open port COM%u twice", unsigned{port});
        Log(LOG_SERIAL, "ERROR, already opened");
        return E_FAIL;
    }
    m_path = platform::SerialDevicePath(port);
    if (!m_device->Open(m_path)) {
        uint32_t error = m_device->LastError();
        m_errorText = Format("failed to open port %s (windows error %u): %s", m_path.c_str(), error,
                             SystemReason().c_str());
        Log(LOG_SERIAL, "ERROR, failed to open port %s (%u): %s", m_path.c_str(), error, SystemReason().c_str());
        return E_FAIL;
    }
    if (!m_device->SaveSettings())
        Log(LOG_SERIAL, "WARNING: failed to save previous port state on '%s' (windows error %u): %s", m_path.c_str(),
            m_device->LastError(), SystemReason().c_str());
    platform::SerialDevice::Shortfall shortfall;
    platform::SerialLineSettings line = m_line;
    if (m_toggleWanted) line.rts = false;  // a toggled RTS rests low
    if (!m_device->Configure(line, &shortfall)) {
        uint32_t error = m_device->LastError();
        m_errorText = Format("failed to configure port %s (windows error %u): %s", m_path.c_str(), error,
                             SystemReason().c_str());
        Log(LOG_SERIAL, "ERROR, SetCommState failed (%u): %s", error, SystemReason().c_str());
        Close();
        return E_FAIL;
    }
    ReportShortfall(shortfall);
    m_rtsMode = m_modeAsked;
    ResolveToggle();
    m_lastIoValid = false;
    Log(LOG_SERIAL, "Port opened!");
    ApplyTimeouts();
    return S_OK;
}

void CSerialPort::ApplyTimeouts() {
    if (!IsOpen()) return;
    // Reads wait kIntervalTimeoutMs between bytes and count x 1 ms + the byte
    // time-out in total; writes count x 1 ms + the byte time-out. Applied per
    // call, so only the log line is left to do here.
    Log(LOG_SERIAL, "Timeouts set: %u ms between bytes, 1 ms per byte + %u ms", kIntervalTimeoutMs, m_byteTimeoutMs);
}

void CSerialPort::Close() {
    if (!IsOpen()) return;
    StopWatcher();
    m_device->Close();
    m_aheadHead = m_aheadTail = 0;
    ForgetRuns();
}

void CSerialPort::ForgetRuns() {
    m_run = 0;
    std::fill(std::begin(m_runs), std::end(m_runs), 0u);
}

uint32_t CSerialPort::ExpectedRun() const {
    uint32_t fewest = 0;
    for (uint32_t run : m_runs)
        if (run != 0 && (fewest == 0 || run < fewest)) fewest = run;
    return fewest;
}

bool CSerialPort::AdoptHandle(platform::NativeHandle handle) {
    if (IsOpen()) return false;
    if (!m_device->Adopt(handle)) {
        Log(LOG_SERIAL, "ERROR in GetCommState! (%s)", SystemReason().c_str());
        return false;
    }
    m_path = Format("handle %lld", platform::NativeHandleValue(handle));
    m_lastIoValid = false;
    m_charNs = 0;  // the line's rate was set by whoever opened it
    ForgetRuns();
    ApplyTimeouts();
    return true;
}

void CSerialPort::Abort() { m_device->Abort(); }

void CSerialPort::RecordIo() {
    m_lastIo = platform::HighResolutionCounter();
    m_lastIoValid = true;
}

HRESULT CSerialPort::Write(const uint8_t* data, uint32_t count) {
    if (data == nullptr) return E_POINTER;
    if (!IsOpen()) {
        Log(LOG_TX, " ERROR, port is closed!");
        return E_FAIL;
    }
    if (m_interframeDelayMs != 0 && m_lastIoValid) {
        double elapsed = ElapsedMs(m_lastIo);
        if (elapsed < m_interframeDelayMs) PreciseDelayMs(m_interframeDelayMs - static_cast<uint32_t>(elapsed));
    }
    const uint32_t chunk = m_interbyteDelayUs != 0 ? 1 : count;
    if (count == 0) return S_OK;
    HRESULT result = S_OK;
    uint32_t total = 0;
    for (uint32_t offset = 0; offset < count; offset += chunk) {
        if (m_interbyteDelayUs != 0 && offset != 0) PreciseDelayUs(m_interbyteDelayUs);
        long written = m_device->Write(data + offset, chunk, chunk + m_byteTimeoutMs);
        if (written < 0) {
            Log(LOG_TX, "ERROR(err(%i) != ERROR_IO_PENDING): %s", static_cast<int>(m_device->LastError()),
                SystemReason().c_str());
            result = E_FAIL;
            break;
        }
        if (written > 0) {
            if (m_interbyteDelayUs != 0) m_device->Drain();
            RecordIo();
            total += static_cast<uint32_t>(written);
        }
        if (static_cast<uint32_t>(written) != chunk) {
            Log(LOG_TX, "ERROR(dwWritten(%i) != count(%i))", static_cast<int>(written), static_cast<int>(chunk));
            result = E_FAIL;
            break;
        }
    }
    if (total != 0) {
        if (m_owner) m_owner->OnBytesSent(total);
        LogData(LOG_TX, data, total);
        if (m_suppressEcho) {
            // The whole echo is bounded as a read of the frame is (1 ms a byte
            // plus the byte time-out), not each of its bytes.
            const uint32_t echoStart = platform::GetTickCount();
            const uint64_t echoWindow = uint64_t{total} + m_byteTimeoutMs;
            for (uint32_t i = 0; i < total; ++i) {
                uint8_t echo = 0;
                const uint32_t spent = platform::GetTickCount() - echoStart;
                const uint32_t left =
                    spent >= echoWindow ? 0 : static_cast<uint32_t>(std::min<uint64_t>(echoWindow - spent, kNoBound - 1));
                HRESULT hr = Read(&echo, 1, true, left);
                if (FAILED(hr)) {
                    Log(LOG_RX, "ERROR receiving echo for byte %u of %u (receive failed, hr = %08X)", i + 1, total,
                        static_cast<unsigned>(hr));
                    return hr;
                }
                if (echo != data[i]) {
                    Log(LOG_RX, "ERROR receiving echo for byte %u of %u (received '%02X' instead of '%02X')", i + 1,
                        total, unsigned{echo}, unsigned{data[i]});
                    return E_FAIL;
                }
            }
        }
    }
    return result;
}

HRESULT CSerialPort::Read(uint8_t* buffer, uint32_t count, bool echo, uint32_t boundMs) {
    if (buffer == nullptr) return E_POINTER;
    const char* label = echo ? "ERROR supressing echo" : "ERROR";
    if (!IsOpen()) {
        Log(LOG_RX, "%s, port is closed!", label);
        return E_FAIL;
    }
    long got = ReadInto(buffer, count, boundMs);
    if (m_watching.load(std::memory_order_acquire)) m_rearm.Set();
    if (got < 0) {
        uint32_t error = m_device->LastError();
        Log(LOG_RX, "%s, ReadFile returned %u != ERROR_IO_PENDING: %s", label, error, SystemReason().c_str());
        return FromWin32(error);
    }
    if (!echo && got > 0) {
        if (m_owner) m_owner->OnBytesReceived(static_cast<uint32_t>(got));
        LogData(LOG_RX, buffer, static_cast<uint32_t>(got));
    }
    if (static_cast<uint32_t>(got) == count) {
        RecordIo();
        return S_OK;
    }
    Log(LOG_RX, echo ? " TIMEOUT supressing echo" : " TIMEOUT");
    return IO_E_TIMEOUT;
}

HRESULT CSerialPort::ReadUpTo(uint8_t* buffer, uint32_t max, uint8_t stop, uint32_t* got, uint32_t boundMs) {
    if (buffer == nullptr || got == nullptr) return E_POINTER;
    *got = 0;
    if (max == 0) return E_INVALIDARG;
    const uint32_t start = platform::GetTickCount();
    HRESULT hr = Read(buffer, 1, false, boundMs);
    if (FAILED(hr)) {
        m_run = 0;
        return hr;
    }
    // The rest of a frame follows a character time apart: sleep for as many
    // bytes as recent frames surely had, instead of waking for each.
    const uint32_t expected = ExpectedRun();
    if (buffer[0] != stop && max > 1 && expected != 0 &&
        std::memchr(m_ahead + m_aheadHead, stop, m_aheadTail - m_aheadHead) == nullptr) {
        const uint32_t have = m_run + 1 + (m_aheadTail - m_aheadHead);
        const uint32_t room = max - 1 - std::min(max - 1, m_aheadTail - m_aheadHead);
        if (expected > have && room > 0) {
            uint32_t left = boundMs;
            if (boundMs != kNoBound) {
                const uint32_t spent = platform::GetTickCount() - start;
                left = spent >= boundMs ? 0 : boundMs - spent;
            }
            PauseForBytes(std::min(expected - have, room), left);
        }
    }
    uint32_t more = 0;
    if (buffer[0] != stop && max > 1 && m_aheadHead < m_aheadTail) {
        const uint32_t ahead = std::min(max - 1, m_aheadTail - m_aheadHead);
        const void* end = std::memchr(m_ahead + m_aheadHead, stop, ahead);
        more = TakeAhead(buffer + 1, end ? static_cast<uint32_t>(static_cast<const uint8_t*>(end) -
                                                                  (m_ahead + m_aheadHead)) + 1
                                         : ahead);
        if (m_owner) m_owner->OnBytesReceived(more);
        LogData(LOG_RX, buffer + 1, more);
    }
    *got = 1 + more;
    m_run += *got;
    if (buffer[*got - 1] == stop) {
        m_runs[m_nextRun] = m_run;
        m_nextRun = (m_nextRun + 1) % kRunsKept;
        m_run = 0;
    }
    return S_OK;
}

uint32_t CSerialPort::TakeAhead(uint8_t* out, uint32_t count) {
    uint32_t n = std::min(count, m_aheadTail - m_aheadHead);
    std::memcpy(out, m_ahead + m_aheadHead, n);
    m_aheadHead += n;
    if (m_aheadHead == m_aheadTail) m_aheadHead = m_aheadTail = 0;
    return n;
}

// Bytes read ahead first, then what the device has now (one call for a
// whole reply), then a timed read of the rest. Bytes read, or -1.
long CSerialPort::ReadInto(uint8_t* buffer, uint32_t count, uint32_t boundMs) {
    uint32_t got = TakeAhead(buffer, count);
    if (got == count) return got;
    long now = m_device->ReadAvailable(m_ahead, kAheadSize);
    uint64_t waitStart = 0;  // when this call found nothing (0: it did not)
    if (now == 0 && boundMs != 0) {
        // On a fast line the data is often there a few microseconds later:
        // look again while that has paid lately, then sleep.
        waitStart = SpinNowNs();
        if (m_readSpin.Spin([&] { return (now = m_device->ReadAvailable(m_ahead, kAheadSize)) != 0; }) && now > 0)
            m_readSpin.Record(SpinNowNs() - waitStart);
    }
    if (now < 0) return got > 0 ? static_cast<long>(got) : -1;
    m_aheadTail = static_cast<uint32_t>(now);
    got += TakeAhead(buffer + got, count - got);
    if (got == count || boundMs == 0) return got;
    // Bytes came and more are due: they are on the line, a character time apart.
    if (got > 0) {
        PauseForBytes(count - got, boundMs);
        got += TakeAhead(buffer + got, count - got);
        if (got == count) return got;
    }
    // Lines staged for the traced request are written before the timed read sleeps.
    if (CIOGlobals* globals = Globals()) WriteStagedLines(globals->Logger());
    const uint32_t totalMs = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{count} + m_byteTimeoutMs, boundMs));
    if (waitStart == 0) waitStart = SpinNowNs();
    long rest = m_device->Read(buffer + got, count - got, kIntervalTimeoutMs, totalMs);
    if (rest > 0) m_readSpin.Record(SpinNowNs() - waitStart);
    if (rest < 0) return got > 0 ? static_cast<long>(got) : -1;
    return static_cast<long>(got) + rest;
}

long CSerialPort::FillAhead() {
    if (m_aheadHead > 0) {
        std::memmove(m_ahead, m_ahead + m_aheadHead, m_aheadTail - m_aheadHead);
        m_aheadTail -= m_aheadHead;
        m_aheadHead = 0;
    }
    if (m_aheadTail == kAheadSize) return 0;
    long n = m_device->ReadAvailable(m_ahead + m_aheadTail, kAheadSize - m_aheadTail);
    if (n > 0) m_aheadTail += static_cast<uint32_t>(n);
    return n;
}

void CSerialPort::PauseForBytes(uint32_t bytes, uint32_t boundMs) {
    // Woken a character before the last, so the last is read as it comes.
    if (m_charNs < kPauseMinCharNs || bytes < 3) return;
    uint64_t us = ((bytes - 1) * m_charNs + 999) / 1000;
    if (boundMs != kNoBound) us = std::min<uint64_t>(us, uint64_t{boundMs} * 1000);
    // A test clock shortens real waits; this one too.
    const uint32_t ms = static_cast<uint32_t>(std::min<uint64_t>((us + 999) / 1000, 0xFFFFFFFFu));
    const uint32_t realMs = platform::CurrentClock().RealWaitMs(ms);
    if (realMs < ms) us = uint64_t{realMs} * 1000;
    if (us == 0) return;
    if (CIOGlobals* globals = Globals()) WriteStagedLines(globals->Logger());
    if (!m_device->Pause(static_cast<uint32_t>(std::min<uint64_t>(us, 0xFFFFFFFFu)))) return;  // aborted
    FillAhead();
}

bool CSerialPort::BeginTransmit() {
    DrainInput();
    if (m_rtsMode != kRtsLayerToggle) return true;
    m_device->SetRts(true);
    PreciseDelayMs(m_delayBeforeMs);
    if (m_waitCts) {
        const uint32_t start = platform::GetTickCount();
        platform::Clock& clock = platform::CurrentClock();
        for (;;) {
            uint32_t status = 0;
            if (m_device->GetModemStatus(&status) && (status & platform::kModemCts) != 0) break;
            if (platform::GetTickCount() - start > m_ctsTimeoutMs) {
                Log(LOG_TX, "ERROR, CTS not set within %u ms, frame not sent", m_ctsTimeoutMs);
                m_device->SetRts(false);
                return false;
            }
            clock.OnBusyWait();
        }
    }
    return true;
}

bool CSerialPort::EndTransmit() {
    if (IsOpen()) m_device->Drain();
    if (m_rtsMode == kRtsLayerToggle) {
        PreciseDelayMs(m_delayAfterMs);
        m_device->SetRts(false);
    }
    return true;
}

void CSerialPort::DrainInput() {
    if (!IsOpen()) return;
    DropAhead();
    m_device->Purge();
    // Within the byte time-out (the layer's time-out) too: a line that keeps
    // talking delays the frame by no more than a reply may take.
    const uint32_t limit = std::min(kDrainLimitMs, m_byteTimeoutMs);
    m_run = 0;  // a new exchange: what was read of a frame so far is gone
    const uint32_t start = platform::GetTickCount();
    while (platform::GetTickCount() - start < limit && m_device->BytesWaiting() > 0) {
        const long n = m_device->ReadAvailable(m_ahead, kAheadSize);
        if (n <= 0) break;
        m_aheadHead = 0;
        m_aheadTail = static_cast<uint32_t>(n);
        DropAhead();
    }
}

void CSerialPort::DropAhead() {
    const uint32_t head = m_aheadHead;
    const uint32_t n = m_aheadTail - head;
    m_aheadHead = m_aheadTail = 0;
    if (n == 0) return;
    if (m_owner) m_owner->OnBytesReceived(n);
    LogData(LOG_RX, m_ahead + head, n);
}

bool CSerialPort::IsDataAvailable() {
    if (!IsOpen()) return false;
    if (!m_watching.load(std::memory_order_acquire)) {
        m_watcherStop.ResetEvent();
        m_watching.store(true, std::memory_order_release);
        try {
            m_watcher = std::thread([this] { WatcherBody(); });
        } catch (const std::system_error&) {
            m_watching.store(false, std::memory_order_release);
        }
    }
    return m_aheadTail > m_aheadHead || m_device->BytesWaiting() > 0;
}

void CSerialPort::WatcherBody() {
    platform::Event* rearmOrStop[] = {&m_rearm, &m_watcherStop};
    for (;;) {
        int rc = m_device->WaitReadable(m_watcherStop, platform::kInfinite);
        if (m_watcherStop.IsSet()) return;
        if (rc == 1) m_commEvent.Set();
        // Wait until the owner has read (or the device hung up: until Close),
        // so unread input is announced once and not spun on.
        if (rc != 0 && platform::WaitForEvents(rearmOrStop, 2, platform::kInfinite) == platform::kWaitObject0 + 1)
            return;
    }
}

void CSerialPort::StopWatcher() {
    if (!m_watching.load(std::memory_order_acquire)) return;
    m_watcherStop.Set();
    if (m_watcher.joinable()) m_watcher.join();
    m_watching.store(false, std::memory_order_release);
}

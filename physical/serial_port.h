// CSerialPort: one COM port of a physical layer, on platform/serial_port.h.
//  - Open (COMn, mapped to a device by the machine settings) or AdoptHandle
//    (a descriptor the modem layer already opened); Close restores the
//    settings found at opening.
//  - Write sends a frame whole, or byte by byte with an inter-byte delay,
//    after the inter-frame delay; with echo suppression it reads back and
//    compares one echo byte per byte sent, the whole echo within the frame's
//    length in ms plus the byte time-out. Read waits 250 ms between bytes and
//    count ms plus the byte time-out in total, and never beyond its bound.
//  - Reads wait in the system: bytes that are known to be on their way (the
//    rest of a count, or of a frame as long as the shortest recent one up to
//    its stop byte) are slept for at the line's character time instead of
//    waking for each; a read spins before it sleeps only while recent data
//    came within a few microseconds (a fast line), as AdaptiveSpin learns.
//  - BeginTransmit / EndTransmit frame a write: input drained (for at most
//    1000 ms and the byte time-out; dropped bytes are counted and dumped), and in the
//    layer-toggle RTS mode RTS raised, delay, optional CTS wait, and after the
//    drain to the wire a delay and RTS dropped.
//  - Bytes moved are reported to the owner (SPhysicalLayerSpy) and dumped
//    under "TX: " / "RX: "; echo bytes are neither counted nor dumped.
// Threads: everything runs on the owning layer thread, except Abort (any
// thread: ends a running read or write) and the character watcher, which only
// waits for input and sets the comm event.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "config/settings.h"
#include "physical/adaptive_spin.h"
#include "platform/serial_port.h"
#include "platform/sync.h"
#include "runtime/globals.h"
#include "runtime/interfaces.h"

// Waits of the serial paths: 20 ms or more (100000 us or more) sleep, shorter
// ones spin on the high-resolution counter.
void PreciseDelayMs(uint32_t ms);
void PreciseDelayUs(uint32_t us);

class CSerialPort : public TIOApi<CIOGlobals> {
public:
    enum RtsMode : uint32_t { kRtsOff = 0, kRtsOn = 1, kRtsSystemToggle = 2, kRtsLayerToggle = 3 };
    static constexpr uint32_t kDefaultByteTimeoutMs = 200;
    static constexpr uint32_t kIntervalTimeoutMs = 250;
    static constexpr uint32_t kDrainLimitMs = 1000;
    // Lines with shorter characters than this get many bytes per wake-up
    // anyway: no sleeping for bytes on the way there.
    static constexpr uint64_t kPauseMinCharNs = 20000;

    // device: the line to use; the termios device when null.
    CSerialPort(CIOGlobals* globals, SPhysicalLayerSpy* owner,
                std::unique_ptr<platform::SerialDevice> device = nullptr);
    ~CSerialPort() override;
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // Takes the line settings, the RTS/DTR mapping (with the toggle
    // resolution), the delays and echo suppression. Before Open.
    void Configure(const SerialSettings& settings);

    HRESULT Open(uint16_t port);
    void Close();
    void ApplyTimeouts();
    HRESULT Write(const uint8_t* data, uint32_t count);
    // boundMs caps the whole wait (a request's time left): 0 takes only what
    // has arrived, without waiting.
    static constexpr uint32_t kNoBound = 0xFFFFFFFFu;
    HRESULT Read(uint8_t* buffer, uint32_t count, bool echo, uint32_t boundMs = kNoBound);
    // Reads one byte as Read does, then takes the bytes already read ahead
    // after it, up to and including the first `stop`, at most max in all.
    HRESULT ReadUpTo(uint8_t* buffer, uint32_t max, uint8_t stop, uint32_t* got, uint32_t boundMs = kNoBound);
    bool BeginTransmit();
    bool EndTransmit();
    void DrainInput();
    bool IsDataAvailable();
    bool AdoptHandle(platform::NativeHandle handle);
    // Ends a running read or write at once (any thread).
    void Abort();

    bool IsOpen() const { return m_device->IsOpen(); }
    // The device went away (unplugged adapter, closed pseudo-terminal master).
    bool DeviceLost() const { return m_device->DeviceLost(); }
    // Looks, without waiting, whether the device went away since the last I/O.
    bool CheckDeviceLost() { return m_device->DeviceLost() || m_device->CheckHangUp(); }
    const std::string& ErrorText() const { return m_errorText; }
    const std::string& DevicePath() const { return m_path; }
    void SetByteTimeout(uint32_t ms) { m_byteTimeoutMs = ms; }
    uint32_t ByteTimeout() const { return m_byteTimeoutMs; }
    uint32_t Mode() const { return m_rtsMode; }
    // Nanoseconds one character takes on the line (start, data, parity and
    // stop bits); 0 for an adopted handle, whose rate is not ours to know.
    uint64_t CharacterNs() const { return m_charNs; }
    // The fewest bytes, up to and including the stop byte, of the frames
    // ReadUpTo completed lately (0: none yet): what a frame's first byte is
    // surely followed by, so ReadUpTo sleeps for them.
    uint32_t ExpectedRun() const;
    const platform::SerialLineSettings& LineSettings() const { return m_line; }
    platform::Event& CommEvent() { return m_commEvent; }
    platform::SerialDevice& Device() { return *m_device; }

private:
    // Starts the RS-485 mode or falls back to the layer toggle, with its log line.
    void ResolveToggle();
    void ReportShortfall(const platform::SerialDevice::Shortfall& s);
    void StopWatcher();
    void WatcherBody();
    void RecordIo();
    // Bytes read ahead of the caller (a reply arrives in one piece but is read byte by byte).
    uint32_t TakeAhead(uint8_t* out, uint32_t count);
    // Drops what was read ahead, counted as received and dumped.
    void DropAhead();
    long ReadInto(uint8_t* buffer, uint32_t count, uint32_t boundMs);
    // Sleeps while `bytes` more are on their way (at least two character
    // times' worth, within boundMs), then reads what came into the read-ahead.
    void PauseForBytes(uint32_t bytes, uint32_t boundMs);
    // Reads what the device has now after the read-ahead; bytes added, or -1.
    long FillAhead();
    void ForgetRuns();
    std::string SystemReason() const;

    static constexpr uint32_t kAheadSize = 512;

    std::unique_ptr<platform::SerialDevice> m_device;
    uint8_t m_ahead[kAheadSize];
    uint32_t m_aheadHead = 0;
    uint32_t m_aheadTail = 0;
    uint32_t m_byteTimeoutMs = kDefaultByteTimeoutMs;
    uint64_t m_charNs = 0;        // see CharacterNs
    static constexpr uint32_t kRunsKept = 8;
    uint32_t m_run = 0;               // bytes ReadUpTo handed out since the last stop byte
    uint32_t m_runs[kRunsKept] = {};  // the last frames' lengths (0: none), see ExpectedRun
    uint32_t m_nextRun = 0;
    AdaptiveSpin m_readSpin;      // from an empty look to the data's arrival
    platform::SerialLineSettings m_line;
    uint32_t m_rtsMode = kRtsOff;
    uint32_t m_modeAsked = kRtsOff;  // before the port said whether it has RS-485
    bool m_toggleWanted = false;  // RTS 2 or 3 asked
    uint32_t m_delayBeforeMs = 0;
    uint32_t m_delayAfterMs = 0;
    bool m_waitCts = false;
    uint32_t m_ctsTimeoutMs = 0;
    uint32_t m_interbyteDelayUs = 0;
    uint32_t m_interframeDelayMs = 0;
    bool m_suppressEcho = false;
    uint64_t m_lastIo = 0;
    bool m_lastIoValid = false;
    std::string m_errorText;
    std::string m_path;
    SPhysicalLayerSpy* m_owner;
    bool m_noModemLinesSaid = false;  // the "no modem-control lines" line is written once
    platform::Event m_commEvent{platform::Event::Reset::Auto};
    platform::Event m_watcherStop{platform::Event::Reset::Manual};
    platform::Event m_rearm{platform::Event::Reset::Auto};
    std::atomic<bool> m_watching{false};
    std::thread m_watcher;
};

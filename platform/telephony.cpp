// The line engine of platform/telephony.h: applications, lines and calls in
// one registry, and a worker thread per open line that owns the modem device
// and speaks the Hayes command set to it. Notifications are posted to the
// application's thread and run its callback when that thread dispatches them.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/message_queue.h"
#include "platform/pty.h"
#include "platform/serial_port.h"
#include "platform/sync.h"
#include "platform/telephony.h"
#include "platform/telephony_bridge.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace platform {
namespace {

constexpr uint32_t kVersionLow = 0x00010003;
constexpr uint32_t kVersionHigh = 0x00010004;
constexpr uint32_t kCommandAnswerMs = 2000;  // OK to the init string or ATH; the end of an aborted dial
constexpr uint32_t kDialResultMs = 60000;    // the result code of ATD or ATA
// A dial or answer request is replied to at its first result code, or once
// this long passed without ERROR: the modem took the command and works on it.
constexpr uint32_t kAcceptWindowMs = 1000;
constexpr uint32_t kDtrHoldMs = 500;      // DTR held low to make the modem hang up
constexpr uint32_t kCarrierPollMs = 200;  // DCD is looked at this often in a call
// After a carrier loss the byte stream stays open for the caller to read what
// came before it, until the caller closes it or at most this long; looked at
// this often.
constexpr uint32_t kDrainMs = 2000;
constexpr uint32_t kDrainPollMs = 10;
constexpr size_t kMaxResultLine = 256;    // a longer line without an end is noise
constexpr size_t kRelayChunk = 4096;
constexpr size_t kRelayLimit = 64 * 1024;  // bytes held for one side before its source is no longer read
constexpr size_t kMaxNumber = 64;
constexpr char kNoCarrier[] = "NO CARRIER";
constexpr size_t kNoCarrierLength = sizeof(kNoCarrier) - 1;

uint64_t Now() { return CurrentClock().NowMs(); }

enum class RequestKind { MakeCall, Answer, Drop, Abandon, Close };

struct Request {
    RequestKind kind = RequestKind::Close;
    CallHandle call = 0;
    int32_t id = 0;
    std::string number;
};

struct AppEntry {
    LineCallback callback = nullptr;
    uint32_t threadId = 0;
    std::vector<LineDeviceEntry> devices;  // as read by LineInitialize: the device indexes
};

struct CallEntry {
    LineHandle line = 0;
    uint32_t state = kCallStateIdle;
    uint32_t rate = 0;
    bool answering = false;
    std::string slavePath;  // the pty of the connected call's byte stream, empty when none
};

struct LineEntry {
    LineHandle id = 0;
    LineApp app = 0;
    uintptr_t instance = 0;
    LineDeviceEntry device;
    Event wake;  // auto-reset: a request is queued
    // The rest is guarded by the registry's lock.
    std::deque<Request> requests;
    CallHandle active = 0;  // the call that holds the line (offered, dialling, connected)
    uint32_t lineStates = 0;
    uint32_t addressStates = 0;
    bool closing = false;
    bool failed = false;  // the device went away
    std::unique_ptr<Thread> worker;
};

struct Registry {
    std::mutex lock;
    std::map<LineApp, AppEntry> apps;
    std::map<LineHandle, std::shared_ptr<LineEntry>> lines;
    std::map<CallHandle, CallEntry> calls;
    uint32_t nextApp = 1;
    uint32_t nextLine = 1;
    uint32_t nextCall = 1;
    int32_t nextRequest = 1;
};

// Never destroyed: a worker that outlived its bounded join may still end
// during process exit.
Registry& TheRegistry() {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* registry = new (storage) Registry;
    return *registry;
}

template <typename Map>
uint32_t NewHandle(uint32_t* counter, const Map& used) {
    for (;;) {
        const uint32_t handle = (*counter)++;
        if (*counter == 0) *counter = 1;
        if (handle != 0 && used.find(handle) == used.end()) return handle;
    }
}

int32_t NewRequestId(Registry& r) {
    const int32_t id = r.nextRequest;
    r.nextRequest = id == INT32_MAX ? 1 : id + 1;
    return id;
}

// Posts one notification to the application's thread. It is dropped there
// when the application, the line or the call (where named) is gone by then.
void PostLocked(Registry& r, LineApp app, LineHandle line, CallHandle call, uint32_t device, uint32_t message,
                uintptr_t instance, uintptr_t p1, uintptr_t p2) {
    auto it = r.apps.find(app);
    if (it == r.apps.end()) return;
    const LineCallback callback = it->second.callback;
    PostToThread(it->second.threadId, [=] {
        {
            Registry& reg = TheRegistry();
            std::lock_guard<std::mutex> guard(reg.lock);
            if (reg.apps.count(app) == 0) return;
            if (line != 0 && reg.lines.count(line) == 0) return;
            if (call != 0 && reg.calls.count(call) == 0) return;
        }
        callback(device, message, instance, p1, p2, 0);
    });
}

uintptr_t ResultParam(int32_t result) { return static_cast<uintptr_t>(static_cast<uint32_t>(result)); }

// A dial string of the Hayes command set only: it becomes part of a command
// line, so a CR or ';' could otherwise run commands of its own.
bool DialableNumber(const char* number) {
    const size_t length = std::strlen(number);
    if (length == 0 || length > kMaxNumber) return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = number[i];
        if (c >= '0' && c <= '9') continue;
        if (std::strchr("*#+,-(). WwPpTt!@ABCDabcd", c) == nullptr) return false;
    }
    return true;
}

bool SupportedVersion(uint32_t version) { return version >= kVersionLow && version <= kVersionHigh; }

bool PlainAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

using Ready = detail::LineIoReady;

// One wait for the wake event (may be null), the device and the pty master
// as asked, at most until deadline on the engine clock (0: none).
Ready WaitReady(Event* wake, NativeHandle device, bool deviceIn, bool deviceOut, NativeHandle pty, bool ptyIn,
                bool ptyOut, uint64_t deadline) {
    uint32_t timeout = kInfinite;
    if (deadline != 0) {
        const uint64_t now = Now();
        if (now >= deadline) return Ready{};
        timeout = static_cast<uint32_t>(std::min<uint64_t>(deadline - now, kInfinite - 1));
    }
    return detail::WaitLineIo(wake, device, deviceIn, deviceOut, pty, ptyIn, ptyOut, timeout);
}

// The modem device with the bytes read from it that are not yet taken, cut
// into result lines in command mode.
class ModemPort {
public:
    ModemPort(std::unique_ptr<SerialDevice> device, uint32_t baud) : m_device(std::move(device)), m_baud(baud) {}
    ~ModemPort() { Close(); }
    ModemPort(const ModemPort&) = delete;
    ModemPort& operator=(const ModemPort&) = delete;

    SerialDevice& Device() { return *m_device; }
    NativeHandle Handle() const { return m_device->Handle(); }
    bool Lost() const { return m_lost; }
    // Engine time of the last byte on the line, either way: the last byte
    // written has left the port, or the last byte read came in.
    uint64_t LastActivity() const { return std::max(m_lastSent, m_lastReceived); }

    // Opens and configures the device of a modem section (DTR and RTS on),
    // its input cleared; 0, or an error with the system's reason.
    int32_t Open(const LineDeviceEntry& entry, std::string* reason) {
        m_input.clear();
        m_afterCr = false;
        m_lost = false;
        if (!m_device->Open(entry.device)) {
            *reason = "cannot open " + entry.device + ": " + m_device->LastErrorText();
            return kLineErrResourceUnavail;
        }
        SerialLineSettings settings;
        settings.baudRate = entry.baud;
        settings.dtr = true;
        settings.rts = true;
        m_device->SaveSettings();
        SerialDevice::Shortfall shortfall;
        if (!m_device->Configure(settings, &shortfall)) {
            *reason = "cannot configure " + entry.device + ": " + m_device->LastErrorText();
            m_device->Close();
            return kLineErrResourceUnavail;
        }
        m_device->Purge();
        return 0;
    }
    // Closes the device (on a real line this drops DTR); Open may follow.
    void Close() {
        m_device->Close();
        m_input.clear();
        m_afterCr = false;
    }

    // Writes a command (or the escape) in full; false when the device fails.
    bool Send(const std::string& text) {
        const uint64_t now = Now();
        const long written =
            m_device->Write(reinterpret_cast<const uint8_t*>(text.data()), text.size(), kCommandAnswerMs);
        if (written < 0 && m_device->DeviceLost()) m_lost = true;
        if (written > 0) m_lastSent = now + TransmitMs(static_cast<size_t>(written));
        return written == static_cast<long>(text.size());
    }
    // Writes what the device takes now; the bytes written, -1 when it failed.
    long SendSome(const uint8_t* data, size_t count) {
        const uint64_t now = Now();
        const long written = m_device->Write(data, count, 0);
        if (written < 0) {
            m_lost = true;
            return -1;
        }
        if (written > 0) m_lastSent = now + TransmitMs(static_cast<size_t>(written));
        return written;
    }

    // Reads what the device has into the input; false when it is gone.
    bool Fill() {
        uint8_t buffer[kRelayChunk];
        for (;;) {
            const long n = m_device->ReadAvailable(buffer, sizeof(buffer));
            if (n < 0) {
                m_lost = true;
                return false;
            }
            if (n == 0) return true;
            m_lastReceived = Now();
            m_input.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
            if (m_input.size() >= kRelayLimit) return true;
        }
    }

    // The next result line of the input (ended by CR or LF; empty lines
    // skipped, blanks around it trimmed); false when no line is complete.
    bool NextLine(std::string* line) {
        for (;;) {
            SkipLineFeed();
            const size_t end = m_input.find_first_of("\r\n");
            if (end == std::string::npos) {
                // A line that never ends is noise: keep only a tail to find the next one.
                if (m_input.size() > kMaxResultLine) m_input.erase(0, m_input.size() - kMaxResultLine);
                return false;
            }
            std::string text = m_input.substr(0, end);
            m_afterCr = m_input[end] == '\r';
            m_input.erase(0, end + 1);
            const size_t first = text.find_first_not_of(" \t");
            if (first == std::string::npos) continue;
            const size_t last = text.find_last_not_of(" \t");
            *line = text.substr(first, last - first + 1);
            return true;
        }
    }

    // The raw input of data mode, without the LF that ended the last result line.
    std::string TakeInput() {
        SkipLineFeed();
        std::string out;
        out.swap(m_input);
        return out;
    }
    // Gives bytes back to the front of the input (they follow a data stream's end).
    void PutBack(const std::string& bytes) { m_input.insert(0, bytes); }
    // Forgets what the modem said so far, including what waits unread.
    void DropInput() {
        Fill();
        m_input.clear();
        m_afterCr = false;
    }

private:
    void SkipLineFeed() {
        if (m_afterCr && !m_input.empty()) {
            if (m_input[0] == '\n') m_input.erase(0, 1);
            m_afterCr = false;
        }
    }
    uint64_t TransmitMs(size_t bytes) const {
        const uint64_t baud = m_baud != 0 ? m_baud : 9600;
        return (static_cast<uint64_t>(bytes) * 10 * 1000 + baud - 1) / baud;
    }

    std::unique_ptr<SerialDevice> m_device;
    uint32_t m_baud;
    std::string m_input;
    bool m_afterCr = false;  // the last line ended with CR: a LF right after belongs to it
    bool m_lost = false;
    uint64_t m_lastSent = 0;
    uint64_t m_lastReceived = 0;
};

std::atomic<std::unique_ptr<SerialDevice> (*)()> g_deviceFactory{nullptr};
thread_local std::string g_openErrorText;  // the reason of this thread's last failed LineOpen

// What a line of the modem says to the init string: its echo or other text
// (nothing yet), OK, or ERROR.
enum class InitAnswer { None, Ok, Error };
InitAnswer ClassifyInitAnswer(const std::string& line, const std::string& init) {
    if (EqualsNoCase(line, init)) return InitAnswer::None;  // the echo
    if (EqualsNoCase(line, "OK")) return InitAnswer::Ok;
    if (EqualsNoCase(line, "ERROR")) return InitAnswer::Error;
    return InitAnswer::None;
}

std::string NoInitAnswer(const LineDeviceEntry& entry) {
    return "no answer to the init string '" + entry.init + "' within " + std::to_string(kCommandAnswerMs) + " ms";
}
std::string InitRefused(const LineDeviceEntry& entry) { return "the init string '" + entry.init + "' was answered ERROR"; }

// Opens the device of a modem section and has it take the init string; 0,
// or an error with the reason.
int32_t OpenModem(const LineDeviceEntry& entry, std::unique_ptr<ModemPort>* out, std::string* reason) {
    if (entry.device.empty()) {
        *reason = "the modem section names no Device";
        return kLineErrResourceUnavail;
    }
    auto factory = g_deviceFactory.load();
    std::unique_ptr<SerialDevice> device = factory ? factory() : CreateSerialDevice();
    if (!device) {
        *reason = "no serial device";
        return kLineErrResourceUnavail;
    }
    auto port = std::make_unique<ModemPort>(std::move(device), entry.baud);
    const int32_t opened = port->Open(entry, reason);
    if (opened != 0) return opened;
    const uint64_t deadline = Now() + kCommandAnswerMs;
    if (!port->Send(entry.init + "\r")) {
        *reason = "cannot write to " + entry.device + ": " + port->Device().LastErrorText();
        return kLineErrResourceUnavail;
    }
    for (;;) {
        std::string line;
        while (port->NextLine(&line)) {
            switch (ClassifyInitAnswer(line, entry.init)) {
                case InitAnswer::Ok: *out = std::move(port); return 0;
                case InitAnswer::Error: *reason = InitRefused(entry); return kLineErrResourceUnavail;
                case InitAnswer::None: break;
            }
        }
        if (Now() >= deadline) {
            *reason = NoInitAnswer(entry);
            return kLineErrResourceUnavail;
        }
        Ready ready = WaitReady(nullptr, port->Handle(), true, false, kInvalidNativeHandle, false, false, deadline);
        if (ready.device && !port->Fill()) {
            *reason = entry.device + " failed: " + port->Device().LastErrorText();
            return kLineErrResourceUnavail;
        }
    }
}

// What a result code of ATD or ATA means for the call.
enum class Result { None, Echo, Connect, Busy, NoAnswer, NoDialtone, NoCarrier, Error };

Result Classify(const std::string& line, const std::string& command) {
    if (EqualsNoCase(line, command)) return Result::Echo;
    if (EqualsNoCase(line, "CONNECT") ||
        (line.size() > 8 && EqualsNoCase(line.substr(0, 7), "CONNECT") && (line[7] == ' ' || line[7] == '/')))
        return Result::Connect;
    if (EqualsNoCase(line, "BUSY")) return Result::Busy;
    if (EqualsNoCase(line, "NO ANSWER")) return Result::NoAnswer;
    if (EqualsNoCase(line, "NO DIALTONE") || EqualsNoCase(line, "NO DIAL TONE")) return Result::NoDialtone;
    if (EqualsNoCase(line, "NO CARRIER")) return Result::NoCarrier;
    if (EqualsNoCase(line, "ERROR")) return Result::Error;
    return Result::None;
}

// The rate of "CONNECT 9600" (digits after the word, up to a non-digit); 0 when none.
uint32_t ConnectRate(const std::string& line) {
    uint64_t rate = 0;
    size_t i = 7;
    while (i < line.size() && line[i] == ' ') ++i;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        rate = rate * 10 + static_cast<uint64_t>(line[i] - '0');
        if (rate > UINT32_MAX) return 0;
    }
    return static_cast<uint32_t>(rate);
}

// The worker of one open line: owns the modem port and, in a call, the pty
// pair of its byte stream.
class LineWorker {
public:
    LineWorker(std::shared_ptr<LineEntry> line, std::unique_ptr<ModemPort> port)
        : m_line(std::move(line)), m_port(std::move(port)) {}
    ~LineWorker() {
        ClosePty();
        CloseRetired();
    }

    void Run() {
        while (!m_exit) {
            ServeRequests();
            if (m_exit) break;
            const bool connected = m_mode == Mode::Connected;
            const bool ptyOpen = m_pty.master != kInvalidNativeHandle;
            const bool deviceIn = m_mode != Mode::Lost && (!connected || m_toPty.size() < kRelayLimit);
            const bool deviceOut = connected && !m_toDevice.empty();
            const bool ptyIn = connected && ptyOpen && m_ptyReadable && m_toDevice.size() < kRelayLimit;
            const bool ptyOut = ptyOpen && !m_toPty.empty();
            Ready ready = WaitReady(&m_line->wake, m_port->Handle(), deviceIn, deviceOut, m_pty.master, ptyIn, ptyOut,
                                    NextDeadline());
            if (ready.device && m_mode != Mode::Lost) {
                if (!m_port->Fill()) {
                    OnDeviceLost();
                    continue;
                }
            }
            if (connected) {
                Relay(ready);
                if (m_port->Lost()) {
                    OnDeviceLost();
                    continue;
                }
            }
            if (m_mode != Mode::Connected && m_mode != Mode::Lost) ReadLines();
            CheckTimes();
            CheckRetired();
            if (m_port->Lost() && m_mode != Mode::Lost) OnDeviceLost();
        }
    }

private:
    // Giving a call up: Aborting (a dial), DtrHold, EscapeBefore, EscapeAfter
    // (the escape's OK), HangingUp (ATH's OK); a step left unanswered falls
    // back to DtrHold and then to Resetting (the device closed) and Reinit
    // (opened again, the init string's OK): only an answer ends it as done.
    enum class Mode {
        Command,
        Awaiting,
        Aborting,
        Connected,
        DtrHold,
        EscapeBefore,
        EscapeAfter,
        HangingUp,
        Resetting,
        Reinit,
        Lost
    };

    // What ends a call that is given up (dropped, abandoned, timed out, the line closed).
    struct Finish {
        int32_t dropRequest = 0;   // replied to at the end
        bool postState = false;    // the call's final state is posted
        uint32_t state = kCallStateIdle;
        uint32_t mode = 0;
        bool exitAfter = false;    // the line is closing
    };

    // ---- requests

    void ServeRequests() {
        // Requests wait while a hang-up or an abort runs; those end within their bounds.
        if (m_mode != Mode::Command && m_mode != Mode::Awaiting && m_mode != Mode::Connected && m_mode != Mode::Lost)
            return;
        Registry& r = TheRegistry();
        for (;;) {
            Request request;
            {
                std::lock_guard<std::mutex> guard(r.lock);
                if (m_line->requests.empty()) return;
                request = std::move(m_line->requests.front());
                m_line->requests.pop_front();
            }
            Serve(request);
            if (m_exit || (m_mode != Mode::Command && m_mode != Mode::Awaiting && m_mode != Mode::Connected &&
                           m_mode != Mode::Lost))
                return;
        }
    }

    void Serve(const Request& request) {
        const bool ours = request.call != 0 && request.call == m_call;
        switch (request.kind) {
            case RequestKind::MakeCall:
            case RequestKind::Answer:
                if (m_mode != Mode::Command || m_call != 0) {
                    PostReply(request.id, m_mode == Mode::Lost ? kLineErrResourceUnavail : kLineErrCallUnavail);
                    SetCallState(request.call, kCallStateDisconnected, kDisconnectUnknown);
                    return;
                }
                StartCall(request);
                return;
            case RequestKind::Drop:
                if (ours) {
                    Finish finish;
                    finish.dropRequest = request.id;
                    finish.postState = true;
                    GiveUp(finish);
                } else {
                    DropEndedCall(request);
                }
                return;
            case RequestKind::Abandon:
                if (ours) GiveUp(Finish{});
                else ReleaseLine(request.call);
                return;
            case RequestKind::Close: {
                Finish finish;
                finish.exitAfter = true;
                if (m_call != 0) GiveUp(finish);
                else m_exit = true;
                return;
            }
        }
    }

    // A drop of a call this worker does not work on: offered, or already ended.
    void DropEndedCall(const Request& request) {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.calls.find(request.call);
        const bool live = it != r.calls.end() && it->second.state != kCallStateIdle;
        PostLocked(r, m_line->app, m_line->id, 0, 0, kLineReply, m_line->instance, static_cast<uintptr_t>(request.id),
                   ResultParam(live || it == r.calls.end() ? 0 : kLineErrInvalCallState));
        if (live) SetCallStateLocked(r, request.call, kCallStateIdle, 0);
        if (m_line->active == request.call) m_line->active = 0;
    }

    void ReleaseLine(CallHandle call) {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> guard(r.lock);
        if (m_line->active == call) m_line->active = 0;
    }

    // Sends ATD<number> or ATA; the result comes in as a line.
    void StartCall(const Request& request) {
        m_call = request.call;
        m_pendingRequest = request.id;
        m_dialing = request.kind == RequestKind::MakeCall;
        m_command = m_dialing ? "ATD" + request.number : "ATA";
        const uint64_t now = Now();
        m_deadline = now + kDialResultMs;
        m_replyDeadline = now + kAcceptWindowMs;
        m_port->DropInput();
        m_mode = Mode::Awaiting;
        if (!m_port->Send(m_command + "\r")) {
            ReplyPending(kLineErrOperationFailed);
            EndCall(kCallStateDisconnected, kDisconnectUnknown);
        }
    }

    // ---- notifications

    void PostReply(int32_t id, int32_t result) {
        if (id <= 0) return;
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> guard(r.lock);
        PostLocked(r, m_line->app, m_line->id, 0, 0, kLineReply, m_line->instance, static_cast<uintptr_t>(id),
                   ResultParam(result));
    }

    // Sets a call's state (a call already deallocated is not told) and
    // frees the line when the call ended.
    void SetCallStateLocked(Registry& r, CallHandle call, uint32_t state, uint32_t mode, uint32_t rate = 0) {
        if (state == kCallStateIdle || state == kCallStateDisconnected) {
            if (m_line->active == call) m_line->active = 0;
        }
        auto it = r.calls.find(call);
        if (it == r.calls.end()) return;
        it->second.state = state;
        if (state == kCallStateConnected) it->second.rate = rate;
        if (state != kCallStateConnected) it->second.slavePath.clear();
        const uintptr_t p2 = state == kCallStateDisconnected ? mode : 0;
        PostLocked(r, m_line->app, m_line->id, call, call, kLineCallState, m_line->instance, state, p2);
    }
    void SetCallState(CallHandle call, uint32_t state, uint32_t mode, uint32_t rate = 0) {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> guard(r.lock);
        SetCallStateLocked(r, call, state, mode, rate);
    }

    // The reply to the dial or answer request, once; a dial's reply is
    // followed by its dialling state.
    void ReplyPending(int32_t result) {
        if (m_pendingRequest == 0) return;
        PostReply(m_pendingRequest, result);
        m_pendingRequest = 0;
        if (result == 0 && m_dialing) {
            Registry& r = TheRegistry();
            std::lock_guard<std::mutex> guard(r.lock);
            auto it = r.calls.find(m_call);
            if (it != r.calls.end() && it->second.state == kCallStateDialing)
                PostLocked(r, m_line->app, m_line->id, m_call, m_call, kLineCallState, m_line->instance,
                           kCallStateDialing, 0);
        }
    }

    // The worked call is over; the line is in command mode again.
    void EndCall(uint32_t state, uint32_t mode) {
        ClosePty();
        if (m_call != 0) SetCallState(m_call, state, mode);
        m_call = 0;
        m_mode = Mode::Command;
        m_deadline = 0;
        m_toPty.clear();
        m_toDevice.clear();
    }

    // ---- command mode and results

    void ReadLines() {
        std::string line;
        while (m_mode != Mode::Connected && m_mode != Mode::Lost && m_port->NextLine(&line)) OnLine(line);
    }

    void OnLine(const std::string& line) {
        switch (m_mode) {
            case Mode::Command:
                if (EqualsNoCase(line, "RING")) OnRing();
                return;
            case Mode::Awaiting: OnResult(line); return;
            case Mode::Aborting: {
                const Result result = Classify(line, m_command);
                if (result == Result::Connect) {
                    // Connected just as the dial was given up: hang up again.
                    m_mode = Mode::Connected;
                    BeginHangUp();
                } else if (result != Result::None && result != Result::Echo) {
                    Complete(0);
                } else if (EqualsNoCase(line, "OK")) {
                    Complete(0);
                }
                return;
            }
            case Mode::EscapeAfter:
                // The modem is in command mode: the call can be hung up.
                if (EqualsNoCase(line, "OK")) SendHangUp();
                return;
            case Mode::HangingUp:
                if (EqualsNoCase(line, m_command)) return;
                if (EqualsNoCase(line, "OK")) Complete(0);
                else if (EqualsNoCase(line, "ERROR")) FallBack();
                return;
            case Mode::Reinit:
                switch (ClassifyInitAnswer(line, m_line->device.init)) {
                    case InitAnswer::Ok: Complete(0); return;
                    case InitAnswer::Error: OnDeviceLost(kLineErrOperationFailed); return;
                    case InitAnswer::None: return;
                }
                return;
            default: return;  // before the escape and in the DTR hold: what the modem says is discarded
        }
    }

    void OnRing() {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> guard(r.lock);
        if (m_line->active != 0 || m_line->closing) return;
        const CallHandle call = NewHandle(&r.nextCall, r.calls);
        CallEntry entry;
        entry.line = m_line->id;
        entry.state = kCallStateOffering;
        r.calls[call] = entry;
        m_line->active = call;
        PostLocked(r, m_line->app, m_line->id, call, call, kLineCallState, m_line->instance, kCallStateOffering, 0);
    }

    void OnResult(const std::string& line) {
        switch (Classify(line, m_command)) {
            case Result::None:
            case Result::Echo: return;
            case Result::Connect: OnConnect(line); return;
            case Result::Busy: Ended(kDisconnectBusy); return;
            case Result::NoAnswer:
            case Result::NoCarrier: Ended(kDisconnectNoAnswer); return;
            case Result::NoDialtone: Ended(kDisconnectNoDialtone); return;
            case Result::Error:
                if (m_pendingRequest != 0) ReplyPending(kLineErrOperationFailed);
                EndCall(kCallStateDisconnected, kDisconnectUnknown);
                return;
        }
    }

    void Ended(uint32_t mode) {
        ReplyPending(0);
        EndCall(kCallStateDisconnected, mode);
    }

    void OnConnect(const std::string& line) {
        ReplyPending(0);
        CloseRetired();
        std::string error;
        if (!OpenPtyPair(&m_pty, &error)) {
            // No byte stream to give: the connection is of no use.
            SetCallState(m_call, kCallStateDisconnected, kDisconnectUnknown);
            m_mode = Mode::Connected;
            BeginHangUp();
            return;
        }
        uint32_t rate = ConnectRate(line);
        if (rate == 0) rate = m_line->device.baud;
        m_mode = Mode::Connected;
        m_match = 0;
        m_ptyReadable = true;
        // The carrier watch is armed before the call is reported connected, so a
        // carrier that drops right after the report is seen.
        uint32_t status = 0;
        m_watchDcd = m_port->Device().GetModemStatus(&status) && (status & kModemDcd) != 0;
        m_nextCarrierPoll = Now() + kCarrierPollMs;
        {
            Registry& r = TheRegistry();
            std::lock_guard<std::mutex> guard(r.lock);
            auto it = r.calls.find(m_call);
            if (it != r.calls.end()) it->second.slavePath = m_pty.slavePath;
            SetCallStateLocked(r, m_call, kCallStateConnected, 0, rate);
        }
        m_deadline = 0;
        TakeData();
    }

    // ---- data mode

    // Moves the device's bytes to the caller's side, watching for the modem's
    // carrier loss text; what follows it is command mode again.
    void TakeData() {
        std::string data = m_port->TakeInput();
        for (size_t i = 0; i < data.size(); ++i) {
            const char c = data[i];
            if (c == kNoCarrier[m_match]) {
                if (++m_match == kNoCarrierLength) {
                    // The text itself is the modem's, not the peer's: what came before it is kept.
                    m_toPty.append(data, 0, i + 1 >= kNoCarrierLength ? i + 1 - kNoCarrierLength : 0);
                    m_port->PutBack(data.substr(i + 1));
                    CarrierLost();
                    return;
                }
            } else {
                m_match = c == kNoCarrier[0] ? 1 : 0;
            }
        }
        m_toPty += data;
    }

    void Relay(const Ready& ready) {
        TakeData();
        if (m_mode != Mode::Connected) return;
        if (ready.pty) {
            uint8_t buffer[kRelayChunk];
            const long n = PtyRead(m_pty.master, buffer, sizeof(buffer));
            if (n > 0) m_toDevice.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
            else if (n < 0) m_ptyReadable = false;
        }
        if (!m_toDevice.empty()) {
            const long n = m_port->SendSome(reinterpret_cast<const uint8_t*>(m_toDevice.data()), m_toDevice.size());
            if (n > 0) m_toDevice.erase(0, static_cast<size_t>(n));
        }
        FlushToPty();
    }

    void FlushToPty() {
        if (m_toPty.empty() || m_pty.master == kInvalidNativeHandle) return;
        const long n = PtyWrite(m_pty.master, reinterpret_cast<const uint8_t*>(m_toPty.data()), m_toPty.size(), 0);
        if (n > 0) m_toPty.erase(0, static_cast<size_t>(n));
    }

    // The far end hung up: the call ends. Its byte stream stays open (bounded)
    // so the caller can still read what came before; the held slave is let go,
    // so the master sees when the caller has closed its handles.
    void CarrierLost() {
        CloseRetired();
        ClearSlavePath();
        m_retired = m_pty;
        ClosePtyHandle(&m_retired.slave);
        m_retiredData.swap(m_toPty);
        m_retiredDeadline = Now() + kDrainMs;
        m_pty = PtyPair{};
        EndCall(kCallStateDisconnected, kDisconnectNormal);
    }

    // Moves the rest to a retired byte stream; closes it once drained.
    void CheckRetired() {
        if (m_retired.master == kInvalidNativeHandle) return;
        if (!m_retiredData.empty()) {
            const long n = PtyWrite(m_retired.master, reinterpret_cast<const uint8_t*>(m_retiredData.data()),
                                    m_retiredData.size(), 0);
            if (n > 0) m_retiredData.erase(0, static_cast<size_t>(n));
        }
        const bool callerGone = detail::PtyPeerGone(m_retired.master);
        if (callerGone || Now() >= m_retiredDeadline) CloseRetired();
    }

    void CloseRetired() {
        ClosePtyPair(&m_retired);
        m_retired = PtyPair{};
        m_retiredData.clear();
    }

    void ClearSlavePath() {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.calls.find(m_call);
        if (it != r.calls.end()) it->second.slavePath.clear();
    }

    // Closes the byte stream: the caller's handles report a hang-up.
    void ClosePty() {
        if (m_pty.master == kInvalidNativeHandle && m_pty.slave == kInvalidNativeHandle) return;
        ClearSlavePath();
        ClosePtyPair(&m_pty);
        m_pty = PtyPair{};
    }

    // ---- giving a call up

    void GiveUp(const Finish& finish) {
        m_finish = finish;
        ResetHangUpSteps();
        if (m_mode == Mode::Awaiting) {
            ReplyPending(0);
            // Any character ends a dial; the modem then answers with a result code.
            m_mode = Mode::Aborting;
            m_deadline = Now() + kCommandAnswerMs;
            m_port->Send("\r");
        } else if (m_mode == Mode::Connected) {
            BeginHangUp();
        } else {
            Complete(0);
        }
    }

    void ResetHangUpSteps() {
        m_dtrTried = false;
        m_escapeTried = false;
        m_unanswered = false;
    }

    // DTR drop where the device has the line, else the escape and ATH.
    void BeginHangUp() {
        ClosePty();
        m_toDevice.clear();
        m_toPty.clear();
        if (!DropDtr()) BeginEscape();
    }

    // Each deadline is taken before the step the modem sees, so a peer that
    // answers at once cannot move it.
    bool DropDtr() {
        const uint64_t now = Now();
        if (m_dtrTried || !m_port->Device().SetDtr(false)) return false;
        m_dtrTried = true;
        m_mode = Mode::DtrHold;
        m_deadline = now + kDtrHoldMs;
        return true;
    }

    // The guard time is counted from the last byte on the line either way: a
    // modem sees the CONNECT it sent, or the far end's data, as line activity.
    void BeginEscape() {
        m_escapeTried = true;
        m_mode = Mode::EscapeBefore;
        const uint64_t now = Now();
        m_escapeLimit = now + m_line->device.guardMs + kCommandAnswerMs;  // the line never falls silent
        m_deadline = std::max<uint64_t>(std::min(m_port->LastActivity() + m_line->device.guardMs, m_escapeLimit), 1);
    }

    void SendHangUp() {
        m_command = "ATH";
        m_mode = Mode::HangingUp;
        m_deadline = Now() + kCommandAnswerMs;
        if (!m_port->Send("ATH\r")) FallBack();
    }

    // A step of the hang-up went unanswered: the modem may still be online.
    void FallBack() {
        m_unanswered = true;
        if (DropDtr()) return;
        // Closing the device ends the call where nothing else did; the modem
        // is idle once it answers the init string on the device opened again.
        m_mode = Mode::Resetting;
        m_deadline = Now() + kDtrHoldMs;
        m_port->Close();
    }

    void Reopen() {
        m_mode = Mode::Reinit;
        m_deadline = Now() + kCommandAnswerMs;
        std::string reason;
        if (m_port->Open(m_line->device, &reason) != 0 || !m_port->Send(m_line->device.init + "\r"))
            OnDeviceLost(kLineErrOperationFailed);
    }

    void CheckTimes() {
        const uint64_t now = Now();
        if (m_mode == Mode::Awaiting) {
            if (m_pendingRequest != 0 && now >= m_replyDeadline) ReplyPending(0);
            if (now >= m_deadline) {
                // Silence: the dial is given up; the call ends with the mode unknown.
                Finish finish;
                finish.postState = true;
                finish.state = kCallStateDisconnected;
                finish.mode = kDisconnectUnknown;
                GiveUp(finish);
            }
            return;
        }
        if (m_mode == Mode::Connected) {
            if (m_watchDcd && now >= m_nextCarrierPoll) {
                m_nextCarrierPoll = now + kCarrierPollMs;
                uint32_t status = 0;
                if (!m_port->Device().GetModemStatus(&status)) m_watchDcd = false;
                else if ((status & kModemDcd) == 0) CarrierLost();
            }
            return;
        }
        if (m_deadline == 0 || now < m_deadline) return;
        switch (m_mode) {
            case Mode::Aborting: FallBack(); return;
            case Mode::DtrHold: {
                m_port->Device().SetDtr(true);
                m_port->DropInput();
                uint32_t status = 0;
                const bool known = m_watchDcd && m_port->Device().GetModemStatus(&status);
                if (known && (status & kModemDcd) != 0) {
                    // A modem that ignores DTR keeps its carrier: the escape instead.
                    if (!m_escapeTried) BeginEscape();
                    else FallBack();
                } else if (known || !m_unanswered) {
                    Complete(0);
                } else {
                    FallBack();  // nothing tells whether the DTR drop was heeded
                }
                return;
            }
            case Mode::EscapeBefore: {
                const uint64_t quietAt = m_port->LastActivity() + m_line->device.guardMs;
                if (now < quietAt) {
                    if (now >= m_escapeLimit) FallBack();
                    else m_deadline = std::min(quietAt, m_escapeLimit);
                    return;
                }
                m_port->DropInput();
                m_port->Send("+++");
                m_mode = Mode::EscapeAfter;
                // The modem answers OK once the guard time passed after the escape.
                m_deadline = m_port->LastActivity() + m_line->device.guardMs + kCommandAnswerMs;
                return;
            }
            case Mode::EscapeAfter:
            case Mode::HangingUp: FallBack(); return;
            case Mode::Resetting: Reopen(); return;
            case Mode::Reinit: OnDeviceLost(kLineErrOperationFailed); return;
            default: return;
        }
    }

    // The call given up is gone; its drop is replied to.
    void Complete(int32_t result) {
        const Finish finish = m_finish;
        m_finish = Finish{};
        PostReply(finish.dropRequest, result);
        const CallHandle call = m_call;
        m_call = 0;
        ClosePty();
        m_mode = Mode::Command;
        m_deadline = 0;
        ResetHangUpSteps();
        {
            Registry& r = TheRegistry();
            std::lock_guard<std::mutex> guard(r.lock);
            if (finish.postState) SetCallStateLocked(r, call, finish.state, finish.mode);
            else if (m_line->active == call) m_line->active = 0;
        }
        if (finish.exitAfter) m_exit = true;
    }

    // The device went away, or a hang-up could not be confirmed even with the
    // device opened again (dropResult then fails the drop): the line fails.
    void OnDeviceLost(int32_t dropResult = 0) {
        if (m_mode == Mode::Lost) return;
        m_port->Close();
        ReplyPending(kLineErrOperationFailed);
        const Finish finish = m_finish;
        m_finish = Finish{};
        PostReply(finish.dropRequest, dropResult);
        if (m_call != 0) {
            const bool droppedByUs = finish.dropRequest != 0 || (finish.postState && finish.state == kCallStateIdle);
            EndCall(droppedByUs ? kCallStateIdle : kCallStateDisconnected, kDisconnectUnknown);
        } else {
            ClosePty();
        }
        CloseRetired();
        m_mode = Mode::Lost;
        m_deadline = 0;
        if (finish.exitAfter) m_exit = true;
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> guard(r.lock);
        if (m_line->active != 0) SetCallStateLocked(r, m_line->active, kCallStateDisconnected, kDisconnectUnknown);
        m_line->failed = true;
        PostLocked(r, m_line->app, m_line->id, 0, m_line->id, kLineClose, m_line->instance, 0, 0);
    }

    static uint64_t Earlier(uint64_t a, uint64_t b) { return a == 0 ? b : std::min(a, b); }

    uint64_t NextDeadline() const {
        uint64_t next = m_deadline;
        if (m_mode == Mode::Awaiting && m_pendingRequest != 0) next = std::min(next, m_replyDeadline);
        if (m_mode == Mode::Connected && m_watchDcd) next = Earlier(next, m_nextCarrierPoll);
        if (m_retired.master != kInvalidNativeHandle) next = Earlier(next, std::min(m_retiredDeadline, Now() + kDrainPollMs));
        return next;
    }

    std::shared_ptr<LineEntry> m_line;
    std::unique_ptr<ModemPort> m_port;
    Mode m_mode = Mode::Command;
    bool m_exit = false;
    CallHandle m_call = 0;         // the call being dialled, answered, connected or given up
    int32_t m_pendingRequest = 0;  // its dial or answer request, until replied to
    bool m_dialing = false;
    std::string m_command;  // the last command, to know its echo
    uint64_t m_deadline = 0;
    uint64_t m_escapeLimit = 0;  // the latest time to send the escape
    bool m_dtrTried = false;     // this hang-up dropped DTR
    bool m_escapeTried = false;  // this hang-up tried the escape
    bool m_unanswered = false;   // a step of this hang-up went unanswered
    uint64_t m_replyDeadline = 0;
    Finish m_finish;
    PtyPair m_pty;
    bool m_ptyReadable = true;
    std::string m_toPty;
    std::string m_toDevice;
    size_t m_match = 0;  // characters of "NO CARRIER" seen last in the data
    bool m_watchDcd = false;
    uint64_t m_nextCarrierPoll = 0;
    PtyPair m_retired;  // the byte stream of a call the far end ended, until drained
    std::string m_retiredData;
    uint64_t m_retiredDeadline = 0;
};

// Bound of a line close in real time: the longest hang-up the worker may be in
// (abort, DTR hold, escape with its guard times, ATH, device reset).
uint32_t CloseBoundMs(const LineDeviceEntry& device) {
    const uint64_t bound = 2ull * device.guardMs + 2ull * kDtrHoldMs + 5ull * kCommandAnswerMs + 5000;
    return static_cast<uint32_t>(std::min<uint64_t>(bound, kInfinite - 1));
}

}  // namespace

void SetLineDeviceFactory(std::unique_ptr<SerialDevice> (*factory)()) { g_deviceFactory.store(factory); }

namespace engine {

std::string LineOpenErrorText() { return g_openErrorText; }

int32_t LineInitialize(LineApp* app, LineCallback callback, const char* appName, uint32_t* deviceCount) {
    (void)appName;
    if (app == nullptr || deviceCount == nullptr || callback == nullptr) return kLineErrInvalPointer;
    EnsureMessageQueue();
    AppEntry entry;
    entry.callback = callback;
    entry.threadId = CurrentThreadId();
    entry.devices = ReadLineDevices();
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    const LineApp id = NewHandle(&r.nextApp, r.apps);
    *deviceCount = static_cast<uint32_t>(entry.devices.size());
    r.apps[id] = std::move(entry);
    *app = id;
    return 0;
}

int32_t LineShutdown(LineApp app) {
    std::vector<LineHandle> lines;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> guard(r.lock);
        if (r.apps.count(app) == 0) return kLineErrInvalAppHandle;
        for (const auto& [handle, line] : r.lines)
            if (line->app == app) lines.push_back(handle);
    }
    for (LineHandle line : lines) LineClose(line);
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.apps.erase(app);
    return 0;
}

int32_t LineNegotiateAPIVersion(LineApp app, uint32_t device, uint32_t lowVersion, uint32_t highVersion,
                                uint32_t* version) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.apps.find(app);
    if (it == r.apps.end()) return kLineErrInvalAppHandle;
    if (device >= it->second.devices.size()) return kLineErrBadDeviceId;
    if (version == nullptr) return kLineErrInvalPointer;
    const uint32_t high = std::min(highVersion, kVersionHigh);
    if (lowVersion > highVersion || high < kVersionLow || high < lowVersion) return kLineErrIncompatibleApiVersion;
    *version = high;
    return 0;
}

int32_t LineGetDevCaps(LineApp app, uint32_t device, uint32_t version, LineDevCaps* caps) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.apps.find(app);
    if (it == r.apps.end()) return kLineErrInvalAppHandle;
    if (device >= it->second.devices.size()) return kLineErrBadDeviceId;
    if (!SupportedVersion(version)) return kLineErrIncompatibleApiVersion;
    if (caps == nullptr) return kLineErrInvalPointer;
    const LineDeviceEntry& entry = it->second.devices[device];
    caps->permanentLineId = entry.permanentLineId;
    caps->lineName = entry.name;
    caps->stringFormat = PlainAscii(entry.name) ? kStringFormatAscii : kStringFormatUnicode;
    caps->mediaModes = entry.dataModem ? kMediaDataModem : kMediaInteractiveVoice;
    return 0;
}

int32_t LineOpen(LineApp app, uint32_t device, LineHandle* line, uint32_t version, uint32_t privileges,
                 uint32_t mediaModes, uintptr_t callbackInstance) {
    (void)privileges;
    (void)mediaModes;
    g_openErrorText.clear();
    LineDeviceEntry entry;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.apps.find(app);
        if (it == r.apps.end()) return kLineErrInvalAppHandle;
        if (device >= it->second.devices.size()) return kLineErrBadDeviceId;
        if (line == nullptr) return kLineErrInvalPointer;
        if (!SupportedVersion(version)) return kLineErrIncompatibleApiVersion;
        entry = it->second.devices[device];
    }
    // The device is opened and initialised on the calling thread: the open
    // finishes before it returns.
    std::unique_ptr<ModemPort> port;
    const int32_t opened = OpenModem(entry, &port, &g_openErrorText);
    if (opened != 0) return opened;

    auto state = std::make_shared<LineEntry>();
    state->app = app;
    state->instance = callbackInstance;
    state->device = entry;
    Registry& r = TheRegistry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        if (r.apps.count(app) == 0) return kLineErrInvalAppHandle;  // shut down meanwhile
        state->id = NewHandle(&r.nextLine, r.lines);
    }
    auto worker = std::make_shared<LineWorker>(state, std::move(port));
    std::unique_ptr<Thread> thread;
    if (FAILED(Thread::Start([worker] { worker->Run(); }, &thread))) return kLineErrNoMem;
    std::lock_guard<std::mutex> guard(r.lock);
    state->worker = std::move(thread);
    r.lines[state->id] = state;
    *line = state->id;
    return 0;
}

int32_t LineSetStatusMessages(LineHandle line, uint32_t lineStates, uint32_t addressStates) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.lines.find(line);
    if (it == r.lines.end()) return kLineErrInvalLineHandle;
    it->second->lineStates = lineStates;
    it->second->addressStates = addressStates;
    return 0;
}

int32_t LineGetAddressStatus(LineHandle line, uint32_t addressId, LineAddressStatus* status) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.lines.find(line);
    if (it == r.lines.end()) return kLineErrInvalLineHandle;
    if (addressId != 0) return kLineErrInvalAddress;  // one address per line
    if (status == nullptr) return kLineErrInvalPointer;
    status->numInUse = 1;
    status->numActiveCalls = it->second->active != 0 ? 1 : 0;
    return 0;
}

int32_t LineClose(LineHandle line) {
    std::shared_ptr<LineEntry> entry;
    std::unique_ptr<Thread> worker;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.lines.find(line);
        if (it == r.lines.end()) return kLineErrInvalLineHandle;
        entry = it->second;
        r.lines.erase(it);
        for (auto call = r.calls.begin(); call != r.calls.end();) {
            if (call->second.line == line) call = r.calls.erase(call);
            else ++call;
        }
        entry->closing = true;
        entry->requests.push_back(Request{RequestKind::Close, 0, 0, {}});
        worker = std::move(entry->worker);
    }
    entry->wake.Set();
    // The worker hangs up a call first; each of its waits is bounded.
    if (worker) worker->JoinRealTime(CloseBoundMs(entry->device));
    return 0;
}

int32_t LineMakeCall(LineHandle line, CallHandle* call, const char* number, uint32_t countryCode,
                     const LineCallParams* params) {
    (void)countryCode;
    Registry& r = TheRegistry();
    std::shared_ptr<LineEntry> entry;
    int32_t id = 0;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.lines.find(line);
        if (it == r.lines.end()) return kLineErrInvalLineHandle;
        if (call == nullptr) return kLineErrInvalPointer;
        if (number == nullptr || !DialableNumber(number)) return kLineErrInvalAddress;
        if (params != nullptr && params->mediaMode != kMediaDataModem) return kLineErrInvalMediaMode;
        entry = it->second;
        if (entry->failed) return kLineErrResourceUnavail;
        if (entry->active != 0) return kLineErrCallUnavail;
        const CallHandle handle = NewHandle(&r.nextCall, r.calls);
        CallEntry callEntry;
        callEntry.line = line;
        callEntry.state = kCallStateDialing;
        r.calls[handle] = callEntry;
        entry->active = handle;
        id = NewRequestId(r);
        entry->requests.push_back(Request{RequestKind::MakeCall, handle, id, number});
        *call = handle;
    }
    entry->wake.Set();
    return id;
}

namespace {

// Queues a request for the worker of a call's line; the request ID or an error.
int32_t QueueCallRequest(CallHandle call, RequestKind kind, uint32_t wantedState) {
    Registry& r = TheRegistry();
    std::shared_ptr<LineEntry> entry;
    int32_t id = 0;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.calls.find(call);
        if (it == r.calls.end()) return kLineErrInvalCallHandle;
        auto line = r.lines.find(it->second.line);
        if (line == r.lines.end()) return kLineErrInvalCallHandle;
        entry = line->second;
        CallEntry& callEntry = it->second;
        if (kind == RequestKind::Drop && callEntry.state == kCallStateIdle) return kLineErrInvalCallState;
        if (kind == RequestKind::Answer) {
            if (callEntry.state != wantedState || callEntry.answering) return kLineErrInvalCallState;
            callEntry.answering = true;
        }
        id = NewRequestId(r);
        entry->requests.push_back(Request{kind, call, id, {}});
    }
    entry->wake.Set();
    return id;
}

}  // namespace

int32_t LineAccept(CallHandle call) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.calls.find(call);
    if (it == r.calls.end()) return kLineErrInvalCallHandle;
    if (it->second.state != kCallStateOffering) return kLineErrInvalCallState;
    auto line = r.lines.find(it->second.line);
    if (line == r.lines.end()) return kLineErrInvalCallHandle;
    // Taking the call needs nothing of the modem: the reply follows at once.
    const int32_t id = NewRequestId(r);
    PostLocked(r, line->second->app, line->first, 0, 0, kLineReply, line->second->instance,
               static_cast<uintptr_t>(id), 0);
    return id;
}

int32_t LineAnswer(CallHandle call) { return QueueCallRequest(call, RequestKind::Answer, kCallStateOffering); }

int32_t LineDrop(CallHandle call) { return QueueCallRequest(call, RequestKind::Drop, 0); }

int32_t LineDeallocateCall(CallHandle call) {
    Registry& r = TheRegistry();
    std::shared_ptr<LineEntry> entry;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.calls.find(call);
        if (it == r.calls.end()) return kLineErrInvalCallHandle;
        auto line = r.lines.find(it->second.line);
        r.calls.erase(it);
        if (line == r.lines.end() || line->second->active != call) return 0;
        // A call given up before it ended: the worker ends it without telling
        // anyone; the line takes the next call once it has.
        entry = line->second;
        entry->active = 0;
        entry->requests.push_back(Request{RequestKind::Abandon, call, 0, {}});
    }
    entry->wake.Set();
    return 0;
}

int32_t LineGetCommHandle(CallHandle call, NativeHandle* handle) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.calls.find(call);
    if (it == r.calls.end()) return kLineErrInvalCallHandle;
    if (handle == nullptr) return kLineErrInvalPointer;
    if (it->second.state != kCallStateConnected || it->second.slavePath.empty()) return kLineErrInvalCallState;
    // Opened under the lock: the worker clears the path before it closes the pair.
    const NativeHandle slave = OpenPtySlave(it->second.slavePath, true);
    if (slave == kInvalidNativeHandle) return kLineErrResourceUnavail;
    *handle = slave;
    return 0;
}

int32_t LineGetCallInfo(CallHandle call, LineCallInfo* info) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.calls.find(call);
    if (it == r.calls.end()) return kLineErrInvalCallHandle;
    if (info == nullptr) return kLineErrInvalPointer;
    info->rate = it->second.state == kCallStateConnected ? it->second.rate : 0;
    info->callState = it->second.state;
    return 0;
}

}  // namespace engine
}  // namespace platform

// CTapi: a dial-up data modem on a telephony line device (platform/telephony.h).
// The line is opened by permanent line ID; a call is made or answered, and
// once connected its byte stream is adopted as this serial port's handle, so
// frames go through CSerialPort's paths.
//  - Every status change is kept as a ModemStatus code and logged with its text.
//  - Line notifications arrive as messages of the thread that opened the line
//    (the layer thread) and run when it dispatches them. The waits for a
//    request's reply and for the end of a call are bounded at 10 s and sleep
//    on that thread's queue and a change event, never spinning.
//  - MakeCall and HangUpCall refuse to start while one of their own kind runs
//    (a hang-up from a notification inside a running hang-up is refused); the
//    check and the claim are one atomic step, as a stop and a host's hang-up
//    may run on two threads.
//  - A call given up (a hang-up runs, an incoming call is refused) is not
//    taken up when its connection is reported late.
//  - The device closing the line during a hang-up closes it once the hang-up
//    ended: the line is then opened again before the next call.
// Threads: everything runs on the line's thread; the status, connected and
// rate getters may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "physical/serial_port.h"
#include "platform/compiler.h"
#include "platform/sync.h"
#include "platform/telephony.h"

// The line-device functions CTapi calls: the platform's by default; tests
// stand a scripted line behind them.
class LineApi {
public:
    virtual ~LineApi() = default;
    virtual int32_t Initialize(platform::LineApp* app, platform::LineCallback callback, const char* appName,
                               uint32_t* deviceCount);
    virtual int32_t Shutdown(platform::LineApp app);
    virtual int32_t NegotiateAPIVersion(platform::LineApp app, uint32_t device, uint32_t low, uint32_t high,
                                        uint32_t* version);
    virtual int32_t GetDevCaps(platform::LineApp app, uint32_t device, uint32_t version, platform::LineDevCaps* caps);
    virtual int32_t Open(platform::LineApp app, uint32_t device, platform::LineHandle* line, uint32_t version,
                         uint32_t privileges, uint32_t mediaModes, uintptr_t instance);
    // The system's reason for this thread's last failed Open; empty when none.
    virtual std::string OpenErrorText();
    virtual int32_t SetStatusMessages(platform::LineHandle line, uint32_t lineStates, uint32_t addressStates);
    virtual int32_t GetAddressStatus(platform::LineHandle line, uint32_t addressId, platform::LineAddressStatus* status);
    virtual int32_t Close(platform::LineHandle line);
    virtual int32_t MakeCall(platform::LineHandle line, platform::CallHandle* call, const char* number,
                             uint32_t countryCode, const platform::LineCallParams* params);
    virtual int32_t Accept(platform::CallHandle call);
    virtual int32_t Answer(platform::CallHandle call);
    virtual int32_t Drop(platform::CallHandle call);
    virtual int32_t DeallocateCall(platform::CallHandle call);
    virtual int32_t GetCommHandle(platform::CallHandle call, platform::NativeHandle* handle);
    virtual int32_t GetCallInfo(platform::CallHandle call, platform::LineCallInfo* info);
};

// The platform's line devices.
LineApi& PlatformLineApi();

// A line result as logged: "OK", its error name, or "ID=<hex>h".
std::string LineResultName(int32_t result);

enum ModemStatus : uint16_t {
    kModemNoStatus = 0,
    kModemInitialized = 1,
    kModemInitError = 2,
    kModemDialError = 3,
    kModemConnecting = 4,
    kModemConnected = 5,
    kModemDisconnecting = 6,
    kModemDisconnected = 7,
    kModemNoDialTone = 8,
    kModemBusy = 9,
    kModemNoAnswer = 10,
    kModemUnknownError = 11,
    kModemRinging = 12,
};
const char* ModemStatusText(uint16_t status);

class CTapi : public CSerialPort {
public:
    static constexpr uint32_t kReplyTimeoutMs = 10000;
    static constexpr uint32_t kLowVersion = 0x00010003;
    static constexpr uint32_t kHighVersion = 0x00010004;

    // lines: the line-device functions (the platform's when null); device:
    // the serial device that adopts the call's handle (termios when null).
    CTapi(CIOGlobals* globals, SPhysicalLayerSpy* owner, LineApi* lines = nullptr,
          std::unique_ptr<platform::SerialDevice> device = nullptr);
    ~CTapi() override;

    // The data modems: names and permanent line IDs. 0 or a line error.
    int32_t GetListOfDevices(std::vector<std::string>* names, std::vector<uint32_t>* permanentIds);
    bool GetDevID(uint32_t permanentId, uint32_t* deviceId);
    bool OpenLine(uint32_t permanentId, bool acceptIncoming);
    bool CloseLine();
    bool MakeCall(const std::string& number);
    bool HangUpCall();

    // Dispatches the line's messages until one of ours changed state or
    // timeoutMs passed (the dial wait of the layer); true when woken.
    bool WaitForChange(uint32_t timeoutMs);
    // Wakes a WaitForChange (any thread).
    void Wake() { m_changed.Set(); }

    uint16_t Status() const { return m_modemStatus.load(std::memory_order_acquire); }
    // 2 connected; 1 dialling or ringing; 3 hanging up; else 0.
    uint16_t ConnectionState() const;
    bool IsLineOpen() const { return m_lineOpen.load(std::memory_order_acquire); }
    // The device closed the line (it went away); the line closes as soon as no
    // hang-up holds it.
    bool IsLineGone() const { return m_lineGone.load(std::memory_order_acquire); }
    bool IsCallPresent() const { return m_callPresent.load(std::memory_order_acquire); }
    bool IsModemConnected() const { return m_connected.load(std::memory_order_acquire); }
    uint32_t BaudRate() const { return m_baudRate.load(std::memory_order_acquire); }
    // Tells the calls apart: a new number for each call placed or offered, 0 before the first.
    uint32_t CallSerial() const { return m_callSerial.load(std::memory_order_acquire); }
    const std::string& TapiError() const { return m_tapiError; }
    // The thread that opened the line (its notifications run there), 0 when closed.
    uint32_t LineThread() const { return m_lineThread.load(std::memory_order_acquire); }

private:
    static void LineCallback(uint32_t device, uint32_t message, uintptr_t instance, uintptr_t p1, uintptr_t p2,
                             uintptr_t p3);
    void OnMessage(uint32_t device, uint32_t message, uintptr_t p1, uintptr_t p2);
    bool OnRinging(platform::CallHandle call);
    bool OnLineConnected();
    bool OnCallDisconnected();
    // The reply's result, or kNoReply when none came within 10 s.
    int32_t WaitForReply(int32_t request);
    void WaitUntilDisconnected();
    // Waits on the change event (and, on the line thread, its messages).
    void WaitOnce(uint32_t timeoutMs);
    void SetModemStatus(uint16_t status);
    void NextCallSerial();
    void SetError(const char* format, ...) HALVORN_PRINTF(2, 3);
    // Ends the call record after a dial that failed after it was placed.
    void AbandonCall();
    bool ShutdownApp(const char* failureLine);

    static constexpr int32_t kNoReply = 1;

    LineApi& m_lines;
    std::atomic<bool> m_lineOpen{false};
    std::atomic<bool> m_lineGone{false};
    std::atomic<bool> m_callPresent{false};
    bool m_acceptIncoming = false;
    uint32_t m_disconnectMode = platform::kDisconnectUnknown;
    std::atomic<bool> m_connected{false};
    bool m_callEnded = false;   // the far end or the network ended the call
    bool m_lineUp = false;      // the line has the call up (answered or connected), adopted or not
    bool m_refusing = false;    // the offered call is answered only to be hung up
    platform::LineApp m_app = 0;
    platform::LineHandle m_line = 0;
    platform::CallHandle m_call = 0;
    platform::LineAddressStatus m_addressStatus{};
    platform::LineCallParams m_callParams{};
    int32_t m_dialRequest = 0;  // the make-call request whose reply is still due
    std::atomic<uint16_t> m_modemStatus{kModemNoStatus};
    std::atomic<uint32_t> m_baudRate{0};
    std::atomic<uint32_t> m_callSerial{0};
    uint32_t m_deviceId = 0;
    std::string m_tapiError;
    std::atomic<uint32_t> m_lineThread{0};
    std::atomic<bool> m_inMakeCall{false};
    std::atomic<bool> m_inHangUp{false};

    struct Reply {
        uint32_t request;
        int32_t result;
    };
    platform::CriticalSection m_replyLock;
    std::deque<Reply> m_replies;  // guarded by m_replyLock
    platform::Event m_changed{platform::Event::Reset::Auto};
};

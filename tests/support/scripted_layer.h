// ScriptedLayer: a concrete CPhysicalLayer whose interface operations follow a
// script (initialisation, connect results, losses, incoming connections,
// passive mode, send results, input bytes), for tests of the connection
// manager and the request path. RecordingHost: an IIOHost that records the
// events it is raised and writes each as "EVENT <n>" to the DEBUG log, so one
// log shows events and LUMOX lines in the order they happened.
// Header-only, so that any test program linking lumox_physical can use it.
// Thread-safe: the layer thread and test threads use both at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config_data.h"
#include "physical/physical_layer.h"
#include "platform/clock.h"
#include "runtime/byte_buffer.h"
#include "runtime/refcount.h"
#include "tests/support/wait.h"

namespace testing_support {

struct RecordedEvent {
    int32_t type;
    int32_t source;
    int32_t number;
    std::string text;
    uint64_t atMs;  // the clock's reading as it was raised
};

class RecordingHost : public CInterfaceImpl<IIOHost> {
public:
    using Reader = std::function<HRESULT(ByteBuffer& reply, ByteBuffer& request)>;

    static RefPtr<RecordingHost> Create(CIOGlobals* globals) {
        return RefPtr<RecordingHost>::Adopt(new RecordingHost(globals));
    }

    // The reply reader of the request path (default: success without reading).
    void SetReader(Reader reader) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_reader = std::move(reader);
    }
    void SetUnsolicitedAnswer(HRESULT hr) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_unsolicited = hr;
    }
    // Runs on the layer thread each time the layer tells of a connection.
    void SetConnectedHook(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_connectedHook = std::move(hook);
    }

    std::vector<RecordedEvent> Events() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events;
    }
    std::vector<int32_t> EventNumbers() const {
        std::vector<int32_t> numbers;
        for (const RecordedEvent& e : Events()) numbers.push_back(e.number);
        return numbers;
    }
    bool HasEvent(int32_t number) const {
        for (const RecordedEvent& e : Events())
            if (e.number == number) return true;
        return false;
    }
    uint32_t Connected() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_connected;
    }
    uint32_t Disconnected() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_disconnected;
    }
    uint32_t FramesReceived() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_framesReceived;
    }
    uint32_t UnsolicitedFrames() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_unsolicitedFrames;
    }

    HRESULT OnConnected() override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            ++m_connected;
            hook = m_connectedHook;
        }
        if (hook) hook();
        return S_OK;
    }
    HRESULT OnDisconnected() override {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_disconnected;
        return S_OK;
    }
    HRESULT AcceptsUnsolicitedInput() override {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_unsolicited;
    }
    HRESULT OnBeforeSend(ByteBuffer&) override { return S_OK; }
    HRESULT OnFrameReceived(ByteBuffer&) override {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_framesReceived;
        return S_OK;
    }
    HRESULT ProcessUnsolicitedFrame(ByteBuffer&) override {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_unsolicitedFrames;
        return S_OK;
    }
    HRESULT IOReceiveBuffer(ByteBuffer& reply, ByteBuffer& request) override {
        Reader reader;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            reader = m_reader;
        }
        return reader ? reader(reply, request) : S_OK;
    }
    HRESULT RaiseEvent(int32_t type, int32_t source, int32_t number, const char* format, ...) override
        HALVORN_PRINTF(5, 6) {
        char text[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_events.push_back(RecordedEvent{type, source, number, text, platform::CurrentClock().NowMs()});
        }
        if (m_globals && m_globals->Logger()) m_globals->Logger()->Log(LOG_DEBUG, kLogReserved, "EVENT %d", number);
        return S_OK;
    }
    HRESULT OnAfterSend(ByteBuffer&) override { return S_OK; }
    HRESULT ReadValue(IORequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT WriteValue(IORequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT ReadBlock(IORequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT WriteBlock(IORequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT ReadBlockElement(IORequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT WriteBlockElement(IORequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT MaskWriteValue(IORequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT MaskWriteBlockElement(IORequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT MaskWrite(IORequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT IORead(IORequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT IOWrite(IORequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT OnBeforeStart() override { return S_OK; }
    HRESULT OnAfterStart(HRESULT result) override { return result; }
    HRESULT OnAfterStop() override { return S_OK; }
    HRESULT OnBeforeStop() override { return S_OK; }
    HRESULT OnParameterChanged(const char*) override { return S_OK; }
    HRESULT BeforeRequest(IORequest*, HVALUE) override { return S_OK; }
    HRESULT GetStatistic(uint32_t, HVALUE) override { return E_NOTIMPL; }

private:
    explicit RecordingHost(CIOGlobals* globals) : m_globals(globals) {}

    RefPtr<CIOGlobals> m_globals;
    mutable std::mutex m_lock;
    Reader m_reader;
    HRESULT m_unsolicited = E_FAIL;
    std::vector<RecordedEvent> m_events;
    uint32_t m_connected = 0;
    std::function<void()> m_connectedHook;
    uint32_t m_disconnected = 0;
    uint32_t m_framesReceived = 0;
    uint32_t m_unsolicitedFrames = 0;
};

class ScriptedLayer : public CPhysicalLayer {
    // Every script member is read and written under m_lock.
    template <class F>
    void With(F f) {
        std::lock_guard<std::mutex> lock(m_lock);
        f();
    }
    template <class F>
    auto Read(F f) {
        std::lock_guard<std::mutex> lock(m_lock);
        return f();
    }

public:
    using Hook = std::function<void()>;
    using SendHook = std::function<bool(ByteBuffer& frame)>;
    using LossHook = std::function<bool(bool* switchNow)>;

    // A new layer (count 1 for the caller), thread not started.
    static RefPtr<ScriptedLayer> Create(IIOHost* host, CConfigData& config, CIOGlobals* globals) {
        return RefPtr<ScriptedLayer>::Adopt(new ScriptedLayer(host, config, globals));
    }

    // --- scripting (any thread)
    void SetInitializeResult(bool ok) { With([&] { m_initializeResult = ok; }); }
    // Connect answers the queued results first, then the steady one.
    void SetConnectResult(bool ok) { With([&] { m_connectResult = ok; }); }
    void QueueConnectResults(std::initializer_list<bool> results) {
        With([&] { m_connectQueue.insert(m_connectQueue.end(), results); });
    }
    // The next IsConnectionLost reports a loss (with the switch-now flag).
    void DropConnection(bool switchNow = false) {
        With([&] {
            m_dropPending = true;
            m_dropSwitchNow = switchNow;
        });
    }
    // The next CheckIncomingConnection reports a connection made by the peer.
    void OfferIncomingConnection() { With([&] { m_incomingPending = true; }); }
    void SetPassive(bool passive) { With([&] { m_passive = passive; }); }
    void SetSwitchOverResult(bool ok) { With([&] { m_switchOver = ok; }); }
    void SetSendHook(SendHook hook) { With([&] { m_sendHook = std::move(hook); }); }
    void SetIdleHook(Hook hook) { With([&] { m_idleHook = std::move(hook); }); }
    // Runs at the start of each Connect (outside the script lock), e.g. to block it.
    void SetConnectHook(Hook hook) { With([&] { m_connectHook = std::move(hook); }); }
    // Answers IsConnectionLost in place of DropConnection while set.
    void SetLossHook(LossHook hook) { With([&] { m_lossHook = std::move(hook); }); }
    void SetTerminateHook(Hook hook) { With([&] { m_terminateHook = std::move(hook); }); }
    // Offers ExtraEvent() to the loop's wait list (set before the thread starts).
    void UseWaitHandle(bool use) { With([&] { m_useWaitHandle = use; }); }
    platform::Event& ExtraEvent() { return m_extraEvent; }
    // Lets host threads borrow the connection while the loop is parked (set
    // before the thread starts).
    void SetLends(bool lends) { m_lends.store(lends); }
    // Runs on the layer thread at the start of every operation that touches
    // the connection (Connect, IsConnectionLost, CheckIncomingConnection,
    // Disconnect, OnIdle, Terminate), with the operation's name.
    void SetTouchHook(std::function<void(const char*)> hook) { With([&] { m_touchHook = std::move(hook); }); }
    void QueueInput(const std::vector<uint8_t>& bytes) {
        With([&] { m_input.insert(m_input.end(), bytes.begin(), bytes.end()); });
    }

    // --- observations
    uint32_t InitializeCalls() { return Read([&] { return m_initializeCalls; }); }
    uint32_t ConnectCalls() { return Read([&] { return static_cast<uint32_t>(m_connectTicks.size()); }); }
    // GetTickCount at each Connect.
    std::vector<uint32_t> ConnectTicks() { return Read([&] { return m_connectTicks; }); }
    uint32_t DisconnectCalls() { return Read([&] { return m_disconnectCalls; }); }
    uint32_t TerminateCalls() { return Read([&] { return m_terminateCalls; }); }
    uint32_t WakeUpCalls() { return Read([&] { return m_wakeUpCalls; }); }
    uint32_t SendCalls() { return Read([&] { return m_sendCalls; }); }
    uint32_t IdleCalls() { return Read([&] { return m_idleCalls; }); }
    // Waits until the loop has completed n more turns (each turn ends in OnIdle).
    bool WaitTurns(uint32_t n);
    uint32_t TimeoutForTesting() const { return TimeoutMs(); }

    // Exposed for tests that drive the request path from the layer thread.
    using CPhysicalLayer::RequestManager;

    // --- CPhysicalLayer
    bool Initialize() override {
        return Read([&] {
            ++m_initializeCalls;
            return m_initializeResult;
        });
    }
    bool LendsConnection() const override { return m_lends.load(); }
    bool Connect() override {
        Touch("Connect");
        Hook hook = Read([&] { return m_connectHook; });
        if (hook) hook();
        return Read([&] {
            m_connectTicks.push_back(platform::GetTickCount());
            if (!m_connectQueue.empty()) {
                bool ok = m_connectQueue.front();
                m_connectQueue.pop_front();
                return ok;
            }
            return m_connectResult;
        });
    }
    bool Send(ByteBuffer& frame) override {
        SendHook hook = Read([&] {
            ++m_sendCalls;
            return m_sendHook;
        });
        bool ok = hook ? hook(frame) : true;
        if (ok) OnBytesSent(frame.Length());
        return ok;
    }
    void OnIdle() override {
        Touch("OnIdle");
        Hook hook = Read([&] {
            ++m_idleCalls;
            return m_idleHook;
        });
        if (hook) hook();
    }
    bool IsConnectionLost(bool* switchNow) override {
        Touch("IsConnectionLost");
        LossHook hook = Read([&] { return m_lossHook; });
        if (hook) return hook(switchNow);
        return Read([&] {
            if (!m_dropPending) return false;
            m_dropPending = false;
            *switchNow = m_dropSwitchNow;
            return true;
        });
    }
    bool CheckIncomingConnection() override {
        Touch("CheckIncomingConnection");
        return Read([&] {
            bool offered = m_incomingPending;
            m_incomingPending = false;
            return offered;
        });
    }
    bool IsDataAvailable() override { return Read([&] { return !m_input.empty(); }); }
    void Disconnect() override {
        Touch("Disconnect");
        With([&] { ++m_disconnectCalls; });
    }
    void Terminate() override {
        Touch("Terminate");
        Hook hook = Read([&] {
            ++m_terminateCalls;
            return m_terminateHook;
        });
        if (hook) hook();
    }
    void WakeUp() override { With([&] { ++m_wakeUpCalls; }); }
    bool IsPassive() override { return Read([&] { return m_passive; }); }
    bool SwitchOver() override { return Read([&] { return m_switchOver; }); }
    platform::Event* GetWaitHandle() override {
        return Read([&] { return m_useWaitHandle ? &m_extraEvent : nullptr; });
    }

    HRESULT ReadByte(uint8_t* byte) override { return ReadBytes(byte, 1); }
    HRESULT ReadBytes(uint8_t* buffer, uint32_t count) override {
        bool ok = Read([&] {
            if (m_input.size() < count) return false;
            for (uint32_t i = 0; i < count; ++i) {
                buffer[i] = m_input.front();
                m_input.pop_front();
            }
            return true;
        });
        if (!ok) return IO_E_TIMEOUT;
        OnBytesReceived(count);
        return S_OK;
    }

private:
    ScriptedLayer(IIOHost* host, CConfigData& config, CIOGlobals* globals) : CPhysicalLayer(host, config, globals) {}

    void Touch(const char* what) {
        std::function<void(const char*)> hook = Read([&] { return m_touchHook; });
        if (hook) hook(what);
    }


    std::mutex m_lock;
    std::atomic<bool> m_lends{false};
    std::function<void(const char*)> m_touchHook;
    bool m_initializeResult = true;
    bool m_connectResult = true;
    std::deque<bool> m_connectQueue;
    bool m_dropPending = false;
    bool m_dropSwitchNow = false;
    bool m_incomingPending = false;
    bool m_passive = false;
    bool m_switchOver = false;
    SendHook m_sendHook;
    Hook m_idleHook;
    Hook m_connectHook;
    LossHook m_lossHook;
    Hook m_terminateHook;
    uint32_t m_idleCalls = 0;
    bool m_useWaitHandle = false;
    platform::Event m_extraEvent{platform::Event::Reset::Auto};
    std::deque<uint8_t> m_input;
    uint32_t m_initializeCalls = 0;
    std::vector<uint32_t> m_connectTicks;
    uint32_t m_disconnectCalls = 0;
    uint32_t m_terminateCalls = 0;
    uint32_t m_wakeUpCalls = 0;
    uint32_t m_sendCalls = 0;
};

// The host's reader of line replies: the bytes up to and with the closing CR.
inline HRESULT ReadLine(IIOInterface* layer, ByteBuffer& reply) {
    for (;;) {
        uint8_t b = 0;
        HRESULT hr = layer->ReadByte(&b);
        if (FAILED(hr)) return hr;
        reply.Append(&b, 1);
        if (b == '\r') return S_OK;
    }
}

inline bool ScriptedLayer::WaitTurns(uint32_t n) {
    uint32_t target = IdleCalls() + n;
    return WaitFor([&] { return IdleCalls() >= target; });
}

}  // namespace testing_support

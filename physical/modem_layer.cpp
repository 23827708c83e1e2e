#include "physical/modem_layer.h"

#include <vector>

#include "config/settings.h"
#include "platform/thread.h"
#include "runtime/byte_buffer.h"
#include "runtime/layer_tags.h"

namespace {

using layer_tags::IsSingleValue;
using layer_tags::kModemGroup;

// The slice of a host thread's wait for its hang-up between looks at the layer.
constexpr uint32_t kHangUpPollMs = 50;

}  // namespace

CPhysicalLayer_Modem::CPhysicalLayer_Modem(IIOHost* host, CConfigData& config, CIOGlobals* globals, LineApi* lines,
                                           std::unique_ptr<platform::SerialDevice> device)
    : CPhysicalLayer(host, config, globals), m_tapi(globals, this, lines, std::move(device)) {
    const ModemSettings modem = ModemSettings::Read(config);
    m_modemId = modem.modemId;
    m_acceptIncoming = modem.acceptIncoming;
    m_phoneNumber = modem.phoneNumber;
    // Only the delays and the echo suppression apply to the call's stream; its
    // line settings are the modem's.
    const SerialSettings serial = SerialSettings::Read(config);
    SerialSettings stream;
    stream.interbyteDelayUs = serial.interbyteDelayUs;
    stream.interframeDelayMs = serial.interframeDelayMs;
    stream.supressEcho = serial.supressEcho;
    m_tapi.Configure(stream);
}

CPhysicalLayer_Modem::~CPhysicalLayer_Modem() = default;

HRESULT CPhysicalLayer_Modem::ReadByte(uint8_t* byte) {
    if (byte == nullptr) return E_POINTER;
    if (FAILED(m_tapi.Read(byte, 1, false, RequestTimeLeftMs()))) {
        *byte = 0;
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CPhysicalLayer_Modem::ReadBytes(uint8_t* buffer, uint32_t count) {
    if (buffer == nullptr) return E_POINTER;
    return m_tapi.Read(buffer, count, false, RequestTimeLeftMs());
}

bool CPhysicalLayer_Modem::Initialize() {
    if (!m_tapi.OpenLine(m_modemId, m_acceptIncoming)) {
        Host()->RaiseEvent(EventType_Error, EventSource_Modem, 0, "Error opening modem line: %s",
                           m_tapi.TapiError().c_str());
        std::vector<std::string> names;
        std::vector<uint32_t> ids;
        m_tapi.GetListOfDevices(&names, &ids);
        Host()->RaiseEvent(EventType_Information, EventSource_Modem, 2, "Begin of available modem list");
        for (size_t i = 0; i < names.size(); ++i)
            Host()->RaiseEvent(EventType_Information, EventSource_Modem, 3, "%u:%s", ids[i], names[i].c_str());
        Host()->RaiseEvent(EventType_Information, EventSource_Modem, 4, "End of available modem list");
        return false;
    }
    // Applied to the call's data handle once it is adopted.
    m_tapi.SetByteTimeout(TimeoutMs());
    return true;
}

bool CPhysicalLayer_Modem::EnsureLineOpen() {
    // A line the device closed is not taken for open, even while its close waits.
    if (m_tapi.IsLineOpen() && m_tapi.IsLineGone() && !m_tapi.IsCallPresent()) m_tapi.CloseLine();
    if (m_tapi.IsLineOpen()) return true;
    if (!m_tapi.OpenLine(m_modemId, m_acceptIncoming)) return false;
    m_tapi.SetByteTimeout(TimeoutMs());
    return true;
}

bool CPhysicalLayer_Modem::Connect() {
    std::string number;
    {
        platform::Lock guard(m_lock);
        number = m_phoneNumber;
    }
    if (!EnsureLineOpen()) return false;
    if (!m_tapi.MakeCall(number)) return false;
    // The modem's own dial time-out ends a call that never connects.
    while (m_tapi.IsCallPresent() && !m_tapi.IsModemConnected() && IsRunning()) {
        ServeHangUp();
        m_tapi.WaitForChange(kIdleWaitMs);
    }
    if (!m_tapi.IsModemConnected()) return false;
    m_connectionCall = m_tapi.CallSerial();
    return true;
}

bool CPhysicalLayer_Modem::CheckIncomingConnection() {
    if (!m_tapi.IsOpen()) return false;
    m_connectionCall = m_tapi.CallSerial();
    return true;
}

void CPhysicalLayer_Modem::Disconnect() {
    // A call placed or answered after the connection's own call ended is a
    // connection of its own: ending this one leaves it up.
    const bool later = m_connectionCall != 0 && m_tapi.IsCallPresent() && m_tapi.CallSerial() != m_connectionCall;
    m_connectionCall = 0;
    if (!later) m_tapi.HangUpCall();
}

bool CPhysicalLayer_Modem::Send(ByteBuffer& frame) {
    Host()->OnBeforeSend(frame);
    if (!m_tapi.BeginTransmit()) return false;
    HRESULT hr = m_tapi.Write(frame.Data(), frame.Length());
    m_tapi.EndTransmit();
    if (FAILED(hr)) return false;
    Host()->OnAfterSend(frame);
    return true;
}

void CPhysicalLayer_Modem::OnIdle() {
    ServeHangUp();
    std::string number;
    {
        platform::Lock guard(m_lock);
        number.swap(m_pendingDial);
    }
    if (number.empty()) return;
    EnsureLineOpen();
    m_tapi.MakeCall(number);
}

bool CPhysicalLayer_Modem::IsConnectionLost(bool* switchNow) {
    if (switchNow) *switchNow = false;
    // A stream whose far end hung up is seen between requests too; a stream
    // of a later call is a connection of its own.
    return !m_tapi.IsOpen() || m_tapi.CheckDeviceLost() || m_tapi.CallSerial() != m_connectionCall;
}

void CPhysicalLayer_Modem::Terminate() {
    Log(LOG_TAPI, "FinishTAPI");
    ServeHangUp();
    if (m_tapi.IsCallPresent()) m_tapi.HangUpCall();
    if (m_tapi.IsLineOpen()) m_tapi.CloseLine();
}

void CPhysicalLayer_Modem::WakeUp() {
    m_tapi.Abort();
    m_tapi.Wake();
}

// ---------------------------------------------------------------- hang-up hand-over

void CPhysicalLayer_Modem::ServeHangUp() {
    {
        platform::Lock guard(m_lock);
        if (m_hangUp != HangUp::Wanted) return;
        m_hangUp = HangUp::Taken;
    }
    bool ok = m_tapi.HangUpCall();
    platform::Lock guard(m_lock);
    m_hangUp = HangUp::None;
    m_hangUpResult = ok;
    m_hangUpDone.Set();
}

bool CPhysicalLayer_Modem::HangUpFromHost() {
    const uint32_t lineThread = m_tapi.LineThread();
    if (lineThread == 0 || lineThread == platform::CurrentThreadId()) return m_tapi.HangUpCall();
    platform::Lock one(m_hostHangUpLock);
    {
        platform::Lock guard(m_lock);
        m_hangUp = HangUp::Wanted;
        m_hangUpDone.ResetEvent();
    }
    // Wakes the loop (and a dial wait) so the hang-up is not left to the idle wait.
    m_tapi.CommEvent().Set();
    m_tapi.Wake();
    for (;;) {
        if (m_hangUpDone.Wait(kHangUpPollMs)) {
            platform::Lock guard(m_lock);
            return m_hangUpResult;
        }
        // A layer out of its loop (given up, stopping, ended) serves nothing:
        // a request it has not taken is carried out here.
        if (Status() == LayerStatus_Offline || !IsRunning() || m_tapi.LineThread() == 0) {
            {
                platform::Lock guard(m_lock);
                if (m_hangUp == HangUp::Wanted) m_hangUp = HangUp::None;
                else continue;
            }
            return m_tapi.HangUpCall();
        }
    }
}

// ---------------------------------------------------------------- tags

HRESULT CPhysicalLayer_Modem::ReadTag(uint16_t group, uint16_t item, IORequest* request, HVALUE value) {
    if (group == layer_tags::kFrameworkGroup && item == layer_tags::kLayerStatus)
        return CPhysicalLayer::ReadTag(group, item, request, value);
    if (group != kModemGroup || !IsSingleValue(request) || value == nullptr) return E_FAIL;
    switch (item) {
        case layer_tags::kModemPhoneNumber: {
            std::string number;
            {
                platform::Lock guard(m_lock);
                number = m_phoneNumber;
            }
            return hvSetStr(value, number.c_str()) ? S_OK : E_FAIL;
        }
        case layer_tags::kModemStatus:
            return hvSetStr(value, ModemStatusText(m_tapi.Status())) ? S_OK : E_FAIL;
        case layer_tags::kModemIsConnected:
            return hvSetU16(value, m_tapi.IsModemConnected() ? 1 : 0) ? S_OK : E_FAIL;
        case layer_tags::kModemConnectionBaudRate:
            return hvSetU32(value, m_tapi.BaudRate()) ? S_OK : E_FAIL;
        case layer_tags::kModemIsConnecting:
            return hvSetU16(value, m_tapi.ConnectionState()) ? S_OK : E_FAIL;
        default:
            return E_FAIL;
    }
}

HRESULT CPhysicalLayer_Modem::WriteTag(uint16_t group, uint16_t item, IORequest* request, HVALUE value) {
    if (group != kModemGroup || !IsSingleValue(request)) return E_FAIL;
    switch (item) {
        case layer_tags::kModemPhoneNumber: {
            const char* text = nullptr;
            if (value == nullptr || hvGetStr(value, &text) == 0 || text == nullptr) return E_FAIL;
            platform::Lock guard(m_lock);
            m_phoneNumber = text;
            return S_OK;
        }
        case layer_tags::kModemDial: {
            platform::Lock guard(m_lock);
            m_pendingDial = m_phoneNumber;
            m_tapi.CommEvent().Set();  // the layer's next turn dials
            return S_OK;
        }
        case layer_tags::kModemHangUp: {
            {
                platform::Lock guard(m_lock);
                m_pendingDial.clear();
            }
            return HangUpFromHost() ? S_OK : E_FAIL;
        }
        default:
            return E_FAIL;
    }
}

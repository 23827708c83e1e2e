#include "physical/serial_layer.h"

#include "runtime/byte_buffer.h"

CPhysicalLayer_Serial::CPhysicalLayer_Serial(IIOHost* host, CConfigData& config, CIOGlobals* globals,
                                             std::unique_ptr<platform::SerialDevice> device)
    : CPhysicalLayer(host, config, globals), m_port(globals, this, std::move(device)) {
    const SerialSettings settings = SerialSettings::Read(config);
    // A port number beyond 16 bits is refused at initialisation, never cut.
    SerialSettings::Check(config, &m_settingsError);
    m_portNumber = static_cast<uint16_t>(settings.port);
    m_port.Configure(settings);
}

CPhysicalLayer_Serial::~CPhysicalLayer_Serial() {
    // The thread is stopped by the last Release before the port goes away.
    m_port.Close();
}

HRESULT CPhysicalLayer_Serial::ReadByte(uint8_t* byte) {
    if (byte == nullptr) return E_POINTER;
    HRESULT hr = m_port.Read(byte, 1, false, RequestTimeLeftMs());
    if (FAILED(hr)) *byte = 0;
    return hr;
}

HRESULT CPhysicalLayer_Serial::ReadBytes(uint8_t* buffer, uint32_t count) {
    if (buffer == nullptr) return E_POINTER;
    return m_port.Read(buffer, count, false, RequestTimeLeftMs());
}

HRESULT CPhysicalLayer_Serial::ReadQueued(uint8_t* buffer, uint32_t max, uint8_t stop, uint32_t* got) {
    return m_port.ReadUpTo(buffer, max, stop, got, RequestTimeLeftMs());
}

bool CPhysicalLayer_Serial::Initialize() {
    if (m_settingsError.empty()) return true;
    Log(LOG_SERIAL, "Invalid setting: %s", m_settingsError.c_str());
    return false;
}

bool CPhysicalLayer_Serial::Connect() {
    if (FAILED(m_port.Open(m_portNumber))) {
        Host()->RaiseEvent(EventType_Error, EventSource_Serial, 0, "Error opening serial port: %s",
                           m_port.ErrorText().c_str());
        return false;
    }
    m_port.SetByteTimeout(TimeoutMs() == 0 ? 1000 : TimeoutMs());
    m_port.ApplyTimeouts();
    return true;
}

bool CPhysicalLayer_Serial::Send(ByteBuffer& frame) {
    Host()->OnBeforeSend(frame);
    if (!m_port.BeginTransmit()) return false;
    HRESULT hr = m_port.Write(frame.Data(), frame.Length());
    if (!m_port.EndTransmit()) return false;
    if (FAILED(hr)) return false;
    Host()->OnAfterSend(frame);
    return true;
}

bool CPhysicalLayer_Serial::IsConnectionLost(bool* switchNow) {
    if (switchNow) *switchNow = false;
    // A hang-up is seen also between requests, once per loop turn.
    return !m_port.IsOpen() || m_port.CheckDeviceLost();
}

#include "physical/ethernet_layer.h"

#include <vector>

#include "config/settings.h"
#include "physical/pinger.h"
#include "platform/machine_settings.h"
#include "runtime/byte_buffer.h"
#include "runtime/layer_tags.h"

namespace {

using layer_tags::IsSingleValue;
using layer_tags::kEthernetGroup;
constexpr uint16_t kItemSelect = layer_tags::kEthernetIPSelect;
constexpr uint16_t kItemSwitch = layer_tags::kEthernetIPSwitch;
constexpr const char* kMachineKey = "Software\\Brennic Software\\Lumox";

// A simulation header: six ASCII characters and a little-endian length.
void PutHeader(uint8_t* out, const char* tag, uint32_t length) {
    for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(tag[i]);
    out[6] = static_cast<uint8_t>(length);
    out[7] = static_cast<uint8_t>(length >> 8);
    out[8] = static_cast<uint8_t>(length >> 16);
    out[9] = static_cast<uint8_t>(length >> 24);
}

}  // namespace

CPhysicalLayer_Ethernet::CPhysicalLayer_Ethernet(IIOHost* host, CConfigData& config, CIOGlobals* globals)
    : CPhysicalLayer(host, config, globals), m_socket(globals, this) {
    const EthernetSettings settings = EthernetSettings::Read(config);
    // A stored port the socket cannot use is refused at initialisation, never cut to 16 bits.
    EthernetSettings::Check(config, &m_settingsError);
    m_mainIP = settings.mainIP;
    m_mainPort = static_cast<uint16_t>(settings.mainPort);
    m_mainLocalPort = settings.mainLocalPortEnable ? static_cast<int>(settings.mainLocalPort & 0xFFFFu) : -1;
    m_backupEnable = settings.backupEnable;
    m_backupIP = settings.backupIP;
    m_backupPort = static_cast<uint16_t>(settings.backupPort);
    m_backupLocalPort = settings.backupLocalPortEnable ? static_cast<int>(settings.backupLocalPort & 0xFFFFu) : -1;
    m_pingEnable = settings.pingEnable;
    m_pingTimeoutMs = settings.pingTimeoutMs;
    m_pingTries = settings.pingTries;
    m_udp = settings.IsUdp();
    m_acceptConnection = settings.acceptConnection;
    m_listenPort = static_cast<uint16_t>(settings.listenPort);
    m_listenIP = settings.listenIP;
    m_shareListenPort = settings.shareListenPort;
    m_ipv6 = settings.useIPv6;
    m_broadcast = settings.udpBroadcastMode;
    m_socket.SetEchoSuppression(settings.supressEcho);
    m_snapshot = HValueRef::Create();
    if (m_snapshot && !config.Save(m_snapshot.Get())) m_snapshot = HValueRef();
}

CPhysicalLayer_Ethernet::~CPhysicalLayer_Ethernet() = default;

void* CPhysicalLayer_Ethernet::OtherInterface(const GUID& iid) {
    return iid == IIOSocket::iid ? static_cast<IIOSocket*>(&m_socketInterface) : nullptr;
}

static_assert(CPhysicalLayer::kNoDeadline == CSocket::kNoLimit, "outside requests reads have no limit");

// The reads of a reply share the request's time: a peer that trickles bytes
// cannot hold the layer (and every host thread behind it) past IO.TimeoutMs.
HRESULT CPhysicalLayer_Ethernet::ReadByte(uint8_t* byte) {
    return m_socket.Receive(byte, 1, false, RequestTimeLeftMs());
}

HRESULT CPhysicalLayer_Ethernet::ReadBytes(uint8_t* buffer, uint32_t count) {
    return m_socket.Receive(buffer, count, false, RequestTimeLeftMs());
}

HRESULT CPhysicalLayer_Ethernet::ReadQueued(uint8_t* buffer, uint32_t max, uint8_t stop, uint32_t* got) {
    return m_socket.ReceiveUpTo(buffer, max, stop, got, RequestTimeLeftMs());
}

HRESULT CPhysicalLayer_Ethernet::ReadDatagram(ByteBuffer* datagram) {
    if (datagram == nullptr) return E_POINTER;
    return m_socket.ReceiveDatagram(*datagram, RequestTimeLeftMs());
}

// ---------------------------------------------------------------- tags

HRESULT CPhysicalLayer_Ethernet::ReadTag(uint16_t group, uint16_t item, IORequest* request, HVALUE value) {
    if (group == kEthernetGroup && item == kItemSelect) {
        if (!IsSingleValue(request)) return E_FAIL;
        hvSetI32(value, ActiveAddress());
        return S_OK;
    }
    if (group == layer_tags::kFrameworkGroup && item == layer_tags::kLayerStatus)
        return CPhysicalLayer::ReadTag(group, item, request, value);
    return E_FAIL;
}

void CPhysicalLayer_Ethernet::LogManualSelect(int32_t which) {
    if (which == 1)
        Log(LOG_SOCKET, "Manual select backup IP ('%s') as active!", m_backupIP.c_str());
    else
        Log(LOG_SOCKET, "Manual select main IP ('%s') as active!", m_mainIP.c_str());
}

HRESULT CPhysicalLayer_Ethernet::Reconnect() {
    if (IsConnected()) {
        Log(LOG_SOCKET, "Forcing reconnection to apply new active IP");
        m_disconnectRequest.store(1, std::memory_order_release);
        m_disconnectWake.Set();
    }
    return S_OK;
}

HRESULT CPhysicalLayer_Ethernet::WriteTag(uint16_t group, uint16_t item, IORequest* request, HVALUE value) {
    if (group != kEthernetGroup || (item != kItemSelect && item != kItemSwitch)) return E_FAIL;
    if (!IsSingleValue(request)) return E_FAIL;
    platform::Lock guard(m_lock);
    if (item == kItemSwitch) {
        if (!m_backupEnable) return E_FAIL;
        int32_t now = ActiveAddress() == 0 ? 1 : 0;
        m_active.store(now, std::memory_order_release);
        LogManualSelect(now);
        return Reconnect();
    }
    int32_t wanted = 0;
    if (value == nullptr || hvGetI32(value, &wanted) == 0) return E_FAIL;
    if (wanted == 1 && !m_backupEnable) {
        Log(LOG_SOCKET, "Cannot select active IP (the backup IP is not enabled)");
        return E_FAIL;
    }
    if (wanted != 0 && wanted != 1) {
        Log(LOG_SOCKET, "Cannot select active IP (invalid parameter)");
        return E_FAIL;
    }
    if (wanted == ActiveAddress()) return S_OK;
    m_active.store(wanted, std::memory_order_release);
    LogManualSelect(wanted);
    return Reconnect();
}

HRESULT CPhysicalLayer_Ethernet::ForceDisconnect(bool switchoverAllowed) {
    int32_t none = 0;
    // The open data socket is what can be dropped, also while a connection is
    // still being made (a derived layer's AfterConnect watches the request).
    if (!m_socket.IsOpen()) return S_FALSE;
    if (!m_disconnectRequest.compare_exchange_strong(none, switchoverAllowed ? 2 : 1, std::memory_order_acq_rel))
        return S_FALSE;
    Log(LOG_SOCKET, "Driver forced socket disconnection (%s)!",
        switchoverAllowed ? "switchover allowed" : "switchover NOT allowed");
    m_disconnectWake.Set();
    return S_OK;
}

// ---------------------------------------------------------------- layer operations

bool CPhysicalLayer_Ethernet::Initialize() {
    if (!m_settingsError.empty()) {
        Log(LOG_SOCKET, "Invalid setting: %s", m_settingsError.c_str());
        return false;
    }
    if (FAILED(m_socket.Startup(TimeoutMs(), m_udp, m_broadcast, m_ipv6))) return false;
    if (m_acceptConnection && FAILED(m_socket.Listen(m_listenIP.c_str(), m_listenPort, m_shareListenPort)))
        return false;
    return true;
}

CPhysicalLayer_Ethernet::Endpoint CPhysicalLayer_Ethernet::EndpointOf(int32_t which) const {
    if (which == 1) return Endpoint{m_backupIP, m_backupPort, m_backupLocalPort, "IO.Ethernet.BackupIP"};
    return Endpoint{m_mainIP, m_mainPort, m_mainLocalPort, "IO.Ethernet.MainIP"};
}

void CPhysicalLayer_Ethernet::ApplySimulation(Endpoint& endpoint) {
    m_simulation.store(false, std::memory_order_release);
    platform::MachineKey key;
    if (!key.Open(kMachineKey)) return;
    uint32_t enabled = 0;
    if (!key.ReadNumber("EnableTCPSimulation", &enabled) || enabled == 0) return;
    uint16_t port = endpoint.port;
    uint32_t simulatorPort = 0;
    if (key.ReadNumber("SimulatorPort", &simulatorPort)) port = static_cast<uint16_t>(simulatorPort & 0xFFFFu);
    std::string host = endpoint.host;
    std::string simulatorIP;
    if (key.ReadText("SimulatorIP", &simulatorIP) && !simulatorIP.empty()) {
        if (simulatorIP.size() > 1024) simulatorIP.resize(1024);
        host = simulatorIP;
    }
    Log(LOG_SOCKET, "Simulation ENABLED (%s:%u routed to %s:%u)", endpoint.host.c_str(), unsigned{endpoint.port},
        host.c_str(), unsigned{port});
    endpoint.host = host;
    endpoint.port = port;
    m_simulation.store(true, std::memory_order_release);
}

HRESULT CPhysicalLayer_Ethernet::ConnectTo(const Endpoint& endpoint, std::string* why) {
    why->clear();
    if (endpoint.host.empty()) {
        // Without an address the socket would "connect" to the wildcard address.
        *why = std::string(endpoint.key) + " is empty";
        Log(LOG_SOCKET, "Cannot connect: no address is configured (%s is empty)", endpoint.key);
        return E_INVALIDARG;
    }
    HRESULT hr = S_OK;
    if (m_pingEnable) {
        CPinger pinger(Globals());
        // The wake event ends a waiting ping, so Stop does not wait for its time-outs.
        hr = pinger.Ping(endpoint.host.c_str(), m_pingTimeoutMs, m_pingTries, &m_socket.WakeEvent());
    }
    if (SUCCEEDED(hr)) hr = m_socket.Connect(endpoint.host.c_str(), endpoint.port, endpoint.localPort);
    if (FAILED(hr)) *why = m_socket.LastErrorText();
    return hr;
}

bool CPhysicalLayer_Ethernet::Connect() {
    platform::Lock guard(m_lock);
    int32_t active = ActiveAddress();
    Endpoint first = EndpointOf(active);
    ApplySimulation(first);
    m_disconnectRequest.store(0, std::memory_order_release);

    std::string why;
    if (FAILED(ConnectTo(first, &why))) {
        // An attempt that Stop called off is no connection error.
        if (!IsRunning()) return false;
        Host()->RaiseEvent(EventType_Error, EventSource_Ethernet, 0, "Error connecting to %s on port %u: %s",
                           first.host.c_str(), unsigned{first.port}, why.c_str());
        if (!m_backupEnable) return false;
        Log(LOG_SOCKET, "trying connection with alternate IP");
        int32_t other = active == 0 ? 1 : 0;
        Endpoint second = EndpointOf(other);
        ApplySimulation(second);
        if (FAILED(ConnectTo(second, &why))) {
            if (!IsRunning()) return false;
            Host()->RaiseEvent(EventType_Error, EventSource_Ethernet, 0,
                               "Error connecting to %s on port %u (backup IP): %s", second.host.c_str(),
                               unsigned{second.port}, why.c_str());
            return false;
        }
        Log(LOG_SOCKET, "Main IP switched to %s (port %u)", second.host.c_str(), unsigned{second.port});
        m_active.store(other, std::memory_order_release);
    }

    if (FAILED(AfterConnect())) {
        Disconnect();
        return false;
    }
    if (m_simulation.load(std::memory_order_acquire) && m_snapshot) SendAnnouncement();
    return true;
}

void CPhysicalLayer_Ethernet::SendAnnouncement() {
    uint32_t size = hvGetSerializedSize(m_snapshot.Get());
    if (size == 0) return;
    std::vector<uint8_t> message(10 + static_cast<size_t>(size));
    uint32_t written = hvSerialize(m_snapshot.Get(), message.data() + 10, size);
    if (written == 0) return;
    PutHeader(message.data(), "SYMXX:", written);
    m_socket.Send(message.data(), 10 + written, true);
}

bool CPhysicalLayer_Ethernet::Send(ByteBuffer& frame) {
    Host()->OnBeforeSend(frame);
    // A host that takes no unsolicited input only ever reads replies: bytes
    // that are already here belong to an earlier request that timed out.
    if (FAILED(Host()->AcceptsUnsolicitedInput())) m_socket.DiscardInput();
    if (m_simulation.load(std::memory_order_acquire)) {
        uint8_t header[10];
        PutHeader(header, "SYMTX:", frame.Length());
        if (FAILED(m_socket.Send(header, sizeof(header), true))) return false;
    }
    if (FAILED(m_socket.Send(frame.Data(), frame.Length(), false))) return false;
    Host()->OnAfterSend(frame);
    return true;
}

bool CPhysicalLayer_Ethernet::IsConnectionLost(bool* switchNow) {
    bool dummy = false;
    bool& allow = switchNow ? *switchNow : dummy;
    allow = false;
    if (!m_socket.IsOpen()) {
        allow = true;
        return true;
    }
    int32_t request = m_disconnectRequest.exchange(0, std::memory_order_acq_rel);
    if (request != 0) {
        allow = request == 2;
        Disconnect();
        return true;
    }
    return false;
}

bool CPhysicalLayer_Ethernet::SwitchOver() {
    if (!m_backupEnable) return false;
    int32_t now = ActiveAddress() == 0 ? 1 : 0;
    m_active.store(now, std::memory_order_release);
    if (now == 1)
        Log(LOG_SOCKET, "Automatic switchover to backup IP ('%s')!", m_backupIP.c_str());
    else
        Log(LOG_SOCKET, "Automatic switchover to main IP ('%s')!", m_mainIP.c_str());
    return true;
}

bool CPhysicalLayer_Ethernet::CheckIncomingConnection() {
    if (!m_acceptConnection) return false;
    return SUCCEEDED(m_socket.Accept());
}

bool CPhysicalLayer_Ethernet::IsDataAvailable() { return m_socket.IsReadable() != 0; }

void CPhysicalLayer_Ethernet::Disconnect() { m_socket.Close(); }

void CPhysicalLayer_Ethernet::Terminate() { m_socket.Shutdown(); }

void CPhysicalLayer_Ethernet::WakeUp() { m_socket.WakeEvent().Set(); }

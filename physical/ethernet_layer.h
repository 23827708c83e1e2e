// CPhysicalLayer_Ethernet: the physical layer over one CSocket (TCP or UDP).
//  - Client mode: connects to the active address (main or backup), falls
//    back to the other one when the backup is enabled, optionally pings
//    first; a loss that allows it switches the active address over.
//  - Listening mode (IO.Ethernet.AcceptConnection): the controller connects
//    to us (TCP), or the bound UDP port counts as connected.
//  - Tags: IO.Ethernet.IPSelect (group 4 item 0) reads and selects the active
//    address, IO.Ethernet.IPSwitch (group 4 item 1) toggles it.
//  - Before each frame, bytes left over from an earlier exchange that timed
//    out are dropped (unless the host takes unsolicited input), so a late
//    answer is never taken for the reply to the new request.
//  - An empty address is a failed attempt that names its key; an attempt
//    that Stop calls off (connect or ping woken) raises no error event.
//  - The machine setting EnableTCPSimulation routes every connection to a
//    simulator, announces the configuration ("SYMXX:") and puts a "SYMTX:"
//    header before every frame.
// Threads: the core's operations run on the layer thread; WriteTag and
// ForceDisconnect come from host threads and only leave a request (word
// sized, atomic) that the layer thread acts on; WriteTag waits for a running
// Connect through the layer lock. The connection is lent: a host thread runs
// its own exchange (Send and the reads) while the layer thread is parked, and
// WakeUp's event ends its waits as it ends the layer thread's.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "physical/physical_layer.h"
#include "physical/socket.h"
#include "platform/sync.h"
#include "runtime/refcount.h"

class CPhysicalLayer_Ethernet : public CPhysicalLayer {
public:
    CPhysicalLayer_Ethernet(IIOHost* host, CConfigData& config, CIOGlobals* globals);

    HRESULT ReadByte(uint8_t* byte) override;
    HRESULT ReadBytes(uint8_t* buffer, uint32_t count) override;
    HRESULT ReadQueued(uint8_t* buffer, uint32_t max, uint8_t stop, uint32_t* got) override;
    HRESULT ReadDatagram(ByteBuffer* datagram) override;
    HRESULT ReadTag(uint16_t group, uint16_t item, IORequest* request, HVALUE value) override;
    HRESULT WriteTag(uint16_t group, uint16_t item, IORequest* request, HVALUE value) override;
    HRESULT ForceDisconnect(bool switchoverAllowed) override;

    bool Initialize() override;
    bool Connect() override;
    bool Send(ByteBuffer& frame) override;
    bool IsConnectionLost(bool* switchNow) override;
    bool CheckIncomingConnection() override;
    bool IsDataAvailable() override;
    void Disconnect() override;
    void Terminate() override;
    void WakeUp() override;
    // Send and the socket's reads work from any thread (the socket is
    // watched on behalf of the thread that waits), and no thread of ours
    // touches the socket while the layer thread is parked.
    bool LendsConnection() const override { return true; }
    bool IsPassive() override { return m_acceptConnection; }
    bool SwitchOver() override;
    platform::Event* GetWaitHandle() override { return &m_disconnectWake; }

    // Called once right after each successful socket connection, before the
    // connection is reported; a negative result drops it and fails the attempt.
    virtual HRESULT AfterConnect() { return S_OK; }

    int32_t ActiveAddress() const { return m_active.load(std::memory_order_acquire); }
    bool SimulationActive() const { return m_simulation; }

protected:
    ~CPhysicalLayer_Ethernet() override;
    // IIOSocket: a view sharing the layer's count.
    void* OtherInterface(const GUID& iid) override;
    CSocket& Socket() { return m_socket; }
    // Takes a pending forced-disconnection request; true when there was one.
    bool TakeDisconnectRequest() { return m_disconnectRequest.exchange(0, std::memory_order_acq_rel) != 0; }

private:
    struct Endpoint {
        std::string host;
        uint16_t port;
        int localPort;
        const char* key;  // the setting that names the host
    };

    // IIOSocket, acting on the layer's reference count.
    class SocketInterface : public CInterfaceView<IIOSocket> {
    public:
        explicit SocketInterface(CPhysicalLayer_Ethernet& owner)
            : CInterfaceView<IIOSocket>(static_cast<IIOInterface&>(owner)), m_owner(owner) {}
        HRESULT GetLocalAddress(SocketAddress* address) override { return m_owner.m_socket.GetLocalAddress(address); }
        HRESULT GetPeerAddress(SocketAddress* address) override { return m_owner.m_socket.GetPeerAddress(address); }
        int32_t GetActiveIP() override { return m_owner.ActiveAddress(); }

    private:
        CPhysicalLayer_Ethernet& m_owner;
    };

    Endpoint EndpointOf(int32_t which) const;
    void ApplySimulation(Endpoint& endpoint);
    // Pings (when enabled) and connects; *why is the failure's text for the event.
    HRESULT ConnectTo(const Endpoint& endpoint, std::string* why);
    void SendAnnouncement();
    HRESULT Reconnect();
    void LogManualSelect(int32_t which);

    // Settings.
    std::string m_mainIP;
    uint16_t m_mainPort;
    int m_mainLocalPort;
    bool m_backupEnable;
    std::string m_backupIP;
    uint16_t m_backupPort;
    int m_backupLocalPort;
    bool m_pingEnable;
    uint32_t m_pingTimeoutMs;
    uint32_t m_pingTries;
    bool m_udp;
    bool m_acceptConnection;
    uint16_t m_listenPort;
    std::string m_listenIP;
    bool m_shareListenPort;
    bool m_ipv6;
    bool m_broadcast;
    std::string m_settingsError;  // a stored value out of its range: Initialize fails

    // Run-time state.
    CSocket m_socket;
    std::atomic<int32_t> m_active{0};
    std::atomic<int32_t> m_disconnectRequest{0};
    std::atomic<bool> m_simulation{false};
    HValueRef m_snapshot;
    platform::CriticalSection m_lock;
    SocketInterface m_socketInterface{*this};
    platform::Event m_disconnectWake{platform::Event::Reset::Auto};
};

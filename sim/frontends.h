// finsim::Server: the simulator's network front ends over one PLC model.
//  - FINS/UDP: each datagram is one command frame; the reply datagrams go
//    back to its sender.
//  - Host Link over TCP: "@" ... "*" CR command frames in, Host Link reply
//    frames out; several clients may be connected at once.
//  - FINS/TCP: the node address handshake (a client asking for node 0 is
//    given the lowest free one), then FINS frames behind "FINS" headers;
//    several clients at once, each with its own node; header errors answered
//    with their error codes, and the connection closed after them.
//  - RAS (with tcp): each connection first talks to a RasDevice; Host Link
//    frames are served only once it connected.
//  - Connect-out (the driver listens): the server connects to a TCP endpoint,
//    serves Host Link on that connection and connects again after a loss.
// The driver's simulation headers ("SYMXX:" announcement, "SYMTX:" frame
// header) are recognised and skipped on every front end.
// Faults are counted per request over all front ends (request 1, 2, ...):
// every Nth reply dropped, sent with a wrong FCS (Host Link), or cut in the
// middle with the connection closed (TCP); a delay before every reply; a
// stale reply (SID - 1) before every reply; noise before every reply.
// Threads: Start and Stop from one controlling thread; one service thread
// runs every front end; the model may be used from any thread meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/sync.h"
#include "sim/fins_responder.h"
#include "sim/plc_model.h"
#include "sim/ras_device.h"

namespace finsim {

struct Endpoint {
    std::string host;   // empty: not used
    uint16_t port = 0;  // 0: an ephemeral port (listening front ends)
    bool Enabled() const { return !host.empty(); }
};

// "HOST:PORT" or "[V6HOST]:PORT"; false for malformed text.
bool ParseEndpoint(const std::string& text, Endpoint* out);

struct ServerOptions {
    Endpoint udp;
    Endpoint tcp;
    Endpoint connectTcp;          // connect out to a listening driver
    Endpoint finsTcp;             // FINS/TCP
    int node = -1;                // answer only frames for this node (DA1); -1 any (FINS/TCP: node 1)
    uint32_t delayMs = 0;
    uint32_t dropEvery = 0;
    bool staleSid = false;
    bool noise = false;
    uint32_t badFcsEvery = 0;
    uint32_t closeMidReplyEvery = 0;
    // Every Host Link/TCP connection (tcp) starts at a simulated RAS device's
    // command line.
    bool ras = false;
    RasOptions rasOptions;
    // One line per request when set (the -v log).
    std::function<void(const std::string&)> log;
};

class Server {
public:
    explicit Server(PlcFamily family = PlcFamily::CSCJ);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the front ends and starts the service thread. False with *error
    // set when an endpoint cannot be bound; nothing is left running then.
    bool Start(const ServerOptions& options, std::string* error = nullptr);
    // Closes every socket and ends the thread; Start may be called again.
    void Stop();
    bool Running() const { return m_thread.joinable(); }
    // Changes the fault settings (node, delay, drop, stale, noise, FCS, cut) of a running server.
    void SetFaults(const ServerOptions& options);

    uint16_t UdpPort() const { return m_udpPort; }
    uint16_t TcpPort() const { return m_tcpPort; }
    uint16_t FinsTcpPort() const { return m_finsTcpPort; }
    // The FINS/TCP server's own node: --node, else 1.
    uint8_t FinsTcpServerNode();

    // FINS/TCP error codes of the header.
    static constexpr uint32_t kFinsTcpNotFins = 0x01;
    static constexpr uint32_t kFinsTcpTooLong = 0x02;
    static constexpr uint32_t kFinsTcpUnsupported = 0x03;
    static constexpr uint32_t kFinsTcpNoConnection = 0x20;
    static constexpr uint32_t kFinsTcpNodeInUse = 0x21;
    static constexpr uint32_t kFinsTcpNodeRange = 0x23;
    static constexpr uint32_t kFinsTcpSameNode = 0x24;
    static constexpr uint32_t kFinsTcpNoFreeNode = 0x25;
    // FINS/TCP clients served at once.
    static constexpr size_t kFinsTcpMaxClients = 16;

    PlcModel& Model() { return m_model; }
    FinsResponder& Responder() { return m_responder; }
    // The reply to one Host Link command frame from another front end (the
    // serial line), under the same fault rules and request count.
    std::vector<uint8_t> AnswerHostLinkFrame(const uint8_t* frame, size_t length, const std::string& peer);
    // Requests seen since construction (answered or not).
    uint32_t Requests() const { return m_requests.load(); }
    // Clients connected to the TCP or FINS/TCP front end or by connect-out, so far.
    uint32_t Connections() const { return m_connections.load(); }
    // Writes one line to the -v log (when one is set).
    void Log(const std::string& line);

private:
    struct Client;
    void Run();
    void ServeUdp();
    void ServeClient(Client& client);
    void AcceptClients(platform::SocketHandle listen, bool finsTcp);
    // FINS/TCP messages of a client's pending bytes from pos; returns the new pos.
    size_t ServeFinsTcp(Client& client, size_t pos);
    void FinsTcpHandshake(Client& client, uint32_t requested);
    void FinsTcpRefuse(Client& client, uint32_t code);
    void ConnectOut();
    // The bytes to send for one command frame, after the fault rules; empty
    // when the reply is dropped. *closeAfter asks to cut the connection.
    enum class Wire { Udp, HostLink, FinsTcp };
    std::vector<std::vector<uint8_t>> Answer(const uint8_t* frame, size_t length, Wire wire, bool* closeAfter,
                                             const std::string& peer);

    PlcModel m_model;
    FinsResponder m_responder;
    ServerOptions m_options;
    std::mutex m_optionsLock;
    platform::SocketHandle m_udp = platform::kInvalidSocket;
    platform::SocketHandle m_listen = platform::kInvalidSocket;
    platform::SocketHandle m_finsTcpListen = platform::kInvalidSocket;
    platform::Event m_stop{platform::Event::Reset::Manual};
    uint16_t m_udpPort = 0;
    uint16_t m_tcpPort = 0;
    uint16_t m_finsTcpPort = 0;
    std::vector<std::unique_ptr<Client>> m_clients;  // service thread only
    uint64_t m_nextConnectMs = 0;
    bool m_connectOutActive = false;
    std::atomic<uint32_t> m_requests{0};
    std::atomic<uint32_t> m_connections{0};
    std::thread m_thread;
};

}  // namespace finsim

#include "sim/frontends.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/handle_wait.h"

namespace finsim {

using platform::kInvalidSocket;
using platform::SocketAddr;
using platform::SocketHandle;

struct Server::Client {
    SocketHandle fd = kInvalidSocket;
    std::string peer;
    bool outgoing = false;
    bool finsTcp = false;
    int node = -1;                 // FINS/TCP: the node given by the handshake
    std::vector<uint8_t> pending;  // received, not yet parsed
    bool inFrame = false;
    std::vector<uint8_t> frame;
    uint64_t skip = 0;             // bytes of an announcement still to skip
    std::unique_ptr<RasDevice> ras;  // the RAS device's command line, when simulated
};

namespace {

constexpr size_t kMaxFrame = 4096;
constexpr uint32_t kPollMs = 50;
constexpr uint64_t kReconnectMs = 200;

uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

std::string PeerText(const SocketAddr& address) {
    std::string host;
    if (!platform::AddressToText(address.address, address.family == platform::kFamilyIPv6, host)) return "?";
    return host + ":" + std::to_string(platform::NetworkToHost16(address.portNetwork));
}

// Resolves a numeric or named endpoint; the first address found.
bool Resolve(const Endpoint& endpoint, bool datagram, SocketAddr* out, std::string* error) {
    if (platform::ResolveAddress(endpoint.host.c_str(), endpoint.port, datagram, out) == 0) return true;
    if (error) *error = "cannot resolve " + endpoint.host + ": " + platform::LastSocketErrorText();
    return false;
}

SocketHandle BindSocket(const Endpoint& endpoint, bool datagram, uint16_t* boundPort, std::string* error) {
    SocketAddr address;
    if (!Resolve(endpoint, datagram, &address, error)) return kInvalidSocket;
    SocketHandle fd = platform::CreateSocket(address.family == platform::kFamilyIPv6, datagram);
    if (fd == kInvalidSocket || !platform::SetNonBlocking(fd)) {
        if (error) *error = "socket: " + platform::LastSocketErrorText();
        if (fd != kInvalidSocket) platform::CloseSocket(fd);
        return kInvalidSocket;
    }
    // A listener may take its port back from connections still closing; a
    // datagram socket with the option could share a port another process
    // serves, and the two would split its traffic.
    if (!datagram) platform::SetReuseAddress(fd);
    if (!platform::BindSocket(fd, address) || (!datagram && !platform::ListenSocket(fd, 8))) {
        if (error)
            *error = "cannot bind " + endpoint.host + ":" + std::to_string(endpoint.port) + ": " +
                     platform::LastSocketErrorText();
        platform::CloseSocket(fd);
        return kInvalidSocket;
    }
    SocketAddr bound;
    *boundPort = platform::GetSocketName(fd, &bound) ? platform::NetworkToHost16(bound.portNetwork) : 0;
    return fd;
}

void Close(SocketHandle& fd);

// A stream peer that has gone (the send fails) is closed: the requests it
// queued before it went are not answered, so the next caller is not kept
// waiting behind them (each one costs the reply delay).
void SendAll(SocketHandle& fd, const uint8_t* data, size_t length) {
    while (length > 0 && fd != kInvalidSocket) {
        long n = platform::SendSocket(fd, data, length);
        if (n < 0 && platform::LastSocketError() == platform::kWsaEWouldBlock) {
            platform::SocketWait room{fd, true};
            platform::WaitForSockets(&room, 1, nullptr, 100);
            continue;
        }
        if (n <= 0) {
            Close(fd);
            return;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

void Close(SocketHandle& fd) {
    if (fd != kInvalidSocket) platform::CloseSocket(fd);
    fd = kInvalidSocket;
}

// Whether the bytes may still grow into a simulation header.
bool MayBeSimulationHeader(const uint8_t* data, size_t length) {
    const size_t n = std::min<size_t>(length, 6);
    return std::memcmp(data, "SYMTX:", n) == 0 || std::memcmp(data, "SYMXX:", n) == 0;
}

bool IsSimulationHeader(const uint8_t* data, size_t length, bool* announcement) {
    if (length < 10) return false;
    if (std::memcmp(data, "SYMTX:", 6) == 0) {
        *announcement = false;
        return true;
    }
    if (std::memcmp(data, "SYMXX:", 6) == 0) {
        *announcement = true;
        return true;
    }
    return false;
}

uint32_t BigEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

// A FINS/TCP message: "FINS", the length of what follows the length field,
// the command, the error code, then data.
std::vector<uint8_t> FinsTcpMessage(uint32_t command, uint32_t error, const uint8_t* data, size_t length) {
    std::vector<uint8_t> out{'F', 'I', 'N', 'S'};
    for (uint32_t v : {static_cast<uint32_t>(8 + length), command, error})
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    out.insert(out.end(), data, data + length);
    return out;
}

constexpr size_t kFinsTcpHeader = 16;
constexpr uint32_t kFinsTcpMaxFrame = 2012;  // the longest FINS frame a message carries

uint32_t LittleEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

std::string Hex(const uint8_t* data, size_t length) {
    std::string text;
    char piece[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(piece, sizeof(piece), "%02X", unsigned{data[i]});
        text += piece;
    }
    return text;
}

}  // namespace

bool ParseEndpoint(const std::string& text, Endpoint* out) {
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty() || port.empty() || port.size() > 5) return false;
    unsigned long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > 65535) return false;
    out->host = host;
    out->port = static_cast<uint16_t>(value);
    return true;
}

Server::Server(PlcFamily family) : m_model(family), m_responder(m_model) {}

Server::~Server() { Stop(); }

bool Server::Start(const ServerOptions& options, std::string* error) {
    Stop();
    {
        std::lock_guard<std::mutex> guard(m_optionsLock);
        m_options = options;
    }
    m_udpPort = 0;
    m_tcpPort = 0;
    if (options.udp.Enabled()) {
        m_udp = BindSocket(options.udp, true, &m_udpPort, error);
        if (m_udp == kInvalidSocket) return false;
    }
    if (options.tcp.Enabled()) {
        m_listen = BindSocket(options.tcp, false, &m_tcpPort, error);
        if (m_listen == kInvalidSocket) {
            Stop();
            return false;
        }
    }
    if (options.finsTcp.Enabled()) {
        m_finsTcpListen = BindSocket(options.finsTcp, false, &m_finsTcpPort, error);
        if (m_finsTcpListen == kInvalidSocket) {
            Stop();
            return false;
        }
    }
    m_stop.ResetEvent();
    m_connectOutActive = options.connectTcp.Enabled();
    m_nextConnectMs = 0;
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        if (error) *error = e.what();
        Stop();
        return false;
    }
    return true;
}

void Server::Stop() {
    if (m_thread.joinable()) {
        m_stop.Set();
        m_thread.join();
    }
    for (auto& client : m_clients) Close(client->fd);
    m_clients.clear();
    Close(m_udp);
    Close(m_listen);
    Close(m_finsTcpListen);
}

void Server::SetFaults(const ServerOptions& options) {
    std::lock_guard<std::mutex> guard(m_optionsLock);
    m_options.node = options.node;
    m_options.delayMs = options.delayMs;
    m_options.dropEvery = options.dropEvery;
    m_options.staleSid = options.staleSid;
    m_options.noise = options.noise;
    m_options.badFcsEvery = options.badFcsEvery;
    m_options.closeMidReplyEvery = options.closeMidReplyEvery;
}

void Server::Log(const std::string& line) {
    std::function<void(const std::string&)> log;
    {
        std::lock_guard<std::mutex> guard(m_optionsLock);
        log = m_options.log;
    }
    if (log) log(line);
}

void Server::Run() {
    for (;;) {
        if (m_connectOutActive) ConnectOut();
        std::vector<platform::SocketWait> fds;
        if (m_udp != kInvalidSocket) fds.push_back({m_udp});
        if (m_listen != kInvalidSocket) fds.push_back({m_listen});
        if (m_finsTcpListen != kInvalidSocket) fds.push_back({m_finsTcpListen});
        for (auto& client : m_clients) fds.push_back({client->fd});
        uint32_t woke = platform::WaitForSockets(fds.data(), fds.size(), &m_stop, kPollMs);
        if (woke == platform::kWaitObject0 || woke == platform::kWaitFailed) return;
        if (woke == platform::kWaitTimeout) continue;
        size_t index = 0;
        if (m_udp != kInvalidSocket && fds[index++].ready) ServeUdp();
        if (m_listen != kInvalidSocket && fds[index++].ready) AcceptClients(m_listen, false);
        if (m_finsTcpListen != kInvalidSocket && fds[index++].ready) AcceptClients(m_finsTcpListen, true);
        // Clients are served by position; one that closes is removed afterwards.
        std::vector<Client*> ready;
        for (size_t i = 0; i < m_clients.size() && index + i < fds.size(); ++i)
            if (fds[index + i].ready) ready.push_back(m_clients[i].get());
        for (Client* client : ready) ServeClient(*client);
        for (size_t i = 0; i < m_clients.size();) {
            if (m_clients[i]->fd == kInvalidSocket) {
                if (m_clients[i]->outgoing) m_nextConnectMs = NowMs() + kReconnectMs;
                m_clients.erase(m_clients.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
}

void Server::ServeUdp() {
    uint8_t buffer[65536];
    for (;;) {
        SocketAddr from;
        long n = platform::ReceiveSocketFrom(m_udp, buffer, sizeof(buffer), false, &from);
        if (n < 0) return;  // would block: everything served
        bool announcement = false;
        if (IsSimulationHeader(buffer, static_cast<size_t>(n), &announcement)) continue;
        int node;
        {
            std::lock_guard<std::mutex> guard(m_optionsLock);
            node = m_options.node;
        }
        if (node >= 0 && (n < 10 || buffer[4] != static_cast<uint8_t>(node))) {
            Log("udp " + PeerText(from) + " frame for another node ignored");
            continue;
        }
        bool closeAfter = false;
        auto replies = Answer(buffer, static_cast<size_t>(n), Wire::Udp, &closeAfter, "udp " + PeerText(from));
        for (const auto& reply : replies)
            platform::SendSocketTo(m_udp, reply.data(), reply.size(), from);
    }
}

void Server::AcceptClients(SocketHandle listen, bool finsTcp) {
    for (;;) {
        SocketAddr from;
        SocketHandle fd = platform::AcceptSocket(listen, &from);
        if (fd == kInvalidSocket) return;
        if (!platform::SetNonBlocking(fd)) {
            platform::CloseSocket(fd);
            continue;
        }
        platform::SetNoDelay(fd);
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->finsTcp = finsTcp;
        client->peer = (finsTcp ? "fins-tcp " : "tcp ") + PeerText(from);
        if (!finsTcp) {
            std::lock_guard<std::mutex> guard(m_optionsLock);
            if (m_options.ras) client->ras = std::make_unique<RasDevice>(m_options.rasOptions);
        }
        Log(client->peer + " connected");
        m_clients.push_back(std::move(client));
        m_connections.fetch_add(1);
    }
}

void Server::ConnectOut() {
    bool connected = false;
    for (auto& client : m_clients)
        if (client->outgoing) connected = true;
    if (connected || NowMs() < m_nextConnectMs) return;
    Endpoint target;
    {
        std::lock_guard<std::mutex> guard(m_optionsLock);
        target = m_options.connectTcp;
    }
    m_nextConnectMs = NowMs() + kReconnectMs;
    SocketAddr address;
    if (!Resolve(target, false, &address, nullptr)) return;
    SocketHandle fd = platform::CreateSocket(address.family == platform::kFamilyIPv6, false);
    if (fd == kInvalidSocket) return;
    if (!platform::ConnectSocket(fd, address) || !platform::SetNonBlocking(fd)) {
        platform::CloseSocket(fd);
        return;
    }
    platform::SetNoDelay(fd);
    auto client = std::make_unique<Client>();
    client->fd = fd;
    client->outgoing = true;
    client->peer = "tcp-out " + target.host + ":" + std::to_string(target.port);
    Log(client->peer + " connected");
    m_clients.push_back(std::move(client));
    m_connections.fetch_add(1);
}

void Server::ServeClient(Client& c) {
    uint8_t buffer[4096];
    for (;;) {
        long n = platform::ReceiveSocket(c.fd, buffer, sizeof(buffer), false);
        if (n < 0 && platform::LastSocketError() == platform::kWsaEWouldBlock) break;
        if (n <= 0) {
            Log(c.peer + " closed");
            Close(c.fd);
            return;
        }
        c.pending.insert(c.pending.end(), buffer, buffer + n);
    }
    size_t pos = 0;
    while (pos < c.pending.size() && c.fd != kInvalidSocket) {
        if (c.skip == 0 && c.finsTcp) {
            size_t next = ServeFinsTcp(c, pos);
            if (next == pos) break;  // waiting for the rest of a message
            pos = next;
            continue;
        }
        if (c.skip > 0) {
            size_t n = std::min<uint64_t>(c.skip, c.pending.size() - pos);
            pos += n;
            c.skip -= n;
            continue;
        }
        if (c.ras && !c.ras->Connected()) {
            // The device's command line; a simulation header may come first.
            const uint8_t* p = &c.pending[pos];
            const size_t available = c.pending.size() - pos;
            if (c.ras->AtLineStart() && MayBeSimulationHeader(p, available)) {
                if (available < 10) break;
                bool announcement = false;
                if (IsSimulationHeader(p, available, &announcement)) {
                    if (announcement) c.skip = LittleEndian32(p + 6);
                    pos += 10;
                    continue;
                }
            }
            std::vector<uint8_t> answer;
            pos += c.ras->Command(p, available, &answer);
            SendAll(c.fd, answer.data(), answer.size());
            if (c.ras->Connected()) Log(c.peer + " RAS " + c.ras->Dialled() + " -> CONNECT");
            continue;
        }
        uint8_t b = c.pending[pos];
        if (c.inFrame) {
            ++pos;
            if (c.frame.size() >= kMaxFrame) {
                c.inFrame = false;  // runaway frame: drop it and look for the next "@"
                c.frame.clear();
                continue;
            }
            c.frame.push_back(b);
            if (b == '\r') {
                c.inFrame = false;
                bool closeAfter = false;
                auto replies = Answer(c.frame.data(), c.frame.size(), Wire::HostLink, &closeAfter, c.peer);
                c.frame.clear();
                for (const auto& reply : replies) SendAll(c.fd, reply.data(), reply.size());
                if (closeAfter) {
                    Log(c.peer + " closed mid-reply");
                    Close(c.fd);
                } else if (c.ras && !replies.empty()) {
                    std::vector<uint8_t> drop;
                    if (c.ras->ReplySent(&drop)) {
                        SendAll(c.fd, drop.data(), drop.size());
                        Log(c.peer + " RAS NO CARRIER, closing");
                        Close(c.fd);
                    }
                }
            }
            continue;
        }
        if (b == '@') {
            c.inFrame = true;
            c.frame.assign(1, b);
            ++pos;
            continue;
        }
        if (b == 'S') {
            if (c.pending.size() - pos < 10) break;  // wait for the rest of a possible header
            bool announcement = false;
            if (IsSimulationHeader(&c.pending[pos], c.pending.size() - pos, &announcement)) {
                if (announcement) c.skip = LittleEndian32(&c.pending[pos + 6]);
                pos += 10;
                continue;
            }
        }
        ++pos;  // bytes between frames are dropped
    }
    if (c.fd != kInvalidSocket) c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<long>(pos));
}

uint8_t Server::FinsTcpServerNode() {
    std::lock_guard<std::mutex> guard(m_optionsLock);
    return m_options.node >= 0 ? static_cast<uint8_t>(m_options.node) : uint8_t{1};
}

size_t Server::ServeFinsTcp(Client& c, size_t pos) {
    const size_t available = c.pending.size() - pos;
    const uint8_t* p = c.pending.data() + pos;
    if (available < 10) return pos;
    bool announcement = false;
    if (IsSimulationHeader(p, available, &announcement)) {
        if (announcement) c.skip = LittleEndian32(p + 6);
        return pos + 10;
    }
    if (std::memcmp(p, "FINS", 4) != 0) {
        FinsTcpRefuse(c, kFinsTcpNotFins);
        return c.pending.size();
    }
    if (available < kFinsTcpHeader) return pos;
    const uint32_t length = BigEndian32(p + 4);
    if (length < 8 || length > 8 + kFinsTcpMaxFrame) {
        FinsTcpRefuse(c, kFinsTcpTooLong);
        return c.pending.size();
    }
    if (available < 8 + size_t{length}) return pos;
    const uint32_t command = BigEndian32(p + 8);
    const uint8_t* data = p + kFinsTcpHeader;
    const size_t dataLength = length - 8;
    if (c.node < 0) {
        // Nothing but the node address request is served before the handshake.
        if (command != 0) FinsTcpRefuse(c, kFinsTcpUnsupported);
        else if (dataLength != 4) FinsTcpRefuse(c, kFinsTcpTooLong);
        else FinsTcpHandshake(c, BigEndian32(data));
        return pos + 8 + length;
    }
    if (command != 2) {
        FinsTcpRefuse(c, kFinsTcpUnsupported);
        return c.pending.size();
    }
    if (dataLength < 10 || data[4] != FinsTcpServerNode() || data[7] != static_cast<uint8_t>(c.node)) {
        Log(c.peer + " frame for another node ignored");
        return pos + 8 + length;
    }
    bool closeAfter = false;
    auto replies = Answer(data, dataLength, Wire::FinsTcp, &closeAfter, c.peer);
    for (const auto& reply : replies) SendAll(c.fd, reply.data(), reply.size());
    if (closeAfter) {
        Log(c.peer + " closed mid-reply");
        Close(c.fd);
        return c.pending.size();
    }
    return pos + 8 + length;
}

void Server::FinsTcpHandshake(Client& c, uint32_t requested) {
    const uint8_t server = FinsTcpServerNode();
    std::vector<bool> used(256, false);
    size_t greeted = 0;
    for (const auto& other : m_clients) {
        if (other.get() == &c || !other->finsTcp || other->node < 0 || other->fd == kInvalidSocket) continue;
        used[static_cast<size_t>(other->node)] = true;
        ++greeted;
    }
    if (greeted >= kFinsTcpMaxClients) return FinsTcpRefuse(c, kFinsTcpNoConnection);
    uint32_t node = requested;
    if (requested == 0) {
        node = 0;
        for (uint32_t n = 1; n <= 254 && node == 0; ++n)
            if (n != server && !used[n]) node = n;
        if (node == 0) return FinsTcpRefuse(c, kFinsTcpNoFreeNode);
    } else if (requested > 254) {
        return FinsTcpRefuse(c, kFinsTcpNodeRange);
    } else if (requested == server) {
        return FinsTcpRefuse(c, kFinsTcpSameNode);
    } else if (used[requested]) {
        return FinsTcpRefuse(c, kFinsTcpNodeInUse);
    }
    c.node = static_cast<int>(node);
    const uint8_t nodes[8] = {0, 0, 0, static_cast<uint8_t>(node), 0, 0, 0, server};
    std::vector<uint8_t> answer = FinsTcpMessage(1, 0, nodes, sizeof nodes);
    SendAll(c.fd, answer.data(), answer.size());
    Log(c.peer + " is node " + std::to_string(node) + " (server node " + std::to_string(server) + ")");
}

// The error goes back in a header of its own; the connection is closed after it.
void Server::FinsTcpRefuse(Client& c, uint32_t code) {
    std::vector<uint8_t> message = FinsTcpMessage(3, code, nullptr, 0);
    SendAll(c.fd, message.data(), message.size());
    char text[16];
    std::snprintf(text, sizeof text, "%08X", code);
    Log(c.peer + " refused with error code " + text + ", closing");
    Close(c.fd);
}

std::vector<uint8_t> Server::AnswerHostLinkFrame(const uint8_t* frame, size_t length, const std::string& peer) {
    bool closeAfter = false;
    std::vector<uint8_t> bytes;
    for (const auto& reply : Answer(frame, length, Wire::HostLink, &closeAfter, peer))
        bytes.insert(bytes.end(), reply.begin(), reply.end());
    return bytes;
}

std::vector<std::vector<uint8_t>> Server::Answer(const uint8_t* frame, size_t length, Wire wire,
                                                 bool* closeAfter, const std::string& peer) {
    const bool hostLink = wire == Wire::HostLink;
    ServerOptions options;
    {
        std::lock_guard<std::mutex> guard(m_optionsLock);
        options = m_options;
    }
    uint32_t number = m_requests.fetch_add(1) + 1;
    ResponderFaults faults = m_responder.Faults();
    if (options.noise) faults.noiseBefore = {0x00, 0xFF, 0x7E, 0x0D};
    if (options.staleSid) faults.staleRepliesBefore = 1;
    if (options.dropEvery != 0 && number % options.dropEvery == 0) faults.dropReply = true;
    if (options.badFcsEvery != 0 && number % options.badFcsEvery == 0) faults.corruptFcs = true;
    bool cut = wire != Wire::Udp && options.closeMidReplyEvery != 0 && number % options.closeMidReplyEvery == 0;

    ResponderFaults saved = m_responder.Faults();
    m_responder.SetFaults(faults);
    std::vector<std::vector<uint8_t>> replies;
    if (hostLink) {
        std::vector<uint8_t> reply = m_responder.AnswerHostLink(frame, length);
        if (!reply.empty()) replies.push_back(std::move(reply));
    } else {
        replies = m_responder.AnswerDatagrams(frame, length);
    }
    m_responder.SetFaults(saved);
    // Responses travel behind FINS/TCP headers; noise goes out bare.
    if (wire == Wire::FinsTcp)
        for (auto& reply : replies)
            if (reply.size() >= 14 && (reply[0] & 0xFE) == 0xC0) reply = FinsTcpMessage(2, 0, reply.data(), reply.size());

    if (cut && !replies.empty()) {
        std::vector<uint8_t>& last = replies.back();
        last.resize(last.size() / 2);
        *closeAfter = true;
    }
    if (options.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));

    std::string command = hostLink ? std::string(reinterpret_cast<const char*>(frame),
                                                 std::min<size_t>(length, 40))
                                   : Hex(frame, std::min<size_t>(length, 14));
    while (!command.empty() && (command.back() == '\r' || command.back() == '\n')) command.pop_back();
    size_t bytes = 0;
    for (const auto& r : replies) bytes += r.size();
    std::string note = faults.dropReply ? " (dropped)" : cut ? " (cut, closing)" : faults.corruptFcs ? " (bad FCS)" : "";
    Log(peer + " #" + std::to_string(number) + " " + command + " -> " + std::to_string(bytes) + " bytes" + note);
    return replies;
}

}  // namespace finsim

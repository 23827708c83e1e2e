#include "physical/socket.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "diagnostics/logger.h"
#include "platform/clock.h"
#include "platform/compiler.h"
#include "platform/handle_wait.h"
#include "platform/message_queue.h"
#include "platform/thread.h"

namespace {

std::string Format(const char* format, ...) HALVORN_PRINTF(1, 2);
std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n < 0) return std::string();
    return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof(buffer) - 1));
}

struct ErrorEntry {
    int code;
    const char* name;
};

constexpr ErrorEntry kErrorNames[] = {
    {6, "WSA_INVALID_HANDLE"},     {8, "WSA_NOT_ENOUGH_MEMORY"},  {87, "WSA_INVALID_PARAMETER"},
    {995, "WSA_OPERATION_ABORTED"}, {997, "WSA_IO_PENDING"},       {10004, "WSAEINTR"},
    {10013, "WSAEACCES"},          {10014, "WSAEFAULT"},          {10022, "WSAEINVAL"},
    {10024, "WSAEMFILE"},          {10035, "WSAEWOULDBLOCK"},     {10036, "WSAEINPROGRESS"},
    {10037, "WSAEALREADY"},        {10038, "WSAENOTSOCK"},        {10039, "WSAEDESTADDRREQ"},
    {10040, "WSAEMSGSIZE"},        {10041, "WSAEPROTOTYPE"},      {10042, "WSAENOPROTOOPT"},
    {10043, "WSAEPROTONOSUPPORT"}, {10044, "WSAESOCKTNOSUPPORT"}, {10045, "WSAEOPNOTSUPP"},
    {10046, "WSAEPFNOSUPPORT"},    {10047, "WSAEAFNOSUPPORT"},    {10048, "WSAEADDRINUSE"},
    {10049, "WSAEADDRNOTAVAIL"},   {10050, "WSAENETDOWN"},        {10051, "WSAENETUNREACH"},
    {10052, "WSAENETRESET"},       {10053, "WSAECONNABORTED"},    {10054, "WSAECONNRESET"},
    {10055, "WSAENOBUFS"},         {10056, "WSAEISCONN"},         {10057, "WSAENOTCONN"},
    {10058, "WSAESHUTDOWN"},       {10060, "WSAETIMEDOUT"},       {10061, "WSAECONNREFUSED"},
    {10064, "WSAEHOSTDOWN"},       {10065, "WSAEHOSTUNREACH"},    {10067, "WSAEPROCLIM"},
    {10091, "WSASYSNOTREADY"},     {10092, "WSAVERNOTSUPPORTED"}, {10093, "WSANOTINITIALISED"},
    {10101, "WSAEDISCON"},         {10109, "WSATYPE_NOT_FOUND"},  {11001, "WSAHOST_NOT_FOUND"},
    {11002, "WSATRY_AGAIN"},       {11003, "WSANO_RECOVERY"},     {11004, "WSANO_DATA"},
};

// Length of the sender address put before each datagram in broadcast mode
// (the IPv4 socket address layout: family, port, address, 8 zero bytes).
constexpr uint32_t kSenderAddressSize = 16;
// What is queued before each datagram in broadcast mode: the length, then the address.
constexpr uint32_t kSenderRecordSize = 4 + kSenderAddressSize;

}  // namespace

CSocket::CSocket(CIOGlobals* globals, SPhysicalLayerSpy* spy) : TIOApi<CIOGlobals>(globals), m_spy(spy) {}

// Both sockets are closed before the socket library is released. Shutdown clears m_listen and
// m_started, so after it neither is released a second time here.
CSocket::~CSocket() {
    Close();
    if (m_listen != platform::kInvalidSocket) {
        Log(LOG_SOCKET, "listen socket closed");
        platform::CloseSocket(m_listen);
        m_listen = platform::kInvalidSocket;
    }
    if (m_started) platform::SocketCleanup();
}

const char* CSocket::ErrorName(int code) {
    for (const ErrorEntry& e : kErrorNames)
        if (e.code == code) return e.name;
    return "(unknown)";
}

// The error code is read first, before logging or closing can replace it. Closes the data socket
// but not the listener, so a server can go on accepting. Returns E_FAIL every time, which lets
// callers write the report and the return in one statement.
HRESULT CSocket::ReportFailure(const char* call) {
    int code = platform::LastSocketError();
    const char* name = ErrorName(code);
    m_lastError = Format("socket error %s(%d) calling %s()", name, code, call);
    Log(LOG_SOCKET, "%s() returned error %s (%d)", call, name, code);
    Close();
    return E_FAIL;
}

HRESULT CSocket::Startup(uint32_t timeoutMs, bool udp, bool broadcast, bool ipv6) {
    m_ownerThread.store(platform::CurrentThreadId(), std::memory_order_relaxed);
    m_timeoutMs = timeoutMs;
    m_udp = udp;
    m_broadcast = broadcast && udp;
    m_ipv6 = ipv6;
    uint16_t granted = 0;
    uint16_t highest = 0;
    int rc = platform::SocketStartup(0x0202, &granted, &highest);
    if (rc != 0) {
        Log(LOG_SOCKET, "Failed to initialize Winsock v%u.%u (error=%d)!", 2u, 2u, rc);
        return E_FAIL;
    }
    if (!m_started) m_started = true;
    else platform::SocketCleanup();  // a repeated start keeps one use counted
    Log(LOG_SOCKET, "Winsock initialized: version=%u.%u, highVersion=%u.%u", granted & 0xFFu, granted >> 8,
        highest & 0xFFu, highest >> 8);
    return S_OK;
}

// Tries the host as a numeric address first and asks the resolver only when the parser answers
// kWsaEInval; other parser errors are final. A null or empty host leaves the address zero with the
// port set, which binds to all interfaces. A failed lookup also closes the data socket.
HRESULT CSocket::ResolveAddress(const char* host, uint16_t port, platform::SocketAddr* out, bool remote) {
    *out = platform::SocketAddr{};
    out->family = m_ipv6 ? platform::kFamilyIPv6 : platform::kFamilyIPv4;
    out->portNetwork = platform::HostToNetwork16(port);
    if (host == nullptr || host[0] == '\0') return S_OK;
    int rc = platform::ParseNumericAddress(host, m_ipv6, out->address);
    if (rc != 0) {
        if (rc != platform::kWsaEInval) {
            // ReportFailure reads the last socket error, while the parser hands its code back as a
            // result, so the code is put there first.
            platform::SetLastSocketError(rc);
            return ReportFailure("WSAStringToAddress");
        }
        rc = platform::ResolveHostName(host, m_ipv6, out->address);
        if (rc == -1) {
            Log(LOG_SOCKET, "Unexpected error: Address info with null pointer.");
            Close();
            return E_POINTER;
        }
        if (rc != 0) {
            platform::SetLastSocketError(rc);
            return ReportFailure("getaddrinfo");
        }
    }
    // In broadcast mode the target is not connected to but kept for Send, which names it on each
    // datagram. The caller's copy keeps family and port and loses the address.
    if (m_broadcast && remote) {
        m_broadcastDestination = *out;
        std::memset(out->address, 0, sizeof(out->address));
    }
    return S_OK;
}

// Works only while no data socket is open, and a refused call leaves the open one alone. Options
// for sharing are set before the bind, because they decide whether the bind is allowed.
HRESULT CSocket::CreateAndBind(const char* localHost, uint16_t port, bool share) {
    if (m_data != platform::kInvalidSocket) {
        m_lastError = "tried to connect socket twice";
        return E_FAIL;
    }
    platform::SocketHandle s = platform::CreateSocket(m_ipv6, m_udp);
    if (s == platform::kInvalidSocket) return ReportFailure("socket");
    // Stored at once, so that the Close inside ReportFailure releases the new socket whichever
    // later step fails.
    m_data = s;
    if (share) {
        if (!platform::SetReuseAddress(m_data)) return ReportFailure("setsockopt(SO_REUSEADDR)");
        // On Linux SO_REUSEADDR alone lets no second listener bind the port.
        if (!platform::SetReusePort(m_data)) return ReportFailure("setsockopt(SO_REUSEPORT)");
        Log(LOG_SOCKET, "Port is being shared");
    }
    platform::SocketAddr local;
    HRESULT hr = ResolveAddress(localHost, port, &local, false);
    if (FAILED(hr)) {
        Close();
        return hr;
    }
    if (!platform::BindSocket(m_data, local)) return ReportFailure("bind");
    if (m_broadcast) {
        Log(LOG_SOCKET, "Broadcast enabled for UDP socket");
        if (!platform::SetBroadcast(m_data)) return ReportFailure("setsockopt(SO_BROADCAST)");
    }
    return S_OK;
}

// Pull and Send depend on the non-blocking mode: they take WOULDBLOCK as the sign to stop reading
// or to retry, and a blocking socket would hold the thread inside the system call. TCP_NODELAY
// sends small requests at once; UDP has no such option.
HRESULT CSocket::PrepareForIO() {
    if (!platform::SetNonBlocking(m_data)) return ReportFailure("ioctlsocket");
    // Readable data wakes this thread's waits (message_queue.h); the watch is
    // set per wait in Receive, so a datagram nobody asked for does not keep
    // the layer loop spinning.
    if (!m_udp && !platform::SetNoDelay(m_data)) return ReportFailure("setsockopt(TCP_NODELAY)");
    return S_OK;
}

// A localPort of -1 means not given. For port 5000 a broadcast socket then binds 5000 itself,
// while other sockets get 0 and the system picks a port. The name is read back after connecting,
// so the last log line shows the port really in use.
HRESULT CSocket::Connect(const char* host, uint16_t port, int localPort) {
    m_lastError.clear();
    if (host == nullptr) {
        m_lastError = "null address";
        return E_POINTER;
    }
    uint16_t local = 0;
    if (localPort != -1)
        local = static_cast<uint16_t>(localPort);
    else if (m_broadcast)
        local = port;
    std::string suffix = local != 0 ? Format(" (local port %u)", unsigned{local}) : std::string();
    Log(LOG_SOCKET, "connecting socket to '%s' on port %u%s...", host, unsigned{port}, suffix.c_str());

    HRESULT hr = CreateAndBind("", local, false);
    if (FAILED(hr)) return hr;
    m_listeningUdp = false;
    m_hasUdpPeer = false;

    platform::SocketAddr remote;
    // A broadcast socket stays unconnected, because a connected UDP socket takes datagrams from
    // its one peer only and the answers come from many.
    hr = ResolveAddress(host, port, &remote, true);
    // The wake event calls the wait off, so a stop never waits for the system's connect time-out.
    if (SUCCEEDED(hr) && !m_broadcast && !platform::ConnectSocket(m_data, remote, &m_wake))
        hr = ReportFailure("connect");
    if (SUCCEEDED(hr)) {
        platform::SocketAddr bound;
        if (platform::GetSocketName(m_data, &bound))
            suffix = Format(" (local port %u)", unsigned{platform::NetworkToHost16(bound.portNetwork)});
        else
            hr = ReportFailure("getsockname");
    }
    if (SUCCEEDED(hr)) hr = PrepareForIO();
    if (FAILED(hr)) {
        Close();  // every failure after creation leaves the data socket closed
        Log(LOG_SOCKET, "failed to connect socket to '%s' on port %u%s!", host, unsigned{port}, suffix.c_str());
        return hr;
    }
    Log(LOG_SOCKET, "socket connected to '%s' on port %u%s!", host, unsigned{port}, suffix.c_str());
    return S_OK;
}

// For UDP the bound socket is itself the data socket, and its peer stays unknown until Pull sees a
// first datagram. For TCP the socket is built in m_data, so that the shared helpers and their
// clean-up apply, and then moved to m_listen.
HRESULT CSocket::Listen(const char* interfaceAddress, uint16_t port, bool sharePort) {
    m_lastError.clear();
    const char* iface = interfaceAddress ? interfaceAddress : "";
    std::string where = iface[0] == '\0' ? Format("port %u on all interfaces", unsigned{port})
                                         : Format("port %u on interface %s", unsigned{port}, iface);
    if (m_udp) {
        Log(LOG_SOCKET, "Listening on UDP socket on %s!", where.c_str());
        HRESULT hr = CreateAndBind(iface, port, false);
        if (FAILED(hr)) return hr;
        if (!platform::SetNonBlocking(m_data)) return ReportFailure("ioctlsocket");
        m_listeningUdp = true;
        m_hasUdpPeer = false;
        return S_OK;
    }
    Log(LOG_SOCKET, "creating socket to listen on %s...", where.c_str());
    HRESULT hr = CreateAndBind(iface, port, sharePort);
    if (SUCCEEDED(hr) && !platform::ListenSocket(m_data, 1)) hr = ReportFailure("listen");
    if (SUCCEEDED(hr) && !platform::SetNonBlocking(m_data)) hr = ReportFailure("ioctlsocket");
    if (FAILED(hr)) {
        Log(LOG_SOCKET, "failed to create listen socket on %s!", where.c_str());
        return hr;
    }
    // The old listener is given up only now that the new one listens, so a failed Listen leaves it
    // in place. After the move m_data must be invalid, or Close would close the listener and
    // Accept would refuse to run.
    if (m_listen != platform::kInvalidSocket) platform::CloseSocket(m_listen);
    m_listen = m_data;
    m_data = platform::kInvalidSocket;
    Log(LOG_SOCKET, "listening on %s!", where.c_str());
    return S_OK;
}

HRESULT CSocket::Accept() {
    if (m_udp) {
        // The bound port is the connection; once it was closed nothing is left to accept.
        if (m_data == platform::kInvalidSocket) return E_FAIL;
        Log(LOG_SOCKET, "accepted UPD socket connection (by default)!");
        return PrepareForIO();
    }
    if (m_listen == platform::kInvalidSocket || m_data != platform::kInvalidSocket) return E_FAIL;
    platform::SocketAddr peer;
    platform::SocketHandle s = platform::AcceptSocket(m_listen, &peer);
    if (s == platform::kInvalidSocket) {
        if (platform::LastSocketError() != platform::kWsaEWouldBlock) return ReportFailure("accept");
        // Nobody yet: a connecting peer now wakes this thread's waits, so it
        // is accepted at once. Watched only while no connection is open.
        platform::WatchSocket(m_listen);
        return E_FAIL;
    }
    platform::UnwatchSocket(m_listen);
    m_data = s;
    Log(LOG_SOCKET, "accepted socket connection from %s!", FormatAddress(peer).c_str());
    return PrepareForIO();
}

std::string CSocket::FormatAddress(const platform::SocketAddr& a) {
    unsigned port = platform::NetworkToHost16(a.portNetwork);
    if (a.family == platform::kFamilyIPv4)
        return Format("%u.%u.%u.%u:%u", unsigned{a.address[0]}, unsigned{a.address[1]}, unsigned{a.address[2]},
                      unsigned{a.address[3]}, port);
    // IPv6 text holds colons itself, so brackets set it apart from the port. An address of another
    // family is printed raw with its family number instead of being dropped.
    if (a.family == platform::kFamilyIPv6) {
        std::string text;
        if (!platform::AddressToText(a.address, true, text)) return Format("[INVALID_ADDRESS]:%u", port);
        return Format("[%s]:%u", text.c_str(), port);
    }
    return Format("<fam=%u;%u.%u.%u.%u:%u>", unsigned{a.family}, unsigned{a.address[0]}, unsigned{a.address[1]},
                  unsigned{a.address[2]}, unsigned{a.address[3]}, port);
}

HRESULT CSocket::Send(const uint8_t* data, uint32_t count, bool quiet) {
    if (data == nullptr) return E_POINTER;
    if (count == 0 || m_data == platform::kInvalidSocket) return E_FAIL;
    if (m_listeningUdp && !m_hasUdpPeer && !m_broadcast) {
        // Nobody to send to yet: refused, but the bound port stays open for
        // the controller's first datagram.
        m_lastError = "no datagram received yet, the peer is unknown";
        Log(LOG_SOCKET, "send(%u) refused: no datagram received yet, the peer is unknown", count);
        return E_FAIL;
    }
    const uint32_t start = platform::GetTickCount();
    uint32_t sent = 0;
    uint32_t retries = 0;
    HRESULT hr = S_OK;
    while (sent < count && SUCCEEDED(hr)) {
        long n;
        if (m_broadcast)
            n = platform::SendSocketTo(m_data, data + sent, count - sent, m_broadcastDestination);
        else if (m_listeningUdp && m_hasUdpPeer)
            n = platform::SendSocketTo(m_data, data + sent, count - sent, m_udpPeer);
        else
            n = platform::SendSocket(m_data, data + sent, count - sent);
        if (n < 0 && platform::LastSocketError() == platform::kWsaEWouldBlock) {
            ++retries;
            if (platform::GetTickCount() - start > m_timeoutMs) {
                hr = ReportFailure("send");
            } else {
                platform::Sleep(kSendRetryMs);
            }
            continue;
        }
        if (n <= 0) {
            hr = ReportFailure("send");
            break;
        }
        sent += static_cast<uint32_t>(n);
    }
    if (retries > 0)
        Log(LOG_SOCKET, "send(%u) return WOULDBLOCK %u times (waited %u msec)", count - sent, retries,
            platform::GetTickCount() - start);
    if (sent > 0 && !quiet) {
        if (m_spy) m_spy->OnBytesSent(sent);
        LogData(LOG_TX, data, sent);
        if (m_echo && SUCCEEDED(hr)) {
            // The whole echo comes within the time-out plus 1 ms a byte, as a
            // read of the frame would; a byte that trickles in late does not
            // start the time-out again.
            const uint32_t echoStart = platform::GetTickCount();
            const uint64_t echoWindow = uint64_t{sent} + m_timeoutMs;
            for (uint32_t i = 0; i < sent; ++i) {
                uint8_t echo = 0;
                const uint32_t spent = platform::GetTickCount() - echoStart;
                const uint32_t left =
                    spent >= echoWindow ? 0 : static_cast<uint32_t>(std::min<uint64_t>(echoWindow - spent, kNoLimit - 1));
                HRESULT rhr = Receive(&echo, 1, true, left);
                if (FAILED(rhr)) {
                    Log(LOG_RX, "ERROR receiving echo for byte %u of %u (receive failed, hr = %08X)", i + 1, sent,
                        static_cast<unsigned>(rhr));
                    return rhr;
                }
                if (echo != data[i]) {
                    Log(LOG_RX, "ERROR receiving echo for byte %u of %u (received '%02X' instead of '%02X')", i + 1,
                        sent, unsigned{echo}, unsigned{data[i]});
                    return E_FAIL;
                }
            }
        }
    }
    return hr;
}

// Fills the last chunk before starting another: with 10 bytes free and 25 to store, 10 go there
// and the rest into the next chunk. m_queued grows with each piece, so it matches the chunks even
// when memory runs out halfway; the pieces already copied then stay queued.
HRESULT CSocket::Queue(const uint8_t* data, uint32_t count) {
    try {
        while (count > 0) {
            if (m_chunks.empty() || m_chunks.back().tail == kChunkSize) {
                if (!m_spare.empty()) {
                    // The spare still has the indexes of its last use, so they are reset before it
                    // joins the queue. splice moves the list node itself and needs no allocation.
                    m_spare.front().head = m_spare.front().tail = 0;
                    m_chunks.splice(m_chunks.end(), m_spare, m_spare.begin());
                } else {
                    m_chunks.emplace_back();
                }
            }
            Chunk& c = m_chunks.back();
            uint32_t n = std::min(count, kChunkSize - c.tail);
            std::memcpy(c.bytes + c.tail, data, n);
            c.tail += n;
            m_queued += n;
            data += n;
            count -= n;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

uint32_t CSocket::TakeFromQueue(uint8_t* out, uint32_t count) {
    uint32_t taken = 0;
    while (taken < count && !m_chunks.empty()) {
        Chunk& c = m_chunks.front();
        uint32_t n = std::min(count - taken, c.tail - c.head);
        std::memcpy(out + taken, c.bytes + c.head, n);
        c.head += n;
        taken += n;
        m_queued -= n;
        m_taken += n;
        if (c.head == c.tail) {
            if (m_spare.empty())
                m_spare.splice(m_spare.end(), m_chunks, m_chunks.begin());
            else
                m_chunks.pop_front();
        }
    }
    return taken;
}

uint32_t CSocket::TakeFromQueueUpTo(uint8_t* out, uint32_t count, uint8_t stop) {
    uint32_t taken = 0;
    while (taken < count && !m_chunks.empty()) {
        const Chunk& c = m_chunks.front();
        uint32_t n = std::min(count - taken, c.tail - c.head);
        const void* end = std::memchr(c.bytes + c.head, stop, n);
        // With 10 20 03 55 in the chunk and stop 03, the match is at offset 2, so n is 3 and 55
        // stays queued. The length is worked out before the call below, because TakeFromQueue may
        // remove the chunk that c refers to.
        if (end != nullptr) n = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - (c.bytes + c.head)) + 1;
        taken += TakeFromQueue(out + taken, n);
        if (end != nullptr) break;
    }
    return taken;
}

uint32_t CSocket::DropQueued() {
    const uint32_t dropped = m_queued;
    m_taken += dropped;
    m_datagramStart = m_taken;
    m_datagramEnds.clear();
    while (!m_chunks.empty()) {
        if (m_spare.empty())
            m_spare.splice(m_spare.end(), m_chunks, m_chunks.begin());
        else
            m_chunks.pop_front();
    }
    m_queued = 0;
    return dropped;
}

HRESULT CSocket::Pull(uint32_t wanted) {
    uint32_t limit = std::min(wanted, kReceiveBufferSize);
    if (m_udp) limit = std::max(limit, kChunkSize);
    uint8_t buffer[kReceiveBufferSize];
    uint32_t total = 0;
    while (total < limit && m_data != platform::kInvalidSocket) {
        // A datagram is read whole into the full buffer: a smaller read would cut it.
        // A stream hands over what is there in one call; the queue keeps the rest.
        const uint32_t room = kReceiveBufferSize;
        platform::SocketAddr from;
        bool withSender = m_broadcast || m_listeningUdp;
        long n = withSender ? platform::ReceiveSocketFrom(m_data, buffer, room, m_udp, &from)
                            : platform::ReceiveSocket(m_data, buffer, room, m_udp);
        if (n < 0) {
            int code = platform::LastSocketError();
            if (code == platform::kWsaEWouldBlock) break;
            if (code == platform::kWsaEMsgSize) {
                Log(LOG_SOCKET, "warning: recv returned WSAEMSGSIZE");
                n = static_cast<long>(room);
            } else {
                return ReportFailure("recv2");
            }
        } else if (n == 0 && !m_udp) {
            Log(LOG_SOCKET, "socket gracefully closed by the remote partner");
            Close();
            break;
        }
        uint32_t got = static_cast<uint32_t>(n);
        if (m_listeningUdp) {
            m_udpPeer = from;
            m_hasUdpPeer = true;
        }
        if (got > 0 && m_spy) m_spy->OnDataReceived(buffer, got);
        if (m_broadcast) {
            uint8_t header[kSenderRecordSize] = {};
            header[0] = static_cast<uint8_t>(kSenderAddressSize);
            header[4] = static_cast<uint8_t>(from.family & 0xFF);
            header[5] = static_cast<uint8_t>(from.family >> 8);
            std::memcpy(header + 6, &from.portNetwork, 2);
            std::memcpy(header + 8, from.address, 4);
            HRESULT hr = Queue(header, sizeof(header));
            if (FAILED(hr)) {
                DropQueued();  // a sender without its datagram would shift every boundary after it
                return hr;
            }
        }
        HRESULT hr = Queue(buffer, got);
        // The datagram ends where queuing stopped, so boundaries stay true even after a failure.
        const uint64_t end = m_taken + m_queued;
        if (m_udp && end > (m_datagramEnds.empty() ? m_datagramStart : m_datagramEnds.back()))
            m_datagramEnds.push_back(end);
        if (FAILED(hr)) return hr;
        total += got == 0 ? 1 : got;  // an empty datagram still counts as one piece
        // Enough for the caller: the next datagram waits in the system for the next read.
        if (m_udp && total >= wanted) break;
        // A short stream read emptied the system's buffer: asking again would only say so.
        if (!m_udp && got < room) break;
    }
    return S_OK;
}

void CSocket::WaitForInput(uint32_t maxMs) {
    // Lines staged for the traced request would wait for its end: they are
    // written before this thread sleeps.
    if (CIOGlobals* globals = Globals()) WriteStagedLines(globals->Logger());
    const uint32_t slice = std::min(maxMs, kWaitSliceMs);
    platform::SocketHandle fd = m_data;
    if (platform::CurrentThreadId() != m_ownerThread.load(std::memory_order_relaxed)) {
        // A host thread that borrowed the connection: it waits for the socket
        // and the wake event only. Its messages are the host's own, neither
        // waited for nor dispatched here.
        platform::Clock& clock = platform::CurrentClock();
        platform::SocketWait readable{fd};
        const uint32_t signalled = platform::WaitForSockets(&readable, 1, &m_wake, clock.RealWaitMs(slice));
        if (signalled == platform::kWaitTimeout) clock.OnWaitTimedOut(slice);
        if (signalled == platform::kWaitObject0) Close();
        return;
    }
    platform::Event* wake[1] = {&m_wake};
    platform::WatchSocket(fd);
    uint32_t signalled = platform::MsgWaitForEvents(wake, 1, slice);
    platform::UnwatchSocket(fd);
    if (signalled == platform::kWaitObject0) Close();
    platform::DispatchMessages();
}

HRESULT CSocket::Receive(uint8_t* buffer, uint32_t count, bool echoMode, uint32_t limitMs) {
    if (buffer == nullptr) return E_POINTER;
    if (count == 0 || m_data == platform::kInvalidSocket) return E_FAIL;
    uint32_t got = TakeFromQueue(buffer, count);
    const uint32_t callStart = platform::GetTickCount();
    uint32_t lastProgress = callStart;
    HRESULT failure = S_OK;
    uint64_t waitStart = 0;  // when this call found nothing to read (0: not waiting)
    // How long to look again before sleeping, from recent replies. (A reply
    // comes after the peer's own wake-up, long enough for this CPU to go idle
    // meanwhile: how fast a hand-over wakes this thread says nothing here.)
    // Spins that found nothing lately count too: then it sleeps at once.
    const uint64_t budget = got < count && limitMs != 0 ? m_replySpin.SpinBudgetNs() : 0;
    bool spinning = false;  // a spin of this call is under way
    // Recent replies took too long to spin for: one just asked for cannot be
    // there yet, so the socket is waited for before it is read.
    bool waitFirst = got < count && limitMs != 0 && budget == 0;
    // A wait ends when the call would give up: after the time-out without a
    // byte, or at the caller's limit, whichever comes first.
    auto timeLeft = [&](uint32_t now) {
        const uint32_t idle = now - lastProgress;
        uint32_t left = idle > m_timeoutMs ? 0 : m_timeoutMs - idle + 1;
        if (limitMs != kNoLimit) {
            const uint32_t spent = now - callStart;
            left = std::min(left, spent >= limitMs ? 0 : limitMs - spent);
        }
        return left;
    };
    while (m_data != platform::kInvalidSocket && got < count) {
        if (waitFirst) {
            waitFirst = false;
            waitStart = SpinNowNs();
            WaitForInput(timeLeft(platform::GetTickCount()));
            continue;
        }
        HRESULT hr = Pull(count - got);
        if (FAILED(hr)) {
            failure = hr;
            break;
        }
        uint32_t n = TakeFromQueue(buffer + got, count - got);
        got += n;
        const uint32_t now = platform::GetTickCount();
        if (n > 0) {
            lastProgress = now;
        } else if (now - lastProgress > m_timeoutMs) {
            break;
        }
        // The caller's limit ends the call even while bytes trickle in.
        if (got < count && limitMs != kNoLimit && now - callStart >= limitMs) break;
        // Learn how long replies took to start arriving once we had to wait.
        if (n > 0 && waitStart != 0) {
            m_replySpin.Record(SpinNowNs() - waitStart);
            waitStart = 0;
        }
        if (n > 0 && spinning) {
            m_replySpin.SpinEnded(true);
            spinning = false;
        }
        // A reply on a fast link is often there a few microseconds after the
        // request: look again while recent replies came that fast, then sleep.
        if (n == 0 && m_data != platform::kInvalidSocket) {
            const uint64_t now = SpinNowNs();
            if (waitStart == 0) waitStart = now;
            if (now - waitStart < budget) {
                spinning = true;
                std::this_thread::yield();
                continue;
            }
        }
        if (spinning) {
            m_replySpin.SpinEnded(false);  // it came too late for the spin
            spinning = false;
        }
        if (got < count && m_data != platform::kInvalidSocket) WaitForInput(timeLeft(now));
    }
    if (got > 0 && !echoMode) {
        if (m_spy) m_spy->OnBytesReceived(got);
        LogData(LOG_RX, buffer, got);
    }
    if (got < count) {
        Log(LOG_RX, echoMode ? " TIMEOUT supressing echo" : " TIMEOUT");
        // Out of memory while queuing is reported as such; everything else is a time-out.
        return failure == E_OUTOFMEMORY ? E_OUTOFMEMORY : IO_E_TIMEOUT;
    }
    return S_OK;
}

// Only the first byte is waited for; the others come from what its Receive left in the queue. The
// result may therefore end before stop when the rest has not arrived, and the caller must look at
// the last byte. Receive has counted the first byte, so only the further ones are reported here.
HRESULT CSocket::ReceiveUpTo(uint8_t* buffer, uint32_t max, uint8_t stop, uint32_t* got, uint32_t limitMs) {
    if (buffer == nullptr || got == nullptr) return E_POINTER;
    *got = 0;
    if (max == 0) return E_INVALIDARG;
    HRESULT hr = Receive(buffer, 1, false, limitMs);
    if (FAILED(hr)) return hr;
    uint32_t taken = 1;
    if (buffer[0] != stop && max > 1 && m_queued > 0) {
        const uint32_t more = TakeFromQueueUpTo(buffer + 1, max - 1, stop);
        if (m_spy) m_spy->OnBytesReceived(more);
        LogData(LOG_RX, buffer + 1, more);
        taken += more;
    }
    *got = taken;
    return S_OK;
}

uint32_t CSocket::DatagramRest(bool* partly) {
    while (!m_datagramEnds.empty() && m_datagramEnds.front() <= m_taken) {
        m_datagramStart = m_datagramEnds.front();
        m_datagramEnds.pop_front();
    }
    *partly = false;
    if (m_datagramEnds.empty()) return 0;
    *partly = m_taken > m_datagramStart;
    return static_cast<uint32_t>(m_datagramEnds.front() - m_taken);
}

void CSocket::SkipQueued(uint32_t count) {
    uint8_t scratch[256];
    while (count > 0) {
        const uint32_t n = TakeFromQueue(scratch, std::min<uint32_t>(count, sizeof scratch));
        if (n == 0) break;
        if (m_spy) m_spy->OnBytesReceived(n);
        LogData(LOG_RX, scratch, n);
        count -= n;
    }
}

HRESULT CSocket::ReceiveDatagram(ByteBuffer& datagram, uint32_t limitMs) {
    if (!m_udp) return E_NOTIMPL;
    if (m_data == platform::kInvalidSocket) return E_FAIL;
    bool partly = false;
    uint32_t rest = DatagramRest(&partly);
    if (partly) SkipQueued(rest);
    uint8_t first = 0;
    HRESULT hr = Receive(&first, 1, false, limitMs);
    if (FAILED(hr)) return hr;
    rest = DatagramRest(&partly);
    if (m_broadcast) {
        // The sender queued before the datagram is the queue's, not the peer's.
        const uint32_t sender = std::min<uint32_t>(rest, kSenderRecordSize - 1);
        SkipQueued(sender);
        rest -= sender;
    } else {
        hr = datagram.Append(first);
    }
    uint8_t* out = nullptr;
    if (SUCCEEDED(hr)) hr = datagram.Reserve(rest, &out);
    if (FAILED(hr)) {
        SkipQueued(rest);
        return hr;
    }
    const uint32_t taken = TakeFromQueue(out, rest);
    if (taken > 0) {
        if (m_spy) m_spy->OnBytesReceived(taken);
        LogData(LOG_RX, out, taken);  // continues the dump line of the first byte
    }
    return S_OK;
}

uint32_t CSocket::DiscardInput() {
    if (m_data == platform::kInvalidSocket) return 0;
    // Bounded: a peer that floods us cannot keep the thread here.
    for (int pass = 0; pass < 16 && m_data != platform::kInvalidSocket; ++pass) {
        uint32_t before = m_queued;
        if (FAILED(Pull(kReceiveBufferSize)) || m_queued == before) break;
    }
    const uint32_t dropped = DropQueued();
    if (dropped > 0) Log(LOG_SOCKET, "discarded %u bytes received outside a request", dropped);
    return dropped;
}

// Asks the system without waiting and does not look at the queue, so bytes already pulled do not
// show here. A failed poll closes the socket and returns 0, the same as no data.
int CSocket::IsReadable() {
    if (m_data == platform::kInvalidSocket) return 0;
    int rc = platform::PollReadable(m_data, 0);
    if (rc < 0) {
        int code = platform::LastSocketError();
        const char* name = ErrorName(code);
        m_lastError = Format("socket error %s(%d) calling %s()", name, code, "select");
        Log(LOG_SOCKET, "%s() returned error %s (%d)", "select", name, code);
        Close();
        return 0;
    }
    return rc;
}

void CSocket::Close() {
    if (m_data == platform::kInvalidSocket) return;
    // What the old connection left unread is not the next one's.
    DropQueued();
    Log(LOG_SOCKET, "socket closed");
    platform::UnwatchSocket(m_data);
    {
        std::lock_guard<std::mutex> guard(m_handleLock);
        platform::CloseSocket(m_data);
        m_data = platform::kInvalidSocket;
    }
    m_hasUdpPeer = false;
}

void CSocket::Shutdown() {
    if (m_listen != platform::kInvalidSocket) {
        Log(LOG_SOCKET, "listen socket closed");
        platform::UnwatchSocket(m_listen);
        platform::CloseSocket(m_listen);
        m_listen = platform::kInvalidSocket;
    }
    if (m_started) {
        platform::SocketCleanup();
        m_started = false;
    }
}

// The whole result is cleared first, so the fields of the other family stay zero. The port is
// turned to host order, while the address bytes are copied as they are.
void CSocket::FillAddress(const platform::SocketAddr& native, SocketAddress* out) const {
    *out = SocketAddress{};
    out->port = platform::NetworkToHost16(native.portNetwork);
    if (native.family == platform::kFamilyIPv6) {
        out->ipv6 = 1;
        std::memcpy(out->ipv6Groups, native.address, 16);
    } else {
        std::memcpy(out->ipv4, native.address, 4);
    }
}

// A failure is only logged: unlike ReportFailure, this neither changes m_lastError nor closes the
// socket. Calling Close under the lock would also hang, as m_handleLock is not recursive. The
// result is cleared before the first test, so the caller finds no old address after a failure.
HRESULT CSocket::QueryAddress(bool peer, SocketAddress* address) {
    if (address == nullptr) return E_POINTER;
    *address = SocketAddress{};
    platform::SocketAddr native;
    {
        std::lock_guard<std::mutex> guard(m_handleLock);
        if (m_data == platform::kInvalidSocket) return E_FAIL;
        bool ok = peer ? platform::GetPeerName(m_data, &native) : platform::GetSocketName(m_data, &native);
        if (!ok) {
            int code = platform::LastSocketError();
            const char* call = peer ? "getpeername" : "getsockname";
            Log(LOG_SOCKET, "%s() returned error %s (%d)", call, ErrorName(code), code);
            return E_FAIL;
        }
    }
    FillAddress(native, address);
    return S_OK;
}

HRESULT CSocket::GetLocalAddress(SocketAddress* address) { return QueryAddress(false, address); }

HRESULT CSocket::GetPeerAddress(SocketAddress* address) { return QueryAddress(true, address); }

// Uses no state of the object and counts its own use of the socket library, so it works before
// Startup. Each path after a successful start reaches the one SocketCleanup below. An empty list
// is reported as a failure, so success means at least one address.
HRESULT CSocket::EnumerateLocalAddresses(std::vector<std::string>& list, bool ipv6) {
    list.clear();
    if (platform::SocketStartup(0x0101, nullptr, nullptr) != 0) return E_FAIL;
    std::string name;
    HRESULT hr = S_OK;
    if (!platform::GetLocalHostName(name)) {
        hr = E_FAIL;
    } else {
        int rc = platform::ResolveAllAddresses(name.c_str(), ipv6, list);
        if (rc == -1) hr = E_POINTER;
        else if (rc != 0) hr = E_FAIL;
    }
    platform::SocketCleanup();
    if (SUCCEEDED(hr) && list.empty()) hr = E_FAIL;
    return hr;
}

// Loopback sockets for tests: the address of a local port, a socket bound
// (and listening) on an ephemeral port, a port that refuses connections, a
// listener whose queue is full, a client connected to a port whose
// received bytes are read with bounded waits, and a peer that never stops
// sending. The Berkeley socket calls are the same on Winsock but for the few
// named below (LoopbackSocket is int there and SOCKET here).
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace testing_support {

#if defined(_WIN32)
using LoopbackSocket = SOCKET;
constexpr int kNoSignal = 0;
inline int CloseLoopback(LoopbackSocket s) { return ::closesocket(s); }
inline int PollLoopback(pollfd* fds, unsigned long n, int ms) { return ::WSAPoll(fds, n, ms); }
inline LoopbackSocket NonBlockingSocket(int family, int type) {
    LoopbackSocket s = ::socket(family, type, 0);
    u_long on = 1;
    if (s != INVALID_SOCKET) ::ioctlsocket(s, FIONBIO, &on);
    return s;
}
#else
using LoopbackSocket = int;
constexpr int kNoSignal = MSG_NOSIGNAL;
inline int CloseLoopback(LoopbackSocket s) { return ::close(s); }
inline int PollLoopback(pollfd* fds, nfds_t n, int ms) { return ::poll(fds, n, ms); }
inline LoopbackSocket NonBlockingSocket(int family, int type) { return ::socket(family, type | SOCK_NONBLOCK, 0); }
#endif
constexpr LoopbackSocket kNoSocket = static_cast<LoopbackSocket>(-1);

// Sends and receives of the socket no longer wait; returns it.
inline LoopbackSocket MakeNonBlocking(LoopbackSocket s) {
#if defined(_WIN32)
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
#else
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL, 0) | O_NONBLOCK);
#endif
    return s;
}

// send / recv / sendto / recvfrom / setsockopt with the byte pointers either system takes.
inline long SendBytes(LoopbackSocket s, const void* data, size_t n, int flags = 0) {
    return ::send(s, static_cast<const char*>(data), static_cast<int>(n), flags | kNoSignal);
}
inline long ReceiveBytes(LoopbackSocket s, void* data, size_t n, int flags = 0) {
    return ::recv(s, static_cast<char*>(data), static_cast<int>(n), flags);
}
inline long SendBytesTo(LoopbackSocket s, const void* data, size_t n, int flags, const sockaddr* to, socklen_t length) {
    return ::sendto(s, static_cast<const char*>(data), static_cast<int>(n), flags | kNoSignal, to, length);
}
inline long ReceiveBytesFrom(LoopbackSocket s, void* data, size_t n, int flags, sockaddr* from, socklen_t* length) {
    return ::recvfrom(s, static_cast<char*>(data), static_cast<int>(n), flags, from, length);
}
inline int SetSocketOption(LoopbackSocket s, int level, int name, const void* value, socklen_t length) {
    return ::setsockopt(s, level, name, static_cast<const char*>(value), length);
}

inline sockaddr_in LoopbackAddress(uint16_t port) {
    platform::SocketStartup(0x0202, nullptr, nullptr);  // Winsock wants it once per process
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A socket of the given type (SOCK_STREAM, SOCK_DGRAM) bound to an ephemeral
// loopback port, listening with the backlog when backlog >= 0; its port is
// stored in *port. -1 when the socket cannot be made or bound.
inline LoopbackSocket BindLoopback(int type, uint16_t* port, int backlog = -1) {
    sockaddr_in a = LoopbackAddress(0);
    LoopbackSocket fd = ::socket(AF_INET, type, 0);
    if (fd == static_cast<LoopbackSocket>(-1)) return fd;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || (backlog >= 0 && ::listen(fd, backlog) != 0)) {
        CloseLoopback(fd);
        return static_cast<LoopbackSocket>(-1);
    }
    socklen_t n = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
}

// A TCP listener on an ephemeral loopback port.
inline LoopbackSocket ListenLoopback(uint16_t* port, int backlog = 4) { return BindLoopback(SOCK_STREAM, port, backlog); }

// A loopback TCP port held bound but not listening: a connect to it is
// refused. While it is held no other socket takes the port, not even as a
// connect's own ephemeral port (a connect to a port given back can meet itself).
struct RefusingPort {
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    RefusingPort() { fd = BindLoopback(SOCK_STREAM, &port); }
    ~RefusingPort() { Release(); }
    // Gives the port back, for a server that is to listen there.
    void Release() {
        if (fd != kNoSocket) CloseLoopback(fd);
        fd = kNoSocket;
    }
    LoopbackSocket fd = kNoSocket;
    uint16_t port = 0;
};

// A loopback listener whose queue is full: a connect to it hangs until called off.
struct FullListener {
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    FullListener() {
        fd = ListenLoopback(&port, 0);
        sockaddr_in a = LoopbackAddress(port);
        for (int i = 0; i < 4; ++i) {
            LoopbackSocket c = NonBlockingSocket(AF_INET, SOCK_STREAM);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            fillers.push_back(c);
        }
        // The queue is full once the kernel stops completing the fillers' handshakes.
        for (int i = 0; i < 100; ++i) {
            int pending = 0;
            for (LoopbackSocket c : fillers) {
                pollfd p{c, POLLOUT, 0};
                if (PollLoopback(&p, 1, 0) == 0) ++pending;
            }
            if (pending > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~FullListener() {
        for (LoopbackSocket c : fillers) CloseLoopback(c);
        CloseLoopback(fd);
    }
    LoopbackSocket fd = static_cast<LoopbackSocket>(-1);
    uint16_t port = 0;
    std::vector<LoopbackSocket> fillers;
};

// A TCP client of a loopback port; `connected` tells whether the connect
// succeeded, `closed` whether the peer closed the connection.
class LoopbackClient {
public:
    explicit LoopbackClient(uint16_t port) {
        sockaddr_in a = LoopbackAddress(port);
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~LoopbackClient() { CloseLoopback(m_fd); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    void Send(const void* data, size_t size) {
        (void)::send(m_fd, static_cast<const char*>(data), static_cast<int>(size), kNoSignal);
    }
    // Waits up to ms for bytes and appends what came to *out (a string or a
    // byte vector). False when nothing came in time or the peer closed.
    template <class Buffer>
    bool ReceiveSome(Buffer* out, int ms) {
        pollfd p{m_fd, POLLIN, 0};
        if (PollLoopback(&p, 1, ms) <= 0) return false;
        typename Buffer::value_type buffer[512];
        const long n = ::recv(m_fd, reinterpret_cast<char*>(buffer), static_cast<int>(sizeof buffer), 0);
        if (n <= 0) {
            closed = true;
            return false;
        }
        out->insert(out->end(), buffer, buffer + n);
        return true;
    }

    bool connected = false;
    bool closed = false;

private:
    LoopbackSocket m_fd = static_cast<LoopbackSocket>(-1);
};

// A TCP peer on an ephemeral loopback port that sends without a pause to
// every caller from the moment it connects until the peer is destroyed.
class StreamingPeer {
public:
    StreamingPeer() {
        m_listen = ListenLoopback(&port);
        m_thread = std::thread([this] { Run(); });
    }
    ~StreamingPeer() {
        m_stop = true;
        m_thread.join();
        CloseLoopback(m_listen);
    }
    StreamingPeer(const StreamingPeer&) = delete;
    StreamingPeer& operator=(const StreamingPeer&) = delete;

    uint16_t port = 0;

private:
    void Run() {
        std::vector<LoopbackSocket> callers;
        const std::string noise(1024, 'Z');
        while (!m_stop) {
            pollfd listen{m_listen, POLLIN, 0};
            if (PollLoopback(&listen, 1, 0) > 0) {
                LoopbackSocket fd = ::accept(m_listen, nullptr, nullptr);
                if (fd != kNoSocket) callers.push_back(MakeNonBlocking(fd));
            }
            bool sent = false;
            for (LoopbackSocket fd : callers) sent = SendBytes(fd, noise.data(), noise.size()) > 0 || sent;
            if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (LoopbackSocket fd : callers) CloseLoopback(fd);
    }

    LoopbackSocket m_listen = kNoSocket;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace testing_support

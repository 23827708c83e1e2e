// Loopback sockets for tests: the address of a local port, a socket bound
// (and listening) on an ephemeral port, a port that refuses connections, a
// listener whose queue is full, a client connected to a port whose
// received bytes are read with bounded waits, and a peer that never stops
// sending.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

inline sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A socket of the given type (SOCK_STREAM, SOCK_DGRAM) bound to an ephemeral
// loopback port, listening with the backlog when backlog >= 0; its port is
// stored in *port. -1 when the socket cannot be made or bound.
inline int BindLoopback(int type, uint16_t* port, int backlog = -1) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    sockaddr_in a = LoopbackAddress(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || (backlog >= 0 && ::listen(fd, backlog) != 0)) {
        ::close(fd);
        return -1;
    }
    socklen_t n = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
}

// A TCP listener on an ephemeral loopback port.
inline int ListenLoopback(uint16_t* port, int backlog = 4) { return BindLoopback(SOCK_STREAM, port, backlog); }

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
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fd = -1;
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
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            fillers.push_back(c);
        }
        // The queue is full once the kernel stops completing the fillers' handshakes.
        for (int i = 0; i < 100; ++i) {
            int pending = 0;
            for (int c : fillers) {
                pollfd p{c, POLLOUT, 0};
                if (::poll(&p, 1, 0) == 0) ++pending;
            }
            if (pending > 0) break;
            usleep(2000);
        }
    }
    ~FullListener() {
        for (int c : fillers) ::close(c);
        ::close(fd);
    }
    int fd = -1;
    uint16_t port = 0;
    std::vector<int> fillers;
};

// A TCP client of a loopback port; `connected` tells whether the connect
// succeeded, `closed` whether the peer closed the connection.
class LoopbackClient {
public:
    explicit LoopbackClient(uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = LoopbackAddress(port);
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~LoopbackClient() { ::close(m_fd); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    void Send(const void* data, size_t size) { (void)::send(m_fd, data, size, MSG_NOSIGNAL); }
    // Waits up to ms for bytes and appends what came to *out (a string or a
    // byte vector). False when nothing came in time or the peer closed.
    template <class Buffer>
    bool ReceiveSome(Buffer* out, int ms) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        typename Buffer::value_type buffer[512];
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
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
    int m_fd = -1;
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
        ::close(m_listen);
    }
    StreamingPeer(const StreamingPeer&) = delete;
    StreamingPeer& operator=(const StreamingPeer&) = delete;

    uint16_t port = 0;

private:
    void Run() {
        std::vector<int> callers;
        const std::string noise(1024, 'Z');
        while (!m_stop) {
            pollfd listen{m_listen, POLLIN, 0};
            if (::poll(&listen, 1, 0) > 0) {
                int fd = ::accept(m_listen, nullptr, nullptr);
                if (fd >= 0) callers.push_back(fd);
            }
            bool sent = false;
            for (int fd : callers) sent = ::send(fd, noise.data(), noise.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0 || sent;
            if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int fd : callers) ::close(fd);
    }

    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace testing_support

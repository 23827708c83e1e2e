// Winsock 2.2 implementation of platform/socket.h. Error codes are
// WSAGetLastError's own. Winsock is started once for the process on first
// use (a simulator or a test may open sockets without SocketStartup); the
// counted SocketStartup / SocketCleanup pair reports the version as asked.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include "platform/socket.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/clock.h"
#include "platform/socket_address.h"
#include "platform/sync.h"
#include "platform/win/wait_core.h"
#include "platform/win/win_util.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace platform {
namespace {

thread_local int t_lastError = 0;
thread_local std::string t_lastErrorText;  // a failure's own text, when it has one
thread_local bool t_hasOwnText = false;

void Fail(int code) {
    t_lastError = code;
    t_hasOwnText = false;
}
void FailLast() { Fail(WSAGetLastError()); }

void EnsureWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data{};
        // Never ended: sockets of other threads may outlive any one user.
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// Sockets this file made non-blocking, so a connect that switches a socket
// to non-blocking for its wait knows which mode to put back.
std::mutex g_modeLock;
std::set<SOCKET> g_nonBlocking;

bool IsMarkedNonBlocking(SOCKET s) {
    std::lock_guard<std::mutex> guard(g_modeLock);
    return g_nonBlocking.count(s) != 0;
}

bool SetOption(SocketHandle h, int level, int name) {
    BOOL one = TRUE;
    if (::setsockopt(static_cast<SOCKET>(h), level, name, reinterpret_cast<const char*>(&one), sizeof(one)) == 0)
        return true;
    FailLast();
    return false;
}

bool SetBlockingMode(SOCKET s, bool nonBlocking) {
    u_long mode = nonBlocking ? 1 : 0;
    return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}

int Length(size_t count) { return count > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count); }

}  // namespace

uint16_t HostToNetwork16(uint16_t value) { return htons(value); }
uint16_t NetworkToHost16(uint16_t value) { return ntohs(value); }

int LastSocketError() { return t_lastError; }
void SetLastSocketError(int code) {
    t_lastError = code;
    t_hasOwnText = false;
}
std::string LastSocketErrorText() {
    if (t_hasOwnText) return t_lastErrorText;
    return t_lastError != 0 ? win::SystemErrorText(static_cast<uint32_t>(t_lastError)) : std::string();
}

int SocketStartup(uint16_t requested, uint16_t* granted, uint16_t* highest) {
    EnsureWinsock();
    WSADATA data{};
    const int rc = WSAStartup(requested, &data);
    if (rc != 0) return rc;
    if (granted) *granted = data.wVersion;
    if (highest) *highest = data.wHighVersion;
    return 0;
}

void SocketCleanup() { WSACleanup(); }

SocketHandle CreateSocket(bool ipv6, bool datagram) {
    EnsureWinsock();
    SOCKET s = WSASocketW(ipv6 ? AF_INET6 : AF_INET, datagram ? SOCK_DGRAM : SOCK_STREAM,
                          datagram ? IPPROTO_UDP : IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        FailLast();
        return kInvalidSocket;
    }
    if (ipv6) {
        DWORD zero = 0;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof(zero));
    }
    if (datagram) {
        // An ICMP "port unreachable" for an earlier datagram must not fail the
        // next receive of an unconnected socket.
        BOOL off = FALSE;
        DWORD returned = 0;
        WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof(off), nullptr, 0, &returned, nullptr, nullptr);
    }
    return static_cast<SocketHandle>(s);
}

bool CloseSocket(SocketHandle handle) {
    if (handle == kInvalidSocket) return false;
    {
        std::lock_guard<std::mutex> guard(g_modeLock);
        g_nonBlocking.erase(static_cast<SOCKET>(handle));
    }
    if (::closesocket(static_cast<SOCKET>(handle)) == 0) return true;
    FailLast();
    return false;
}

// Windows binds a port whose old connections linger by itself; SO_REUSEADDR
// there would let another socket take a port in use, so it is not set.
bool SetReuseAddress(SocketHandle) { return true; }
// On Windows SO_REUSEADDR is the option that shares a port between listeners.
bool SetReusePort(SocketHandle handle) { return SetOption(handle, SOL_SOCKET, SO_REUSEADDR); }
bool SetBroadcast(SocketHandle handle) { return SetOption(handle, SOL_SOCKET, SO_BROADCAST); }
bool SetNoDelay(SocketHandle handle) { return SetOption(handle, IPPROTO_TCP, TCP_NODELAY); }

bool SetNonBlocking(SocketHandle handle) {
    if (!SetBlockingMode(static_cast<SOCKET>(handle), true)) {
        FailLast();
        return false;
    }
    std::lock_guard<std::mutex> guard(g_modeLock);
    g_nonBlocking.insert(static_cast<SOCKET>(handle));
    return true;
}

bool BindSocket(SocketHandle handle, const SocketAddr& address) {
    sockaddr_storage native;
    const int length = ToNative(address, native);
    if (::bind(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(&native), length) == 0) return true;
    FailLast();
    return false;
}

bool ConnectSocket(SocketHandle handle, const SocketAddr& address, Event* abort) {
    const SOCKET s = static_cast<SOCKET>(handle);
    sockaddr_storage native;
    const int length = ToNative(address, native);
    if (abort == nullptr) {
        if (::connect(s, reinterpret_cast<sockaddr*>(&native), length) == 0) return true;
        FailLast();
        return false;
    }
    // With an abort event the connect runs in the background: its network
    // event and the abort event are waited on together.
    WSAEVENT done = WSACreateEvent();
    if (done == WSA_INVALID_EVENT) {
        FailLast();
        return false;
    }
    const bool wasNonBlocking = IsMarkedNonBlocking(s);
    int error = 0;
    if (WSAEventSelect(s, done, FD_CONNECT) != 0) {
        error = WSAGetLastError();
    } else if (::connect(s, reinterpret_cast<sockaddr*>(&native), length) != 0 &&
               (error = WSAGetLastError()) == WSAEWOULDBLOCK) {
        HANDLE waits[2] = {abort->state().handle, done};
        const uint32_t woke = detail::WaitForKernelHandles(waits, 2, false, kInfinite, &SystemClock());
        if (woke == kWaitObject0) {
            error = WSAEINTR;  // the wait was called off
        } else {
            WSANETWORKEVENTS events{};
            error = WSAEnumNetworkEvents(s, done, &events) != 0 ? WSAGetLastError()
                    : (events.lNetworkEvents & FD_CONNECT)   ? events.iErrorCode[FD_CONNECT_BIT]
                                                             : WSAECONNREFUSED;
        }
    }
    WSAEventSelect(s, nullptr, 0);
    WSACloseEvent(done);
    if (!wasNonBlocking) SetBlockingMode(s, false);
    if (error == 0) return true;
    Fail(error);
    return false;
}

bool ListenSocket(SocketHandle handle, int backlog) {
    if (::listen(static_cast<SOCKET>(handle), backlog) == 0) return true;
    FailLast();
    return false;
}

SocketHandle AcceptSocket(SocketHandle handle, SocketAddr* peer) {
    sockaddr_storage native{};
    int length = sizeof(native);
    SOCKET s = ::accept(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(&native), &length);
    if (s == INVALID_SOCKET) {
        FailLast();
        return kInvalidSocket;
    }
    // An accepted socket inherits the listener's notifications and mode:
    // it starts plain, as on other systems.
    WSAEventSelect(s, nullptr, 0);
    SetBlockingMode(s, false);
    if (peer) FromNative(native, peer);
    return static_cast<SocketHandle>(s);
}

long SendSocket(SocketHandle handle, const uint8_t* data, size_t count) {
    const int n = ::send(static_cast<SOCKET>(handle), reinterpret_cast<const char*>(data), Length(count), 0);
    if (n == SOCKET_ERROR) {
        FailLast();
        return -1;
    }
    return n;
}

long SendSocketTo(SocketHandle handle, const uint8_t* data, size_t count, const SocketAddr& to) {
    sockaddr_storage native;
    const int length = ToNative(to, native);
    const int n = ::sendto(static_cast<SOCKET>(handle), reinterpret_cast<const char*>(data), Length(count), 0,
                           reinterpret_cast<sockaddr*>(&native), length);
    if (n == SOCKET_ERROR) {
        FailLast();
        return -1;
    }
    return n;
}

namespace {

long ReceiveCommon(SocketHandle handle, uint8_t* buffer, size_t count, SocketAddr* from) {
    sockaddr_storage native{};
    int length = sizeof(native);
    // A datagram that did not fit fails with WSAEMSGSIZE, the buffer filled.
    const int n = ::recvfrom(static_cast<SOCKET>(handle), reinterpret_cast<char*>(buffer), Length(count), 0,
                             from ? reinterpret_cast<sockaddr*>(&native) : nullptr, from ? &length : nullptr);
    if (n == SOCKET_ERROR) {
        FailLast();
        if (from && t_lastError == WSAEMSGSIZE) FromNative(native, from);
        return -1;
    }
    if (from) FromNative(native, from);
    return n;
}

}  // namespace

long ReceiveSocket(SocketHandle handle, uint8_t* buffer, size_t count, bool) {
    return ReceiveCommon(handle, buffer, count, nullptr);
}

long ReceiveSocketFrom(SocketHandle handle, uint8_t* buffer, size_t count, bool, SocketAddr* from) {
    return ReceiveCommon(handle, buffer, count, from);
}

int PollReadable(SocketHandle handle, uint32_t timeoutMs) {
    WSAPOLLFD p{static_cast<SOCKET>(handle), POLLRDNORM, 0};
    const int wait = timeoutMs == 0 ? 0 : static_cast<int>(std::min<uint32_t>(CurrentClock().RealWaitMs(timeoutMs), INT_MAX));
    const int rc = WSAPoll(&p, 1, wait);
    if (rc < 0) {
        FailLast();
        return -1;
    }
    if (rc > 0 && (p.revents & POLLNVAL)) {
        t_lastError = WSAENOTSOCK;
        return -1;
    }
    if (rc == 0 && timeoutMs != 0) CurrentClock().OnWaitTimedOut(timeoutMs);
    return rc > 0 ? 1 : 0;
}

bool GetSocketName(SocketHandle handle, SocketAddr* address) {
    sockaddr_storage native{};
    int length = sizeof(native);
    if (::getsockname(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(&native), &length) != 0) {
        FailLast();
        return false;
    }
    FromNative(native, address);
    return true;
}

bool GetPeerName(SocketHandle handle, SocketAddr* address) {
    sockaddr_storage native{};
    int length = sizeof(native);
    if (::getpeername(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(&native), &length) != 0) {
        FailLast();
        return false;
    }
    FromNative(native, address);
    return true;
}

int ParseNumericAddress(const char* text, bool ipv6, uint8_t* bytes) {
    if (text == nullptr) return kWsaEInval;
    EnsureWinsock();
    return ::inet_pton(ipv6 ? AF_INET6 : AF_INET, text, bytes) == 1 ? 0 : kWsaEInval;
}

int ResolveHostName(const char* name, bool ipv6, uint8_t* bytes) {
    EnsureWinsock();
    addrinfo hints{};
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(name, nullptr, &hints, &result);
    if (rc != 0) return rc;  // a Winsock code (WSAHOST_NOT_FOUND, ...)
    int code = -1;
    for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
        if (it->ai_addr == nullptr) continue;
        if (ipv6 && it->ai_family == AF_INET6) {
            std::memcpy(bytes, &reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr, 16);
            code = 0;
            break;
        }
        if (!ipv6 && it->ai_family == AF_INET) {
            std::memcpy(bytes, &reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr, 4);
            code = 0;
            break;
        }
    }
    ::freeaddrinfo(result);
    return code;
}

int ResolveAddress(const char* name, uint16_t port, bool datagram, SocketAddr* address) {
    EnsureWinsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = datagram ? SOCK_DGRAM : SOCK_STREAM;
    addrinfo* result = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(name, service.c_str(), &hints, &result);
    if (rc != 0 || result == nullptr) {
        t_lastError = rc != 0 ? rc : kWsaHostNotFound;
        t_lastErrorText = win::SystemErrorText(static_cast<uint32_t>(t_lastError));
        t_hasOwnText = true;
        if (result) ::freeaddrinfo(result);
        return t_lastError;
    }
    sockaddr_storage native{};
    std::memcpy(&native, result->ai_addr, std::min<size_t>(result->ai_addrlen, sizeof(native)));
    ::freeaddrinfo(result);
    FromNative(native, address);
    return 0;
}

int ResolveAllAddresses(const char* name, bool ipv6, std::vector<std::string>& texts) {
    EnsureWinsock();
    addrinfo hints{};
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(name, nullptr, &hints, &result);
    if (rc != 0) return rc;
    int code = 0;
    for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
        if (it->ai_addr == nullptr) {
            code = -1;  // an entry without an address ends the walk
            break;
        }
        std::string text;
        const void* bytes = ipv6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr)
                                 : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr);
        if (AddressToText(static_cast<const uint8_t*>(bytes), ipv6, text)) texts.push_back(text);
    }
    ::freeaddrinfo(result);
    return code;
}

bool GetLocalHostName(std::string& name) {
    EnsureWinsock();
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) {
        FailLast();
        return false;
    }
    name = buffer;
    return true;
}

bool AddressToText(const uint8_t* bytes, bool ipv6, std::string& text) {
    EnsureWinsock();
    char buffer[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, buffer, sizeof(buffer)) == nullptr) return false;
    text = buffer;
    return !text.empty();
}

}  // namespace platform

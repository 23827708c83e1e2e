// BSD socket implementation of platform/socket.h. errno and getaddrinfo
// results are turned into Winsock codes at the point of failure.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/clock.h"
#include "platform/posix/errno_codes.h"
#include "platform/socket_address.h"
#include "platform/posix/wait_core.h"
#include "platform/sync.h"

namespace platform {
namespace {

// Kept per thread, so one thread's failure can't overwrite the code another is about to read.
// Successful calls don't reset it, so it means something only right after a failure.
thread_local int t_lastError = 0;
// The system's error of the last failure; its text is made only when asked
// for (a non-blocking read that finds nothing fails on every poll).
thread_local int t_lastErrno = 0;
thread_local std::string t_lastErrorText;  // a failure's own text, when it has one
thread_local bool t_hasOwnText = false;

// Takes the errno value as an argument because later library calls may change errno. Dropping the
// own-text flag makes LastSocketErrorText describe this error again instead of an older resolver
// message.
void Fail(int error) {
    t_lastError = WinsockCodeFromErrno(error);
    t_lastErrno = error;
    t_hasOwnText = false;
}

// Must run straight after the failed getaddrinfo call: for EAI_SYSTEM the real cause is in errno,
// which any call in between could overwrite.
int AddrInfoCode(int rc) {
    switch (rc) {
        case EAI_NONAME: return kWsaHostNotFound;
        case EAI_AGAIN: return 11002;
        case EAI_FAIL: return 11003;
#ifdef EAI_NODATA
        case EAI_NODATA: return 11004;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY: return 11004;
#endif
        case EAI_MEMORY: return 8;
        case EAI_SYSTEM: return WinsockCodeFromErrno(errno);
        default: return 11003;
    }
}

// Passes 1 as the value, so the setters built on it can switch an option on but not off.
bool SetOption(SocketHandle h, int level, int name) {
    int one = 1;
    if (::setsockopt(h, level, name, &one, sizeof(one)) == 0) return true;
    Fail(errno);
    return false;
}

}  // namespace

// On a little-endian machine port 8080 (0x1F90) becomes 0x901F; on a big-endian one the value is
// unchanged.
uint16_t HostToNetwork16(uint16_t value) { return htons(value); }
uint16_t NetworkToHost16(uint16_t value) { return ntohs(value); }

int LastSocketError() { return t_lastError; }
void SetLastSocketError(int code) { t_lastError = code; }
// A failure's own text wins over the errno text. With neither on this thread, the result is empty.
std::string LastSocketErrorText() {
    if (t_hasOwnText) return t_lastErrorText;
    return t_lastErrno != 0 ? std::string(std::strerror(t_lastErrno)) : std::string();
}

// Depends on its argument alone and leaves the stored error as it is. Errors without a counterpart
// keep their number above 20000, so errno 25 becomes 20025 and can still be recognised.
int WinsockCodeFromErrno(int error) {
    switch (error) {
        case 0: return 0;
        case EINTR: return 10004;
        case EBADF: return 10009;
        case EACCES: case EPERM: return 10013;
        case EFAULT: return 10014;
        case EINVAL: return 10022;
        case EMFILE: case ENFILE: return 10024;
#if EAGAIN != EWOULDBLOCK
        case EAGAIN:
#endif
        case EWOULDBLOCK: return kWsaEWouldBlock;
        case EINPROGRESS: return 10036;
        case EALREADY: return 10037;
        case ENOTSOCK: return 10038;
        case EDESTADDRREQ: return 10039;
        case EMSGSIZE: return kWsaEMsgSize;
        case EPROTOTYPE: return 10041;
        case ENOPROTOOPT: return 10042;
        case EPROTONOSUPPORT: return 10043;
        case ESOCKTNOSUPPORT: return 10044;
        case EOPNOTSUPP: return 10045;
        case EPFNOSUPPORT: return 10046;
        case EAFNOSUPPORT: return 10047;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return 10049;
        case ENETDOWN: return 10050;
        case ENETUNREACH: return 10051;
        case ENETRESET: return 10052;
        case ECONNABORTED: return 10053;
        case ECONNRESET: case EPIPE: return 10054;
        case ENOBUFS: return 10055;
        case EISCONN: return 10056;
        case ENOTCONN: return 10057;
        case ESHUTDOWN: return 10058;
        case ETOOMANYREFS: return 10059;
        case ETIMEDOUT: return 10060;
        case ECONNREFUSED: return 10061;
        case ELOOP: return 10062;
        case ENAMETOOLONG: return 10063;
        case EHOSTDOWN: return 10064;
        case EHOSTUNREACH: return 10065;
        case ENOMEM: return 8;
        default: return 20000 + error;  // no Winsock counterpart: reads "(unknown)"
    }
}

// BSD sockets need no start-up, so this echoes the request and reports success. Either output
// pointer may be null.
int SocketStartup(uint16_t requested, uint16_t* granted, uint16_t* highest) {
    if (granted) *granted = requested;
    if (highest) *highest = 0x0202;
    return 0;
}

void SocketCleanup() {}

SocketHandle CreateSocket(bool ipv6, bool datagram) {
    // SOCK_CLOEXEC is set in the same call, so a program started by another thread at that moment
    // can't inherit the descriptor.
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Fail(errno);
        return kInvalidSocket;
    }
    // With IPV6_V6ONLY off, an IPv6 socket can also serve IPv4 peers, which appear as mapped
    // addresses. The result isn't checked: if the option is refused, the socket is still returned
    // with the system's default.
    if (ipv6) {
        int zero = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    }
    return fd;
}

// A negative handle is turned down without a system call and without changing the last error.
bool CloseSocket(SocketHandle handle) {
    if (handle < 0) return false;
    // close() is not retried on EINTR: the descriptor is gone either way.
    if (::close(handle) == 0) return true;
    Fail(errno);
    return false;
}

bool SetReuseAddress(SocketHandle handle) { return SetOption(handle, SOL_SOCKET, SO_REUSEADDR); }
bool SetReusePort(SocketHandle handle) { return SetOption(handle, SOL_SOCKET, SO_REUSEPORT); }
bool SetBroadcast(SocketHandle handle) { return SetOption(handle, SOL_SOCKET, SO_BROADCAST); }
bool SetNoDelay(SocketHandle handle) { return SetOption(handle, IPPROTO_TCP, TCP_NODELAY); }

bool SetNonBlocking(SocketHandle handle) {
    // The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would clear the others.
    int flags = ::fcntl(handle, F_GETFL, 0);
    if (flags < 0 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) < 0) {
        Fail(errno);
        return false;
    }
    return true;
}

bool BindSocket(SocketHandle handle, const SocketAddr& address) {
    sockaddr_storage native;
    socklen_t length = ToNative(address, native);
    if (::bind(handle, reinterpret_cast<sockaddr*>(&native), length) == 0) return true;
    Fail(errno);
    return false;
}

// Starts the connect, waits if it is still under way, then asks the socket for the outcome. The
// caller's descriptor flags are put back at the end, so a blocking socket is blocking again
// afterwards. Without an abort event the socket's own mode applies: a non-blocking one returns
// false at once with EINPROGRESS as the error.
bool ConnectSocket(SocketHandle handle, const SocketAddr& address, Event* abort) {
    sockaddr_storage native;
    socklen_t length = ToNative(address, native);
    int flags = ::fcntl(handle, F_GETFL, 0);
    // With an abort event the connect runs in the background and we wait for it.
    const bool background = abort != nullptr && flags >= 0 && ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) == 0;
    int rc = ::connect(handle, reinterpret_cast<sockaddr*>(&native), length);
    int error = rc == 0 ? 0 : errno;
    // A connect interrupted by a signal carries on in the kernel, and calling connect again would
    // not pick up its result. It is therefore waited for in the same way as one started in the
    // background.
    if (error == EINTR || (background && error == EINPROGRESS)) {
        const pollfd writable{handle, POLLOUT, 0};
        detail::WaitInput input;
        input.fds = &writable;
        input.fdCount = 1;
        // A refused connect shows up as POLLERR or POLLHUP, so these end the wait too; SO_ERROR
        // below tells success from failure.
        input.ready = [](const pollfd* fds, size_t) { return (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0; };
        Event* events[1] = {abort};
        uint32_t woke = detail::WaitForEventsOrInput(events, abort ? 1 : 0, &input, kInfinite, &SystemClock());
        // The null check matters: with no events in the list, ready input is itself reported as
        // kWaitObject0 + 0, and a finished connect would be taken for an abort. If both are ready,
        // the event is looked at first and wins.
        if (abort != nullptr && woke == kWaitObject0) {
            if (background) ::fcntl(handle, F_SETFL, flags);
            t_lastError = 10004;  // WSAEINTR: the wait was called off
            return false;
        }
        // Writability only says that the attempt is over. SO_ERROR holds its result, 0 for
        // connected or an errno value such as ECONNREFUSED.
        error = 0;
        socklen_t size = sizeof(error);
        if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    }
    if (background) ::fcntl(handle, F_SETFL, flags);
    if (error == 0) return true;
    Fail(error);
    return false;
}

bool ListenSocket(SocketHandle handle, int backlog) {
    if (::listen(handle, backlog) == 0) return true;
    Fail(errno);
    return false;
}

// Retries when a signal interrupts the wait. peer may be null if the caller doesn't need the
// address. The new socket starts out blocking on Linux even when the listener is non-blocking, so
// SetNonBlocking has to be called on it separately.
SocketHandle AcceptSocket(SocketHandle handle, SocketAddr* peer) {
    sockaddr_storage native{};
    socklen_t length = sizeof(native);
    int fd;
    do {
        fd = ::accept4(handle, reinterpret_cast<sockaddr*>(&native), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        Fail(errno);
        return kInvalidSocket;
    }
    if (peer) FromNative(native, peer);
    return fd;
}

// Returns the number of bytes taken, which on a stream can be less than count, so the caller has
// to send the rest. On failure it returns -1 with the error stored.
long SendSocket(SocketHandle handle, const uint8_t* data, size_t count) {
    ssize_t n;
    do {
        // Without MSG_NOSIGNAL, writing to a stream the peer has closed would raise SIGPIPE and by
        // default end the process. With it the call fails with EPIPE, which is reported as 10054.
        n = ::send(handle, data, count, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) Fail(errno);
    return static_cast<long>(n);
}

long SendSocketTo(SocketHandle handle, const uint8_t* data, size_t count, const SocketAddr& to) {
    sockaddr_storage native;
    socklen_t length = ToNative(to, native);
    ssize_t n;
    do {
        n = ::sendto(handle, data, count, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&native), length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) Fail(errno);
    return static_cast<long>(n);
}

namespace {

// Shared by both receive functions; a null from skips the sender's address. A result of 0 means
// the peer has finished sending on a stream, but an empty packet on a datagram socket.
long ReceiveCommon(SocketHandle handle, uint8_t* buffer, size_t count, bool datagram, SocketAddr* from) {
    sockaddr_storage native{};
    socklen_t length = sizeof(native);
    ssize_t n;
    do {
        // MSG_TRUNC makes the call return a datagram's full length even when it didn't fit, which
        // is how the check below notices a cut-off one. On a TCP socket the same flag would throw
        // data away, so streams pass 0.
        n = ::recvfrom(handle, buffer, count, datagram ? MSG_TRUNC : 0,
                       from ? reinterpret_cast<sockaddr*>(&native) : nullptr, from ? &length : nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        Fail(errno);
        return -1;
    }
    if (from) FromNative(native, from);
    // A 1500-byte datagram read into a 512-byte buffer gives n = 1500, so the call fails with
    // kWsaEMsgSize. The buffer then holds the first 512 bytes, from is already filled in, and the
    // rest of the datagram is lost.
    if (datagram && static_cast<size_t>(n) > count) {
        t_lastError = kWsaEMsgSize;
        return -1;
    }
    return static_cast<long>(n);
}

}  // namespace

long ReceiveSocket(SocketHandle handle, uint8_t* buffer, size_t count, bool datagram) {
    return ReceiveCommon(handle, buffer, count, datagram, nullptr);
}

long ReceiveSocketFrom(SocketHandle handle, uint8_t* buffer, size_t count, bool datagram, SocketAddr* from) {
    return ReceiveCommon(handle, buffer, count, datagram, from);
}

// Returns 1 when a receive would not block, 0 on timeout and -1 on failure. A hang-up or socket
// error also counts as 1, and the next receive then reports it.
int PollReadable(SocketHandle handle, uint32_t timeoutMs) {
    pollfd p{handle, POLLIN, 0};
    // The clock converts the caller's timeout into real waiting time. A zero timeout is a plain
    // look that leaves the clock out, here and after the poll.
    int wait = timeoutMs == 0 ? 0 : static_cast<int>(CurrentClock().RealWaitMs(timeoutMs));
    int rc;
    do {
        rc = ::poll(&p, 1, wait);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        Fail(errno);
        return -1;
    }
    // poll reports a descriptor that isn't open through revents, not as a failed call. Without
    // this check it would be returned as readable.
    if (rc > 0 && (p.revents & POLLNVAL)) {
        t_lastError = 10038;
        return -1;
    }
    if (rc == 0 && timeoutMs != 0) CurrentClock().OnWaitTimedOut(timeoutMs);
    return rc > 0 ? 1 : 0;
}

// After binding to port 0 this is how to learn the port the system picked. address must not be
// null here, unlike peer in AcceptSocket.
bool GetSocketName(SocketHandle handle, SocketAddr* address) {
    sockaddr_storage native{};
    socklen_t length = sizeof(native);
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&native), &length) != 0) {
        Fail(errno);
        return false;
    }
    FromNative(native, address);
    return true;
}

// On a socket that isn't connected this fails with ENOTCONN, stored as 10057.
bool GetPeerName(SocketHandle handle, SocketAddr* address) {
    sockaddr_storage native{};
    socklen_t length = sizeof(native);
    if (::getpeername(handle, reinterpret_cast<sockaddr*>(&native), &length) != 0) {
        Fail(errno);
        return false;
    }
    FromNative(native, address);
    return true;
}

int ParseNumericAddress(const char* text, bool ipv6, uint8_t* bytes) {
    if (text == nullptr) return kWsaEInval;
    return ::inet_pton(ipv6 ? AF_INET6 : AF_INET, text, bytes) == 1 ? 0 : kWsaEInval;
}

// Copies the first address of the wanted family into bytes, 16 or 4 long. Returns 0 on success, a
// Winsock code if the lookup fails, or -1 if no entry fits; in the last two cases bytes is
// untouched. The last socket error isn't set.
int ResolveHostName(const char* name, bool ipv6, uint8_t* bytes) {
    addrinfo hints{};
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(name, nullptr, &hints, &result);
    if (rc != 0) return AddrInfoCode(rc);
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

// Leaves the family open, so the resolver's first entry decides between IPv4 and IPv6; the caller
// can read the choice from address. On failure the code is both stored and returned, and address
// stays as it was.
int ResolveAddress(const char* name, uint16_t port, bool datagram, SocketAddr* address) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = datagram ? SOCK_DGRAM : SOCK_STREAM;
    addrinfo* result = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(name, service.c_str(), &hints, &result);
    if (rc != 0 || result == nullptr) {
        t_lastError = rc != 0 ? AddrInfoCode(rc) : kWsaHostNotFound;
        // Resolver errors have their own numbers that strerror doesn't know, so their text is
        // saved now and used until the next Fail.
        t_lastErrorText = ::gai_strerror(rc != 0 ? rc : EAI_NONAME);
        t_hasOwnText = true;
        return t_lastError;
    }
    sockaddr_storage native{};
    std::memcpy(&native, result->ai_addr, std::min<size_t>(result->ai_addrlen, sizeof(native)));
    ::freeaddrinfo(result);
    FromNative(native, address);
    return 0;
}

int ResolveAllAddresses(const char* name, bool ipv6, std::vector<std::string>& texts) {
    addrinfo hints{};
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    // Naming one socket type keeps the resolver from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(name, nullptr, &hints, &result);
    if (rc != 0) return AddrInfoCode(rc);
    int code = 0;
    for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
        if (it->ai_addr == nullptr) {
            code = -1;  // an entry without an address ends the walk
            break;
        }
        std::string text;
        const void* bytes = ipv6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr)
                                 : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr);
        // Texts are added to whatever the caller's list already holds, and an address that can't
        // be converted is skipped. Those gathered before an early end stay in the list.
        if (AddressToText(static_cast<const uint8_t*>(bytes), ipv6, text)) texts.push_back(text);
    }
    ::freeaddrinfo(result);
    return code;
}

bool GetLocalHostName(std::string& name) {
    char buffer[256] = {};
    // One byte less than the zeroed buffer is offered, so the name is terminated even if the
    // system fills all it was given.
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) {
        Fail(errno);
        return false;
    }
    name = buffer;
    return true;
}

// bytes must hold 16 bytes for IPv6 or 4 for IPv4. The buffer has room for the longest IPv6 form,
// so it fits both. text is left alone if the conversion fails.
bool AddressToText(const uint8_t* bytes, bool ipv6, std::string& text) {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, buffer, sizeof(buffer)) == nullptr) return false;
    text = buffer;
    return !text.empty();
}

}  // namespace platform

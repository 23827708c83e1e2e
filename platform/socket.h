// Sockets in the Winsock style the framework is written against (Winsock 2.2
// on Windows, BSD sockets elsewhere).
//  - Handles are the system's sockets (platform/native_types.h); kInvalidSocket
//    marks a closed one.
//  - Every failing call records a Winsock error code for the calling thread
//    (LastSocketError), the system's own on Windows and mapped from errno
//    elsewhere, so log lines keep names such as "WSAECONNREFUSED (10061)".
//  - Addresses are SocketAddr: family (kFamilyIPv4 / kFamilyIPv6, the Winsock
//    numbers), port in network order and the address bytes as on the wire.
// Calls retry on EINTR. Nothing here logs; callers report failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/native_types.h"

namespace platform {

class Event;

using SocketHandle = NativeSocket;
constexpr SocketHandle kInvalidSocket = kInvalidNativeSocket;

constexpr uint16_t kFamilyIPv4 = 2;
constexpr uint16_t kFamilyIPv6 = 23;

// Winsock error codes the framework tests for by value.
constexpr int kWsaEInval = 10022;
constexpr int kWsaEWouldBlock = 10035;
constexpr int kWsaEMsgSize = 10040;
constexpr int kWsaHostNotFound = 11001;

// 28 bytes: room for an IPv6 address.
struct SocketAddr {
    uint16_t family = 0;
    uint16_t portNetwork = 0;  // network byte order
    uint32_t flowInfo = 0;
    uint8_t address[16] = {};  // IPv4 uses the first 4 bytes
    uint32_t scopeId = 0;
};

uint16_t HostToNetwork16(uint16_t value);
uint16_t NetworkToHost16(uint16_t value);

// The Winsock code of the calling thread's last failed call; SetLastSocketError overrides it.
int LastSocketError();
void SetLastSocketError(int code);
// The system's own text for the calling thread's last failed call ("Address
// already in use"), for messages meant for a person.
std::string LastSocketErrorText();

// Start and end of socket use (counted; nothing to do on this platform).
// Startup reports the granted and highest version as major | minor << 8.
int SocketStartup(uint16_t requested, uint16_t* granted, uint16_t* highest);
void SocketCleanup();

SocketHandle CreateSocket(bool ipv6, bool datagram);
bool CloseSocket(SocketHandle handle);
bool SetReuseAddress(SocketHandle handle);
// Lets further sockets bind the same address and port while this one listens.
bool SetReusePort(SocketHandle handle);
bool SetBroadcast(SocketHandle handle);
bool SetNoDelay(SocketHandle handle);
bool SetNonBlocking(SocketHandle handle);
bool BindSocket(SocketHandle handle, const SocketAddr& address);
// Connect of a blocking socket: waits until the system completes or refuses
// it, or until abort (when given) is set, which fails it with WSAEINTR.
bool ConnectSocket(SocketHandle handle, const SocketAddr& address, Event* abort = nullptr);
bool ListenSocket(SocketHandle handle, int backlog);
// kInvalidSocket on failure (kWsaEWouldBlock when none is pending on a non-blocking socket).
SocketHandle AcceptSocket(SocketHandle handle, SocketAddr* peer);
// Bytes sent or received, or -1 (LastSocketError tells why). Datagram
// receives that did not fit report kWsaEMsgSize with the buffer filled.
long SendSocket(SocketHandle handle, const uint8_t* data, size_t count);
long SendSocketTo(SocketHandle handle, const uint8_t* data, size_t count, const SocketAddr& to);
// datagram tells a UDP socket, whose receives report truncation.
long ReceiveSocket(SocketHandle handle, uint8_t* buffer, size_t count, bool datagram);
long ReceiveSocketFrom(SocketHandle handle, uint8_t* buffer, size_t count, bool datagram, SocketAddr* from);
// 1 readable (or hung up), 0 not within timeoutMs, -1 failure.
int PollReadable(SocketHandle handle, uint32_t timeoutMs);
bool GetSocketName(SocketHandle handle, SocketAddr* address);
bool GetPeerName(SocketHandle handle, SocketAddr* address);

// Numeric text to address bytes (4 or 16); 0 or kWsaEInval.
int ParseNumericAddress(const char* text, bool ipv6, uint8_t* bytes);
// Name look-up of the first address of the family; 0, a Winsock code, or -1
// when the look-up succeeded without an address of the family.
int ResolveHostName(const char* name, bool ipv6, uint8_t* bytes);
// The first address of either family that a numeric or named host resolves
// to, with the port; 0 or a Winsock code (LastSocketErrorText tells why).
// datagram asks for addresses fit for UDP, else for TCP.
int ResolveAddress(const char* name, uint16_t port, bool datagram, SocketAddr* address);
// Every address of the family that a name resolves to, as text.
int ResolveAllAddresses(const char* name, bool ipv6, std::vector<std::string>& texts);
// The computer's host name; false on failure.
bool GetLocalHostName(std::string& name);
// The text form of 4 or 16 address bytes; false when it cannot be made.
bool AddressToText(const uint8_t* bytes, bool ipv6, std::string& text);

}  // namespace platform

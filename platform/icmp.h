// ICMP echo (the ping facility). On Linux an unprivileged ICMP datagram
// socket where the system allows it (net.ipv4.ping_group_range), else a raw
// ICMP socket (root or CAP_NET_RAW); on Windows ICMP.DLL, loaded at run time.
// One echo request at a time per handle.
#pragma once

#include <cstdint>

#include "platform/native_types.h"

namespace platform {

class Event;

using IcmpHandle = NativeHandle;
inline const IcmpHandle kInvalidIcmp = kInvalidNativeHandle;

// Whether this process may send echo requests at all (an unprivileged ICMP
// socket or a raw one can be opened, ICMP.DLL loads); 0 or the system error
// (EACCES when neither ping_group_range admits us nor we have CAP_NET_RAW).
int IcmpLoad();
// A handle for echo requests, or kInvalidIcmp with *systemError set.
IcmpHandle IcmpOpen(int* systemError);
void IcmpClose(IcmpHandle handle);
// Sends one echo request without payload to an IPv4 address (first octet
// first) and waits at most timeoutMs for its reply; the number of replies (0 or 1).
// A set abort event (consumed, when auto-reset) ends the wait at once with 0
// and *aborted true.
uint32_t IcmpSendEcho(IcmpHandle handle, const uint8_t address[4], uint32_t timeoutMs, Event* abort = nullptr,
                      bool* aborted = nullptr);

}  // namespace platform

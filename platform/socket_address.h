// Internal to platform/*/socket.cpp: SocketAddr to and from the system's
// socket address, whose IPv4 and IPv6 forms have the same fields on both
// systems. The includer has included its socket headers first.
#pragma once

#include <cstring>

#include "platform/socket.h"

namespace platform {

// The system's form of an address, and its length.
inline int ToNative(const SocketAddr& in, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof(out));
    if (in.family == kFamilyIPv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out);
        a->sin6_family = AF_INET6;
        a->sin6_port = in.portNetwork;
        a->sin6_flowinfo = in.flowInfo;
        std::memcpy(&a->sin6_addr, in.address, 16);
        a->sin6_scope_id = in.scopeId;
        return static_cast<int>(sizeof(sockaddr_in6));
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = in.portNetwork;
    std::memcpy(&a->sin_addr, in.address, 4);
    return static_cast<int>(sizeof(sockaddr_in));
}

inline void FromNative(const sockaddr_storage& in, SocketAddr* out) {
    *out = SocketAddr{};
    if (in.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&in);
        out->family = kFamilyIPv6;
        out->portNetwork = a->sin6_port;
        out->flowInfo = a->sin6_flowinfo;
        std::memcpy(out->address, &a->sin6_addr, 16);
        out->scopeId = a->sin6_scope_id;
    } else if (in.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&in);
        out->family = kFamilyIPv4;
        out->portNetwork = a->sin_port;
        std::memcpy(out->address, &a->sin_addr, 4);
    } else {
        out->family = static_cast<uint16_t>(in.ss_family);
    }
}

}  // namespace platform

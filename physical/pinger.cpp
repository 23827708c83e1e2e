#include "physical/pinger.h"

#include <atomic>

#include "platform/clock.h"
#include "platform/icmp.h"
#include "platform/socket.h"

namespace {

// Process-wide outcome of the one availability check: 0 not tried, 1 available, 2 not.
std::atomic<int> g_icmpState{0};
std::atomic<int (*)()> g_check{nullptr};

}  // namespace

void CPinger::UseAvailabilityCheck(int (*check)()) {
    g_check.store(check, std::memory_order_release);
    g_icmpState.store(0, std::memory_order_release);
}

bool CPinger::LoadIcmp() {
    int state = g_icmpState.load(std::memory_order_acquire);
    if (state != 0) return state == 1;
    int (*check)() = g_check.load(std::memory_order_acquire);
    int error = check != nullptr ? check() : platform::IcmpLoad();
    if (error != 0) Log(LOG_SOCKET, "PING: failed to load ICMP.DLL (error=%u)", static_cast<unsigned>(error));
    g_icmpState.store(error == 0 ? 1 : 2, std::memory_order_release);
    return error == 0;
}

HRESULT CPinger::Ping(const char* host, uint32_t timeoutMs, uint32_t tries, platform::Event* abort) {
    if (host == nullptr || host[0] == '\0' || timeoutMs == 0) {
        Log(LOG_SOCKET, "PING: invalid arguments");
        return E_INVALIDARG;
    }
    if (!LoadIcmp()) {
        Log(LOG_SOCKET, "PING: error, ICMP not available!");
        return E_FAIL;
    }
    int rc = platform::SocketStartup(0x0101, nullptr, nullptr);
    if (rc != 0) {
        Log(LOG_SOCKET, "PING: Error on WSAStartup (%u)", static_cast<unsigned>(rc));
        return E_FAIL;
    }
    int systemError = 0;
    platform::IcmpHandle icmp = platform::IcmpOpen(&systemError);
    if (icmp == platform::kInvalidIcmp) {
        Log(LOG_SOCKET, "PING: Error on ICMPCreateFile (%u)", static_cast<unsigned>(systemError));
        platform::SocketCleanup();
        return E_FAIL;
    }

    HRESULT result = E_FAIL;
    uint8_t address[4] = {};
    if (platform::ParseNumericAddress(host, false, address) != 0) {
        int code = platform::ResolveHostName(host, false, address);
        if (code == -1) {
            Log(LOG_SOCKET, "PING: DNS error resolving address '%s' (unspecified error)", host);
        } else if (code != 0) {
            Log(LOG_SOCKET, "PING: DNS error resolving address '%s' (error = %u)", host, static_cast<unsigned>(code));
        }
        if (code != 0) {
            platform::IcmpClose(icmp);
            platform::SocketCleanup();
            return E_FAIL;
        }
    }

    for (uint32_t failures = 0; failures <= tries; ++failures) {
        const uint64_t frequency = platform::HighResolutionFrequency();
        const uint64_t start = platform::HighResolutionCounter();
        bool aborted = false;
        uint32_t replies = platform::IcmpSendEcho(icmp, address, timeoutMs, abort, &aborted);
        unsigned elapsed = static_cast<unsigned>((platform::HighResolutionCounter() - start) * 1000 / frequency);
        if (aborted) {
            Log(LOG_SOCKET, "PING '%s' (IP %u.%u.%u.%u) CANCELED (%u msec)", host, unsigned{address[0]},
                unsigned{address[1]}, unsigned{address[2]}, unsigned{address[3]}, elapsed);
            break;
        }
        if (replies > 0) {
            Log(LOG_SOCKET, "PING '%s' (IP %u.%u.%u.%u) SUCCEEDED (%u msec)", host, unsigned{address[0]},
                unsigned{address[1]}, unsigned{address[2]}, unsigned{address[3]}, elapsed);
            result = S_OK;
            break;
        }
        Log(LOG_SOCKET, "PING '%s' (IP %u.%u.%u.%u) FAILED (%u msec)", host, unsigned{address[0]},
            unsigned{address[1]}, unsigned{address[2]}, unsigned{address[3]}, elapsed);
        if (failures == UINT32_MAX) break;
    }
    platform::IcmpClose(icmp);
    platform::SocketCleanup();
    return result;
}

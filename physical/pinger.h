// CPinger: ICMP echo before a connection attempt, so an absent device is
// found within the ping time-out instead of the system's connect time-out.
// Ping(host, timeoutMs, tries) sends up to tries + 1 echo requests and
// returns S_OK at the first answer, E_INVALIDARG for an empty host or a zero
// time-out, E_FAIL otherwise. Every attempt is logged under "SOCKET".
// The facility's availability is checked once per process: without it
// (neither unprivileged ICMP sockets nor CAP_NET_RAW) the first Ping logs
// "PING: failed to load ICMP.DLL (error=%u)" and every Ping "PING: error,
// ICMP not available!". A set abort event (the layer's wake event) ends a
// waiting attempt at once and stops the tries.
#pragma once

#include <cstdint>

#include "platform/sync.h"
#include "runtime/globals.h"

class CPinger : public TIOApi<CIOGlobals> {
public:
    explicit CPinger(CIOGlobals* globals) : TIOApi<CIOGlobals>(globals) {}
    ~CPinger() override = default;

    HRESULT Ping(const char* host, uint32_t timeoutMs, uint32_t tries, platform::Event* abort = nullptr);

    // Tests: replaces the system's availability check (null restores it) and
    // forgets the process-wide outcome, so the next Ping checks again.
    static void UseAvailabilityCheck(int (*check)());

private:
    bool LoadIcmp();
};

// CPinger: ICMP echo before a connection attempt, so an absent device is
// found within the ping time-out instead of the system's connect time-out.
// Ping(host, timeoutMs, tries) sends up to tries + 1 echo requests and
// returns S_OK at the first answer, E_INVALIDARG for an empty host or a zero
// time-out, E_FAIL otherwise. Every attempt is logged under "SOCKET".
// The facility's availability is checked once per process.
#pragma once

#include <cstdint>

#include "runtime/globals.h"

class CPinger : public TIOApi<CIOGlobals> {
public:
    explicit CPinger(CIOGlobals* globals) : TIOApi<CIOGlobals>(globals) {}
    ~CPinger() override = default;

    HRESULT Ping(const char* host, uint32_t timeoutMs, uint32_t tries);

private:
    bool LoadIcmp();
};

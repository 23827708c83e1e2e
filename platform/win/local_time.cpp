// Local time from GetLocalTime and the system's time zone, and the
// injectable wall clock.
#include <windows.h>

#include "platform/local_time.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<WallClock*> g_wallClock{nullptr};

LocalTime FromSystemTime(const SYSTEMTIME& st) {
    LocalTime t{};
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.millisecond = st.wMilliseconds;
    return t;
}

}  // namespace

bool LocalTimeFromUnix(int64_t seconds, LocalTime* local) {
    // 100 ns intervals since 1601-01-01.
    constexpr int64_t kEpochDifference = 11644473600LL;
    if (seconds < -kEpochDifference || seconds > 910692730085LL) return false;
    const uint64_t ticks = static_cast<uint64_t>(seconds + kEpochDifference) * 10000000ull;
    FILETIME utc{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utcParts{}, localParts{};
    if (!FileTimeToSystemTime(&utc, &utcParts)) return false;
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utcParts, &localParts)) return false;
    *local = FromSystemTime(localParts);
    local->millisecond = 0;
    return true;
}

LocalTime GetLocalTime() {
    WallClock* clock = g_wallClock.load(std::memory_order_acquire);
    if (clock) return clock->Now();
    SYSTEMTIME st{};
    ::GetLocalTime(&st);
    return FromSystemTime(st);
}

void SetWallClock(WallClock* clock) { g_wallClock.store(clock, std::memory_order_release); }

}  // namespace platform

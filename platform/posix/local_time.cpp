// Local time from CLOCK_REALTIME and localtime_r, and the injectable wall clock.
#include "platform/local_time.h"

#include <time.h>

#include <atomic>

namespace platform {
namespace {

LocalTime SystemLocalTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    time_t seconds = ts.tv_sec;
    localtime_r(&seconds, &parts);
    LocalTime t{};
    t.year = static_cast<uint16_t>(parts.tm_year + 1900);
    t.month = static_cast<uint16_t>(parts.tm_mon + 1);
    t.day = static_cast<uint16_t>(parts.tm_mday);
    t.hour = static_cast<uint16_t>(parts.tm_hour);
    t.minute = static_cast<uint16_t>(parts.tm_min);
    // A leap second shows as :59, as a 16-bit clock of whole seconds would.
    t.second = static_cast<uint16_t>(parts.tm_sec > 59 ? 59 : parts.tm_sec);
    t.millisecond = static_cast<uint16_t>(ts.tv_nsec / 1000000);
    return t;
}

std::atomic<WallClock*> g_wallClock{nullptr};

}  // namespace

LocalTime GetLocalTime() {
    WallClock* clock = g_wallClock.load(std::memory_order_acquire);
    return clock ? clock->Now() : SystemLocalTime();
}

void SetWallClock(WallClock* clock) { g_wallClock.store(clock, std::memory_order_release); }

}  // namespace platform

// Local time from CLOCK_REALTIME and localtime_r, and the injectable wall clock.
#include "platform/local_time.h"

#include <time.h>

#include <atomic>

namespace platform {
namespace {

// The calendar part of the last second seen by this thread: the log asks for
// the time at every line, and localtime_r (a lock, a time zone look-up) need
// run only when the second changes.
struct SecondCache {
    time_t seconds;
    bool valid;
    LocalTime calendar;
};
thread_local SecondCache t_second{};

LocalTime SystemLocalTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (!t_second.valid || t_second.seconds != ts.tv_sec) {
        LocalTime t{};
        LocalTimeFromUnix(ts.tv_sec, &t);
        t_second = SecondCache{ts.tv_sec, true, t};
    }
    LocalTime t = t_second.calendar;
    t.millisecond = static_cast<uint16_t>(ts.tv_nsec / 1000000);
    return t;
}

std::atomic<WallClock*> g_wallClock{nullptr};

}  // namespace

bool LocalTimeFromUnix(int64_t seconds, LocalTime* local) {
    tm parts{};
    const time_t t = static_cast<time_t>(seconds);
    if (localtime_r(&t, &parts) == nullptr) return false;
    local->year = static_cast<uint16_t>(parts.tm_year + 1900);
    local->month = static_cast<uint16_t>(parts.tm_mon + 1);
    local->day = static_cast<uint16_t>(parts.tm_mday);
    local->hour = static_cast<uint16_t>(parts.tm_hour);
    local->minute = static_cast<uint16_t>(parts.tm_min);
    // A leap second shows as :59, as a 16-bit clock of whole seconds would.
    local->second = static_cast<uint16_t>(parts.tm_sec > 59 ? 59 : parts.tm_sec);
    local->millisecond = 0;
    return true;
}

LocalTime GetLocalTime() {
    WallClock* clock = g_wallClock.load(std::memory_order_acquire);
    return clock ? clock->Now() : SystemLocalTime();
}

void SetWallClock(WallClock* clock) { g_wallClock.store(clock, std::memory_order_release); }

}  // namespace platform

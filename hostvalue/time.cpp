// The library clock and the local calendar conversions of host times.
// Local time comes from the platform layer (the calendar of a second) and mktime.
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>

#include "hostvalue/value_object.h"
#include "platform/local_time.h"

namespace {

std::atomic<HVCLOCKFUNC> g_clock{nullptr};

void SystemNow(HVTIME* now) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    if (ms < 0) ms = 0;
    now->seconds = static_cast<uint32_t>(ms / 1000);
    now->milliseconds = static_cast<uint16_t>(ms % 1000);
}

bool IsLeap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(unsigned year, unsigned month) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

namespace hv {

double NowSeconds() {
    HVTIME now{};
    hvGetCurrentTime(&now);
    return now.seconds + now.milliseconds / 1000.0;
}

}  // namespace hv

extern "C" {

HV_API void hvSetClock(HVCLOCKFUNC clock) { g_clock.store(clock); }

HV_API void hvGetCurrentTime(HVTIME* time) {
    if (time == nullptr) return;
    HVTIME now{};
    if (HVCLOCKFUNC clock = g_clock.load()) {
        try {
            clock(&now);
        } catch (...) {
            SystemNow(&now);
        }
    } else {
        SystemNow(&now);
    }
    // A clock's millisecond beyond the second is carried no further than 999.
    if (now.milliseconds > 999) now.milliseconds = 999;
    *time = now;
}

HV_API int hvTimeToCalendar(const HVTIME* time, uint16_t* year, uint16_t* month, uint16_t* day,
                            uint16_t* hour, uint16_t* minute, uint16_t* second,
                            uint16_t* millisecond) {
    if (time == nullptr || year == nullptr || month == nullptr || day == nullptr || hour == nullptr ||
        minute == nullptr || second == nullptr || millisecond == nullptr)
        return 0;
    if (time->milliseconds > 999) return 0;
    platform::LocalTime local{};
    if (!platform::LocalTimeFromUnix(time->seconds, &local)) return 0;
    *year = local.year;
    *month = local.month;
    *day = local.day;
    *hour = local.hour;
    *minute = local.minute;
    *second = local.second;  // a leap second reads as the last second of its minute
    *millisecond = time->milliseconds;
    return 1;
}

HV_API int hvCalendarToTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                            uint16_t minute, uint16_t second, uint16_t millisecond,
                            HVTIME* time) {
    if (time == nullptr) return 0;
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 59 || millisecond > 999)
        return 0;
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    // Compared in 64 bits: a 32-bit time_t (32-bit Windows) cannot hold UINT32_MAX.
    const int64_t t = static_cast<int64_t>(std::mktime(&local));
    if (t < 0 || t > static_cast<int64_t>(UINT32_MAX)) return 0;  // also mktime's failure, -1
    // A local time that does not exist (skipped by a clock change) comes back moved.
    if (local.tm_hour != hour || local.tm_min != minute || local.tm_mday != day) return 0;
    time->seconds = static_cast<uint32_t>(t);
    time->milliseconds = millisecond;
    return 1;
}

}  // extern "C"

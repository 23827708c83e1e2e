// Local wall-clock date and time, as the log's headers and daily file names use it.
// The system's local time is in effect unless a test installs its own WallClock
// (SetWallClock / ScopedWallClock), e.g. a TestWallClock set just before midnight.
#pragma once

#include <cstdint>
#include <mutex>

namespace platform {

struct LocalTime {
    uint16_t year;
    uint16_t month;        // 1-12
    uint16_t day;          // 1-31
    uint16_t hour;         // 0-23
    uint16_t minute;
    uint16_t second;
    uint16_t millisecond;  // 0-999
};

class WallClock {
public:
    virtual ~WallClock() = default;
    virtual LocalTime Now() = 0;
};

// The local date and time of the installed wall clock.
LocalTime GetLocalTime();
// The local date and time (time zone of the system, milliseconds 0) of a
// second counted from 1970-01-01 UTC; false when the system cannot convert it.
bool LocalTimeFromUnix(int64_t seconds, LocalTime* local);
// Installs a wall clock for the whole process; nullptr restores the system's.
void SetWallClock(WallClock* clock);

// A wall clock that shows what it was last set to (thread-safe).
class TestWallClock : public WallClock {
public:
    explicit TestWallClock(const LocalTime& start) : m_now(start) {}
    LocalTime Now() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_now;
    }
    void Set(const LocalTime& now) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_now = now;
    }

private:
    std::mutex m_mutex;
    LocalTime m_now;
};

// Installs a wall clock for the lifetime of the guard (tests).
class ScopedWallClock {
public:
    explicit ScopedWallClock(WallClock& clock) { SetWallClock(&clock); }
    ~ScopedWallClock() { SetWallClock(nullptr); }
    ScopedWallClock(const ScopedWallClock&) = delete;
    ScopedWallClock& operator=(const ScopedWallClock&) = delete;
};

}  // namespace platform

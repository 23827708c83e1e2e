// Time sources of the framework, injectable for tests.
//  - GetTickCount / TimeGetTime: milliseconds of a monotonic clock, wrapping at 2^32.
//  - HighResolutionCounter / HighResolutionFrequency: a counter and its ticks per second.
//  - Sleep and every timed wait of platform/ ask the clock how long to block for
//    real (RealWaitMs), so a test clock can make a 30 s period pass in milliseconds.
// The system clock is in effect unless a test installs its own with SetClock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t NowMs() = 0;                  // monotonic milliseconds
    virtual uint64_t HighResNow() = 0;             // monotonic counter
    virtual uint64_t HighResFrequency() = 0;       // counter ticks per second
    // How long a wait of ms milliseconds really blocks (the system clock: ms).
    virtual uint32_t RealWaitMs(uint32_t ms) { return ms; }
    // Called after a timed wait of ms ran out without being woken.
    virtual void OnWaitTimedOut(uint32_t ms) { (void)ms; }
    // Called on every turn of a busy wait on the counter (precise delays).
    virtual void OnBusyWait() {}
};

Clock& SystemClock();
Clock& CurrentClock();
// Installs a clock for the whole process; nullptr restores the system clock.
void SetClock(Clock* clock);

uint32_t GetTickCount();
uint32_t TimeGetTime();
uint64_t HighResolutionCounter();
uint64_t HighResolutionFrequency();
void Sleep(uint32_t ms);

// A clock that moves only when told to. Real waits are capped at
// realWaitCapMs (default 2 ms; kInfinite waits stay infinite), and when
// autoAdvance is on, a wait that runs out moves the clock by its full length.
class TestClock : public Clock {
public:
    explicit TestClock(uint64_t startMs = 1000000, uint32_t realWaitCapMs = 2, bool autoAdvance = false)
        : m_now(startMs), m_cap(realWaitCapMs), m_autoAdvance(autoAdvance) {}
    uint64_t NowMs() override { return m_now.load(); }
    uint64_t HighResNow() override { return m_now.load() * 1000; }
    uint64_t HighResFrequency() override { return 1000000; }
    uint32_t RealWaitMs(uint32_t ms) override;
    void OnWaitTimedOut(uint32_t ms) override;
    // With autoAdvance, each turn of a busy wait moves the clock by 1 ms.
    void OnBusyWait() override;

    void Advance(uint64_t ms) { m_now.fetch_add(ms); }
    void Set(uint64_t ms) { m_now.store(ms); }
    void SetAutoAdvance(bool on) { m_autoAdvance.store(on); }

private:
    std::atomic<uint64_t> m_now;
    uint32_t m_cap;
    std::atomic<bool> m_autoAdvance;
};

// Installs a clock for the lifetime of the guard (tests).
class ScopedClock {
public:
    explicit ScopedClock(Clock& clock) { SetClock(&clock); }
    ~ScopedClock() { SetClock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace platform

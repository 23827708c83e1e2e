// Monotonic clock on CLOCK_MONOTONIC, and the injectable clock switch.
#include "platform/clock.h"

#include <time.h>

#include <cerrno>
#include <new>

#include "platform/sync.h"

namespace platform {
namespace {

class MonotonicClock final : public Clock {
public:
    uint64_t NowMs() override { return HighResNow() / 1000000u; }
    uint64_t HighResNow() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    }
    uint64_t HighResFrequency() override { return 1000000000u; }
};

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& SystemClock() {
    // Never destroyed: module unload and thread-pool shutdown read the clock
    // after static destructors have run.
    // Built in static storage rather than on the heap, so a module that is
    // unloaded leaves nothing behind.
    alignas(MonotonicClock) static unsigned char storage[sizeof(MonotonicClock)];
    static MonotonicClock* clock = new (storage) MonotonicClock;
    return *clock;
}

Clock& CurrentClock() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : SystemClock();
}

void SetClock(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

uint32_t GetTickCount() { return static_cast<uint32_t>(CurrentClock().NowMs()); }
uint32_t TimeGetTime() { return static_cast<uint32_t>(CurrentClock().NowMs()); }
uint64_t HighResolutionCounter() { return CurrentClock().HighResNow(); }
uint64_t HighResolutionFrequency() { return CurrentClock().HighResFrequency(); }

void Sleep(uint32_t ms) {
    Clock& clock = CurrentClock();
    uint32_t real = clock.RealWaitMs(ms);
    timespec ts{static_cast<time_t>(real / 1000), static_cast<long>((real % 1000) * 1000000L)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    clock.OnWaitTimedOut(ms);
}

uint32_t TestClock::RealWaitMs(uint32_t ms) {
    if (ms == kInfinite) return ms;
    return ms < m_cap ? ms : m_cap;
}

void TestClock::OnWaitTimedOut(uint32_t ms) {
    if (ms != kInfinite && m_autoAdvance.load()) m_now.fetch_add(ms);
}

void TestClock::OnBusyWait() {
    if (m_autoAdvance.load()) m_now.fetch_add(1);
}

}  // namespace platform

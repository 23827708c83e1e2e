// The injectable clock switch and the test clock: the same on every system
// (the system clock and Sleep are the system's file).
#include "platform/clock.h"

#include "platform/sync.h"

namespace platform {
namespace {

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& CurrentClock() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : SystemClock();
}

void SetClock(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

uint32_t GetTickCount() { return static_cast<uint32_t>(CurrentClock().NowMs()); }
uint32_t TimeGetTime() { return static_cast<uint32_t>(CurrentClock().NowMs()); }
uint64_t HighResolutionCounter() { return CurrentClock().HighResNow(); }
uint64_t HighResolutionFrequency() { return CurrentClock().HighResFrequency(); }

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

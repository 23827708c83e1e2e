// AdaptiveSpin: how long a waiter may spin before it sleeps, learned from how
// long recent waits took. A waiter spins only while that pays: up to about
// twice the typical wait, never beyond kMaxSpinNs, and not at all once waits
// are typically longer than that (a host polling every 10 ms sleeps at once).
// Spinning is bounded by real time (the system's monotonic counter), never by
// an injected test clock, since it is about the CPU spent here and now.
// Threads: any; the learned figure is a relaxed atomic (a hint).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/clock.h"

// Nanoseconds of the system's monotonic counter.
inline uint64_t SpinNowNs() { return platform::SystemClock().HighResNow(); }

// The pause between two looks of a spin that began at `start` (SpinNowNs):
// the CPU's spin hint, and every kYieldEveryNs one yield to the scheduler. The
// hint finds the awaited change within a fraction of a microsecond without a
// system call; the yield lets a thread waiting for this CPU run (on a loaded
// machine the one we wait for may be among them).
class SpinPacer {
public:
    static constexpr uint64_t kYieldEveryNs = 4000;

    explicit SpinPacer(uint64_t start) : m_lastYield(start) {}
    void Pause(uint64_t now) {
        if (now - m_lastYield >= kYieldEveryNs) {
            std::this_thread::yield();
            m_lastYield = now;
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        for (int i = 0; i < 8; ++i) _mm_pause();
#elif defined(__aarch64__)
        for (int i = 0; i < 8; ++i) asm volatile("yield" ::: "memory");
#else
        std::this_thread::yield();
#endif
    }

private:
    uint64_t m_lastYield;
};

class AdaptiveSpin {
public:
    static constexpr uint64_t kMaxSpinNs = 50000;
    static constexpr uint64_t kMinSpinNs = 2000;

    // The longest this waiter spins now, in nanoseconds (0: sleep at once).
    uint64_t BudgetNs() const {
        const uint64_t typical = m_typicalNs.load(std::memory_order_relaxed);
        if (typical > kMaxSpinNs) return 0;
        const uint64_t budget = 2 * typical + kMinSpinNs;
        return budget < kMaxSpinNs ? budget : kMaxSpinNs;
    }
    // Looks until ready() holds or the budget is spent; true when ready.
    template <typename Ready>
    bool Spin(Ready ready) const {
        if (ready()) return true;
        const uint64_t budget = BudgetNs();
        if (budget == 0) return false;
        const uint64_t start = SpinNowNs();
        SpinPacer pacer(start);
        for (uint64_t now = start; now - start < budget; now = SpinNowNs()) {
            if (ready()) return true;
            pacer.Pause(now);
        }
        return ready();
    }
    // Records how long a wait took until what it waited for happened.
    void Record(uint64_t ns) {
        // Long waits weigh no more than a few times the spin ceiling, so the
        // figure comes back within a few fast waits.
        if (ns > 8 * kMaxSpinNs) ns = 8 * kMaxSpinNs;
        const uint64_t typical = m_typicalNs.load(std::memory_order_relaxed);
        m_typicalNs.store(typical - typical / 4 + ns / 4, std::memory_order_relaxed);
    }
    uint64_t TypicalNs() const { return m_typicalNs.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> m_typicalNs{0};
};

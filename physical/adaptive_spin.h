// AdaptiveSpin: how long a waiter may spin before it sleeps, learned from how
// long recent waits took. A waiter spins only while that pays: up to about
// twice the typical wait, never beyond kMaxSpinNs, and not at all once waits
// are typically longer than that (a host polling every 10 ms sleeps at once).
// Spins that found nothing stop it too: after kMissesToRest of them in a row
// a waiter sleeps at once, and spins again only on one wait in kProbeEvery
// until a spin finds what it waits for.
// Spinning is bounded by real time (the system's monotonic counter), never by
// an injected test clock, since it is about the CPU spent here and now.
// Threads: any; the learned figure is a relaxed atomic (a hint).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/clock.h"

// Nanoseconds of the system's monotonic counter.
inline uint64_t SpinNowNs() { return platform::SystemClock().HighResNow(); }

// How long the calling thread takes to run again once what it sleeps on was
// signalled, learned from its recent sleeps. Where that is cheap, sleeping
// costs no more latency than a spin would save, so waiters of this thread
// sleep at once; one wait in kSampleEvery sleeps anyway, so that the figure
// follows a machine whose wake-ups became cheap while its waiters spun.
// Threads: per thread (each thread learns its own wake-ups).
class WakeCost {
public:
    static constexpr uint64_t kCheapNs = 5000;
    static constexpr uint32_t kSampleEvery = 64;

    // A sleep of this thread ended `ns` after it was signalled.
    static void Record(uint64_t ns) {
        State& s = Mine();
        if (ns > kCapNs) ns = kCapNs;
        s.typicalNs = s.known ? s.typicalNs - s.typicalNs / 4 + ns / 4 : ns;
        s.known = true;
    }
    // Whether a waiter of this thread should spin now (before its budget
    // says how long).
    static bool SpinPays() {
        State& s = Mine();
        if (++s.waits % kSampleEvery == 0) return false;
        return !s.known || s.typicalNs >= kCheapNs;
    }
    static uint64_t TypicalNs() { return Mine().typicalNs; }
    // Forgets what this thread learnt (tests).
    static void Reset() { Mine() = State{}; }

private:
    static constexpr uint64_t kCapNs = 1000000;
    struct State {
        bool known = false;
        uint64_t typicalNs = 0;
        uint32_t waits = 0;
    };
    static State& Mine() {
        thread_local State state;
        return state;
    }
};

class AdaptiveSpin {
public:
    static constexpr uint64_t kMaxSpinNs = 50000;
    static constexpr uint64_t kMinSpinNs = 2000;
    static constexpr uint32_t kMissesToRest = 2;
    static constexpr uint32_t kProbeEvery = 16;

    // The longest this waiter spins now, in nanoseconds (0: sleep at once).
    uint64_t BudgetNs() const {
        const uint64_t typical = m_typicalNs.load(std::memory_order_relaxed);
        if (typical > kMaxSpinNs) return 0;
        const uint64_t budget = 2 * typical + kMinSpinNs;
        return budget < kMaxSpinNs ? budget : kMaxSpinNs;
    }
    // Looks until ready() holds or the budget is spent, yielding between
    // looks (a thread that waits for this CPU, perhaps the one we wait for,
    // runs meanwhile); true when ready. No spin where this thread wakes cheaply.
    template <typename Ready>
    bool Spin(Ready ready) const {
        if (ready()) return true;
        if (BudgetNs() == 0 || !WakeCost::SpinPays()) return false;
        const uint64_t budget = SpinBudgetNs();
        if (budget == 0) return false;
        const uint64_t start = SpinNowNs();
        bool found = false;
        while (!found && SpinNowNs() - start < budget) {
            found = ready();
            if (!found) std::this_thread::yield();
        }
        found = found || ready();
        SpinEnded(found);
        return found;
    }
    // For a waiter with a spin loop of its own: the longest this wait may
    // spin (BudgetNs, or 0 while spins found nothing lately), and then
    // whether the spin found what it waited for.
    uint64_t SpinBudgetNs() const {
        const uint64_t budget = BudgetNs();
        return budget == 0 || Resting() ? 0 : budget;
    }
    void SpinEnded(bool found) const {
        if (found) {
            m_misses.store(0, std::memory_order_relaxed);
            m_rested.store(0, std::memory_order_relaxed);
        } else {
            m_misses.fetch_add(1, std::memory_order_relaxed);
        }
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
    // Spins have found nothing lately: true on the waits that sleep at once.
    bool Resting() const {
        if (m_misses.load(std::memory_order_relaxed) < kMissesToRest) return false;
        return m_rested.fetch_add(1, std::memory_order_relaxed) % kProbeEvery != kProbeEvery - 1;
    }

    std::atomic<uint64_t> m_typicalNs{0};
    // Hints like the figure: spins in a row that found nothing, waits since.
    mutable std::atomic<uint32_t> m_misses{0};
    mutable std::atomic<uint32_t> m_rested{0};
};

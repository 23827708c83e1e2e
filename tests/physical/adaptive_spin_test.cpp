// AdaptiveSpin: the spin budget follows recent waits; long waits stop the spin
// at once and a few fast ones bring it back; it never exceeds its ceiling.
#include "physical/adaptive_spin.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(AdaptiveSpin, BudgetFollowsRecentWaits) {
    AdaptiveSpin spin;
    EXPECT_EQ(spin.BudgetNs(), AdaptiveSpin::kMinSpinNs);  // nothing learned yet: a short look

    for (int i = 0; i < 20; ++i) spin.Record(10000);  // replies within 10 us
    EXPECT_GT(spin.BudgetNs(), 10000u);
    EXPECT_LE(spin.BudgetNs(), AdaptiveSpin::kMaxSpinNs);

    for (int i = 0; i < 4; ++i) spin.Record(10000000);  // a host polling every 10 ms
    EXPECT_EQ(spin.BudgetNs(), 0u);
    EXPECT_FALSE(spin.Spin([] { return false; }));  // sleeps at once: no spin at all

    // Long waits are weighed as a few ceilings, so fast replies are learned again soon.
    for (int i = 0; i < 12; ++i) spin.Record(5000);
    EXPECT_GT(spin.BudgetNs(), 0u);
    EXPECT_LE(spin.BudgetNs(), AdaptiveSpin::kMaxSpinNs);

    for (int i = 0; i < 40; ++i) spin.Record(40000);  // just under the ceiling: spin up to it
    EXPECT_EQ(spin.BudgetNs(), AdaptiveSpin::kMaxSpinNs);
}

// A thread that wakes about as fast as a spin would find the change does not
// spin; one that wakes slowly does, and one wait in kSampleEvery sleeps anyway
// so that cheaper wake-ups are noticed.
TEST(AdaptiveSpin, NoSpinWhereTheThreadWakesCheaply) {
    std::thread([] {
        AdaptiveSpin spin;
        for (int i = 0; i < 20; ++i) spin.Record(10000);
        auto spinsFor = [&](int waits) {
            int spun = 0;
            for (int i = 0; i < waits; ++i) spun += WakeCost::SpinPays() ? 1 : 0;
            return spun;
        };
        EXPECT_EQ(spinsFor(static_cast<int>(WakeCost::kSampleEvery)), static_cast<int>(WakeCost::kSampleEvery) - 1);

        for (int i = 0; i < 8; ++i) WakeCost::Record(1000);  // wake-ups of a microsecond
        EXPECT_EQ(spinsFor(100), 0);
        bool sawReady = false;
        EXPECT_FALSE(spin.Spin([&] {
            if (sawReady) return true;  // a spin would find it at the second look
            sawReady = true;
            return false;
        }));

        WakeCost::Record(40000);  // one slow wake-up is enough to spin again
        EXPECT_GE(WakeCost::TypicalNs(), WakeCost::kCheapNs);
        EXPECT_EQ(spinsFor(static_cast<int>(WakeCost::kSampleEvery)), static_cast<int>(WakeCost::kSampleEvery) - 1);
    }).join();
}

// Spins that find nothing stop the spinning although waits are short: after
// two misses the waiter sleeps at once, and spins again one wait in
// kProbeEvery until a spin finds what it waits for.
TEST(AdaptiveSpin, SpinsThatFindNothingStopUntilAProbeFindsSomething) {
    std::thread([] {  // a thread of its own: its wake-ups are not learned yet, so spins pay
        AdaptiveSpin spin;
        for (int i = 0; i < 20; ++i) spin.Record(10000);
        int looks = 0;
        auto never = [&] {
            ++looks;
            return false;
        };
        for (uint32_t miss = 0; miss < AdaptiveSpin::kMissesToRest; ++miss) {
            looks = 0;
            EXPECT_FALSE(spin.Spin(never));
            EXPECT_GT(looks, 1) << "miss " << miss << " spun";
        }
        for (uint32_t wait = 1; wait < AdaptiveSpin::kProbeEvery; ++wait) {
            looks = 0;
            EXPECT_FALSE(spin.Spin(never));
            EXPECT_EQ(looks, 1) << "wait " << wait << " slept at once";
        }
        // The probe finds it at its second look: spinning pays again.
        looks = 0;
        EXPECT_TRUE(spin.Spin([&] { return ++looks == 2; }));
        looks = 0;
        EXPECT_FALSE(spin.Spin(never));
        EXPECT_GT(looks, 1);
    }).join();
}

}  // namespace

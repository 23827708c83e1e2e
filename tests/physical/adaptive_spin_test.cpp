// AdaptiveSpin: the spin budget follows recent waits; long waits stop the spin
// at once and a few fast ones bring it back; it never exceeds its ceiling.
#include "physical/adaptive_spin.h"

#include <gtest/gtest.h>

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

}  // namespace

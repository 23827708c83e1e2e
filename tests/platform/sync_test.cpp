#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"

namespace {

using platform::Event;

struct ResetCase {
    const char* name;
    Event::Reset mode;
    bool setAfterFirstWait;
};

class EventResetTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(EventResetTest, FirstWaitSucceedsSecondDependsOnMode) {
    const ResetCase& c = GetParam();
    Event e(c.mode);
    EXPECT_FALSE(e.IsSet());
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    e.Set();  // setting twice is still one set
    EXPECT_TRUE(e.Wait(0));
    EXPECT_EQ(e.IsSet(), c.setAfterFirstWait);
    EXPECT_EQ(e.Wait(0), c.setAfterFirstWait);
    e.ResetEvent();
    EXPECT_FALSE(e.IsSet());
}

INSTANTIATE_TEST_SUITE_P(Modes, EventResetTest,
                         ::testing::Values(ResetCase{"Auto", Event::Reset::Auto, false},
                                           ResetCase{"Manual", Event::Reset::Manual, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EventTest, InitiallySet) {
    Event a(Event::Reset::Auto, true);
    EXPECT_TRUE(a.Wait(0));
    EXPECT_FALSE(a.Wait(0));
}

TEST(WaitForEventsTest, GivesLowestSetIndexAndConsumesOnlyThatEvent) {
    Event a, b, c;
    Event* list[] = {&a, &b, &c};
    EXPECT_EQ(platform::WaitForEvents(list, 3, 0), platform::kWaitTimeout);
    c.Set();
    b.Set();
    EXPECT_EQ(platform::WaitForEvents(list, 3, 0), platform::kWaitObject0 + 1);
    EXPECT_TRUE(c.IsSet());
    EXPECT_EQ(platform::WaitForEvents(list, 3, 0), platform::kWaitObject0 + 2);
    EXPECT_EQ(platform::WaitForEvents(list, 3, 0), platform::kWaitTimeout);
}

TEST(WaitForEventsTest, RejectsBadArguments) {
    Event a;
    Event* withNull[] = {&a, nullptr};
    EXPECT_EQ(platform::WaitForEvents(withNull, 2, 0), platform::kWaitFailed);
    EXPECT_EQ(platform::WaitForEvents(nullptr, 1, 0), platform::kWaitFailed);
    Event* one[] = {&a};
    EXPECT_EQ(platform::WaitForEvents(one, 0, 0), platform::kWaitFailed);
    std::vector<Event*> many(platform::kMaxWaitEvents + 1, &a);
    a.Set();
    EXPECT_EQ(platform::WaitForEvents(many.data(), platform::kMaxWaitEvents + 1, 0), platform::kWaitFailed);
    EXPECT_TRUE(a.IsSet());  // a refused wait consumes nothing
}

TEST(WaitForEventsTest, WakesWhenAnotherThreadSets) {
    Event a, b(Event::Reset::Manual);
    std::unique_ptr<platform::Thread> t;
    ASSERT_EQ(platform::Thread::Start([&] { b.Set(); }, &t), S_OK);
    Event* list[] = {&a, &b};
    EXPECT_EQ(platform::WaitForEvents(list, 2, platform::kInfinite), platform::kWaitObject0 + 1);
    EXPECT_TRUE(t->Join(platform::kInfinite));
}

TEST(EventClockTest, TimedOutWaitGoesThroughTheInjectedClock) {
    platform::TestClock clock(1000, 2, true);
    platform::ScopedClock scoped(clock);
    Event e;
    Event* list[] = {&e};
    // A 30 s wait blocks for at most the clock's cap and then reports its full length.
    EXPECT_FALSE(e.Wait(30000));
    EXPECT_EQ(clock.NowMs(), 31000u);
    EXPECT_EQ(platform::WaitForEvents(list, 1, 5000), platform::kWaitTimeout);
    EXPECT_EQ(clock.NowMs(), 36000u);
    // A wait that is woken does not move the clock.
    e.Set();
    EXPECT_TRUE(e.Wait(30000));
    EXPECT_EQ(clock.NowMs(), 36000u);
}

// One Set at a time is handed through an auto-reset event watched by several
// waiters: every Set must wake exactly one of them.
TEST(PlatformConcurrency, AutoResetEventWakesExactlyOneWaiterPerSet) {
    constexpr int kWaiters = 6;
    constexpr int kSetters = 4;
    constexpr int kSetsEach = 300;
    Event token;
    Event ack;
    Event stop(Event::Reset::Manual);
    std::atomic<int> wakes{0};
    std::atomic<bool> lost{false};
    std::mutex oneInFlight;

    std::vector<std::unique_ptr<platform::Thread>> threads;
    for (int i = 0; i < kWaiters; ++i) {
        std::unique_ptr<platform::Thread> t;
        ASSERT_EQ(platform::Thread::Start(
                      [&] {
                          Event* list[] = {&token, &stop};
                          while (platform::WaitForEvents(list, 2, platform::kInfinite) == platform::kWaitObject0) {
                              wakes.fetch_add(1);
                              ack.Set();
                          }
                      },
                      &t),
                  S_OK);
        threads.push_back(std::move(t));
    }
    std::vector<std::unique_ptr<platform::Thread>> setters;
    for (int i = 0; i < kSetters; ++i) {
        std::unique_ptr<platform::Thread> t;
        ASSERT_EQ(platform::Thread::Start(
                      [&] {
                          for (int n = 0; n < kSetsEach; ++n) {
                              std::lock_guard<std::mutex> guard(oneInFlight);
                              token.Set();
                              if (!ack.Wait(10000)) lost.store(true);
                          }
                      },
                      &t),
                  S_OK);
        setters.push_back(std::move(t));
    }
    for (auto& t : setters) EXPECT_TRUE(t->Join(60000));
    EXPECT_FALSE(lost.load());
    EXPECT_FALSE(ack.IsSet());  // a doubled wake would leave an extra ack behind
    stop.Set();
    for (auto& t : threads) EXPECT_TRUE(t->Join(60000));
    EXPECT_EQ(wakes.load(), kSetters * kSetsEach);
    EXPECT_FALSE(token.IsSet());
}

}  // namespace

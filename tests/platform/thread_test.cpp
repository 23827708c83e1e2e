#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/clock.h"
#include "platform/sync.h"

namespace {

TEST(ThreadTest, IdsAreNonzeroDistinctAndKnownAfterStart) {
    const uint32_t mine = platform::CurrentThreadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(platform::CurrentThreadId(), mine);
    std::atomic<uint32_t> inside{0};
    std::unique_ptr<platform::Thread> t;
    ASSERT_EQ(platform::Thread::Start([&] { inside.store(platform::CurrentThreadId()); }, &t), S_OK);
    const uint32_t reported = t->Id();  // valid before the body has necessarily run
    ASSERT_TRUE(t->Join(platform::kInfinite));
    EXPECT_EQ(reported, inside.load());
    EXPECT_NE(reported, mine);
    EXPECT_NE(reported, 0u);
}

TEST(ThreadTest, StartRefusesMissingArguments) {
    std::unique_ptr<platform::Thread> t;
    EXPECT_EQ(platform::Thread::Start(nullptr, &t), E_INVALIDARG);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(platform::Thread::Start([] {}, nullptr), E_INVALIDARG);
}

TEST(ThreadTest, JoinIsBoundedOnTheInjectedClock) {
    platform::TestClock clock(0, 2, true);
    platform::ScopedClock scoped(clock);
    platform::Event release(platform::Event::Reset::Manual);
    std::unique_ptr<platform::Thread> t;
    ASSERT_EQ(platform::Thread::Start([&] { release.Wait(platform::kInfinite); }, &t), S_OK);
    EXPECT_FALSE(t->Join(2000));
    EXPECT_GE(clock.NowMs(), 2000u);
    release.Set();
    EXPECT_TRUE(t->Join(platform::kInfinite));
    EXPECT_TRUE(t->Join(0));  // joining again is harmless
}

TEST(ThreadTest, RealTimeJoinIsNotShortenedByTheTestClock) {
    platform::TestClock clock(0, 2, false);
    platform::ScopedClock scoped(clock);
    platform::Event release(platform::Event::Reset::Manual);
    std::unique_ptr<platform::Thread> t;
    ASSERT_EQ(platform::Thread::Start(
                  [&] {
                      release.Wait(platform::kInfinite);
                      std::this_thread::sleep_for(std::chrono::milliseconds(30));
                  },
                  &t),
              S_OK);
    release.Set();
    EXPECT_FALSE(t->Join(60000));  // on the test clock this blocks for 2 ms only
    EXPECT_TRUE(t->JoinRealTime(60000));
}

TEST(ThreadTest, DestroyingAnUnjoinedThreadLetsItFinish) {
    platform::Event release(platform::Event::Reset::Manual);
    platform::Event finished(platform::Event::Reset::Manual);
    {
        std::unique_ptr<platform::Thread> t;
        ASSERT_EQ(platform::Thread::Start(
                      [&] {
                          release.Wait(platform::kInfinite);
                          finished.Set();
                      },
                      &t),
                  S_OK);
    }
    release.Set();
    EXPECT_TRUE(finished.Wait(platform::kInfinite));
}

TEST(ThreadTest, AThreadCannotJoinItself) {
    std::unique_ptr<platform::Thread> t;
    platform::Event ready(platform::Event::Reset::Manual);
    std::atomic<int> selfJoin{-1};
    ASSERT_EQ(platform::Thread::Start(
                  [&] {
                      ready.Wait(platform::kInfinite);
                      selfJoin.store(t->Join(platform::kInfinite) ? 1 : 0);
                  },
                  &t),
              S_OK);
    ready.Set();
    ASSERT_TRUE(t->Join(platform::kInfinite));
    EXPECT_EQ(selfJoin.load(), 0);
}

}  // namespace

#include "platform/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace {

using platform::Event;
using platform::kInfinite;
using platform::kWaitObject0;
using platform::kWaitTimeout;

// A thread with a queue that waits for input and dispatches it until told to stop.
class OwnerThread {
public:
    OwnerThread() {
        EXPECT_EQ(platform::Thread::Start(
                      [this] {
                          platform::EnsureMessageQueue();
                          m_ready.Set();
                          Event* list[] = {&m_stop};
                          for (;;) {
                              uint32_t r = platform::MsgWaitForEvents(list, 1, kInfinite);
                              if (r == kWaitObject0) break;
                              platform::DispatchMessages();
                          }
                      },
                      &m_thread),
                  S_OK);
        m_ready.Wait(kInfinite);
    }
    ~OwnerThread() {
        m_stop.Set();
        m_thread->Join(kInfinite);
    }
    uint32_t Id() const { return m_thread->Id(); }

private:
    Event m_ready{Event::Reset::Manual};
    Event m_stop{Event::Reset::Manual};
    std::unique_ptr<platform::Thread> m_thread;
};

TEST(MessageQueueTest, PostedMessagesRunOnTheOwnerOnly) {
    OwnerThread owner;
    Event done;
    std::atomic<uint32_t> ranOn{0};
    ASSERT_TRUE(platform::PostToThread(owner.Id(), [&] {
        ranOn.store(platform::CurrentThreadId());
        done.Set();
    }));
    ASSERT_TRUE(done.Wait(kInfinite));
    EXPECT_EQ(ranOn.load(), owner.Id());
}

TEST(MessageQueueTest, PostingNeedsALiveQueue) {
    // A thread that never made a queue, and one whose queue ended with it.
    std::unique_ptr<platform::Thread> plain, ended;
    Event release(Event::Reset::Manual);
    ASSERT_EQ(platform::Thread::Start([&] { release.Wait(kInfinite); }, &plain), S_OK);
    ASSERT_EQ(platform::Thread::Start([] { platform::EnsureMessageQueue(); }, &ended), S_OK);
    const uint32_t endedId = ended->Id();
    ASSERT_TRUE(ended->Join(kInfinite));
    EXPECT_FALSE(platform::PostToThread(plain->Id(), [] {}));
    EXPECT_FALSE(platform::PostToThread(endedId, [] {}));
    release.Set();
    ASSERT_TRUE(plain->Join(kInfinite));
    platform::EnsureMessageQueue();
    EXPECT_FALSE(platform::PostToThread(platform::CurrentThreadId(), nullptr));
}

TEST(MessageQueueTest, WaitingMessageCountsAsInputUntilDispatched) {
    platform::EnsureMessageQueue();
    Event e;
    Event* list[] = {&e};
    int ran = 0;
    ASSERT_TRUE(platform::PostToThread(platform::CurrentThreadId(), [&] { ++ran; }));
    EXPECT_TRUE(platform::HasWaitingMessage());
    EXPECT_EQ(platform::MsgWaitForEvents(list, 1, 0), kWaitObject0 + 1);
    // Not dispatched yet: the next wait must still see it.
    EXPECT_EQ(platform::MsgWaitForEvents(list, 1, kInfinite), kWaitObject0 + 1);
    e.Set();  // a set event is reported before input
    EXPECT_EQ(platform::MsgWaitForEvents(list, 1, 0), kWaitObject0);
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(platform::DispatchOneMessage());
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(platform::DispatchOneMessage());
    EXPECT_FALSE(platform::HasWaitingMessage());
    EXPECT_EQ(platform::MsgWaitForEvents(list, 1, 0), kWaitTimeout);
}

TEST(MessageQueueTest, DispatchRunsOnlyWhatWasWaitingOnEntry) {
    platform::EnsureMessageQueue();
    const uint32_t me = platform::CurrentThreadId();
    int chained = 0;
    int other = 0;
    // Each run posts its successor until three have run.
    std::function<void()> chain = [&] {
        if (++chained < 3) platform::PostToThread(me, chain);
    };
    ASSERT_TRUE(platform::PostToThread(me, chain));
    ASSERT_TRUE(platform::PostToThread(me, [&] { ++other; }));
    EXPECT_EQ(platform::DispatchMessages(), 2u);
    EXPECT_EQ(chained, 1);
    EXPECT_EQ(other, 1);
    EXPECT_TRUE(platform::HasWaitingMessage());  // the successor waits for the next round
    EXPECT_EQ(platform::DispatchMessages(), 1u);
    EXPECT_EQ(platform::DispatchMessages(), 1u);
    EXPECT_EQ(chained, 3);
    EXPECT_EQ(platform::DispatchMessages(), 0u);
}

// A TCP connection on the loopback address: the accepted end is watched,
// bytes are sent from the other.
class WatchedSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SocketAddr any;
        ASSERT_EQ(platform::ResolveAddress("127.0.0.1", 0, false, &any), 0);
        platform::SocketHandle listen = platform::CreateSocket(false, false);
        ASSERT_NE(listen, platform::kInvalidSocket);
        ASSERT_TRUE(platform::BindSocket(listen, any));
        ASSERT_TRUE(platform::ListenSocket(listen, 1));
        platform::SocketAddr bound;
        ASSERT_TRUE(platform::GetSocketName(listen, &bound));
        m_write = platform::CreateSocket(false, false);
        ASSERT_TRUE(platform::ConnectSocket(m_write, bound));
        m_read = platform::AcceptSocket(listen, nullptr);
        platform::CloseSocket(listen);
        ASSERT_NE(m_read, platform::kInvalidSocket);
    }
    void TearDown() override {
        platform::UnwatchSocket(m_read);
        if (m_read != platform::kInvalidSocket) platform::CloseSocket(m_read);
        if (m_write != platform::kInvalidSocket) platform::CloseSocket(m_write);
    }
    void Send(char c) {
        const uint8_t byte = static_cast<uint8_t>(c);
        ASSERT_EQ(platform::SendSocket(m_write, &byte, 1), 1);
    }
    platform::SocketHandle m_read = platform::kInvalidSocket;
    platform::SocketHandle m_write = platform::kInvalidSocket;
};

TEST_F(WatchedSocketTest, ReadableSocketWakesTheWaitingThread) {
    platform::WatchSocket(m_read);
    platform::WatchSocket(m_read);  // watching twice is one watch
    std::unique_ptr<platform::Thread> writer;
    ASSERT_EQ(platform::Thread::Start([this] { Send('x'); }, &writer), S_OK);
    EXPECT_EQ(platform::MsgWaitForEvents(nullptr, 0, kInfinite), kWaitObject0);
    ASSERT_TRUE(writer->Join(kInfinite));
    uint8_t c = 0;
    ASSERT_EQ(platform::ReceiveSocket(m_read, &c, 1, false), 1);
    EXPECT_EQ(platform::MsgWaitForEvents(nullptr, 0, 0), kWaitTimeout);
    // Unwatched data is not input for this thread.
    platform::UnwatchSocket(m_read);
    Send('y');
    EXPECT_EQ(platform::MsgWaitForEvents(nullptr, 0, 0), kWaitTimeout);
}

TEST_F(WatchedSocketTest, ClosedPeerCountsAsInput) {
    platform::WatchSocket(m_read);
    platform::CloseSocket(m_write);
    m_write = platform::kInvalidSocket;
    EXPECT_EQ(platform::MsgWaitForEvents(nullptr, 0, kInfinite), kWaitObject0);
}

TEST_F(WatchedSocketTest, ClosedWatchedSocketDoesNotEndTheWait) {
    platform::TestClock clock(0, 2, true);
    platform::ScopedClock scoped(clock);
    platform::WatchSocket(m_read);
    platform::CloseSocket(m_read);
    EXPECT_EQ(platform::MsgWaitForEvents(nullptr, 0, 5000), kWaitTimeout);
    EXPECT_EQ(clock.NowMs(), 5000u);
    platform::UnwatchSocket(m_read);
    m_read = platform::kInvalidSocket;
}

TEST(MessageQueueClockTest, TimeoutGoesThroughTheInjectedClock) {
    platform::TestClock clock(0, 2, true);
    platform::ScopedClock scoped(clock);
    EXPECT_EQ(platform::MsgWaitForEvents(nullptr, 0, 5000), kWaitTimeout);
    EXPECT_EQ(clock.NowMs(), 5000u);
}

TEST(PlatformConcurrency, MessagesFromManyPostersAllRunOnceOnTheOwner) {
    constexpr int kPosters = 6;
    constexpr int kEach = 500;
    OwnerThread owner;
    std::atomic<int> ran{0};
    std::atomic<int> wrongThread{0};
    Event allRan(Event::Reset::Manual);
    const uint32_t ownerId = owner.Id();
    std::vector<std::unique_ptr<platform::Thread>> posters;
    for (int p = 0; p < kPosters; ++p) {
        std::unique_ptr<platform::Thread> t;
        ASSERT_EQ(platform::Thread::Start(
                      [&] {
                          for (int i = 0; i < kEach; ++i) {
                              platform::PostToThread(ownerId, [&] {
                                  if (platform::CurrentThreadId() != ownerId) wrongThread.fetch_add(1);
                                  if (ran.fetch_add(1) + 1 == kPosters * kEach) allRan.Set();
                              });
                          }
                      },
                      &t),
                  S_OK);
        posters.push_back(std::move(t));
    }
    for (auto& t : posters) EXPECT_TRUE(t->Join(kInfinite));
    EXPECT_TRUE(allRan.Wait(60000));
    EXPECT_EQ(ran.load(), kPosters * kEach);
    EXPECT_EQ(wrongThread.load(), 0);
}

}  // namespace

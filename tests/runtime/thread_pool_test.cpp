#include "runtime/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/message_queue.h"
#include "resources/string_ids.h"
#include "resources/strings.h"
#include "runtime/globals.h"
#include "runtime/service_provider.h"

namespace {

using ThreadPool::CJob;
using ThreadPool::CThreadPool;

// Polls cond on the system clock for up to limitMs of real time.
bool Eventually(const std::function<bool()>& cond, uint32_t limitMs = 10000) {
    platform::Clock& real = platform::SystemClock();
    const uint64_t end = real.NowMs() + limitMs;
    while (!cond()) {
        if (real.NowMs() >= end) return false;
        platform::Event idle;
        idle.Wait(1);
    }
    return true;
}

// What a job saw while it ran; the job may block until released.
struct Probe {
    std::atomic<int> runs{0};
    std::atomic<uint32_t> threadId{0};
    std::atomic<bool> wasCurrentInside{false};
    std::atomic<bool> block{false};
    platform::Event release{platform::Event::Reset::Manual};
    platform::Event entered{platform::Event::Reset::Manual};
    IIOJob* job = nullptr;  // set before the job is started
};

int32_t HALVORN_COMCALL ProbeJob(void* context) {
    auto* p = static_cast<Probe*>(context);
    p->threadId.store(platform::CurrentThreadId());
    if (p->job) p->wasCurrentInside.store(p->job->IsCurrentThread());
    p->entered.Set();
    if (p->block.load()) p->release.Wait(platform::kInfinite);
    p->runs.fetch_add(1);
    return 0;
}

// A private pool; at the end its last client leaves and every worker must be
// gone, so no thread outlives a test (or the test's clock).
class ThreadPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        IIOThreadPool* raw = nullptr;
        ASSERT_EQ(ThreadPool::CreateThreadPool(&raw), S_OK);
        m_pool = RefPtr<CThreadPool>::Adopt(static_cast<CThreadPool*>(raw));
    }
    void TearDown() override {
        if (m_pool->ClientCount() > 0) m_pool->RemoveClient();
        EXPECT_TRUE(Eventually([&] { return m_pool->RunningWorkerCount() == 0; }));
    }
    RefPtr<IIOJob> Queue(Probe& probe, bool deferred = false, const wchar_t* name = L"TestJob") {
        RefPtr<IIOJob> job;
        EXPECT_EQ(m_pool->QueueJob(name, &ProbeJob, &probe, deferred, job.Put()), S_OK);
        return job;
    }
    bool OneIdle() {
        return Eventually([&] { return m_pool->IdleWorkerCount() == 1; });
    }
    RefPtr<CThreadPool> m_pool;
};

TEST_F(ThreadPoolTest, QueueJobRefusesNullArguments) {
    Probe probe;
    EXPECT_EQ(m_pool->QueueJob(L"x", &ProbeJob, &probe, false, nullptr), E_POINTER);
    IIOJob* job = reinterpret_cast<IIOJob*>(0x1);
    EXPECT_EQ(m_pool->QueueJob(L"x", nullptr, &probe, false, &job), E_POINTER);
    EXPECT_EQ(job, nullptr);
    EXPECT_EQ(m_pool->RunningWorkerCount(), 0u);
}

TEST_F(ThreadPoolTest, JobNameIsWideTextOrAResourceNumber) {
    Probe a, b;
    RefPtr<IIOJob> byText = Queue(a, false, L"PhysicalLayerThread");
    RefPtr<IIOJob> byId = Queue(b, false, reinterpret_cast<const wchar_t*>(uintptr_t{IDS_PHYSICAL_LAYER_THREAD}));
    EXPECT_EQ(static_cast<CJob*>(byText.Get())->Name(), "PhysicalLayerThread");
    ASSERT_NE(ResourceString(IDS_PHYSICAL_LAYER_THREAD), nullptr);
    EXPECT_EQ(static_cast<CJob*>(byId.Get())->Name(), ResourceString(IDS_PHYSICAL_LAYER_THREAD));
    EXPECT_EQ(byText->Wait(platform::kInfinite), IO_WAIT_OBJECT_0);
    EXPECT_EQ(byId->Wait(platform::kInfinite), IO_WAIT_OBJECT_0);
}

TEST_F(ThreadPoolTest, ConsecutiveJobsRunOnTheSameWorker) {
    Probe first, second;
    RefPtr<IIOJob> a = Queue(first);
    ASSERT_EQ(a->Wait(platform::kInfinite), IO_WAIT_OBJECT_0);
    ASSERT_TRUE(OneIdle());
    RefPtr<IIOJob> b = Queue(second);
    ASSERT_EQ(b->Wait(platform::kInfinite), IO_WAIT_OBJECT_0);
    EXPECT_NE(a->GetThreadId(), 0u);
    EXPECT_EQ(a->GetThreadId(), b->GetThreadId());
    EXPECT_EQ(first.threadId.load(), second.threadId.load());
    EXPECT_EQ(m_pool->RunningWorkerCount(), 1u);
}

TEST_F(ThreadPoolTest, DeferredJobWaitsForStartAndWaitReportsDoneOnce) {
    Probe probe;
    RefPtr<IIOJob> job = Queue(probe, true);
    probe.job = job.Get();
    // The worker takes the job (its thread becomes known) but does not run it.
    ASSERT_TRUE(Eventually([&] { return job->GetThreadId() != 0; }));
    EXPECT_FALSE(probe.entered.Wait(20));
    EXPECT_EQ(job->Wait(0), IO_WAIT_TIMEOUT);
    EXPECT_FALSE(job->IsCurrentThread());
    EXPECT_NE(job->Start(), 0);
    ASSERT_TRUE(Eventually([&] { return probe.runs.load() == 1; }));
    EXPECT_TRUE(probe.wasCurrentInside.load());
    EXPECT_EQ(probe.threadId.load(), job->GetThreadId());
    EXPECT_TRUE(Eventually([&] { return job->Wait(0) == IO_WAIT_OBJECT_0; }));
    EXPECT_EQ(job->Wait(0), IO_WAIT_TIMEOUT);  // the done event is consumed by the first Wait
}

TEST_F(ThreadPoolTest, WaitTimesOutWhileTheFunctionRuns) {
    Probe probe;
    probe.block = true;
    RefPtr<IIOJob> job = Queue(probe);
    ASSERT_TRUE(probe.entered.Wait(platform::kInfinite));
    EXPECT_EQ(job->Wait(0), IO_WAIT_TIMEOUT);
    EXPECT_EQ(job->Wait(10), IO_WAIT_TIMEOUT);
    probe.release.Set();
    EXPECT_EQ(job->Wait(platform::kInfinite), IO_WAIT_OBJECT_0);
}

TEST_F(ThreadPoolTest, LastClientStopsIdleWorkersAndABusyOneEndsAfterItsJob) {
    Probe busy, quick;
    busy.block = true;
    RefPtr<IIOJob> running = Queue(busy);
    ASSERT_TRUE(busy.entered.Wait(platform::kInfinite));
    RefPtr<IIOJob> done = Queue(quick);
    ASSERT_EQ(done->Wait(platform::kInfinite), IO_WAIT_OBJECT_0);
    ASSERT_TRUE(OneIdle());
    ASSERT_EQ(m_pool->RunningWorkerCount(), 2u);

    m_pool->AddClient();
    m_pool->RemoveClient();  // 2 -> 1: nothing stops
    EXPECT_EQ(m_pool->IdleWorkerCount(), 1u);
    EXPECT_EQ(m_pool->RunningWorkerCount(), 2u);

    m_pool->RemoveClient();  // 1 -> 0: the idle worker is stopped and waited for
    EXPECT_EQ(m_pool->ClientCount(), 0u);
    EXPECT_EQ(m_pool->IdleWorkerCount(), 0u);
    EXPECT_TRUE(Eventually([&] { return m_pool->RunningWorkerCount() == 1u; }));
    EXPECT_EQ(running->Wait(0), IO_WAIT_TIMEOUT);

    busy.release.Set();
    EXPECT_EQ(running->Wait(platform::kInfinite), IO_WAIT_OBJECT_0);
    EXPECT_TRUE(Eventually([&] { return m_pool->RunningWorkerCount() == 0u; }));
    EXPECT_EQ(m_pool->IdleWorkerCount(), 0u);
}

TEST_F(ThreadPoolTest, LastClientLeavingWaitsInRealTimeForTheIdleWorkers) {
    platform::TestClock clock;  // its waits last at most 2 ms
    platform::ScopedClock scoped(clock);
    Probe probe;
    RefPtr<IIOJob> job = Queue(probe);
    ASSERT_EQ(job->Wait(platform::kInfinite), IO_WAIT_OBJECT_0);
    ASSERT_TRUE(OneIdle());
    // The idle worker is busy with a message for a while when it is told to stop.
    platform::Event entered(platform::Event::Reset::Manual);
    ASSERT_TRUE(platform::PostToThread(job->GetThreadId(), [&] {
        entered.Set();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }));
    ASSERT_TRUE(entered.Wait(platform::kInfinite));
    m_pool->RemoveClient();
    EXPECT_EQ(m_pool->RunningWorkerCount(), 0u);
}

TEST_F(ThreadPoolTest, WithoutClientsAJobRunsOnAOneShotWorker) {
    m_pool->RemoveClient();
    m_pool->RemoveClient();  // a surplus call leaves the count at 0
    EXPECT_EQ(m_pool->ClientCount(), 0u);
    Probe probe;
    RefPtr<IIOJob> job = Queue(probe);
    EXPECT_EQ(job->Wait(platform::kInfinite), IO_WAIT_OBJECT_0);
    EXPECT_TRUE(Eventually([&] { return m_pool->RunningWorkerCount() == 0u; }));
    EXPECT_EQ(m_pool->IdleWorkerCount(), 0u);
}

TEST_F(ThreadPoolTest, WorkerDispatchesItsMessagesBetweenJobs) {
    Probe probe;
    RefPtr<IIOJob> job = Queue(probe);
    ASSERT_EQ(job->Wait(platform::kInfinite), IO_WAIT_OBJECT_0);
    ASSERT_TRUE(OneIdle());
    std::atomic<uint32_t> ranOn{0};
    platform::Event ran;
    ASSERT_TRUE(platform::PostToThread(job->GetThreadId(), [&] {
        ranOn.store(platform::CurrentThreadId());
        ran.Set();
    }));
    ASSERT_TRUE(ran.Wait(platform::kInfinite));
    EXPECT_EQ(ranOn.load(), job->GetThreadId());
}

TEST_F(ThreadPoolTest, WorkerIdleForTwoHoursRetires) {
    platform::TestClock clock;  // moves only when told; waits last at most 2 ms
    platform::ScopedClock scoped(clock);
    Probe first, second;
    RefPtr<IIOJob> a = Queue(first);
    ASSERT_EQ(a->Wait(platform::kInfinite), IO_WAIT_OBJECT_0);
    ASSERT_TRUE(OneIdle());

    clock.Advance(CThreadPool::kIdleTimeoutMs - 1);
    platform::Event pause;
    pause.Wait(30);  // many of the worker's shortened 5 s waits pass
    EXPECT_EQ(m_pool->IdleWorkerCount(), 1u);

    clock.Advance(1);
    EXPECT_TRUE(Eventually([&] { return m_pool->RunningWorkerCount() == 0u; }));
    EXPECT_EQ(m_pool->IdleWorkerCount(), 0u);

    // The retired worker is not handed out again: the next job gets a new one.
    RefPtr<IIOJob> b = Queue(second);
    ASSERT_EQ(b->Wait(platform::kInfinite), IO_WAIT_OBJECT_0);
    EXPECT_NE(b->GetThreadId(), 0u);
    EXPECT_EQ(first.runs.load() + second.runs.load(), 2);

    // Leave no worker waiting on this clock.
    m_pool->RemoveClient();
    EXPECT_TRUE(Eventually([&] { return m_pool->RunningWorkerCount() == 0u; }));
}

// A clock that, the first time a chosen thread reads it, runs a hook and
// jumps two hours ahead: it lets a job arrive exactly while an idle worker
// decides whether it stayed idle too long.
class HookClock : public platform::Clock {
public:
    uint64_t NowMs() override {
        if (m_armedFor.load() != 0 && m_armedFor.load() == platform::CurrentThreadId()) {
            m_armedFor.store(0);
            m_hook();
            m_now.fetch_add(CThreadPool::kIdleTimeoutMs);
        }
        return m_now.load();
    }
    uint64_t HighResNow() override { return m_now.load() * 1000; }
    uint64_t HighResFrequency() override { return 1000000; }
    uint32_t RealWaitMs(uint32_t ms) override { return ms == platform::kInfinite ? ms : (ms < 2 ? ms : 2); }
    void Arm(uint32_t threadId, std::function<void()> hook) {
        m_hook = std::move(hook);
        m_armedFor.store(threadId);
    }

private:
    std::atomic<uint64_t> m_now{5000000};
    std::atomic<uint32_t> m_armedFor{0};
    std::function<void()> m_hook;
};

TEST_F(ThreadPoolTest, WorkerHandedAJobAsItsIdleTimeRunsOutStillRunsTheJob) {
    HookClock clock;
    platform::ScopedClock scoped(clock);
    Probe first, second;
    RefPtr<IIOJob> a = Queue(first);
    ASSERT_EQ(a->Wait(platform::kInfinite), IO_WAIT_OBJECT_0);
    ASSERT_TRUE(OneIdle());

    RefPtr<IIOJob> b;
    platform::Event queued(platform::Event::Reset::Manual);
    clock.Arm(a->GetThreadId(), [&] {
        b = Queue(second);
        queued.Set();
    });
    ASSERT_TRUE(queued.Wait(platform::kInfinite));
    ASSERT_TRUE(Eventually([&] { return b->Wait(0) == IO_WAIT_OBJECT_0; }, 5000));
    EXPECT_EQ(b->GetThreadId(), a->GetThreadId());
    EXPECT_EQ(second.runs.load(), 1);

    m_pool->RemoveClient();
    EXPECT_TRUE(Eventually([&] { return m_pool->RunningWorkerCount() == 0u; }));
}

// ---------------------------------------------------------------------------
// Getting the pool through the globals

int32_t HALVORN_COMCALL NoteThread(void* context) {
    static_cast<std::atomic<uint32_t>*>(context)->store(platform::CurrentThreadId());
    return 0;
}

class GlobalsPoolTest : public ::testing::Test {
protected:
    static RefPtr<CIOGlobals> MakeGlobals(IUnknown* host) { return RefPtr<CIOGlobals>::Adopt(CIOGlobals::Create(host)); }
    static RefPtr<CThreadPool> PoolOf(CIOGlobals& g) {
        RefPtr<IIOThreadPool> pool;
        EXPECT_EQ(g.GetThreadPool(pool.Put()), S_OK);
        return RefPtr<CThreadPool>(static_cast<CThreadPool*>(pool.Get()));
    }
    // Runs one job through StartJob and waits until its worker is idle again.
    static uint32_t RunJob(CIOGlobals& g, CThreadPool& pool) {
        std::atomic<uint32_t> ranOn{0};
        RefPtr<IIOJob> job;
        EXPECT_EQ(g.StartJob(L"PhysicalLayerThread", &NoteThread, &ranOn, job.Put()), S_OK);
        if (!job) return 0;
        EXPECT_NE(job->Start(), 0);
        EXPECT_EQ(job->Wait(platform::kInfinite), IO_WAIT_OBJECT_0);
        EXPECT_TRUE(Eventually([&] { return pool.IdleWorkerCount() >= 1; }));
        return ranOn.load();
    }
};

TEST_F(GlobalsPoolTest, InstancesOfOneHostShareOnePoolAndItsClientCount) {
    RefPtr<IIOServiceProvider> host = CreateServiceProvider();
    ASSERT_TRUE(host);
    RefPtr<CIOGlobals> first = MakeGlobals(host.Get());
    RefPtr<CIOGlobals> second = MakeGlobals(host.Get());
    RefPtr<CThreadPool> pool = PoolOf(*first);
    EXPECT_EQ(pool->ClientCount(), 1u);
    RefPtr<CThreadPool> again = PoolOf(*first);  // held already: no further client
    EXPECT_EQ(again.Get(), pool.Get());
    EXPECT_EQ(pool->ClientCount(), 1u);
    EXPECT_EQ(PoolOf(*second).Get(), pool.Get());
    EXPECT_EQ(pool->ClientCount(), 2u);

    const uint32_t worker = RunJob(*second, *pool);
    EXPECT_NE(worker, 0u);
    first.Reset();
    EXPECT_EQ(pool->ClientCount(), 1u);
    EXPECT_EQ(pool->IdleWorkerCount(), 1u);
    EXPECT_EQ(RunJob(*second, *pool), worker);  // still pooled, same worker

    second.Reset();
    EXPECT_EQ(pool->ClientCount(), 0u);
    EXPECT_EQ(pool->IdleWorkerCount(), 0u);
    EXPECT_TRUE(Eventually([&] { return pool->RunningWorkerCount() == 0u; }));
    // The pool stays registered with the host's provider.
    RefPtr<IIOThreadPool> registered;
    EXPECT_EQ(host->QueryService(IIOThreadPool::iid, IIOThreadPool::iid, registered.PutVoid()), S_OK);
    EXPECT_EQ(static_cast<IIOThreadPool*>(pool.Get()), registered.Get());
}

TEST_F(GlobalsPoolTest, InstanceWithoutHostHasAPrivatePoolThatStopsWithIt) {
    RefPtr<CIOGlobals> a = MakeGlobals(nullptr);
    RefPtr<CIOGlobals> b = MakeGlobals(nullptr);
    RefPtr<CThreadPool> poolA = PoolOf(*a);
    RefPtr<CThreadPool> poolB = PoolOf(*b);
    EXPECT_NE(poolA.Get(), poolB.Get());
    EXPECT_NE(RunJob(*a, *poolA), 0u);
    EXPECT_EQ(poolA->RunningWorkerCount(), 1u);
    a.Reset();
    EXPECT_EQ(poolA->ClientCount(), 0u);
    EXPECT_TRUE(Eventually([&] { return poolA->RunningWorkerCount() == 0u; }));
    EXPECT_EQ(poolB->ClientCount(), 1u);
}

TEST_F(GlobalsPoolTest, StartJobQueuesDeferredAndRefusesNullOut) {
    RefPtr<CIOGlobals> g = MakeGlobals(nullptr);
    EXPECT_EQ(g->StartJob(L"x", &NoteThread, nullptr, nullptr), E_POINTER);
    IIOThreadPool* none = reinterpret_cast<IIOThreadPool*>(0x1);
    EXPECT_EQ(g->GetThreadPool(nullptr), E_POINTER);
    std::atomic<uint32_t> ranOn{0};
    RefPtr<IIOJob> job;
    ASSERT_EQ(g->StartJob(L"x", &NoteThread, &ranOn, job.Put()), S_OK);
    EXPECT_EQ(job->Wait(20), IO_WAIT_TIMEOUT);
    EXPECT_EQ(ranOn.load(), 0u);
    job->Start();
    EXPECT_EQ(job->Wait(platform::kInfinite), IO_WAIT_OBJECT_0);
    EXPECT_EQ(ranOn.load(), job->GetThreadId());
    ASSERT_EQ(g->GetThreadPool(&none), S_OK);
    RefPtr<CThreadPool> pool(static_cast<CThreadPool*>(none));
    none->Release();
    g.Reset();
    EXPECT_TRUE(Eventually([&] { return pool->RunningWorkerCount() == 0u; }));
}

// ---------------------------------------------------------------------------

int32_t HALVORN_COMCALL CountJob(void* context) {
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
    return 0;
}

TEST(ThreadPoolConcurrency, JobsQueuedFromManyThreadsAllRunOnce) {
    constexpr int kQueuers = 6;
    constexpr int kJobsEach = 60;
    IIOThreadPool* raw = nullptr;
    ASSERT_EQ(ThreadPool::CreateThreadPool(&raw), S_OK);
    RefPtr<CThreadPool> pool = RefPtr<CThreadPool>::Adopt(static_cast<CThreadPool*>(raw));
    std::atomic<int> ran{0};
    std::atomic<int> failures{0};
    std::vector<std::unique_ptr<platform::Thread>> queuers;
    for (int q = 0; q < kQueuers; ++q) {
        std::unique_ptr<platform::Thread> t;
        ASSERT_EQ(platform::Thread::Start(
                      [&, q] {
                          std::vector<RefPtr<IIOJob>> jobs;
                          for (int i = 0; i < kJobsEach; ++i) {
                              RefPtr<IIOJob> job;
                              const bool deferred = (i + q) % 3 == 0;
                              if (pool->QueueJob(L"Concurrent", &CountJob, &ran, deferred, job.Put()) != S_OK) {
                                  failures.fetch_add(1);
                                  continue;
                              }
                              if (deferred) job->Start();
                              // Some jobs are awaited at once, so workers go idle and are reused.
                              if (i % 4 == 0 && job->Wait(platform::kInfinite) != IO_WAIT_OBJECT_0) failures.fetch_add(1);
                              else if (i % 4 != 0) jobs.push_back(std::move(job));
                          }
                          for (auto& job : jobs) {
                              if (job->Wait(platform::kInfinite) != IO_WAIT_OBJECT_0) failures.fetch_add(1);
                              if (job->GetThreadId() == 0) failures.fetch_add(1);
                          }
                      },
                      &t),
                  S_OK);
        queuers.push_back(std::move(t));
    }
    for (auto& t : queuers) EXPECT_TRUE(t->Join(platform::kInfinite));
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ran.load(), kQueuers * kJobsEach);
    pool->RemoveClient();
    EXPECT_TRUE(Eventually([&] { return pool->RunningWorkerCount() == 0u; }));
    EXPECT_EQ(pool->IdleWorkerCount(), 0u);
}

}  // namespace

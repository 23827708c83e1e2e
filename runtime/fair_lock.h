// FairLock: a re-entrant lock handed to its waiters in arrival order (a
// ticket each), so a thread that asks again at once queues behind the threads
// already waiting and no thread waits longer than those queued before it.
// Threads: any. Enter may block; Leave never does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class FairLock {
public:
    void Enter();
    void Leave();
    // Threads holding a ticket that are not served yet (a hint, for tests and logs).
    uint32_t Waiting() const;

    class Guard {
    public:
        explicit Guard(FairLock& lock) : m_lock(lock) { m_lock.Enter(); }
        ~Guard() { m_lock.Leave(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        FairLock& m_lock;
    };

private:
    mutable std::mutex m_lock;
    std::condition_variable m_turn;
    uint64_t m_nextTicket = 0;       // guarded by m_lock
    uint64_t m_serving = 0;          // guarded by m_lock
    std::atomic<uint32_t> m_owner{0};  // thread id of the holder, 0 when free
    uint32_t m_depth = 0;            // touched by the owner only
};

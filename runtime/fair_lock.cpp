#include "runtime/fair_lock.h"

#include "platform/thread.h"

void FairLock::Enter() {
    const uint32_t self = platform::CurrentThreadId();
    if (m_owner.load(std::memory_order_acquire) == self) {
        ++m_depth;
        return;
    }
    std::unique_lock<std::mutex> guard(m_lock);
    const uint64_t ticket = m_nextTicket++;
    m_turn.wait(guard, [&] { return m_serving == ticket; });
    m_owner.store(self, std::memory_order_release);
    m_depth = 1;
}

void FairLock::Leave() {
    if (--m_depth > 0) return;
    m_owner.store(0, std::memory_order_release);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_serving;
    }
    // Every waiter checks its ticket; only the next one goes on.
    m_turn.notify_all();
}

uint32_t FairLock::Waiting() const {
    std::lock_guard<std::mutex> guard(m_lock);
    const uint64_t holders = m_nextTicket - m_serving;  // the holder's ticket is not served yet
    return static_cast<uint32_t>(holders > 0 ? holders - 1 : 0);
}

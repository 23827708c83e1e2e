// A test clock that counts the waits of one thread: a test acts once that
// thread has gone to sleep (on its device, its socket).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/clock.h"

namespace testing_support {

class WatchingClock : public platform::TestClock {
public:
    using TestClock::TestClock;
    uint32_t RealWaitMs(uint32_t ms) override {
        if (std::this_thread::get_id() == m_watched.load()) m_waits.fetch_add(1);
        return TestClock::RealWaitMs(ms);
    }
    // Counts the waits of the calling thread from now on.
    void Watch() { m_watched.store(std::this_thread::get_id()); }
    int Waits() const { return m_waits.load(); }

private:
    std::atomic<std::thread::id> m_watched{};
    std::atomic<int> m_waits{0};
};

}  // namespace testing_support

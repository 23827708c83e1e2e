// Monotonic clock on CLOCK_MONOTONIC, and the sleep of the injectable clock.
#include "platform/clock.h"

#include <time.h>

#include <cerrno>
#include <new>

namespace platform {
namespace {

class MonotonicClock final : public Clock {
public:
    uint64_t NowMs() override { return HighResNow() / 1000000u; }
    uint64_t HighResNow() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    }
    uint64_t HighResFrequency() override { return 1000000000u; }
};

}  // namespace

Clock& SystemClock() {
    // Never destroyed: module unload and thread-pool shutdown read the clock
    // after static destructors have run.
    // Built in static storage rather than on the heap, so a module that is
    // unloaded leaves nothing behind.
    alignas(MonotonicClock) static unsigned char storage[sizeof(MonotonicClock)];
    static MonotonicClock* clock = new (storage) MonotonicClock;
    return *clock;
}

void Sleep(uint32_t ms) {
    Clock& clock = CurrentClock();
    uint32_t real = clock.RealWaitMs(ms);
    timespec ts{static_cast<time_t>(real / 1000), static_cast<long>((real % 1000) * 1000000L)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    clock.OnWaitTimedOut(ms);
}

}  // namespace platform

// The system clock on GetTickCount64 and the performance counter, and the
// sleep of the injectable clock.
#include "platform/clock.h"

#include <windows.h>

#include <new>

namespace platform {
namespace {

class WindowsClock final : public Clock {
public:
    WindowsClock() {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        m_frequency = f.QuadPart > 0 ? static_cast<uint64_t>(f.QuadPart) : 1;
    }
    uint64_t NowMs() override { return ::GetTickCount64(); }
    uint64_t HighResNow() override {
        LARGE_INTEGER c{};
        QueryPerformanceCounter(&c);
        return static_cast<uint64_t>(c.QuadPart);
    }
    uint64_t HighResFrequency() override { return m_frequency; }

private:
    uint64_t m_frequency = 1;
};

}  // namespace

Clock& SystemClock() {
    // Never destroyed, in static storage: module unload and thread-pool
    // shutdown read the clock after static destructors have run.
    alignas(WindowsClock) static unsigned char storage[sizeof(WindowsClock)];
    static WindowsClock* clock = new (storage) WindowsClock;
    return *clock;
}

void Sleep(uint32_t ms) {
    Clock& clock = CurrentClock();
    ::Sleep(clock.RealWaitMs(ms));
    clock.OnWaitTimedOut(ms);
}

}  // namespace platform

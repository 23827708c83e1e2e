// Locks and events in the Win32 style the framework is written against.
//  - CriticalSection: recursive; its owner may enter it again.
//  - Event: auto-reset (one waiter is released and the event clears) or
//    manual-reset (stays set until Reset).
//  - WaitForEvents: waits until one of up to kMaxWaitEvents events is set, or
//    the timeout passes; timeouts go through the injectable clock
//    (platform/clock.h), so tests can shorten real waits.
// Waits that also wake on posted thread messages are in message_queue.h.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr uint32_t kWaitObject0 = 0;      // + index of the signalled event
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
constexpr uint32_t kMaxWaitEvents = 64;

class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void Enter() { m_mutex.lock(); }
    bool TryEnter() { return m_mutex.try_lock(); }
    void Leave() { m_mutex.unlock(); }
    // BasicLockable, so std::lock_guard / std::unique_lock work.
    void lock() { Enter(); }
    void unlock() { Leave(); }

private:
    std::recursive_mutex m_mutex;
};

using Lock = std::lock_guard<CriticalSection>;

class Event {
public:
    enum class Reset { Auto, Manual };
    explicit Event(Reset mode = Reset::Auto, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void ResetEvent();
    bool IsSet() const;
    // true when the event was set within timeoutMs (an auto-reset event is consumed).
    bool Wait(uint32_t timeoutMs = kInfinite);

    struct State;  // shared with the multi-object waits
    State& state() { return *m_state; }

private:
    std::unique_ptr<State> m_state;
};

// kWaitObject0 + index of the first set event (consumed when auto-reset),
// kWaitTimeout, or kWaitFailed for bad arguments.
uint32_t WaitForEvents(Event* const* events, uint32_t count, uint32_t timeoutMs);

}  // namespace platform

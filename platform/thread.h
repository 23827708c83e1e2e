// Threads: creation, joining with a bound, and the calling thread's identifier.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "halvorn/hresult.h"

namespace platform {

class Clock;

// A 32-bit identifier of the calling thread, unique among live threads of the
// process and never 0 (the log shows it as upper-case hexadecimal).
uint32_t CurrentThreadId();

// One system thread. Join waits for it to end (true when it ended within the
// bound, through the injectable clock; false when called from the thread
// itself); the destructor detaches a thread that was never joined. Id() is
// known as soon as Start returns.
class Thread {
public:
    // Starts body on a new thread; a failure gives the system error as HRESULT
    // (E_INVALIDARG for an empty body or a null out).
    static HRESULT Start(std::function<void()> body, std::unique_ptr<Thread>* out);
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool Join(uint32_t timeoutMs);
    // Join with a bound in real time that a test clock does not shorten: for
    // waiting on a thread that was told to stop, where a test must be able to
    // rely on it having ended.
    bool JoinRealTime(uint32_t timeoutMs);
    uint32_t Id() const;

    struct Impl;

private:
    explicit Thread(std::unique_ptr<Impl> impl);
    bool JoinOn(uint32_t timeoutMs, Clock* clock);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace platform

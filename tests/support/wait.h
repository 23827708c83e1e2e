// Bounded waits of tests: a condition polled until it holds.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Polls pred every `poll` until it holds or a generous real-time bound passes
// (a guard against hangs, not a timing assertion).
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds bound = std::chrono::milliseconds(10000),
             std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace testing_support

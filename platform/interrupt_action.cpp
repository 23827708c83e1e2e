// The interrupt action of platform/interrupt.h, the same on every system:
// the system's file tells it when the first interrupt arrived.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/interrupt.h"
#include "platform/interrupt_action.h"

namespace platform {
namespace {

// The interrupt action and whether it runs; never destroyed, like the event.
struct ActionState {
    std::mutex mutex;
    std::condition_variable ended;
    std::function<void()> action;
    bool running = false;
};

ActionState& Actions() {
    static ActionState* state = new ActionState;
    return *state;
}

}  // namespace

namespace detail {

// On a thread of its own, so that the watcher still takes a second interrupt.
void StartInterruptAction() {
    std::thread([] {
        ActionState& s = Actions();
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            action = std::move(s.action);
            s.action = nullptr;
            if (!action) return;
            s.running = true;
        }
        action();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.running = false;
        }
        s.ended.notify_all();
    }).detach();
}


}  // namespace detail

void SetInterruptAction(std::function<void()> action) {
    ActionState& s = Actions();
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.ended.wait(lock, [&] { return !s.running; });
        if (!InterruptRequested() || !action) {
            s.action = std::move(action);
            return;
        }
        s.action = nullptr;
    }
    action();
}

}  // namespace platform

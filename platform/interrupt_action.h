// Internal to platform/: the system's interrupt handling starts the
// interrupt action (platform/interrupt.h) when the first interrupt arrives.
#pragma once

namespace platform::detail {

// Runs the action set with SetInterruptAction once, on a thread of its own.
void StartInterruptAction();

}  // namespace platform::detail

// Load and unload of the shared library that links this in. The library
// defines both; the system's file (platform/posix/module_hooks.cpp) calls
// OnModuleLoad once before any entry point can run and OnModuleUnload once
// after the last one, when the library is unloaded. Neither may throw.
#pragma once

namespace platform {

void OnModuleLoad() noexcept;
void OnModuleUnload() noexcept;

}  // namespace platform

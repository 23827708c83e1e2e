// Load and unload of the shared library that links this in. The library
// defines both; the system's file (platform/posix/module_hooks.cpp, the ELF
// constructor and destructor; platform/win/module_hooks.cpp, DllMain) calls
// OnModuleLoad once before any entry point can run and OnModuleUnload once
// after the last one, when the library is unloaded. Neither may throw.
//
// canWait is false when the system runs the hook under its loader lock
// (Windows): the hook must then not wait for a thread or a lock another
// thread may hold, nor load or free a library, so work that would wait is
// left to the end of the process instead.
#pragma once

namespace platform {

void OnModuleLoad() noexcept;
void OnModuleUnload(bool canWait) noexcept;

}  // namespace platform

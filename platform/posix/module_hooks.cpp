// Module load and unload on ELF systems: the loader runs the constructor
// after the library is mapped and the destructor at dlclose or exit. Built
// into the shared module only (not into the platform library).
#include "platform/module_hooks.h"

namespace {

__attribute__((constructor)) void Loaded() { platform::OnModuleLoad(); }
__attribute__((destructor)) void Unloading() { platform::OnModuleUnload(true); }

}  // namespace

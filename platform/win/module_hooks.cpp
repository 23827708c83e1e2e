// Module load and unload on Windows: DllMain. Both run under the loader lock,
// so the unload hook is told it may not wait. Built into the DLL only.
#include <windows.h>

#include "platform/module_hooks.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            // No per-thread work: the loader need not call us for each thread.
            DisableThreadLibraryCalls(instance);
            platform::OnModuleLoad();
            break;
        case DLL_PROCESS_DETACH:
            // reserved != null: the process is ending and its other threads are
            // gone already; either way nothing may be waited for.
            (void)reserved;
            platform::OnModuleUnload(false);
            break;
        default:
            break;
    }
    return TRUE;
}

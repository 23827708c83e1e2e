// The exported functions of halvorn-dialogs.dll, for programs that link it
// (the page renderer, the tests); the driver module loads it at run time.
#pragma once

#include <windows.h>

#include "dialogs/view_entry_points.h"

extern "C" {
void HalvornDialogsSetShownHook(void (*hook)(HWND sheet));
}

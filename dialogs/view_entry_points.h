// The functions every dialog library (the Qt one, the Win32 one) exports
// besides its own test hook, for programs that link it: the page renderer
// and the tests. The driver module loads the library at run time instead.
#pragma once

#include <cstdint>

#include "dialogs/sheet_abi.h"

extern "C" {
int32_t HalvornShowPropertySheet(dialogs::SheetCall* call);
// Draws every page into folder/<prefix><page title in lower case>.png; the
// number of files written, -1 when the sheet cannot be drawn (call->reason).
int32_t HalvornRenderPropertySheet(dialogs::SheetCall* call, const char* folder, const char* prefix);
}

// The exported functions of libhalvorn-dialogs.so, for programs that link it
// (the page renderer, the tests); the driver module loads it at run time.
#pragma once

#include <cstdint>

#include "dialogs/sheet_abi.h"

class QDialog;

extern "C" {
int32_t HalvornShowPropertySheet(dialogs::SheetCall* call);
int32_t HalvornRenderPropertySheet(dialogs::SheetCall* call, const char* folder, const char* prefix);
void HalvornDialogsSetShownHook(void (*hook)(QDialog* sheet));
}

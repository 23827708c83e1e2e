// The exported functions of libhalvorn-dialogs.so, for programs that link it
// (the page renderer, the tests); the driver module loads it at run time.
#pragma once

#include "dialogs/view_entry_points.h"

class QDialog;

extern "C" {
void HalvornDialogsSetShownHook(void (*hook)(QDialog* sheet));
}

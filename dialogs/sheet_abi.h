// The boundary between the driver module and the dialog library
// (libhalvorn-dialogs.so, Qt 6 Widgets). The module builds the sheet and its
// pages and calls the library's one entry point with a SheetCall; the library
// shows the sheet modally on the calling thread and drives the pages through
// their virtual operations. Both sides are built from the same headers; the
// version and the sizes below refuse a library of another build.
#pragma once

#include <cstdint>

#include "dialogs/property_sheet.h"

namespace dialogs {

// Raised whenever CPropertySheet, CPropertyPage, Control or IPageUi change.
constexpr uint32_t kSheetAbiVersion = 2;

struct SheetCall {
    uint32_t abiVersion = kSheetAbiVersion;
    uint32_t controlSize = sizeof(Control);
    uint32_t sheetSize = sizeof(CPropertySheet);
    CPropertySheet* sheet = nullptr;
    // The owner window: a native window identifier of the host, or null.
    void* parentWindow = nullptr;
    // Filled by the library when it cannot show the sheet.
    char reason[512] = {};
};

// Results of the entry point.
enum : int32_t { kSheetOk = 1, kSheetCancelled = 0, kSheetUnavailable = -1 };

using ShowSheetFunction = int32_t (*)(SheetCall* call);
inline constexpr const char kShowSheetSymbol[] = "HalvornShowPropertySheet";
// The library's file name is platform::ModuleFileName(kDialogLibraryBase).
inline constexpr const char kDialogLibraryBase[] = "halvorn-dialogs";

}  // namespace dialogs

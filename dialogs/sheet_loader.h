// Showing the property sheet through the dialog library, loaded with the
// platform's library loader on first use so that the driver itself needs
// neither a display nor Qt. The library is HALVORN_DIALOGS_LIBRARY when set,
// else libhalvorn-dialogs.so beside the module.
#pragma once

#include <string>

#include "dialogs/property_sheet.h"

namespace dialogs {

enum class SheetOutcome { Ok, Cancelled, Unavailable };

// Shows the sheet modally on the calling thread. Unavailable (with the
// reason) when there is no display, the library or Qt cannot be loaded, or
// the library refuses (another build, a Qt application on another thread).
SheetOutcome ShowPropertySheet(CPropertySheet& sheet, void* parentWindow, std::string* reason);

// The library file ShowPropertySheet loads.
std::string DialogLibraryPath();

// "" when a display is configured, else why not.
std::string MissingDisplayReason();

}  // namespace dialogs

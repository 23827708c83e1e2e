#include "dialogs/sheet_loader.h"

#include <cstdlib>
#include <mutex>

#include "dialogs/sheet_abi.h"
#include "platform/environment.h"
#include "platform/path.h"
#include "platform/shared_library.h"

namespace dialogs {

std::string DialogLibraryPath() {
    if (std::string custom; platform::EnvironmentValue("HALVORN_DIALOGS_LIBRARY", &custom) && !custom.empty())
        return custom;
    std::string folder = platform::FolderOfAddress(reinterpret_cast<const void*>(&DialogLibraryPath));
    return platform::JoinPath(folder.empty() ? std::string(".") : folder, platform::ModuleFileName(kDialogLibraryBase));
}

std::string MissingDisplayReason() { return platform::MissingDisplayReason(); }

SheetOutcome ShowPropertySheet(CPropertySheet& sheet, void* parentWindow, std::string* reason) {
    std::string why = MissingDisplayReason();
    if (!why.empty()) {
        *reason = why;
        return SheetOutcome::Unavailable;
    }
    // The library stays loaded once it is: Qt cannot be unloaded safely.
    static std::mutex lock;
    static ShowSheetFunction show = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (show == nullptr) {
            const std::string path = DialogLibraryPath();
            std::string error;
            void* library = platform::LoadSharedLibrary(path, &error);
            if (library == nullptr) {
                *reason = "cannot load the dialog library: " + error;
                return SheetOutcome::Unavailable;
            }
            show = reinterpret_cast<ShowSheetFunction>(platform::SharedLibrarySymbol(library, kShowSheetSymbol));
            if (show == nullptr) {
                *reason = path + " has no " + kShowSheetSymbol;
                return SheetOutcome::Unavailable;
            }
        }
    }
    SheetCall call;
    call.sheet = &sheet;
    call.parentWindow = parentWindow;
    const int32_t result = show(&call);
    if (result == kSheetOk) return SheetOutcome::Ok;
    if (result == kSheetCancelled) return SheetOutcome::Cancelled;
    call.reason[sizeof(call.reason) - 1] = '\0';
    *reason = call.reason[0] != '\0' ? call.reason : "the dialog library could not show the sheet";
    return SheetOutcome::Unavailable;
}

}  // namespace dialogs

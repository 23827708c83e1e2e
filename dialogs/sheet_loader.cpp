#include "dialogs/sheet_loader.h"

#include <cstdlib>
#include <mutex>

#include "dialogs/sheet_abi.h"
#include "platform/shared_library.h"

namespace dialogs {
namespace {

bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

}  // namespace

std::string DialogLibraryPath() {
    if (const char* custom = std::getenv("HALVORN_DIALOGS_LIBRARY"); custom != nullptr && custom[0] != '\0')
        return custom;
    std::string folder = platform::FolderOfAddress(reinterpret_cast<const void*>(&DialogLibraryPath));
    return (folder.empty() ? std::string(".") : folder) + "/" + kDialogLibraryName;
}

std::string MissingDisplayReason() {
    if (IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM")) return std::string();
    return "no display (neither DISPLAY nor WAYLAND_DISPLAY nor QT_QPA_PLATFORM is set)";
}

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

// The exported entry points of halvorn-dialogs.dll, the native view:
//  - HalvornShowPropertySheet: the sheet, modally on the calling thread,
//    owned by the host's window;
//  - HalvornRenderPropertySheet: every page drawn into PNG files (the
//    pictures of the documentation; the sheet is shown while it is drawn);
//  - HalvornDialogsSetShownHook: tests get the sheet's window once it is shown.
#include <windows.h>

// GDI+ wants the COM declarations the lean Windows headers leave out.
#include <objidl.h>

#include <gdiplus.h>

#include <cstdio>
#include <exception>
#include <string>

#include "dialogs/sheet_abi.h"
#include "dialogs/win/sheet_view.h"
#include "platform/compiler.h"

#define DIALOGS_API extern "C" HALVORN_EXPORT

namespace {

void SetReason(dialogs::SheetCall* call, const std::string& reason) {
    std::snprintf(call->reason, sizeof(call->reason), "%s", reason.c_str());
}

bool CheckCall(dialogs::SheetCall* call) {
    if (call == nullptr) return false;
    if (call->abiVersion != dialogs::kSheetAbiVersion || call->controlSize != sizeof(dialogs::Control) ||
        call->sheetSize != sizeof(dialogs::CPropertySheet) || call->sheet == nullptr) {
        SetReason(call, "the dialog library belongs to another build of the driver");
        return false;
    }
    return true;
}

// Handles what is queued for this thread's windows, as the sheet's own loop would.
void Pump(HWND sheet) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (!PropSheet_IsDialogMessage(sheet, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

// The PNG encoder of GDI+.
const CLSID kPngEncoder = {0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};

// The window as it is on the screen, into a PNG file.
bool SaveWindow(HWND window, const std::wstring& path) {
    RECT rect{};
    if (!GetWindowRect(window, &rect)) return false;
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    // What the screen shows there (PrintWindow leaves Wine's controls undrawn).
    HDC source = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(source);
    HBITMAP bitmap = CreateCompatibleBitmap(source, width, height);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    bool ok = BitBlt(memory, 0, 0, width, height, source, rect.left, rect.top, SRCCOPY) != FALSE;
    SelectObject(memory, previous);
    if (ok) {
        Gdiplus::GpBitmap* image = nullptr;
        ok = Gdiplus::DllExports::GdipCreateBitmapFromHBITMAP(bitmap, nullptr, &image) == Gdiplus::Ok &&
             Gdiplus::DllExports::GdipSaveImageToFile(image, path.c_str(), &kPngEncoder, nullptr) == Gdiplus::Ok;
        if (image != nullptr) Gdiplus::DllExports::GdipDisposeImage(image);
    }
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, source);
    return ok;
}

std::wstring Lower(std::wstring text) {
    CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

}  // namespace

DIALOGS_API int32_t HalvornShowPropertySheet(dialogs::SheetCall* call) {
    if (!CheckCall(call)) return dialogs::kSheetUnavailable;
    try {
        dialogs_win::SheetView view(*call->sheet, static_cast<HWND>(call->parentWindow));
        std::string reason;
        const int result = view.RunModal(&reason);
        if (result < 0) {
            SetReason(call, reason);
            return dialogs::kSheetUnavailable;
        }
        return result > 0 ? dialogs::kSheetOk : dialogs::kSheetCancelled;
    } catch (const std::exception& e) {
        SetReason(call, e.what());
        return dialogs::kSheetUnavailable;
    }
}

// Draws page after page into folder\<prefix><title>.png; the number of files written.
DIALOGS_API int32_t HalvornRenderPropertySheet(dialogs::SheetCall* call, const char* folder, const char* prefix) {
    if (!CheckCall(call) || folder == nullptr) return -1;
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) {
        SetReason(call, "GDI+ did not start");
        return -1;
    }
    int32_t written = 0;
    try {
        dialogs_win::SheetView view(*call->sheet, static_cast<HWND>(call->parentWindow));
        std::string reason;
        HWND sheet = view.CreateModeless(&reason);
        if (sheet == nullptr) {
            SetReason(call, reason);
            written = -1;
        } else {
            ShowWindow(sheet, SW_SHOW);
            SetForegroundWindow(sheet);
            const std::wstring base = dialogs_win::Wide(folder) + L"\\" + dialogs_win::Wide(prefix ? prefix : "");
            for (size_t i = 0; i < call->sheet->PageCount(); ++i) {
                PropSheet_SetCurSel(sheet, nullptr, static_cast<int>(i));
                Pump(sheet);
                RedrawWindow(sheet, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_UPDATENOW | RDW_ALLCHILDREN);
                Pump(sheet);
                const std::wstring title = Lower(dialogs_win::Wide(call->sheet->Page(i)->Title()));
                if (SaveWindow(sheet, base + title + L".png")) ++written;
            }
            PropSheet_PressButton(sheet, PSBTN_CANCEL);
            Pump(sheet);
            DestroyWindow(sheet);
        }
    } catch (const std::exception& e) {
        SetReason(call, e.what());
        written = -1;
    }
    Gdiplus::GdiplusShutdown(token);
    return written;
}

DIALOGS_API void HalvornDialogsSetShownHook(void (*hook)(HWND sheet)) { dialogs_win::SetShownHook(hook); }

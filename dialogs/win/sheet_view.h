// The Win32 view of a property sheet: PropertySheetW from comctl32 with one
// page per toolkit-free page, each page's controls laid out from its dialog
// template into a dialog template built in memory. Controls only copy what
// the user does into the page's controls and report it; after every call
// into a page its windows are shown again from its controls. Controls keep
// their identifiers (labels, which have none below 65536, get 30000 + their
// index), so GetDlgItem(page, 53008) finds the Setup page's time-out.
#pragma once

#include <windows.h>

#include <commctrl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dialogs/property_sheet.h"
#include "dialogs/win/dialog_template.h"

namespace dialogs_win {

class PageView;

// Tests get the sheet's window once it is shown.
using ShownHook = void (*)(HWND sheet);
void SetShownHook(ShownHook hook);

// The message the sheet posts to itself once it is shown; the shown hook runs then.
constexpr UINT kSheetShownMessage = WM_APP + 0x2D;

class SheetView : public dialogs::IPageUi {
public:
    SheetView(dialogs::CPropertySheet& sheet, HWND parent);
    ~SheetView();
    SheetView(const SheetView&) = delete;
    SheetView& operator=(const SheetView&) = delete;

    // Shows the sheet modally: 1 OK, 0 cancelled, -1 failed (reason set).
    int RunModal(std::string* reason);
    // Creates the sheet without a loop of its own; null when it failed.
    HWND CreateModeless(std::string* reason);

    dialogs::CPropertySheet& Sheet() { return m_sheet; }
    HWND Window() const { return m_window; }
    bool Failed() const { return m_failed; }

    // Runs a call into the page logic; a failure closes the sheet as cancelled.
    void Guarded(const std::function<void()>& call);

    // Notifications of the pages' windows.
    void PageActivated(PageView& page);
    bool PageLeaving(PageView& page);
    // PSN_APPLY: the first page asked confirms the whole sheet.
    bool Apply();
    void Reset();

    // dialogs::IPageUi
    dialogs::MessageAnswer ShowMessage(const std::string& text, dialogs::MessageStyle style) override;
    void SetFocus(int controlId) override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;
    bool EditModemSettings(const std::string& modemName, dialogs::ModemSettingsEntry& entry) override;

    // Called by the sheet's callback with its window.
    void SheetCreated(HWND window);
    // True after the first call: the shown message is posted once.
    bool ShownPosted();

private:
    PROPSHEETHEADERW Header(bool modeless);

    dialogs::CPropertySheet& m_sheet;
    HWND m_parent;
    HWND m_window = nullptr;
    std::wstring m_caption;
    std::vector<std::unique_ptr<PageView>> m_pages;
    std::vector<PROPSHEETPAGEW> m_pageSheets;
    HCURSOR m_savedCursor = nullptr;
    int m_waits = 0;
    bool m_failed = false;
    bool m_applied = false;
    bool m_reset = false;
    bool m_shownPosted = false;
};

class PageView {
public:
    PageView(SheetView& sheet, dialogs::CPropertyPage& page, size_t index, TextMeter& meter);
    ~PageView();
    PageView(const PageView&) = delete;
    PageView& operator=(const PageView&) = delete;

    // The dialog template of the page, built once.
    const DLGTEMPLATE* Template() const { return reinterpret_cast<const DLGTEMPLATE*>(m_template.data()); }
    const wchar_t* Title() const { return m_title.c_str(); }
    size_t Index() const { return m_index; }
    dialogs::CPropertyPage& Page() { return m_page; }
    SheetView& Sheet() { return m_sheet; }
    HWND Window() const { return m_window; }

    // The page's window was made: find its controls and show them.
    void Attach(HWND window);
    // Shows every control of the page as it stands.
    void Sync();
    // The window of a control, or null.
    HWND ControlWindow(int id) const;

    // Window messages of the page and its controls.
    void OnControlCommand(int dialogId, int code, HWND control);
    // Enter in a control: true when the page took it.
    bool OnEnterKey(HWND control);
    // A click on the list's highlighted row, which changes no selection.
    void OnReselect(HWND list);
    // The Enter the page took is kept from the control and the sheet.
    bool EnterTaken() const { return m_enterTaken; }
    void ClearEnter() { m_enterTaken = false; }

private:
    void BuildTemplate(TextMeter& meter);
    int IndexOfWindow(HWND control) const;
    void Command(int id, dialogs::Notify code);
    void Picked(size_t index, int item);

    SheetView& m_sheet;
    dialogs::CPropertyPage& m_page;
    size_t m_index;
    std::wstring m_title;
    std::vector<DWORD> m_template;
    std::vector<HWND> m_windows;  // one per control of the page, in its order
    std::vector<std::vector<std::string>> m_shownItems;  // the items each list shows
    HWND m_window = nullptr;
    HFONT m_listFont = nullptr;
    bool m_syncing = false;
    bool m_enterTaken = false;
};

// UTF-8 <-> UTF-16.
std::wstring Wide(const std::string& text);
std::string Narrow(const std::wstring& text);

}  // namespace dialogs_win

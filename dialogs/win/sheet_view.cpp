#include "dialogs/win/sheet_view.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "dialogs/win/dialog_template.h"

namespace dialogs_win {
namespace {

using dialogs::Control;
using dialogs::ControlKind;
using dialogs::Notify;

ShownHook g_shownHook = nullptr;
// The view whose sheet PropertySheetW is creating (its callback has no context).
thread_local SheetView* g_creating = nullptr;

constexpr int kFirstLabelId = 30000;
constexpr int kComboDropHeight = 100;

HINSTANCE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}

std::wstring WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    const int n = GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<size_t>(std::max(n, 0)));
    return text;
}

// The dialog identifier of control index i: its own when it fits a dialog
// item, else one of the label range.
WORD DialogId(const Control& c, size_t index) {
    return static_cast<WORD>(c.id > 0 && c.id < 0x10000 ? c.id : kFirstLabelId + static_cast<int>(index));
}

// --- Layout ------------------------------------------------------------------------------

constexpr int kMargin = 7;      // page border
constexpr int kColumnGap = 4;
constexpr int kRowGap = 3;
constexpr int kGroupSide = 6;   // frame insets
constexpr int kGroupTop = 11;
constexpr int kGroupBottom = 5;
constexpr int kEmptyColumn = 8;

// Places the controls of a page from their grid places: columns as wide as
// their widest control, what is left to the last column; rows as high as
// their highest control; frames around their own grid.
class Layout {
public:
    Layout(const std::vector<Control>& controls, TextMeter& meter) : m_controls(controls), m_meter(meter) {
        m_boxes.resize(controls.size());
    }

    // The page's size (at least the template's) with every box placed.
    SIZE Run(int minWidth, int minHeight) {
        const int width = std::max(minWidth, GridWidth(0) + 2 * kMargin);
        const int height = Place(0, kMargin, kMargin, width - 2 * kMargin, true) + 2 * kMargin;
        return SIZE{width, std::max(minHeight, height)};
    }
    const Box& BoxOf(size_t index) const { return m_boxes[index]; }

private:
    bool IsContainer(int id) const {
        if (id == 0) return true;
        for (const Control& c : m_controls)
            if (c.id == id && c.kind == ControlKind::Group) return true;
        return false;
    }
    std::vector<size_t> Children(int container) const {
        std::vector<size_t> children;
        for (size_t i = 0; i < m_controls.size(); ++i) {
            const int parent = IsContainer(m_controls[i].place.parent) ? m_controls[i].place.parent : 0;
            if (parent == container && m_controls[i].id != container) children.push_back(i);
        }
        return children;
    }
    static bool Wraps(const Control& c) { return c.kind == ControlKind::Label && c.place.span > 2; }

    int LongestItem(const Control& c) const {
        int widest = 0;
        for (const std::string& item : c.items) widest = std::max(widest, m_meter.Width(item));
        return widest;
    }

    int NaturalWidth(size_t i) const {
        const Control& c = m_controls[i];
        if (!c.visible) return 0;
        switch (c.kind) {
        case ControlKind::Label: return Wraps(c) ? 0 : m_meter.Width(c.caption) + 2;
        case ControlKind::CheckBox: return m_meter.Width(c.caption) + 14;
        case ControlKind::Button: return std::max(50, m_meter.Width(c.caption) + 12);
        case ControlKind::Edit: return 40;
        case ControlKind::DropList:
        case ControlKind::EditCombo: return std::max(40, LongestItem(c) + 16);
        case ControlKind::ListBox: return std::max(110, LongestItem(c) + 16);
        case ControlKind::Group: return std::max(GridWidth(c.id) + 2 * kGroupSide, m_meter.Width(c.caption) + 16);
        }
        return 0;
    }

    int Height(size_t i, int width) const {
        const Control& c = m_controls[i];
        if (!c.visible) return 0;
        switch (c.kind) {
        case ControlKind::Label: {
            if (!Wraps(c) || width <= 0) return 8;
            const int lines = (m_meter.Width(c.caption) + width - 1) / width;
            return 8 * std::max(1, lines + 1);  // a line spare for word breaks
        }
        case ControlKind::CheckBox: return 10;
        case ControlKind::Edit:
        case ControlKind::DropList:
        case ControlKind::EditCombo: return 12;
        case ControlKind::Button: return 14;
        case ControlKind::ListBox: return 60;
        case ControlKind::Group: return Place(c.id, 0, 0, width - 2 * kGroupSide, false) + kGroupTop + kGroupBottom;
        }
        return 0;
    }

    std::vector<int> Columns(int container, int width) const {
        const std::vector<size_t> children = Children(container);
        int count = 0;
        for (size_t i : children) count = std::max(count, m_controls[i].place.column + m_controls[i].place.span);
        std::vector<int> columns(static_cast<size_t>(count), 0);
        std::vector<bool> used(columns.size(), false);
        for (size_t i : children) {
            const dialogs::Place& p = m_controls[i].place;
            if (p.span != 1) continue;
            columns[static_cast<size_t>(p.column)] = std::max(columns[static_cast<size_t>(p.column)], NaturalWidth(i));
            used[static_cast<size_t>(p.column)] = true;
        }
        for (size_t c = 0; c < columns.size(); ++c)
            if (!used[c]) columns[c] = kEmptyColumn;
        std::vector<size_t> spanning;
        for (size_t i : children)
            if (m_controls[i].place.span > 1) spanning.push_back(i);
        std::stable_sort(spanning.begin(), spanning.end(),
                         [&](size_t a, size_t b) { return m_controls[a].place.span < m_controls[b].place.span; });
        for (size_t i : spanning) {
            const dialogs::Place& p = m_controls[i].place;
            int have = kColumnGap * (p.span - 1);
            for (int c = p.column; c < p.column + p.span; ++c) have += columns[static_cast<size_t>(c)];
            const int need = NaturalWidth(i);
            if (have < need) columns[static_cast<size_t>(p.column + p.span - 1)] += need - have;
        }
        if (width > 0 && !columns.empty()) {
            int total = kColumnGap * (count - 1);
            for (int w : columns) total += w;
            if (total < width) columns.back() += width - total;
        }
        return columns;
    }

    int GridWidth(int container) const {
        const std::vector<int> columns = Columns(container, 0);
        int total = columns.empty() ? 0 : kColumnGap * (static_cast<int>(columns.size()) - 1);
        for (int w : columns) total += w;
        return total;
    }

    // Places the grid of container at (x, y) within width; its height.
    int Place(int container, int x, int y, int width, bool commit) const {
        const std::vector<size_t> children = Children(container);
        const std::vector<int> columns = Columns(container, width);
        std::vector<int> columnX(columns.size() + 1, 0);
        for (size_t c = 0; c < columns.size(); ++c) columnX[c + 1] = columnX[c] + columns[c] + kColumnGap;
        auto spanWidth = [&](const dialogs::Place& p) {
            return columnX[static_cast<size_t>(p.column + p.span)] - columnX[static_cast<size_t>(p.column)] - kColumnGap;
        };
        int rowCount = 0;
        for (size_t i : children) rowCount = std::max(rowCount, m_controls[i].place.row + m_controls[i].place.rows);
        std::vector<int> rows(static_cast<size_t>(rowCount), 0);
        std::vector<int> heights(m_controls.size(), 0);
        for (size_t i : children) {
            heights[i] = Height(i, spanWidth(m_controls[i].place));
            if (m_controls[i].place.rows == 1)
                rows[static_cast<size_t>(m_controls[i].place.row)] = std::max(rows[static_cast<size_t>(m_controls[i].place.row)], heights[i]);
        }
        for (size_t i : children) {
            const dialogs::Place& p = m_controls[i].place;
            if (p.rows == 1) continue;
            int have = kRowGap * (p.rows - 1);
            for (int r = p.row; r < p.row + p.rows; ++r) have += rows[static_cast<size_t>(r)];
            if (have < heights[i]) rows[static_cast<size_t>(p.row + p.rows - 1)] += heights[i] - have;
        }
        std::vector<int> rowY(rows.size() + 1, 0);
        for (size_t r = 0; r < rows.size(); ++r) rowY[r + 1] = rowY[r] + rows[r] + (rows[r] > 0 ? kRowGap : 0);
        if (commit) {
            for (size_t i : children) {
                const Control& c = m_controls[i];
                const dialogs::Place& p = c.place;
                Box box;
                box.x = x + columnX[static_cast<size_t>(p.column)];
                box.y = y + rowY[static_cast<size_t>(p.row)];
                box.cx = spanWidth(p);
                const int spanned = rowY[static_cast<size_t>(p.row + p.rows)] - rowY[static_cast<size_t>(p.row)] - kRowGap;
                if (c.kind == ControlKind::Group || c.kind == ControlKind::ListBox || p.rows > 1) {
                    box.cy = std::max(heights[i], spanned);
                } else {
                    box.cy = heights[i];
                    box.y += std::max(0, (rows[static_cast<size_t>(p.row)] - heights[i]) / 2);
                }
                if (c.kind == ControlKind::Group) Place(c.id, box.x + kGroupSide, box.y + kGroupTop, box.cx - 2 * kGroupSide, true);
                m_boxes[i] = box;
            }
        }
        const int height = rowY.back();
        return height > 0 ? height - kRowGap : 0;
    }

    const std::vector<Control>& m_controls;
    TextMeter& m_meter;
    mutable std::vector<Box> m_boxes;
};

// --- Window procedures -------------------------------------------------------------------

INT_PTR CALLBACK PageProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

LRESULT CALLBACK ControlProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR data) {
    auto* view = reinterpret_cast<PageView*>(data);
    switch (message) {
    case WM_GETDLGCODE: {
        LRESULT code = DefSubclassProc(window, message, wParam, lParam);
        const auto* msg = reinterpret_cast<const MSG*>(lParam);
        if (msg == nullptr || (code & DLGC_WANTMESSAGE)) return code;
        // Enter goes to the page first; what it takes never reaches the OK button.
        if (msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN && view->OnEnterKey(window)) return code | DLGC_WANTMESSAGE;
        if (msg->message == WM_CHAR && msg->wParam == '\r' && view->EnterTaken()) return code | DLGC_WANTMESSAGE;
        return code;
    }
    case WM_KEYDOWN:
        if (wParam == VK_RETURN && view->EnterTaken()) return 0;
        view->ClearEnter();
        break;
    case WM_CHAR:
        if (wParam == '\r' && view->EnterTaken()) {
            view->ClearEnter();
            return 0;
        }
        break;
    case WM_LBUTTONDOWN: {
        wchar_t className[16] = {};
        GetClassNameW(window, className, 16);
        if (lstrcmpiW(className, L"ListBox") != 0) break;
        const LRESULT before = SendMessageW(window, LB_GETCURSEL, 0, 0);
        const LRESULT result = DefSubclassProc(window, message, wParam, lParam);
        const LRESULT hit = SendMessageW(window, LB_ITEMFROMPOINT, 0, lParam);
        if (before != LB_ERR && HIWORD(hit) == 0 && static_cast<LRESULT>(LOWORD(hit)) == before &&
            SendMessageW(window, LB_GETCURSEL, 0, 0) == before)
            view->OnReselect(window);
        return result;
    }
    case WM_NCDESTROY:
        RemoveWindowSubclass(window, ControlProc, 1);
        break;
    default:
        break;
    }
    return DefSubclassProc(window, message, wParam, lParam);
}

LRESULT CALLBACK SheetProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR data) {
    auto* view = reinterpret_cast<SheetView*>(data);
    switch (message) {
    case WM_SHOWWINDOW:
        if (wParam && !view->ShownPosted()) PostMessageW(window, kSheetShownMessage, 0, 0);
        break;
    case kSheetShownMessage:
        if (g_shownHook != nullptr) g_shownHook(window);
        return 0;
    case WM_NCDESTROY:
        RemoveWindowSubclass(window, SheetProc, 1);
        break;
    default:
        break;
    }
    return DefSubclassProc(window, message, wParam, lParam);
}

int CALLBACK SheetCallback(HWND window, UINT message, LPARAM) {
    if (message == PSCB_INITIALIZED && g_creating != nullptr) g_creating->SheetCreated(window);
    return 0;
}

}  // namespace

void SetShownHook(ShownHook hook) { g_shownHook = hook; }

std::wstring Wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(std::max(n, 0)), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string Narrow(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(std::max(n, 0)), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), n, nullptr, nullptr);
    return narrow;
}

// --- Sheet -------------------------------------------------------------------------------

SheetView::SheetView(dialogs::CPropertySheet& sheet, HWND parent)
    : m_sheet(sheet), m_parent(parent), m_caption(Wide(sheet.Caption())) {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES | ICC_TAB_CLASSES};
    InitCommonControlsEx(&controls);
    TextMeter meter;
    for (size_t i = 0; i < sheet.PageCount(); ++i) m_pages.push_back(std::make_unique<PageView>(*this, *sheet.Page(i), i, meter));
    for (auto& page : m_pages) {
        PROPSHEETPAGEW p{};
        p.dwSize = sizeof(p);
        p.dwFlags = PSP_DLGINDIRECT | PSP_USETITLE;
        p.hInstance = ThisModule();
        p.pResource = page->Template();
        p.pszTitle = page->Title();
        p.pfnDlgProc = PageProc;
        p.lParam = reinterpret_cast<LPARAM>(page.get());
        m_pageSheets.push_back(p);
    }
}

SheetView::~SheetView() { m_sheet.AttachUi(nullptr); }

PROPSHEETHEADERW SheetView::Header(bool modeless) {
    PROPSHEETHEADERW h{};
    h.dwSize = sizeof(h);
    h.dwFlags = PSH_PROPSHEETPAGE | PSH_NOAPPLYNOW | PSH_NOCONTEXTHELP | PSH_USECALLBACK | (modeless ? PSH_MODELESS : 0);
    h.hwndParent = m_parent;
    h.hInstance = ThisModule();
    h.pszCaption = m_caption.c_str();
    h.nPages = static_cast<UINT>(m_pageSheets.size());
    h.ppsp = m_pageSheets.data();
    h.pfnCallback = SheetCallback;
    return h;
}

int SheetView::RunModal(std::string* reason) {
    m_sheet.AttachUi(this);
    Guarded([&] { m_sheet.Start(); });
    if (m_failed) {
        *reason = "the page logic failed";
        return -1;
    }
    PROPSHEETHEADERW header = Header(false);
    g_creating = this;
    const INT_PTR result = PropertySheetW(&header);
    g_creating = nullptr;
    m_window = nullptr;
    if (m_failed) {
        *reason = "the page logic failed";
        return -1;
    }
    if (result < 0) {
        *reason = "PropertySheetW failed (error " + std::to_string(GetLastError()) + ")";
        return -1;
    }
    return m_applied ? 1 : 0;
}

HWND SheetView::CreateModeless(std::string* reason) {
    m_sheet.AttachUi(this);
    Guarded([&] { m_sheet.Start(); });
    PROPSHEETHEADERW header = Header(true);
    g_creating = this;
    const INT_PTR result = PropertySheetW(&header);
    g_creating = nullptr;
    if (m_failed || result <= 0) {
        *reason = m_failed ? "the page logic failed" : "PropertySheetW failed (error " + std::to_string(GetLastError()) + ")";
        if (result > 0) DestroyWindow(reinterpret_cast<HWND>(result));
        return nullptr;
    }
    m_window = reinterpret_cast<HWND>(result);
    return m_window;
}

void SheetView::SheetCreated(HWND window) {
    m_window = window;
    SetWindowSubclass(window, SheetProc, 1, reinterpret_cast<DWORD_PTR>(this));
}

bool SheetView::ShownPosted() {
    const bool was = m_shownPosted;
    m_shownPosted = true;
    return was;
}

void SheetView::Guarded(const std::function<void()>& call) {
    if (m_failed) return;
    try {
        call();
    } catch (const std::exception&) {
        m_failed = true;
    } catch (...) {
        m_failed = true;
    }
    if (m_failed && m_window != nullptr) PostMessageW(m_window, PSM_PRESSBUTTON, PSBTN_CANCEL, 0);
}

void SheetView::PageActivated(PageView& page) {
    Guarded([&] { m_sheet.SetActivePage(static_cast<int>(page.Index())); });
    page.Sync();
}

bool SheetView::PageLeaving(PageView& page) {
    bool ok = false;
    Guarded([&] { ok = page.Page().OnKillActive(); });
    if (!ok) page.Sync();
    return ok || m_failed;
}

bool SheetView::Apply() {
    if (m_applied) return true;
    bool ok = false;
    Guarded([&] { ok = m_sheet.Ok(); });
    if (m_failed) return false;  // the posted Cancel closes the sheet
    m_applied = ok;
    const int active = m_sheet.ActiveIndex();
    if (!ok && active >= 0) m_pages[static_cast<size_t>(active)]->Sync();
    return ok;
}

void SheetView::Reset() {
    if (m_reset || m_applied) return;
    m_reset = true;
    Guarded([&] { m_sheet.Cancel(); });
}

dialogs::MessageAnswer SheetView::ShowMessage(const std::string& text, dialogs::MessageStyle style) {
    HWND owner = m_window != nullptr ? m_window : m_parent;
    const std::wstring wide = Wide(text);
    if (style == dialogs::MessageStyle::YesNoQuestion) {
        const int answer = MessageBoxW(owner, wide.c_str(), m_caption.c_str(), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
        return answer == IDYES ? dialogs::MessageAnswer::Yes : dialogs::MessageAnswer::No;
    }
    MessageBoxW(owner, wide.c_str(), m_caption.c_str(),
                MB_OK | (style == dialogs::MessageStyle::Error ? MB_ICONERROR : MB_ICONWARNING));
    return dialogs::MessageAnswer::Ok;
}

void SheetView::SetFocus(int controlId) {
    const int active = m_sheet.ActiveIndex();
    if (active < 0) return;
    HWND control = m_pages[static_cast<size_t>(active)]->ControlWindow(controlId);
    if (control == nullptr) return;
    ::SetFocus(control);
    wchar_t className[16] = {};
    GetClassNameW(control, className, 16);
    if (lstrcmpiW(className, L"Edit") == 0) SendMessageW(control, EM_SETSEL, 0, -1);
}

void SheetView::BeginWaitCursor() {
    if (m_waits++ == 0) m_savedCursor = SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT)));
}

void SheetView::EndWaitCursor() {
    if (m_waits > 0 && --m_waits == 0) SetCursor(m_savedCursor);
}

// --- The modem settings dialog -----------------------------------------------------------

namespace {

enum : WORD { IDC_MODEM_DEVICE = 101, IDC_MODEM_BAUD = 102, IDC_MODEM_INIT = 103 };

struct ModemDialogState {
    dialogs::ModemSettingsEntry* entry;
    std::wstring title;
};

INT_PTR CALLBACK ModemDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* state = reinterpret_cast<ModemDialogState*>(GetWindowLongPtrW(window, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG:
        state = reinterpret_cast<ModemDialogState*>(lParam);
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        SetWindowTextW(window, state->title.c_str());
        SetDlgItemTextW(window, IDC_MODEM_DEVICE, Wide(state->entry->device).c_str());
        SetDlgItemTextW(window, IDC_MODEM_BAUD, state->entry->baud ? std::to_wstring(state->entry->baud).c_str() : L"");
        SetDlgItemTextW(window, IDC_MODEM_INIT, Wide(state->entry->init).c_str());
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK && state != nullptr) {
            std::string device = Narrow(WindowText(GetDlgItem(window, IDC_MODEM_DEVICE)));
            const size_t first = device.find_first_not_of(" \t");
            device = first == std::string::npos ? std::string() : device.substr(first, device.find_last_not_of(" \t") - first + 1);
            state->entry->device = device;
            BOOL translated = FALSE;
            const UINT baud = GetDlgItemInt(window, IDC_MODEM_BAUD, &translated, FALSE);
            state->entry->baud = translated ? baud : 0;
            state->entry->init = Narrow(WindowText(GetDlgItem(window, IDC_MODEM_INIT)));
            EndDialog(window, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(window, IDCANCEL);
            return TRUE;
        }
        break;
    default:
        break;
    }
    return FALSE;
}

}  // namespace

bool SheetView::EditModemSettings(const std::string& modemName, dialogs::ModemSettingsEntry& entry) {
    DialogTemplate dialog(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_3DLOOK, {0, 0, 200, 82}, L"");
    const wchar_t* labels[] = {L"Device:", L"Baud rate:", L"Init string:"};
    const WORD ids[] = {IDC_MODEM_DEVICE, IDC_MODEM_BAUD, IDC_MODEM_INIT};
    for (int i = 0; i < 3; ++i) {
        dialog.Add(kStaticClass, WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, {7, 9 + 16 * i, 50, 8}, 0xFFFF, labels[i]);
        DWORD style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
        if (ids[i] == IDC_MODEM_BAUD) style |= ES_NUMBER;
        dialog.Add(kEditClass, style, {60, 7 + 16 * i, 133, 12}, ids[i], L"");
    }
    dialog.Add(kButtonClass, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, {89, 61, 50, 14}, IDOK, L"OK");
    dialog.Add(kButtonClass, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, {143, 61, 50, 14}, IDCANCEL, L"Cancel");
    dialogs::ModemSettingsEntry edited = entry;
    ModemDialogState state{&edited, L"Modem settings - " + Wide(modemName)};
    HWND owner = m_window != nullptr ? m_window : m_parent;
    const INT_PTR result = DialogBoxIndirectParamW(ThisModule(), dialog.Get(), owner, ModemDialogProc, reinterpret_cast<LPARAM>(&state));
    if (result != IDOK) return false;
    entry = edited;
    return true;
}

// --- Page --------------------------------------------------------------------------------

PageView::PageView(SheetView& sheet, dialogs::CPropertyPage& page, size_t index, TextMeter& meter)
    : m_sheet(sheet), m_page(page), m_index(index), m_title(Wide(page.Title())) {
    BuildTemplate(meter);
}

PageView::~PageView() {
    if (m_listFont != nullptr) DeleteObject(m_listFont);
}

void PageView::BuildTemplate(TextMeter& meter) {
    const std::vector<Control>& controls = m_page.Controls();
    Layout layout(controls, meter);
    const SIZE size = layout.Run(m_page.Width(), m_page.Height());
    DialogTemplate page(WS_CHILD | WS_CAPTION | DS_SETFONT | DS_3DLOOK | DS_CONTROL,
                        {0, 0, static_cast<int>(size.cx), static_cast<int>(size.cy)}, m_title);
    for (size_t i = 0; i < controls.size(); ++i) {
        const Control& c = controls[i];
        Box box = layout.BoxOf(i);
        DWORD style = WS_CHILD | (c.visible ? WS_VISIBLE : 0);
        WORD windowClass = kStaticClass;
        std::wstring text;
        switch (c.kind) {
        case ControlKind::Label:
            style |= SS_NOPREFIX | (c.place.span > 2 ? SS_LEFT : SS_LEFTNOWORDWRAP);
            text = Wide(c.caption);
            break;
        case ControlKind::Group:
            windowClass = kButtonClass;
            style |= BS_GROUPBOX;
            text = Wide(c.caption);
            break;
        case ControlKind::Edit:
            windowClass = kEditClass;
            style |= WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | (c.digitsOnly ? ES_NUMBER : 0);
            break;
        case ControlKind::CheckBox:
            windowClass = kButtonClass;
            style |= WS_TABSTOP | BS_AUTOCHECKBOX;
            text = Wide(c.caption);
            break;
        case ControlKind::DropList:
        case ControlKind::EditCombo:
            windowClass = kComboBoxClass;
            style |= WS_TABSTOP | WS_VSCROLL |
                     (c.kind == ControlKind::DropList ? CBS_DROPDOWNLIST : CBS_DROPDOWN | CBS_AUTOHSCROLL);
            box.cy += kComboDropHeight;
            break;
        case ControlKind::ListBox:
            windowClass = kListBoxClass;
            style |= WS_TABSTOP | WS_VSCROLL | WS_BORDER | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT;
            break;
        case ControlKind::Button:
            windowClass = kButtonClass;
            style |= WS_TABSTOP | BS_PUSHBUTTON;
            text = Wide(c.caption);
            break;
        }
        page.Add(windowClass, style, box, DialogId(c, i), text);
    }
    m_template = page.Take();
}

void PageView::Attach(HWND window) {
    m_window = window;
    const std::vector<Control>& controls = m_page.Controls();
    m_windows.assign(controls.size(), nullptr);
    m_shownItems.assign(controls.size(), {});
    for (size_t i = 0; i < controls.size(); ++i) {
        HWND control = GetDlgItem(window, DialogId(controls[i], i));
        m_windows[i] = control;
        if (control == nullptr) continue;
        if (controls[i].kind == ControlKind::Edit || controls[i].kind == ControlKind::ListBox)
            SetWindowSubclass(control, ControlProc, 1, reinterpret_cast<DWORD_PTR>(this));
        if (controls[i].kind == ControlKind::ListBox) {
            // Fixed-width, so the entries' columns line up.
            LOGFONTW font{};
            HFONT shown = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
            if (shown == nullptr || GetObjectW(shown, sizeof(font), &font) == 0) font.lfHeight = -11;
            font.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
            lstrcpynW(font.lfFaceName, L"Courier New", LF_FACESIZE);
            if (m_listFont == nullptr) m_listFont = CreateFontIndirectW(&font);
            if (m_listFont != nullptr) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(m_listFont), FALSE);
        }
    }
    Sync();
}

HWND PageView::ControlWindow(int id) const {
    const std::vector<Control>& controls = m_page.Controls();
    for (size_t i = 0; i < controls.size() && i < m_windows.size(); ++i)
        if (controls[i].id == id) return m_windows[i];
    return nullptr;
}

int PageView::IndexOfWindow(HWND control) const {
    if (control == nullptr) return -1;
    for (size_t i = 0; i < m_windows.size(); ++i)
        if (m_windows[i] == control) return static_cast<int>(i);
    return -1;
}

void PageView::Sync() {
    if (m_window == nullptr) return;
    m_syncing = true;
    std::vector<Control>& controls = m_page.Controls();
    for (size_t i = 0; i < controls.size() && i < m_windows.size(); ++i) {
        const Control& c = controls[i];
        HWND w = m_windows[i];
        if (w == nullptr) continue;
        if ((IsWindowEnabled(w) != FALSE) != c.enabled) EnableWindow(w, c.enabled ? TRUE : FALSE);
        if (!c.visible && IsWindowVisible(w)) ShowWindow(w, SW_HIDE);
        switch (c.kind) {
        case ControlKind::Edit:
            if (WindowText(w) != Wide(c.text)) SetWindowTextW(w, Wide(c.text).c_str());
            break;
        case ControlKind::CheckBox:
            SendMessageW(w, BM_SETCHECK, c.checked ? BST_CHECKED : BST_UNCHECKED, 0);
            break;
        case ControlKind::DropList:
        case ControlKind::EditCombo:
            if (m_shownItems[i] != c.items) {
                SendMessageW(w, CB_RESETCONTENT, 0, 0);
                for (const std::string& item : c.items) SendMessageW(w, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(item).c_str()));
                m_shownItems[i] = c.items;
            }
            SendMessageW(w, CB_SETCURSEL, static_cast<WPARAM>(c.selection), 0);
            if (c.kind == ControlKind::EditCombo && WindowText(w) != Wide(c.text)) SetWindowTextW(w, Wide(c.text).c_str());
            break;
        case ControlKind::ListBox:
            if (m_shownItems[i] != c.items) {
                SendMessageW(w, LB_RESETCONTENT, 0, 0);
                for (const std::string& item : c.items) SendMessageW(w, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(item).c_str()));
                m_shownItems[i] = c.items;
            }
            SendMessageW(w, LB_SETCURSEL, static_cast<WPARAM>(c.selection), 0);
            break;
        default:
            break;
        }
    }
    // Frames whose titles are check boxes are drawn again after each change.
    RedrawWindow(m_window, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
    m_syncing = false;
}

void PageView::OnControlCommand(int, int code, HWND control) {
    const int index = IndexOfWindow(control);
    if (index < 0 || m_syncing) return;
    Control& c = m_page.Controls()[static_cast<size_t>(index)];
    switch (c.kind) {
    case ControlKind::Edit:
        if (code == EN_CHANGE) c.text = Narrow(WindowText(control));
        break;
    case ControlKind::CheckBox:
        if (code == BN_CLICKED) {
            c.checked = SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
            Command(c.id, Notify::Clicked);
        }
        break;
    case ControlKind::Button:
        if (code == BN_CLICKED) Command(c.id, Notify::Clicked);
        break;
    case ControlKind::DropList:
    case ControlKind::EditCombo:
        if (code == CBN_SELCHANGE) {
            Picked(static_cast<size_t>(index), static_cast<int>(SendMessageW(control, CB_GETCURSEL, 0, 0)));
        } else if (code == CBN_EDITCHANGE) {
            const std::wstring text = WindowText(control);
            c.text = Narrow(text);
            const LRESULT found = SendMessageW(control, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text.c_str()));
            c.selection = found == CB_ERR ? -1 : static_cast<int>(found);
        } else if (code == CBN_DROPDOWN) {
            Command(c.id, Notify::DropDown);
        }
        break;
    case ControlKind::ListBox:
        if (code == LBN_SELCHANGE) {
            const int row = static_cast<int>(SendMessageW(control, LB_GETCURSEL, 0, 0));
            c.selection = row >= 0 && static_cast<size_t>(row) < c.items.size() ? row : -1;
            c.text = c.selection >= 0 ? c.items[static_cast<size_t>(row)] : std::string();
            Command(c.id, Notify::SelChange);
        }
        break;
    default:
        break;
    }
}

void PageView::Picked(size_t index, int item) {
    Control& c = m_page.Controls()[index];
    if (item < 0 || static_cast<size_t>(item) >= c.items.size()) return;
    c.selection = item;
    c.text = c.items[static_cast<size_t>(item)];
    Command(c.id, Notify::SelChange);
}

void PageView::Command(int id, Notify code) {
    if (m_syncing) return;
    m_sheet.Guarded([&] { m_page.OnCommand(id, code); });
    Sync();
}

bool PageView::OnEnterKey(HWND control) {
    const int index = IndexOfWindow(control);
    if (index < 0 || m_syncing) return false;
    const int id = m_page.Controls()[static_cast<size_t>(index)].id;
    bool taken = false;
    m_sheet.Guarded([&] { taken = m_page.OnEnter(id); });
    if (taken) Sync();
    m_enterTaken = taken;
    return taken;
}

void PageView::OnReselect(HWND list) {
    const int index = IndexOfWindow(list);
    if (index < 0 || m_syncing) return;
    Picked(static_cast<size_t>(index), static_cast<int>(SendMessageW(list, LB_GETCURSEL, 0, 0)));
}

namespace {

INT_PTR CALLBACK PageProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* view = reinterpret_cast<PageView*>(reinterpret_cast<const PROPSHEETPAGEW*>(lParam)->lParam);
        SetWindowLongPtrW(window, DWLP_USER, reinterpret_cast<LONG_PTR>(view));
        view->Attach(window);
        return TRUE;
    }
    auto* view = reinterpret_cast<PageView*>(GetWindowLongPtrW(window, DWLP_USER));
    if (view == nullptr) return FALSE;
    switch (message) {
    case WM_COMMAND:
        view->OnControlCommand(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
        return TRUE;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        SheetView& sheet = view->Sheet();
        switch (header->code) {
        case PSN_SETACTIVE:
            sheet.PageActivated(*view);
            SetWindowLongPtrW(window, DWLP_MSGRESULT, 0);
            return TRUE;
        case PSN_KILLACTIVE:
            // TRUE keeps the page: a field was refused.
            SetWindowLongPtrW(window, DWLP_MSGRESULT, sheet.PageLeaving(*view) ? FALSE : TRUE);
            return TRUE;
        case PSN_APPLY:
            SetWindowLongPtrW(window, DWLP_MSGRESULT, sheet.Apply() ? PSNRET_NOERROR : PSNRET_INVALID_NOCHANGEPAGE);
            return TRUE;
        case PSN_RESET:
            sheet.Reset();
            return TRUE;
        default:
            break;
        }
        break;
    }
    default:
        break;
    }
    return FALSE;
}

}  // namespace

}  // namespace dialogs_win

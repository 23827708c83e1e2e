#include "dialogs/win/dialog_template.h"

#include <algorithm>

#include "dialogs/win/sheet_view.h"

namespace dialogs_win {

namespace {
constexpr WORD kFontPoints = 8;
constexpr const wchar_t kFontName[] = L"MS Shell Dlg";
// The header's item count sits after style and extended style.
constexpr size_t kCountWord = 4;
}  // namespace

DialogTemplate::DialogTemplate(DWORD style, Box box, const std::wstring& title) {
    Dword(style);
    Dword(0);  // extended style
    Word(0);   // item count, set as items are added
    Word(static_cast<WORD>(box.x));
    Word(static_cast<WORD>(box.y));
    Word(static_cast<WORD>(box.cx));
    Word(static_cast<WORD>(box.cy));
    Word(0);  // no menu
    Word(0);  // the dialog class
    Text(title);
    Word(kFontPoints);
    Text(kFontName);
}

void DialogTemplate::Dword(DWORD value) {
    Word(LOWORD(value));
    Word(HIWORD(value));
}

void DialogTemplate::Text(const std::wstring& text) {
    for (wchar_t c : text) Word(static_cast<WORD>(c));
    Word(0);
}

void DialogTemplate::Align() {
    if (m_words.size() % 2 != 0) Word(0);
}

void DialogTemplate::Add(WORD windowClass, DWORD style, Box box, WORD id, const std::wstring& text) {
    Align();
    Dword(style);
    Dword(0);
    Word(static_cast<WORD>(box.x));
    Word(static_cast<WORD>(box.y));
    Word(static_cast<WORD>(box.cx));
    Word(static_cast<WORD>(box.cy));
    Word(id);
    Word(0xFFFF);
    Word(windowClass);
    Text(text);
    Word(0);  // no creation data
    m_words[kCountWord] = ++m_count;
}

std::vector<DWORD> DialogTemplate::Finish() {
    std::vector<DWORD> buffer((m_words.size() + 1) / 2, 0);
    std::copy(m_words.begin(), m_words.end(), reinterpret_cast<WORD*>(buffer.data()));
    return buffer;
}

const DLGTEMPLATE* DialogTemplate::Get() {
    m_finished = Finish();
    return reinterpret_cast<const DLGTEMPLATE*>(m_finished.data());
}

std::vector<DWORD> DialogTemplate::Take() { return Finish(); }

TextMeter::TextMeter() {
    m_dc = CreateCompatibleDC(nullptr);
    if (m_dc == nullptr) return;
    const int height = -MulDiv(kFontPoints, GetDeviceCaps(m_dc, LOGPIXELSY), 72);
    m_font = CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                         CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, kFontName);
    if (m_font != nullptr) m_previous = SelectObject(m_dc, m_font);
    // The dialog manager's average width: of the 52 letters, rounded.
    const wchar_t letters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE size{};
    if (GetTextExtentPoint32W(m_dc, letters, 52, &size) && size.cx > 0) m_baseX = (size.cx / 26 + 1) / 2;
}

TextMeter::~TextMeter() {
    if (m_dc != nullptr && m_previous != nullptr) SelectObject(m_dc, m_previous);
    if (m_font != nullptr) DeleteObject(m_font);
    if (m_dc != nullptr) DeleteDC(m_dc);
}

int TextMeter::Width(const std::string& utf8) {
    const std::wstring text = Wide(utf8);
    if (text.empty()) return 0;
    SIZE size{};
    if (m_dc == nullptr || !GetTextExtentPoint32W(m_dc, text.c_str(), static_cast<int>(text.size()), &size))
        return static_cast<int>(text.size()) * 4;
    return (static_cast<int>(size.cx) * 4 + m_baseX - 1) / m_baseX;
}

}  // namespace dialogs_win

// Dialog templates built in memory (DLGTEMPLATE and its DLGITEMTEMPLATEs,
// DWORD-aligned, font "MS Shell Dlg" 8 pt), and text measured in dialog
// units of that font, for laying pages out before their windows exist.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace dialogs_win {

// The predefined window classes of dialog items, by atom.
constexpr WORD kButtonClass = 0x0080;
constexpr WORD kEditClass = 0x0081;
constexpr WORD kStaticClass = 0x0082;
constexpr WORD kListBoxClass = 0x0083;
constexpr WORD kComboBoxClass = 0x0085;

// A rectangle in dialog units.
struct Box {
    int x = 0;
    int y = 0;
    int cx = 0;
    int cy = 0;
};

class DialogTemplate {
public:
    DialogTemplate(DWORD style, Box box, const std::wstring& title);
    void Add(WORD windowClass, DWORD style, Box box, WORD id, const std::wstring& text);
    // The finished template (valid while this object lives).
    const DLGTEMPLATE* Get();
    std::vector<DWORD> Take();

private:
    void Word(WORD value) { m_words.push_back(value); }
    void Dword(DWORD value);
    void Text(const std::wstring& text);
    void Align();
    std::vector<DWORD> Finish();

    std::vector<WORD> m_words;
    std::vector<DWORD> m_finished;
    WORD m_count = 0;
};

// Widths of text in dialog units of the dialogs' font.
class TextMeter {
public:
    TextMeter();
    ~TextMeter();
    TextMeter(const TextMeter&) = delete;
    TextMeter& operator=(const TextMeter&) = delete;
    int Width(const std::string& utf8);

private:
    HDC m_dc = nullptr;
    HFONT m_font = nullptr;
    HGDIOBJ m_previous = nullptr;
    int m_baseX = 6;  // the font's average character width in pixels
};

}  // namespace dialogs_win

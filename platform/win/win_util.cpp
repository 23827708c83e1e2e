// Text conversions for the wide Win32 calls (through platform/text.h, so no
// code page is involved) and error texts.
#include "platform/win/win_util.h"

#include "platform/text.h"

namespace platform::win {

std::wstring Wide(const std::string& text) { return Utf8ToWide(text.c_str()); }

std::string Narrow(const wchar_t* text) { return WideToUtf8(text); }

std::string Narrow(const std::wstring& text) { return WideToUtf8(text.c_str()); }

std::string SystemErrorText(uint32_t code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n > 0 && buffer ? Narrow(buffer) : "error " + std::to_string(code);
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

}  // namespace platform::win

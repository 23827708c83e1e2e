// Internal to platform/win: UTF-8 <-> UTF-16 for the wide Win32 calls, and
// the system's text for an error code.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace platform::win {

std::wstring Wide(const std::string& text);
std::string Narrow(const wchar_t* text);
std::string Narrow(const std::wstring& text);
// FormatMessage's text for a Win32 or Winsock code, without the line end.
std::string SystemErrorText(uint32_t code);

}  // namespace platform::win

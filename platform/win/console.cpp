// Consoles behind platform/console.h.
#include "platform/console.h"

#include <windows.h>

namespace platform {

bool IsTerminal(StandardStream stream) {
    HANDLE h = GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
    // Views redraw with VT escapes; an older console without them still counts.
    if (!(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)) SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    return true;
}

}  // namespace platform

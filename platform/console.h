// The standard streams of a command-line program: whether one is a terminal,
// that is a person watching, where progress lines and views that redraw in
// place go. On a Windows console, asking turns its escape sequences on.
#pragma once

namespace platform {

enum class StandardStream { Output, Error };

bool IsTerminal(StandardStream stream);

}  // namespace platform

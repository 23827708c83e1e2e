// Terminals behind platform/console.h.
#include "platform/console.h"

#include <unistd.h>

namespace platform {

bool IsTerminal(StandardStream stream) { return isatty(stream == StandardStream::Output ? 1 : 2) == 1; }

}  // namespace platform

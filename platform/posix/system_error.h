// The text of an errno value, thread-safe ("No such file or directory").
#pragma once

#include <cstring>
#include <string>

namespace platform {

inline std::string SystemErrorText(int err) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    return strerror_r(err, buf, sizeof buf);
}

}  // namespace platform

#include "platform/posix/errno_codes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace {

// The codes log lines show for the failures a peer or a device causes.
TEST(ErrnoCodes, SocketFailuresReadAsWinsockCodes) {
    const std::pair<int, int> cases[] = {{0, 0}, {ECONNREFUSED, 10061}, {EAGAIN, 10035}, {EADDRINUSE, 10048},
                                         {ETIMEDOUT, 10060}, {ECONNRESET, 10054}};
    for (const auto& [error, code] : cases) EXPECT_EQ(platform::WinsockCodeFromErrno(error), code) << error;
}

TEST(ErrnoCodes, DeviceFailuresReadAsWin32Codes) {
    const std::pair<int, uint32_t> cases[] = {{0, 0}, {ENOENT, 2}, {EBUSY, 5}, {EBADF, 6}, {ENOTTY, 1}, {EIO, 1167}};
    for (const auto& [error, code] : cases) EXPECT_EQ(platform::Win32ErrorFromErrno(error), code) << error;
}

}  // namespace

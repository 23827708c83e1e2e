// The system's configuration dialog of a line device: on Linux there are no
// system line devices, under Wine tapi32 lists none; either way an ID is
// refused without a window being shown.
#include "platform/telephony.h"

#include <gtest/gtest.h>

namespace {

TEST(LineConfigDialog, AnIdNoSystemLineDeviceHasIsRefused) {
    EXPECT_EQ(platform::LineConfigDialog(0xFFFFFFF0u, 0), platform::kLineErrBadDeviceId);
}

}  // namespace

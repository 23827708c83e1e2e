// Host Link frames the simulator tests send, closed with their FCS and "*\r".
#pragma once

#include <string>

#include "sim/fins_responder.h"

namespace testing_support {

// A read of DM 100, one word.
inline std::string ReadDm100Frame() {
    auto frame = finsim::FinsResponder::CloseHostLinkFrame("@00FA0800002000000000000000101820064000001");
    return std::string(frame.begin(), frame.end());
}

}  // namespace testing_support

// Arbitrary bytes as what the simulator's front ends receive: one datagram,
// one Host Link command frame, and a Host Link byte stream.
#include <vector>

#include "sim/fins_responder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static finsim::PlcModel csCj(finsim::PlcFamily::CSCJ);
    static finsim::PlcModel cv(finsim::PlcFamily::CV);
    finsim::FinsResponder responder(size % 2 ? cv : csCj);
    responder.AnswerDatagram(data, size);
    responder.AnswerHostLink(data, size);
    finsim::HostLinkSplitter splitter;
    splitter.Feed(data, size);
    std::vector<uint8_t> frame;
    while (splitter.Next(frame)) responder.AnswerHostLink(frame.data(), frame.size());
    return 0;
}

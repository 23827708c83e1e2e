// Arbitrary bytes straight into the Host Link decoder.
#include "fins/fins_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 20) return 0;
    ByteBuffer text;
    text.Append(data, static_cast<uint32_t>(size));
    ByteBuffer fins;
    fins::HostLinkDecode d = fins::DecodeHostLinkReply(text, fins);
    (void)d;
    return 0;
}

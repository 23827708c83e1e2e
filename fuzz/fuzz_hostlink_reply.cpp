// Arbitrary bytes as a Host Link channel's input: collect a reply, then decode it.
#include "fins/fins_codec.h"
#include "fuzz/fuzz_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzSource source(data, size);
    ByteBuffer reply;
    if (SUCCEEDED(fins::ReadHostLinkReply(source, reply))) {
        ByteBuffer decoded;
        fins::DecodeHostLinkReply(reply, decoded);
    }
    return 0;
}

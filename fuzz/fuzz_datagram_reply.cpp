// Arbitrary bytes as a datagram channel: the first 20 bytes are the request
// frame (any command code, area and count), the rest the channel's input.
#include <algorithm>

#include "fuzz/fuzz_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t requestSize = std::min<size_t>(size, 20);
    ByteBuffer request;
    request.Append(data, static_cast<uint32_t>(requestSize));
    FuzzSource source(data + requestSize, size - requestSize);
    ByteBuffer reply;
    fins::ReadDatagramReply(source, reply, request);
    return 0;
}

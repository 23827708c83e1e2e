// Arbitrary bytes as a Host Link channel's input: the first byte is the SID
// of a one-word read the reply must answer, the rest the channel's input;
// collect the matching reply, then decode it.
#include "fins/fins_codec.h"
#include "fuzz/fuzz_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    ByteBuffer command;
    fins::AppendFinsHeader(command, fins::FinsAddress{}, fins::FinsAddress{}, data[0]);
    const uint8_t read[] = {0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x01};
    command.Append(read, sizeof read);
    ByteBuffer request;
    fins::EncodeHostLinkFrame(command, 0, request);

    FuzzSource source(data + 1, size - 1);
    ByteBuffer reply;
    if (SUCCEEDED(fins::ReadHostLinkReplyTo(source, reply, request))) {
        ByteBuffer decoded;
        fins::DecodeHostLinkReply(reply, decoded);
    }
    return 0;
}

// Plain FINS: the command frame is the datagram, the reply the response.
#include "fins/framing.h"

namespace fins {

namespace {

class DatagramFraming final : public Framing {
public:
    const char* Name() const override { return "FINS"; }
    bool IsHostLink() const override { return false; }
    bool DumpsAsText() const override { return false; }
    ByteBuffer& Wrap(ByteBuffer& command, uint8_t, ByteBuffer&) override { return command; }
    HRESULT Receive(FramingHost& source, ByteBuffer& reply, const ByteBuffer& request) override {
        return ReadDatagramReply(source, reply, request);
    }
    // The header, the SID and the end code were checked while receiving.
    HRESULT Unwrap(ByteBuffer&, ReplySource&) override { return S_OK; }
    uint32_t TrailerBytes() const override { return 0; }
    uint32_t MaxResponseBytes() const override { return 0; }
};

}  // namespace

std::unique_ptr<Framing> MakeDatagramFraming() { return std::make_unique<DatagramFraming>(); }

}  // namespace fins

// Host Link "FA" framing: the FINS command in ASCII hexadecimal between "@",
// the unit number and "FA0" and the FCS, "*" and CR; the reply likewise.
#include <cstdio>

#include "fins/fins_codec.h"
#include "fins/framing.h"

namespace fins {

namespace {

class HostLinkFraming final : public Framing {
public:
    const char* Name() const override { return "Host Link"; }
    bool IsHostLink() const override { return true; }
    bool DumpsAsText() const override { return true; }

    ByteBuffer& Wrap(ByteBuffer& command, uint8_t unit, ByteBuffer& scratch) override {
        scratch.Reset();
        EncodeHostLinkFrame(command, unit, scratch);
        return scratch;
    }

    HRESULT Receive(FramingHost& source, ByteBuffer& reply, const ByteBuffer& request) override {
        return ReadHostLinkReplyTo(source, reply, request);
    }

    HRESULT Unwrap(ByteBuffer& reply, ReplySource& log) override {
        ByteBuffer fins;
        HostLinkDecode decoded = DecodeHostLinkReply(reply, fins);
        char line[128];
        if (decoded.status == HostLinkStatus::TooShort) {
            std::snprintf(line, sizeof line,
                          "FinsSendReceive(): ERROR - Reply too short to hold a FINS response [%u characters].",
                          decoded.characters);
            log.LogLine(line);
            return E_FAIL;
        }
        if (decoded.status == HostLinkStatus::BadFcs) {
            std::snprintf(line, sizeof line,
                          "FinsSendReceive(): ERROR - Bad FCS in the reply, calculated [%02Xh], received [%02Xh].",
                          static_cast<unsigned>(decoded.computedFcs), static_cast<unsigned>(decoded.receivedFcs));
            log.LogLine(line);
            return E_FAIL;
        }
        const uint16_t endCode = static_cast<uint16_t>((fins.Get(12) << 8) | fins.Get(13));
        if (EndCodeFailed(endCode)) {
            std::snprintf(line, sizeof line, "FinsSendReceive(): ERROR - Command Error, Returned end-code [%04Xh].",
                          static_cast<unsigned>(endCode));
            log.LogLine(line);
            return E_FAIL;
        }
        if (EndCodeHasCpuFlags(endCode)) log.LogLine(CpuFlagsWarning("FinsSendReceive()", endCode).c_str());
        reply.CopyFrom(fins);
        return S_OK;
    }

    // The FCS pair decodes as one byte after the data.
    uint32_t TrailerBytes() const override { return 1; }
    // "@", unit, "FA", end code, FCS, "*" and CR around two characters a byte.
    uint32_t MaxResponseBytes() const override { return (kHostLinkMaxReplyCharacters - 11) / 2; }
};

}  // namespace

std::unique_ptr<Framing> MakeHostLinkFraming() { return std::make_unique<HostLinkFraming>(); }

}  // namespace fins

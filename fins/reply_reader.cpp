#include "fins/reply_reader.h"

#include <cstdio>
#include <cstring>

#include "fins/fins_codec.h"
#include "fins/fins_tables.h"

namespace fins {

namespace {

void LogExceeded(ReplySource& source, uint32_t value) {
    char line[96];
    std::snprintf(line, sizeof line, "IOReceiveBuffer() - ERROR: Number of bytes received was exceeded [%u].", value);
    source.LogLine(line);
}

// Byte i of the FINS frame inside a Host Link frame ("@", unit, "FA", one
// more character, then hexadecimal pairs).
uint8_t HostLinkFinsByte(const ByteBuffer& text, uint32_t first, uint32_t i) {
    const uint32_t k = first + 2 * i;
    return static_cast<uint8_t>((HexDigitValue(text.Get(k)) << 4) | (HexDigitValue(text.Get(k + 1)) & 0x0F));
}

// The characters of Host Link replies, taken from the source in chunks that
// end at a CR (a frame ends with "*" CR, so a chunk never reaches into what
// follows the frame) and handed out one by one.
class HostLinkCharacters {
public:
    explicit HostLinkCharacters(ReplySource& source) : m_source(source) {}
    HRESULT Next(uint8_t* byte) {
        if (m_at == m_size) {
            uint32_t got = 0;
            HRESULT hr = m_source.GetUpTo(m_chunk, sizeof m_chunk, '\r', &got);
            if (FAILED(hr)) return hr;
            if (got == 0 || got > sizeof m_chunk) return E_FAIL;
            m_at = 0;
            m_size = got;
        }
        *byte = m_chunk[m_at++];
        return S_OK;
    }

private:
    ReplySource& m_source;
    uint8_t m_chunk[256];
    uint32_t m_at = 0;
    uint32_t m_size = 0;
};

HRESULT ReadHostLinkFrame(HostLinkCharacters& characters, ReplySource& source, ByteBuffer& reply);

}  // namespace

HRESULT ReplySource::GetUpTo(uint8_t* out, uint32_t max, uint8_t /*stop*/, uint32_t* got) {
    *got = 0;
    if (max == 0) return E_INVALIDARG;
    ByteBuffer scratch;
    HRESULT hr = GetByte(scratch, out);
    if (SUCCEEDED(hr)) *got = 1;
    return hr;
}

HRESULT ReplySource::GetDatagram(ByteBuffer&) { return E_NOTIMPL; }

HRESULT RefuseNewerSid(ReplySource& source, uint8_t sent, uint8_t received) {
    char line[128];
    std::snprintf(line, sizeof line,
                  "IOReceiveBuffer() - ERROR: Received SID greater than the sent one. [Snt: %u; Rcv: %u]",
                  static_cast<unsigned>(sent), static_cast<unsigned>(received));
    source.LogLine(line);
    return E_FAIL;
}

HRESULT CheckEndCode(ReplySource& source, const ByteBuffer& response) {
    uint16_t endCode = static_cast<uint16_t>((response.Get(12) << 8) | response.Get(13));
    if (EndCodeFailed(endCode)) {
        char line[96];
        std::snprintf(line, sizeof line, "IOReceiveBuffer(): ERROR - Command Error, Returned end-code [%04Xh].",
                      static_cast<unsigned>(endCode));
        source.LogLine(line);
        return E_FAIL;
    }
    if (EndCodeHasCpuFlags(endCode)) source.LogLine(CpuFlagsWarning("IOReceiveBuffer()", endCode).c_str());
    return S_OK;
}

HRESULT ReadHostLinkReplyTo(ReplySource& source, ByteBuffer& reply, const ByteBuffer& request) {
    // A command frame: "@" unit "FA0", at least header and command code, FCS "*" CR.
    constexpr uint32_t kCommandStart = 6;
    HostLinkCharacters characters(source);
    if (request.Length() < kCommandStart + 2 * 12 + 4) return ReadHostLinkFrame(characters, source, reply);
    const uint8_t sentSid = HostLinkFinsByte(request, kCommandStart, 9);
    const uint16_t sentCode = static_cast<uint16_t>((HostLinkFinsByte(request, kCommandStart, 10) << 8) |
                                                    HostLinkFinsByte(request, kCommandStart, 11));
    for (uint32_t skipped = 0;; ++skipped) {
        HRESULT hr = ReadHostLinkFrame(characters, source, reply);
        if (FAILED(hr)) return hr;
        // Our own frame coming back is a two-wire line's echo, never an answer.
        if (reply.Length() == request.Length() && std::memcmp(reply.Data(), request.Data(), reply.Length()) == 0) {
            source.LogLine("IOReceiveBuffer() - ERROR: The request came back as its reply: the line echoes what is "
                           "sent (turn echo suppression on).");
            return E_FAIL;
        }
        ByteBuffer fins;
        // A reply that does not decode is handed on: unwrapping reports it.
        if (DecodeHostLinkReply(reply, fins).status != HostLinkStatus::Ok) return hr;
        const uint8_t sid = fins.Get(9);
        const uint16_t code = static_cast<uint16_t>((fins.Get(10) << 8) | fins.Get(11));
        source.ReplyHeard(sid);
        if (sid == sentSid && code == sentCode) return hr;
        if (SidIsNewer(sid, sentSid)) return RefuseNewerSid(source, sentSid, sid);
        if (skipped >= kHostLinkStaleLimit) {
            char line[112];
            std::snprintf(line, sizeof line, "IOReceiveBuffer() - ERROR: No reply to SID %u among %u stale replies.",
                          static_cast<unsigned>(sentSid), skipped + 1);
            source.LogLine(line);
            return E_FAIL;
        }
    }
}

HRESULT ReadHostLinkReply(ReplySource& source, ByteBuffer& reply) {
    HostLinkCharacters characters(source);
    return ReadHostLinkFrame(characters, source, reply);
}

namespace {

HRESULT ReadHostLinkFrame(HostLinkCharacters& characters, ReplySource& source, ByteBuffer& reply) {
    uint8_t byte = 0;
    uint32_t searched = 0;
    reply.Reset();
    // Each character is appended as it is taken: the reply holds the frame from its "@".
    auto next = [&]() -> HRESULT {
        HRESULT hr = characters.Next(&byte);
        if (FAILED(hr)) return hr;
        HRESULT grown = reply.Append(byte);
        return FAILED(grown) ? grown : hr;
    };
    for (;;) {
        HRESULT hr = characters.Next(&byte);
        if (FAILED(hr)) return hr;
        if (++searched > kHostLinkSearchLimit) {
            LogExceeded(source, 1);
            return E_FAIL;
        }
        if (byte == '@') break;
    }
    HRESULT hr = reply.Append(byte);
    if (FAILED(hr)) return hr;
    hr = next();
    if (FAILED(hr)) return hr;
    for (uint32_t turns = 0;; ++turns) {
        if (turns > kHostLinkCollectLimit) {
            LogExceeded(source, 2);
            return E_FAIL;
        }
        if (byte == '*') {
            hr = next();
            if (FAILED(hr)) return hr;
            if (byte == '\r') return hr;
        }
        // A "*" followed by another character does not end the frame; that
        // character is passed over like any other.
        hr = next();
        if (FAILED(hr)) return hr;
    }
}

}  // namespace

bool DatagramDataLength(const ByteBuffer& request, uint32_t* length) {
    uint16_t code = static_cast<uint16_t>((request.Get(10) << 8) | request.Get(11));
    switch (code) {
        case 0x0101:
            *length = static_cast<uint32_t>((request.Get(16) << 8) | request.Get(17)) *
                      GetAreaElementSize(request.Get(12));
            return true;
        case 0x0306:
            *length = static_cast<uint32_t>((request.Get(18) << 8) | request.Get(19)) + 8;
            return true;
        case 0x0307:
            // A write response repeats program number, beginning word and byte
            // count (8 bytes) but carries no data.
            *length = 8;
            return true;
        // The controller's own data: model, version and system area; status
        // and error message; the clock with its day of week.
        case 0x0501: *length = 80; return true;
        case 0x0601: *length = 26; return true;
        case 0x0701: *length = 7; return true;
        case 0x0102:
        case 0x0702:
        case 0x0401:
        case 0x0402:
        case 0x2301:
        case 0x2302:
            *length = 0;
            return true;
        default:
            return false;
    }
}

HRESULT ReadDatagramReply(ReplySource& source, ByteBuffer& reply, const ByteBuffer& request) {
    // Response byte i must equal request byte kMatch[i] (the addresses swapped).
    static constexpr int kMatch[10] = {-1, 1, 2, 6, 7, 8, 3, 4, 5, 9};
    // Bytes of the datagrams dropped so far, as if each had been searched byte by byte.
    uint32_t scanned = 0;
    for (;;) {
        reply.Reset();
        HRESULT hr = source.GetDatagram(reply);
        if (FAILED(hr)) return hr;
        if (scanned > kDatagramScanLimit) {
            LogExceeded(source, scanned + 1);
            return E_FAIL;
        }
        // Only a datagram's start is a response's start; anything else in it is its data.
        if (reply.Length() < kResponseHeaderSize || (reply.Get(0) & 0xFE) != 0xC0) {
            scanned += reply.Length();
            continue;
        }
        bool ours = true;  // from the addressed node to us
        for (int i = 1; i < 9; ++i) ours = ours && reply.Get(i) == request.Get(kMatch[i]);
        if (ours) source.ReplyHeard(reply.Get(9));
        if (ours && reply.Get(9) == request.Get(9)) break;

        const uint8_t sent = request.Get(9);
        const uint8_t received = reply.Get(9);
        scanned += reply.Length();
        reply.Reset();
        if (SidIsNewer(received, sent)) return RefuseNewerSid(source, sent, received);
        // A late reply to an earlier command, or one from another node.
        if (scanned > kDatagramScanLimit) {
            LogExceeded(source, scanned);
            return E_FAIL;
        }
    }

    HRESULT checked = CheckEndCode(source, reply);
    if (FAILED(checked)) return checked;

    uint32_t length = 0;
    if (!DatagramDataLength(request, &length)) {
        source.LogLine("IOReceiveBuffer() - ERROR: Unexpected error! An invalid command code was programmed.");
        return E_UNEXPECTED;
    }
    const uint32_t carried = reply.Length() - kResponseHeaderSize;
    if (carried < length) {
        // The rest is not in a later datagram: that would be another reply's bytes.
        char line[112];
        std::snprintf(line, sizeof line, "IOReceiveBuffer() - ERROR: The reply carries %u of the %u data bytes asked for.",
                      carried, length);
        source.LogLine(line);
        return E_FAIL;
    }
    return S_OK;
}

}  // namespace fins

// FINS/TCP framing: every message travels behind a 16-byte "FINS" header
// (magic, length of what follows the length field, command, error code). A new
// connection begins with the node address handshake (command 0 with the client
// node, 0 asking the server to assign one; the answer, command 1, carries the
// client and server nodes); every FINS frame then travels with command 2, its
// SA1 and DA1 set to the nodes of the handshake.
#include <cstdarg>
#include <cstdio>

#include "fins/fins_codec.h"
#include "fins/framing.h"
#include "fins/reply_reader.h"
#include "platform/compiler.h"

namespace fins {

namespace {

constexpr uint32_t kHeaderBytes = 16;
// What follows the length field besides the data: command and error code.
constexpr uint32_t kCommandAndError = 8;
// The longest FINS frame (header, command code, end code and data) a frame carries.
constexpr uint32_t kMaxFinsFrame = 2012;
constexpr uint32_t kNodeRequest = 0;
constexpr uint32_t kNodeAnswer = 1;
constexpr uint32_t kFrame = 2;
// Older replies skipped while looking for the one that answers the request.
constexpr uint32_t kStaleLimit = 255;

uint32_t Be32(const ByteBuffer& b, uint32_t offset) {
    return static_cast<uint32_t>(b.Get(offset)) << 24 | static_cast<uint32_t>(b.Get(offset + 1)) << 16 |
           static_cast<uint32_t>(b.Get(offset + 2)) << 8 | b.Get(offset + 3);
}

// Logs a line made from the format; every line of this framing fits 256 characters.
HALVORN_PRINTF(2, 3) void LogFormatted(FramingHost& host, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    host.LogLine(line);
}

// Logs the line and closes the connection (the stream is out of step); returns hr.
HALVORN_PRINTF(3, 4) HRESULT DropWith(FramingHost& host, HRESULT hr, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    host.LogLine(line);
    host.DropConnection();
    return hr;
}

void AppendBe32(ByteBuffer& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.Append(static_cast<uint8_t>(v >> shift));
}

void AppendHeader(ByteBuffer& b, uint32_t dataBytes, uint32_t command) {
    b.Append("FINS", 4);
    AppendBe32(b, kCommandAndError + dataBytes);
    AppendBe32(b, command);
    AppendBe32(b, 0);
}

const char* ErrorText(uint32_t code) {
    switch (code) {
        case 0x01: return "the header is not FINS";
        case 0x02: return "the data length is too long";
        case 0x03: return "the command is not supported";
        case 0x20: return "all connections are in use";
        case 0x21: return "the specified node is already connected";
        case 0x22: return "a protected node was accessed from an unspecified IP address";
        case 0x23: return "the client FINS node address is out of range";
        case 0x24: return "the client and the server use the same FINS node address";
        case 0x25: return "all node addresses available for allocation are in use";
        default: return "unknown error code";
    }
}

class FinsTcpFraming final : public Framing {
public:
    const char* Name() const override { return "FINS/TCP"; }
    bool IsHostLink() const override { return false; }
    bool DumpsAsText() const override { return false; }

    HRESULT BeforeCommand(FramingHost& host, const ByteBuffer& command) override {
        const uint32_t generation = host.ConnectionGeneration();
        if (m_greeted && generation == m_generation) return S_OK;
        m_greeted = false;
        // The node the command names as its source; 0 lets the server assign one.
        ByteBuffer wire;
        AppendHeader(wire, 4, kNodeRequest);
        AppendBe32(wire, command.Get(7));
        ByteBuffer reply;
        HRESULT hr = host.Transact(wire, reply);
        if (FAILED(hr)) {
            return DropWith(host, hr,
                    "FinsSendReceive(): ERROR - No answer to the FINS/TCP node address request (hr=%08X); "
                    "closing the connection.",
                    static_cast<unsigned>(hr));
        }
        const uint32_t answer = Be32(reply, 8);
        const uint32_t error = Be32(reply, 12);
        if (error != 0) {
            return DropWith(host, E_FAIL,
                    "FinsSendReceive(): ERROR - The FINS/TCP server refused the node address request, "
                    "error code [%08Xh]: %s.",
                    static_cast<unsigned>(error), ErrorText(error));
        }
        const uint32_t client = Be32(reply, 16);
        const uint32_t server = Be32(reply, 20);
        if (answer != kNodeAnswer || reply.Length() != kHeaderBytes + 8 || client > 0xFF || server > 0xFF) {
            return DropWith(host, E_FAIL,
                    "FinsSendReceive(): ERROR - Bad FINS/TCP node address answer (command %u, %u bytes); "
                    "closing the connection.",
                    static_cast<unsigned>(answer), static_cast<unsigned>(reply.Length()));
        }
        if (client == 0 || client == 0xFF) {
            // 0 stands for "this node" and 255 for every node: neither can be a source address.
            return DropWith(host, E_FAIL,
                    "FinsSendReceive(): ERROR - The FINS/TCP server assigned the client node %u, which is no node "
                    "address (0 is this node, 255 every node); closing the connection.",
                    static_cast<unsigned>(client));
        }
        LogFormatted(host, "FINS/TCP node addresses: client %u, server %u.", static_cast<unsigned>(client),
                     static_cast<unsigned>(server));
        m_client = static_cast<uint8_t>(client);
        m_server = static_cast<uint8_t>(server);
        m_generation = generation;
        m_greeted = true;
        return S_OK;
    }

    ByteBuffer& Wrap(ByteBuffer& command, uint8_t, ByteBuffer& scratch) override {
        scratch.Reset();
        AppendHeader(scratch, command.Length(), kFrame);
        scratch.Append(command.Data(), command.Length());
        if (command.Length() >= kHeaderSize) {
            scratch.At(kHeaderBytes + 4) = m_server;  // DA1
            scratch.At(kHeaderBytes + 7) = m_client;  // SA1
        }
        return scratch;
    }

    HRESULT Receive(FramingHost& host, ByteBuffer& reply, const ByteBuffer& request) override {
        HRESULT hr = ReadMessage(host, reply);
        if (FAILED(hr) || Be32(request, 8) == kNodeRequest) return hr;
        // Response byte i must equal request byte kMatch[i] (the addresses swapped).
        static constexpr int kMatch[10] = {-1, 1, 2, 6, 7, 8, 3, 4, 5, 9};
        for (uint32_t skipped = 0;; ++skipped) {
            const uint32_t command = Be32(reply, 8);
            const uint32_t error = Be32(reply, 12);
            if (command != kFrame || error != 0) {
                return DropWith(host, E_FAIL,
                        "IOReceiveBuffer() - ERROR: FINS/TCP server reported error code [%08Xh] (%s), "
                        "command %u; closing the connection.",
                        static_cast<unsigned>(error), ErrorText(error), static_cast<unsigned>(command));
            }
            const uint32_t fins = reply.Length() - kHeaderBytes;
            if (fins < kResponseHeaderSize || (reply.Get(kHeaderBytes) & 0xFE) != 0xC0) {
                LogFormatted(host, "IOReceiveBuffer() - ERROR: FINS/TCP frame without a FINS response [%u bytes].",
                              static_cast<unsigned>(fins));
                return E_FAIL;
            }
            bool ours = true;  // from the addressed node to us
            for (int i = 1; i < 9; ++i)
                ours = ours && reply.Get(kHeaderBytes + i) == request.Get(kHeaderBytes + kMatch[i]);
            if (ours) host.ReplyHeard(reply.Get(kHeaderBytes + 9));
            if (ours && reply.Get(kHeaderBytes + 9) == request.Get(kHeaderBytes + 9)) break;
            const uint8_t sent = request.Get(kHeaderBytes + 9);
            const uint8_t received = reply.Get(kHeaderBytes + 9);
            if (SidIsNewer(received, sent)) return RefuseNewerSid(host, sent, received);
            // A late reply to an earlier command, or one for another node.
            if (skipped >= kStaleLimit) {
                LogFormatted(host, "IOReceiveBuffer() - ERROR: No reply to SID %u among %u stale replies.",
                              static_cast<unsigned>(sent), skipped + 1);
                return E_FAIL;
            }
            hr = ReadMessage(host, reply);
            if (FAILED(hr)) return hr;
        }
        // The end code is judged on the FINS response alone.
        ByteBuffer response;
        response.Append(reply.Data() + kHeaderBytes, reply.Length() - kHeaderBytes);
        return CheckEndCode(host, response);
    }

    // Receive checked the header, the SID and the end code; the header goes.
    HRESULT Unwrap(ByteBuffer& reply, ReplySource&) override {
        if (reply.Length() < kHeaderBytes) return E_FAIL;
        ByteBuffer fins;
        fins.Append(reply.Data() + kHeaderBytes, reply.Length() - kHeaderBytes);
        reply.CopyFrom(fins);
        return S_OK;
    }

    uint32_t TrailerBytes() const override { return 0; }
    uint32_t MaxResponseBytes() const override { return kMaxFinsFrame; }

private:
    // One whole message, header and data, into reply. A stream that lost its
    // frame boundaries (a cut header, a wrong magic, an impossible length, a
    // cut frame) cannot be read on: the connection is dropped and made again.
    HRESULT ReadMessage(FramingHost& host, ByteBuffer& reply) {
        reply.Reset();
        uint8_t first = 0;
        // Nothing at all within the time-out leaves the stream in step.
        HRESULT hr = host.GetByte(reply, &first);
        if (FAILED(hr)) return hr;
        hr = host.GetBytes(reply, kHeaderBytes - 1);
        if (FAILED(hr)) {
            host.LogLine("IOReceiveBuffer() - ERROR: Incomplete FINS/TCP header; closing the connection.");
            host.DropConnection();
            return hr;
        }
        if (reply.Get(0) != 'F' || reply.Get(1) != 'I' || reply.Get(2) != 'N' || reply.Get(3) != 'S') {
            return DropWith(host, E_FAIL,
                    "IOReceiveBuffer() - ERROR: FINS/TCP header with a wrong magic [%02X %02X %02X %02X]; "
                    "closing the connection.",
                    unsigned{reply.Get(0)}, unsigned{reply.Get(1)}, unsigned{reply.Get(2)}, unsigned{reply.Get(3)});
        }
        const uint32_t length = Be32(reply, 4);
        if (length < kCommandAndError || length > kCommandAndError + kMaxFinsFrame) {
            return DropWith(host, E_FAIL,
                    "IOReceiveBuffer() - ERROR: FINS/TCP header with an impossible length [%u]; "
                    "closing the connection.",
                    static_cast<unsigned>(length));
        }
        const uint32_t data = length - kCommandAndError;
        if (data == 0) return S_OK;
        hr = host.GetBytes(reply, data);
        if (FAILED(hr)) {
            return DropWith(host, hr,
                    "IOReceiveBuffer() - ERROR: Incomplete FINS/TCP frame (%u bytes after the header); "
                    "closing the connection.",
                    static_cast<unsigned>(data));
        }
        return hr;
    }

    bool m_greeted = false;
    uint32_t m_generation = 0;
    uint8_t m_client = 0;
    uint8_t m_server = 0;
};

}  // namespace

std::unique_ptr<Framing> MakeFinsTcpFraming() { return std::make_unique<FinsTcpFraming>(); }

}  // namespace fins

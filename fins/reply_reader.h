// Reply collection of one FINS exchange, on the physical layer's thread.
//
//  - ReadHostLinkReply: one ASCII frame from "@" to "*" CR, noise before "@"
//    dropped, not interpreted (the Host Link framing decodes it).
//  - ReadHostLinkReplyTo: the Host Link reply that answers a Host Link
//    command frame: replies whose FINS SID is older or whose command code
//    differs (late answers to earlier commands) are skipped, a newer SID fails.
//  - ReadDatagramReply: the FINS response that belongs to the request frame,
//    one datagram at a time: a datagram that does not open with an ICF of
//    0xC0/0xC1 and a whole header, and stale and foreign responses, are
//    dropped whole (their data is never searched for a header); the swapped
//    addresses, the SID and the end code are checked, and the datagram must
//    hold the data bytes the command asks for.
// They pull bytes through a ReplySource (the protocol host's sgetc / sgets;
// Host Link takes what has arrived up to a CR at a time; datagrams come
// whole through sgetd) and write their messages through it; they keep no
// state between calls.
#pragma once

#include <cstdint>

#include "halvorn/hresult.h"
#include "runtime/byte_buffer.h"

namespace fins {

class ReplySource {
public:
    // One byte appended to buffer (sgetc).
    virtual HRESULT GetByte(ByteBuffer& buffer, uint8_t* byte) = 0;
    // Exactly count bytes appended to buffer (sgets).
    virtual HRESULT GetBytes(ByteBuffer& buffer, uint32_t count) = 0;
    // One byte (waited for as GetByte does) and the bytes already received
    // after it, up to and including the first `stop`, at most max in all,
    // into out; *got says how many. The default takes one byte by GetByte.
    virtual HRESULT GetUpTo(uint8_t* out, uint32_t max, uint8_t stop, uint32_t* got);
    // The next whole datagram appended to buffer (sgetd); E_NOTIMPL by
    // default, for sources without datagrams.
    virtual HRESULT GetDatagram(ByteBuffer& buffer);
    // A finished message line for the DRIVER category.
    virtual void LogLine(const char* text) = 0;
    // A reply from the addressed node to us carrying this SID came, whether
    // it answers the request or is a late one (the SIDs it settles are free).
    virtual void ReplyHeard(uint8_t /*sid*/) {}

protected:
    ~ReplySource() = default;
};

// Scan limits of the searches.
constexpr uint32_t kHostLinkSearchLimit = 1025;
constexpr uint32_t kHostLinkCollectLimit = 1024;
// The longest Host Link reply the collection takes: "@", the character read
// before collecting, and the carriage return after the last turn's "*".
constexpr uint32_t kHostLinkMaxReplyCharacters = kHostLinkCollectLimit + 3;
// Older replies skipped while looking for the one that answers the request.
constexpr uint32_t kHostLinkStaleLimit = 255;
constexpr uint32_t kDatagramScanLimit = 1024;

HRESULT ReadHostLinkReply(ReplySource& source, ByteBuffer& reply);
// request is the Host Link command frame; one that holds no FINS header and
// command code (input nobody asked for) takes the next reply as it comes.
HRESULT ReadHostLinkReplyTo(ReplySource& source, ByteBuffer& reply, const ByteBuffer& request);
HRESULT ReadDatagramReply(ReplySource& source, ByteBuffer& reply, const ByteBuffer& request);

// Logs and fails a response whose SID is newer than the one sent.
HRESULT RefuseNewerSid(ReplySource& source, uint8_t sent, uint8_t received);
// Logs and fails a FINS response (from its ICF) whose end code reports a
// failure; warns of CPU error flags.
HRESULT CheckEndCode(ReplySource& source, const ByteBuffer& response);

// Data bytes after the 14-byte response header for the request's command code;
// false for a command code the driver never sends.
bool DatagramDataLength(const ByteBuffer& request, uint32_t* length);

}  // namespace fins

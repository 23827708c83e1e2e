// How a FINS frame travels on a channel: the framing seam of the protocol host.
//
// A framing wraps a FINS command frame for the wire, collects the reply to it
// from a reply source on the layer thread, unwraps that reply into the FINS
// response (from its ICF on) and says how many trailer bytes follow the data.
// The host chooses one framing each time it starts (ChooseFraming) and asks
// nothing of the configuration per request.
//
//  - Datagram (datagram_framing.cpp): the bare FINS message, one per datagram.
//  - Host Link (host_link_framing.cpp): "@" unit "FA" ... FCS "*" CR, ASCII,
//    on every stream channel (serial, modem, RAS, TCP).
//  - FINS/TCP (fins_tcp_framing.cpp): the 16-byte "FINS" header before each
//    frame, after the node address handshake of each connection.
//
// A framing that greets the peer on every new connection (a handshake whose
// answer sets the node addresses) does so in BeforeCommand: the host counts
// the connections its layer has made (ConnectionGeneration), and the framing
// runs its handshake through FramingHost::Transact when that count moved.
//
// Threads: Wrap, BeforeCommand and Unwrap run on a host thread under the
// host's operation lock; Receive runs on the layer thread while that host
// thread waits for the transaction, so the two never run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fins/reply_reader.h"
#include "halvorn/hresult.h"
#include "runtime/byte_buffer.h"

namespace fins {

// What a framing may use of its protocol host besides the reply bytes.
class FramingHost : public ReplySource {
public:
    // One raw transaction on the current connection; the reply is collected
    // by the framing's Receive.
    virtual HRESULT Transact(ByteBuffer& wire, ByteBuffer& reply) = 0;
    // Connections the physical layer has made since the host started; a new
    // value means a new connection began (nothing has been exchanged on it).
    virtual uint32_t ConnectionGeneration() const = 0;
    // Drops the current connection (the stream lost its frame boundaries);
    // the physical layer connects again.
    virtual void DropConnection() = 0;

protected:
    ~FramingHost() = default;
};

class Framing {
public:
    virtual ~Framing() = default;

    // The text the log and the trace use for this framing.
    virtual const char* Name() const = 0;
    // Host Link "FA" framing (the host's IsHostLinkChannel).
    virtual bool IsHostLink() const = 0;
    // Frame dumps of this framing read best as text (ASCII framings).
    virtual bool DumpsAsText() const = 0;

    // Runs before every command (the FINS frame about to be wrapped); a
    // handshake framing greets a new connection here.
    virtual HRESULT BeforeCommand(FramingHost&, const ByteBuffer& /*command*/) { return S_OK; }
    // The bytes to send for the FINS command frame `command` addressed to
    // Host Link unit `unit`: either `command` itself or `scratch`, filled.
    // A framing may patch the command's header (node addresses it learnt).
    virtual ByteBuffer& Wrap(ByteBuffer& command, uint8_t unit, ByteBuffer& scratch) = 0;
    // On the layer thread: collects the reply to the wire frame `request` (an
    // empty request for input nobody asked for).
    virtual HRESULT Receive(FramingHost& source, ByteBuffer& reply, const ByteBuffer& request) = 0;
    // Turns what Receive collected into the FINS response from its ICF on;
    // logs and fails a reply that cannot be one.
    virtual HRESULT Unwrap(ByteBuffer& reply, ReplySource& log) = 0;
    // Bytes the unwrapped response carries after its data.
    virtual uint32_t TrailerBytes() const = 0;
    // The longest FINS response (ICF on) Receive can collect; 0 when only the
    // transport bounds it.
    virtual uint32_t MaxResponseBytes() const = 0;
};

std::unique_ptr<Framing> MakeDatagramFraming();
std::unique_ptr<Framing> MakeHostLinkFraming();
std::unique_ptr<Framing> MakeFinsTcpFraming();

// The framing of a channel: plain FINS for IO.Type "Ethernet" with transport
// "UDP", FINS/TCP for "Ethernet" with "FINS/TCP", Host Link framing on every
// other channel (letter case ignored).
std::unique_ptr<Framing> ChooseFraming(const std::string& type, const std::string& transport);

}  // namespace fins

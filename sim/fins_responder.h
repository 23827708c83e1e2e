// FinsResponder: turns FINS command frames into FINS response frames by running
// them on a PlcModel, plainly (datagrams) or in Host Link "FA" framing, with
// fault knobs for tests and demos.
//
//  - AnswerFins: one command frame (10-byte header on) -> its response frame:
//    ICF 0xC0, RSV and GCT echoed, the addresses swapped, SID echoed, the
//    command code, the end code and the data. Empty for a frame too short to
//    hold a header and a command code.
//  - AnswerDatagram / AnswerHostLink: the bytes a transport sends back for one
//    received frame, with the faults applied (noise, stale and foreign replies
//    before the real one, end-code flags, wrong FCS, truncation, dropping).
//    A response longer than the channel's frame carries (kMaxDatagramResponse,
//    kMaxHostLinkResponse FINS bytes) is refused with end code 110Bh, as a
//    controller answers "response too long".
//  - HostLinkSplitter: cuts a byte stream into "@" ... "*" CR command frames.
// Thread-safe: one lock guards the faults and counters; the model has its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "sim/plc_model.h"

namespace finsim {

struct ResponderFaults {
    std::vector<uint8_t> noiseBefore;   // bytes sent before the reply
    uint32_t staleRepliesBefore = 0;    // replies with SID - n, ..., SID - 1 first
    bool foreignReplyBefore = false;    // datagram: a reply from another node first
    uint16_t endCodeFlags = 0;          // ORed into the end code (0x0040, 0x0080, 0x8000)
    bool overrideEndCode = false;       // answer endCode without executing the command
    uint16_t endCode = 0;
    bool corruptFcs = false;            // Host Link: the reply's FCS is off by one bit
    size_t truncateTo = SIZE_MAX;       // the reply is cut to this many bytes (Host Link: after noise)
    bool dropReply = false;             // nothing is sent back
    std::string hostLinkEndCode = "00"; // the two Host Link end-code characters of a reply
};

class FinsResponder {
public:
    explicit FinsResponder(PlcModel& model);
    FinsResponder(const FinsResponder&) = delete;
    FinsResponder& operator=(const FinsResponder&) = delete;

    PlcModel& Model() { return m_model; }

    void SetFaults(const ResponderFaults& faults);
    ResponderFaults Faults() const;
    void ClearFaults() { SetFaults(ResponderFaults{}); }

    std::vector<uint8_t> AnswerFins(const uint8_t* frame, size_t length);
    // The datagrams to send back, in order (noise, stale, foreign, then the reply).
    std::vector<std::vector<uint8_t>> AnswerDatagrams(const uint8_t* frame, size_t length);
    // The same datagrams as one byte stream.
    std::vector<uint8_t> AnswerDatagram(const uint8_t* frame, size_t length);
    // One complete Host Link command frame from "@" to CR. A frame with a wrong
    // FCS gets Host Link end code "13", a malformed one "14".
    std::vector<uint8_t> AnswerHostLink(const uint8_t* frame, size_t length);

    uint32_t FramesAnswered() const;

    // The longest FINS response (ICF to the last data byte) of each channel:
    // a FINS datagram, and a Host Link frame of at most 1027 characters.
    static constexpr size_t kMaxDatagramResponse = 2012;
    static constexpr size_t kMaxHostLinkResponse = 508;

    // Host Link helpers: the XOR of the characters, and a frame closed with its
    // FCS, "*" and CR.
    static uint8_t Fcs(const uint8_t* text, size_t length);
    static std::vector<uint8_t> CloseHostLinkFrame(const std::string& body);

private:
    std::vector<uint8_t> Respond(const uint8_t* frame, size_t length, const ResponderFaults& faults,
                                 size_t maxResponse);

    PlcModel& m_model;
    mutable platform::CriticalSection m_lock;
    ResponderFaults m_faults;
    uint32_t m_answered = 0;
};

// Collects Host Link command frames from a byte stream; bytes before "@" are dropped.
class HostLinkSplitter {
public:
    void Feed(const uint8_t* data, size_t length);
    // The next complete frame ("@" ... "*" CR) into frame; false when none is complete.
    bool Next(std::vector<uint8_t>& frame);
    // Bytes of an incomplete frame are dropped past this size.
    static constexpr size_t kMaxFrame = 4096;

private:
    std::vector<uint8_t> m_current;
    bool m_inFrame = false;
    std::deque<std::vector<uint8_t>> m_ready;
};

}  // namespace finsim

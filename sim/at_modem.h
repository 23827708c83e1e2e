// finsim::AtModem: a Hayes-style AT-command modem between a caller's serial
// port and the simulated PLC's Host Link port. A state machine only: it is fed
// the caller's bytes and the time, and returns what the modem sends back, so
// the owner decides the I/O and tests drive it with a fake clock.
//  - Command mode: each line ends with CR (LF ignored, backspace deletes);
//    echo on by default (ATE0 off, ATE1 on, ATZ resets to on). Accepted, also
//    run together on one line ("ATE0S7=30"): AT, Z, E0/E1, H/H0, A, O, D...,
//    &<letter>[n], S<n>=<v> and S<n>?. Anything else, and any line not
//    starting with AT (letter case does not matter), is answered "ERROR";
//    an empty line gets no answer.
//  - ATD[T|P]<number>: the number's digits pick the result (kNumberBusy ...);
//    any other number connects ("CONNECT <rate>") and goes to data mode. The
//    number that never answers leaves the modem dialling until any byte
//    comes, which ends the attempt with "NO CARRIER" (the byte is command
//    input then).
//  - Data mode: bytes go to the PLC's Host Link port, its replies back.
//    "+++" with at least guardMs of silence on the line (no byte either way:
//    the modem's own CONNECT and replies count) before and after returns to
//    command mode with "OK" (ATO goes back to data mode, ATH hangs up). The
//    same "+++" in command mode is dropped from the line, as a modem that
//    looks for "AT" would ignore it. With ignoreEscape the "+++" is data.
//  - connectDelayMs: a dialled number that connects does so that long after
//    the dial, keys meanwhile ignored (the modem is in its handshake); only
//    the caller closing its port ends the attempt.
//  - ringEverySec: while idle with a caller present, "RING" every period;
//    after the first one ATA answers the call.
//  - hangupAfter: after that many replies in one call, "NO CARRIER" and
//    command mode (the far end dropped the line).
//  - The caller closing its port ends any call silently.
// Result codes are verbose ("\r\nOK\r\n"). One thread uses an object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/fins_responder.h"

namespace finsim {

struct AtModemOptions {
    uint32_t connectRate = 9600;  // the rate of "CONNECT <rate>"
    uint32_t guardMs = 1000;      // silence before and after "+++"
    uint32_t ringEverySec = 0;    // 0: no incoming call
    uint32_t hangupAfter = 0;     // 0: the far end never drops the line
    bool ignoreEscape = false;    // "+++" is data: only closing the port ends a call
    uint32_t connectDelayMs = 0;  // 0: CONNECT at once
};

class AtModem {
public:
    // The dialled numbers that do not connect.
    static constexpr const char* kNumberBusy = "5550100";
    static constexpr const char* kNumberNoAnswer = "5550101";
    static constexpr const char* kNumberNoDialtone = "5550102";
    static constexpr const char* kNumberError = "5550103";
    static constexpr const char* kNumberNoCarrier = "5550104";
    static constexpr const char* kNumberSilent = "5550105";

    // Longest command line; a longer one is answered "ERROR".
    static constexpr size_t kMaxCommandLine = 255;

    enum class State {
        Command,        // no call
        Dialling,       // waiting for an answer that never comes
        Online,         // data mode
        OnlineCommand,  // command mode during a call (after "+++")
    };

    // The reply bytes to one Host Link command frame (empty: no reply).
    using HostLinkAnswer = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& frame)>;
    // One line about what the modem did (for a verbose log); may be empty.
    using Log = std::function<void(const std::string& line)>;

    AtModem(const AtModemOptions& options, HostLinkAnswer answer, uint64_t nowMs, Log log = nullptr);

    // Bytes from the caller, all arriving at nowMs; returns what the modem sends.
    std::vector<uint8_t> Receive(const uint8_t* data, size_t length, uint64_t nowMs);
    // Time has passed without input; returns what the modem sends (RING, the
    // "OK" of an escape).
    std::vector<uint8_t> Tick(uint64_t nowMs);
    // The earliest time at which Tick has something to do (UINT64_MAX: none).
    uint64_t NextDueMs() const;
    // What Receive or Tick returned left the modem at nowMs (later than it
    // was made, when the PLC took its time): the line was busy until then.
    void Sent(uint64_t nowMs);
    // The caller opened (present) or closed its port. Nothing is sent while no
    // caller is there; closing ends any call.
    void SetCallerPresent(bool present, uint64_t nowMs);

    State GetState() const { return m_state; }
    bool InCall() const { return m_state == State::Online || m_state == State::OnlineCommand; }
    bool EchoOn() const { return m_echo; }
    // Calls connected so far (dialled or answered).
    uint32_t Calls() const { return m_calls; }

private:
    void ResolveEscape(uint64_t nowMs, std::vector<uint8_t>& out);
    void TrackEscape(uint8_t byte, uint64_t nowMs);
    void CommandByte(uint8_t byte, std::vector<uint8_t>& out);
    void OnlineByte(uint8_t byte, std::vector<uint8_t>& out);
    void RunLine(const std::string& line, std::vector<uint8_t>& out);
    // Runs one dial string; the result text ("" while dialling on).
    std::string Dial(const std::string& dialString);
    void Connect(std::vector<uint8_t>& out);
    void EndCall(uint64_t nowMs);
    void Result(const std::string& text, std::vector<uint8_t>& out);
    void Note(const std::string& line);

    AtModemOptions m_options;
    HostLinkAnswer m_answer;
    Log m_log;
    State m_state = State::Command;
    bool m_echo = true;
    bool m_callerPresent = false;
    std::string m_line;
    bool m_lineOverflow = false;
    std::map<unsigned, unsigned> m_registers;  // S registers written (kept, not used)
    // Escape detection: the time of the last byte on the line either way, and
    // how many "+" of a candidate escape came (0: none).
    uint64_t m_nowMs = 0;
    uint64_t m_lastLineMs = 0;
    int m_plus = 0;
    // A dial that connects later (connectDelayMs); 0: none.
    uint64_t m_connectAtMs = 0;
    // Incoming calls.
    bool m_offered = false;
    uint64_t m_nextRingMs = 0;
    // The call.
    HostLinkSplitter m_splitter;
    uint32_t m_replies = 0;
    uint32_t m_calls = 0;
};

}  // namespace finsim

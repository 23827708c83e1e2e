// finsim::RasDevice: the dial-out device at the far end of one TCP connection
// of the Host Link front end (--ras), as a terminal server with a modem behind
// it shows itself.
//  - Command state: lines end with LF (CR is ignored; an empty line gets no
//    answer). A line starting with AT (any letter case) is answered "OK" and
//    "CONNECT <rate>", and Host Link frames are carried from then on; any
//    other line gets "ERROR" and the device waits for another. Nothing
//    received in command state reaches the PLC.
//  - silent: the AT command gets no answer (the caller's time-out).
//  - noCarrierAfter: after that many replies, "NO CARRIER" and the
//    connection is closed.
// A state machine only; the front end does the I/O. One thread uses an object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace finsim {

struct RasOptions {
    uint32_t connectRate = 9600;
    uint32_t noCarrierAfter = 0;  // 0: never
    bool silent = false;
};

class RasDevice {
public:
    // Longest command line; a longer one is answered "ERROR" at its end.
    static constexpr size_t kMaxCommandLine = 255;

    explicit RasDevice(const RasOptions& options) : m_options(options) {}

    bool Connected() const { return m_connected; }
    // Nothing of a command line has come yet (a simulation header may start here).
    bool AtLineStart() const { return m_line.empty() && !m_overflow; }
    // Command state: takes bytes up to the end of the line that connects (the
    // rest is Host Link data) or all of them; the answers go to *out. Returns
    // the bytes taken.
    size_t Command(const uint8_t* data, size_t length, std::vector<uint8_t>* out);
    // Counts a reply sent during the call; true when the line drops now
    // ("NO CARRIER" in *out; the connection is to be closed after sending it).
    bool ReplySent(std::vector<uint8_t>* out);
    // The command line that connected.
    const std::string& Dialled() const { return m_dialled; }

private:
    RasOptions m_options;
    bool m_connected = false;
    bool m_overflow = false;
    std::string m_line;
    std::string m_dialled;
    uint32_t m_replies = 0;
};

}  // namespace finsim

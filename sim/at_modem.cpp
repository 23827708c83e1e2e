#include "sim/at_modem.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace finsim {
namespace {

constexpr uint64_t kNever = UINT64_MAX;

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A command line as a log shows it: printable, and not too long.
std::string Printable(const std::string& text) {
    std::string out;
    for (char c : text.substr(0, 60)) out += std::isprint(static_cast<unsigned char>(c)) ? c : '.';
    if (text.size() > 60) out += "...";
    return out;
}

// Reads decimal digits at i (at most three: registers and values are bytes);
// false when there are none or the number is above 255.
bool ReadByteNumber(const std::string& line, size_t& i, unsigned* value) {
    size_t start = i;
    unsigned v = 0;
    while (i < line.size() && IsDigit(line[i]) && i - start < 4) v = v * 10 + static_cast<unsigned>(line[i++] - '0');
    if (i == start || v > 255) return false;
    *value = v;
    return true;
}

}  // namespace

AtModem::AtModem(const AtModemOptions& options, HostLinkAnswer answer, uint64_t nowMs, Log log)
    : m_options(options), m_answer(std::move(answer)), m_log(std::move(log)), m_nowMs(nowMs), m_lastLineMs(nowMs) {}

void AtModem::Note(const std::string& line) {
    if (m_log) m_log(line);
}

void AtModem::Result(const std::string& text, std::vector<uint8_t>& out) {
    const std::string framed = "\r\n" + text + "\r\n";
    out.insert(out.end(), framed.begin(), framed.end());
}

std::vector<uint8_t> AtModem::Receive(const uint8_t* data, size_t length, uint64_t nowMs) {
    std::vector<uint8_t> out;
    m_nowMs = nowMs;
    ResolveEscape(nowMs, out);
    for (size_t i = 0; i < length; ++i) {
        const uint8_t byte = data[i];
        TrackEscape(byte, nowMs);
        if (m_state == State::Dialling && m_connectAtMs != 0) continue;  // in the handshake: keys are ignored
        if (m_state == State::Dialling && byte != '\n') {
            // Any key (but the line feed of the dial command) ends a call
            // attempt; the key then starts a command line.
            Note("modem: dialling ended by the caller -> NO CARRIER");
            Result("NO CARRIER", out);
            EndCall(nowMs);
        }
        if (m_state == State::Online)
            OnlineByte(byte, out);
        else
            CommandByte(byte, out);
    }
    if (!out.empty()) m_lastLineMs = nowMs;
    return out;
}

std::vector<uint8_t> AtModem::Tick(uint64_t nowMs) {
    std::vector<uint8_t> out;
    m_nowMs = nowMs;
    ResolveEscape(nowMs, out);
    if (m_state == State::Dialling && m_connectAtMs != 0 && nowMs >= m_connectAtMs) {
        Note("modem: the dialled number answered late");
        Connect(out);
    }
    if (m_state == State::Command && m_callerPresent && m_options.ringEverySec > 0 && nowMs >= m_nextRingMs) {
        Result("RING", out);
        m_offered = true;
        m_nextRingMs = nowMs + uint64_t{m_options.ringEverySec} * 1000;
    }
    if (!out.empty()) m_lastLineMs = nowMs;
    return out;
}

void AtModem::Sent(uint64_t nowMs) { m_lastLineMs = std::max(m_lastLineMs, nowMs); }

uint64_t AtModem::NextDueMs() const {
    uint64_t due = kNever;
    if (m_plus == 3) due = m_lastLineMs + m_options.guardMs;
    if (m_connectAtMs != 0) due = std::min(due, m_connectAtMs);
    if (m_state == State::Command && m_callerPresent && m_options.ringEverySec > 0) due = std::min(due, m_nextRingMs);
    return due;
}

void AtModem::SetCallerPresent(bool present, uint64_t nowMs) {
    m_nowMs = nowMs;
    if (present == m_callerPresent) return;
    m_callerPresent = present;
    m_line.clear();
    m_lineOverflow = false;
    m_plus = 0;
    m_lastLineMs = nowMs;
    if (!present && m_state != State::Command) {
        Note("modem: the caller closed the port, the call ended");
        EndCall(nowMs);
    }
    m_offered = false;
    m_nextRingMs = nowMs + uint64_t{m_options.ringEverySec} * 1000;
}

// Hayes escape: silence on the line, exactly three "+" close together, silence.
void AtModem::TrackEscape(uint8_t byte, uint64_t nowMs) {
    const uint64_t silence = nowMs - m_lastLineMs;
    m_lastLineMs = nowMs;
    if (byte != '+') {
        m_plus = 0;
    } else if (m_plus > 0 && m_plus < 3 && silence <= m_options.guardMs) {
        ++m_plus;
    } else {
        m_plus = silence >= m_options.guardMs ? 1 : 0;
    }
}

void AtModem::ResolveEscape(uint64_t nowMs, std::vector<uint8_t>& out) {
    if (m_plus != 3 || nowMs - m_lastLineMs < m_options.guardMs) return;
    m_plus = 0;
    if (m_state == State::Online && m_options.ignoreEscape) {
        Note("modem: escape ignored, the \"+++\" was data");
    } else if (m_state == State::Online) {
        m_state = State::OnlineCommand;
        Note("modem: escape -> command mode");
        Result("OK", out);
    } else if (m_line == "+++") {
        m_line.clear();
    }
}

void AtModem::OnlineByte(uint8_t byte, std::vector<uint8_t>& out) {
    m_splitter.Feed(&byte, 1);
    std::vector<uint8_t> frame;
    while (m_splitter.Next(frame)) {
        std::vector<uint8_t> reply = m_answer ? m_answer(frame) : std::vector<uint8_t>{};
        if (reply.empty()) continue;
        out.insert(out.end(), reply.begin(), reply.end());
        ++m_replies;
        if (m_options.hangupAfter != 0 && m_replies >= m_options.hangupAfter) {
            Note("modem: the far end dropped the line after " + std::to_string(m_replies) + " replies -> NO CARRIER");
            Result("NO CARRIER", out);
            EndCall(m_nowMs);
            return;
        }
    }
}

void AtModem::CommandByte(uint8_t byte, std::vector<uint8_t>& out) {
    if (m_echo) out.push_back(byte);
    if (byte == '\r') {
        std::string line;
        line.swap(m_line);
        const bool overflow = m_lineOverflow;
        m_lineOverflow = false;
        if (overflow) {
            Note("modem: command line too long -> ERROR");
            Result("ERROR", out);
        } else {
            RunLine(line, out);
        }
    } else if (byte == '\n') {
        // Line feeds after the CR are not part of a command.
    } else if (byte == 0x08 || byte == 0x7F) {
        if (!m_line.empty()) m_line.pop_back();
    } else if (m_line.size() >= kMaxCommandLine) {
        m_lineOverflow = true;
    } else {
        m_line += static_cast<char>(byte);
    }
}

void AtModem::RunLine(const std::string& line, std::vector<uint8_t>& out) {
    if (line.empty()) return;
    std::string result = "OK";
    if (line.size() < 2 || Upper(line[0]) != 'A' || Upper(line[1]) != 'T') {
        result = "ERROR";
    } else {
        size_t i = 2;
        bool done = false;
        while (i < line.size() && !done) {
            const char command = Upper(line[i++]);
            const char next = i < line.size() ? line[i] : '\0';
            switch (command) {
            case ' ':
                break;
            case 'E':
                if (next == '0' || next == '1') {
                    m_echo = next == '1';
                    ++i;
                } else if (IsDigit(next)) {
                    result = "ERROR";
                } else {
                    m_echo = false;
                }
                break;
            case 'Z':
                if (next == '0' || next == '1') ++i;
                m_echo = true;
                m_registers.clear();
                if (m_state != State::Command) EndCall(m_nowMs);
                break;
            case 'H':
                if (next == '0') ++i;
                else if (IsDigit(next)) result = "ERROR";
                if (result == "OK" && m_state != State::Command) EndCall(m_nowMs);
                break;
            case 'A':
                if (m_state == State::OnlineCommand) {
                    result = "ERROR";
                } else if (m_offered) {
                    Connect(out);
                    result.clear();
                } else {
                    result = "NO CARRIER";  // no call is coming in
                }
                done = true;
                break;
            case 'O':
                if (next == '0') ++i;
                if (m_state == State::OnlineCommand) {
                    m_state = State::Online;
                    result = "CONNECT " + std::to_string(m_options.connectRate);
                } else {
                    result = "NO CARRIER";
                }
                done = true;
                break;
            case 'D':
                if (m_state == State::OnlineCommand) {
                    result = "ERROR";
                } else {
                    result = Dial(line.substr(i));
                    if (result == "CONNECT") {
                        Connect(out);
                        result.clear();
                    }
                }
                done = true;
                break;
            case '&':
                if (!std::isalpha(static_cast<unsigned char>(next))) {
                    result = "ERROR";
                } else {
                    ++i;
                    while (i < line.size() && IsDigit(line[i])) ++i;
                }
                break;
            case 'S': {
                unsigned reg = 0;
                unsigned value = 0;
                if (!ReadByteNumber(line, i, &reg)) {
                    result = "ERROR";
                } else if (i < line.size() && line[i] == '=') {
                    ++i;
                    if (ReadByteNumber(line, i, &value)) m_registers[reg] = value;
                    else result = "ERROR";
                } else if (i < line.size() && line[i] == '?') {
                    ++i;
                    char text[16];
                    std::snprintf(text, sizeof text, "%03u", m_registers.count(reg) ? m_registers[reg] : 0u);
                    Result(text, out);
                }
                break;
            }
            default:
                result = "ERROR";
                break;
            }
            if (result == "ERROR") done = true;
        }
    }
    const std::string shown = !result.empty()         ? result
                              : m_connectAtMs != 0 ? "(connecting in " + std::to_string(m_options.connectDelayMs) + " ms)"
                              : m_state == State::Dialling ? std::string("(dialling, no answer)")
                                                           : "CONNECT " + std::to_string(m_options.connectRate);
    Note("modem: " + Printable(line) + " -> " + shown);
    if (!result.empty()) Result(result, out);
}

std::string AtModem::Dial(const std::string& dialString) {
    std::string number;
    size_t i = 0;
    while (i < dialString.size() && dialString[i] == ' ') ++i;
    if (i < dialString.size() && (Upper(dialString[i]) == 'T' || Upper(dialString[i]) == 'P')) ++i;
    for (; i < dialString.size(); ++i) {
        const char c = dialString[i];
        if (IsDigit(c) || c == '*' || c == '#') number += c;
        else if (std::string(" -().,;!@WwTtPp").find(c) == std::string::npos) return "ERROR";
    }
    if (number.empty()) return "ERROR";
    if (number == kNumberBusy) return "BUSY";
    if (number == kNumberNoAnswer) return "NO ANSWER";
    if (number == kNumberNoDialtone) return "NO DIALTONE";
    if (number == kNumberError) return "ERROR";
    if (number == kNumberNoCarrier) return "NO CARRIER";
    if (number == kNumberSilent) {
        m_state = State::Dialling;
        return "";
    }
    if (m_options.connectDelayMs != 0) {
        m_state = State::Dialling;
        m_connectAtMs = std::max<uint64_t>(m_nowMs + m_options.connectDelayMs, 1);
        return "";
    }
    return "CONNECT";
}

void AtModem::Connect(std::vector<uint8_t>& out) {
    m_state = State::Online;
    m_connectAtMs = 0;
    m_splitter = HostLinkSplitter();
    m_replies = 0;
    m_offered = false;
    ++m_calls;
    Result("CONNECT " + std::to_string(m_options.connectRate), out);
}

void AtModem::EndCall(uint64_t nowMs) {
    m_state = State::Command;
    m_connectAtMs = 0;
    m_splitter = HostLinkSplitter();
    m_replies = 0;
    m_offered = false;
    m_nextRingMs = nowMs + uint64_t{m_options.ringEverySec} * 1000;
}

}  // namespace finsim

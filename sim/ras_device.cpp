/*
 * Collects the caller's bytes into lines until an AT line connects, then does nothing but count
 * replies until the configured number drops the call. ReplySent puts the device back in command
 * state, and the next connect starts the count at zero.
 */
#include "sim/ras_device.h"

#include <cctype>

namespace finsim {
namespace {

void Append(std::vector<uint8_t>* out, const std::string& text) { out->insert(out->end(), text.begin(), text.end()); }

}  // namespace

size_t RasDevice::Command(const uint8_t* data, size_t length, std::vector<uint8_t>* out) {
    size_t i = 0;
    // Connecting ends the loop at once: for "AT\r\n@00" it returns 4, and "@00" stays with the
    // caller as Host Link data.
    while (i < length && !m_connected) {
        const char c = static_cast<char>(data[i++]);
        if (c == '\r') continue;
        if (c != '\n') {
            // The kept 255 characters may start with AT, so the flag is what forces ERROR.
            if (m_line.size() >= kMaxCommandLine) m_overflow = true;
            else m_line += c;
            continue;
        }
        std::string line;
        line.swap(m_line);
        const bool overflow = m_overflow;
        m_overflow = false;
        if (line.empty() && !overflow) continue;
        const bool at = !overflow && line.size() >= 2 && std::toupper(static_cast<unsigned char>(line[0])) == 'A' &&
                        std::toupper(static_cast<unsigned char>(line[1])) == 'T';
        if (!at) {
            Append(out, "ERROR\r\n");
        } else if (!m_options.silent) {
            Append(out, "OK\r\n");
            Append(out, "CONNECT " + std::to_string(m_options.connectRate) + "\r\n");
            m_connected = true;
            m_dialled = line;
            m_replies = 0;
        }
    }
    return i;
}

bool RasDevice::ReplySent(std::vector<uint8_t>* out) {
    if (!m_connected) return false;
    ++m_replies;
    // With noCarrierAfter 2, the first reply returns false and the second drops the line.
    if (m_options.noCarrierAfter == 0 || m_replies < m_options.noCarrierAfter) return false;
    Append(out, "NO CARRIER\r\n");
    m_connected = false;
    return true;
}

}  // namespace finsim

#include "sim/fins_responder.h"

#include <algorithm>

namespace finsim {

namespace {

const char kHex[] = "0123456789ABCDEF";

void AppendHex(std::string& out, uint8_t b) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
}

int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

FinsResponder::FinsResponder(PlcModel& model) : m_model(model) {}

void FinsResponder::SetFaults(const ResponderFaults& faults) {
    platform::Lock lock(m_lock);
    m_faults = faults;
}

ResponderFaults FinsResponder::Faults() const {
    platform::Lock lock(m_lock);
    return m_faults;
}

uint32_t FinsResponder::FramesAnswered() const {
    platform::Lock lock(m_lock);
    return m_answered;
}

uint8_t FinsResponder::Fcs(const uint8_t* text, size_t length) {
    uint8_t fcs = 0;
    for (size_t i = 0; i < length; ++i) fcs ^= text[i];
    return fcs;
}

std::vector<uint8_t> FinsResponder::CloseHostLinkFrame(const std::string& body) {
    std::string text = body;
    AppendHex(text, Fcs(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    text += "*\r";
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> FinsResponder::Respond(const uint8_t* frame, size_t length, const ResponderFaults& faults,
                                            size_t maxResponse) {
    if (length < 12) return {};
    std::vector<uint8_t> data;
    uint16_t end = faults.overrideEndCode ? faults.endCode : m_model.Execute(frame + 10, length - 10, data);
    if (faults.overrideEndCode) data.clear();
    if (14 + data.size() > maxResponse) {
        end = kEndResponseTooLong;
        data.clear();
    }
    end = static_cast<uint16_t>(end | faults.endCodeFlags);
    std::vector<uint8_t> out{0xC0,     frame[1], frame[2], frame[6], frame[7],  frame[8],
                             frame[3], frame[4], frame[5], frame[9], frame[10], frame[11],
                             static_cast<uint8_t>(end >> 8), static_cast<uint8_t>(end)};
    out.insert(out.end(), data.begin(), data.end());
    {
        platform::Lock lock(m_lock);
        ++m_answered;
    }
    return out;
}

std::vector<uint8_t> FinsResponder::AnswerFins(const uint8_t* frame, size_t length) {
    return Respond(frame, length, ResponderFaults{}, kMaxDatagramResponse);
}

std::vector<std::vector<uint8_t>> FinsResponder::AnswerDatagrams(const uint8_t* frame, size_t length) {
    ResponderFaults faults = Faults();
    if (faults.dropReply) return {};
    std::vector<uint8_t> reply = Respond(frame, length, faults, kMaxDatagramResponse);
    if (reply.empty()) return {};
    std::vector<std::vector<uint8_t>> out;
    if (!faults.noiseBefore.empty()) out.push_back(faults.noiseBefore);
    for (uint32_t k = faults.staleRepliesBefore; k > 0; --k) {
        out.push_back(reply);
        out.back()[9] = static_cast<uint8_t>(reply[9] - k);
    }
    if (faults.foreignReplyBefore) {
        out.push_back(reply);
        out.back()[7] = static_cast<uint8_t>(reply[7] + 1);  // another node answers
    }
    if (reply.size() > faults.truncateTo) reply.resize(faults.truncateTo);
    out.push_back(std::move(reply));
    return out;
}

std::vector<uint8_t> FinsResponder::AnswerDatagram(const uint8_t* frame, size_t length) {
    std::vector<uint8_t> out;
    for (const auto& datagram : AnswerDatagrams(frame, length)) out.insert(out.end(), datagram.begin(), datagram.end());
    return out;
}

std::vector<uint8_t> FinsResponder::AnswerHostLink(const uint8_t* frame, size_t length) {
    ResponderFaults faults = Faults();
    if (faults.dropReply) return {};
    if (length < 11 || frame[0] != '@' || frame[length - 2] != '*' || frame[length - 1] != '\r') return {};
    std::string unit(reinterpret_cast<const char*>(frame + 1), 2);
    std::string body;
    std::vector<uint8_t> before;
    uint8_t fcs = Fcs(frame, length - 4);
    int high = HexValue(frame[length - 4]);
    int low = HexValue(frame[length - 3]);
    if (high < 0 || low < 0 || fcs != static_cast<uint8_t>(high * 16 + low)) {
        body = "@" + unit + "FA13";
    } else {
        std::vector<uint8_t> fins;
        bool valid = frame[3] == 'F' && frame[4] == 'A' && (length - 10) % 2 == 0;
        for (size_t k = 6; valid && k + 1 < length - 4; k += 2) {
            int h = HexValue(frame[k]);
            int l = HexValue(frame[k + 1]);
            if (h < 0 || l < 0) valid = false;
            fins.push_back(static_cast<uint8_t>(h * 16 + l));
        }
        std::vector<uint8_t> reply =
            valid ? Respond(fins.data(), fins.size(), faults, kMaxHostLinkResponse) : std::vector<uint8_t>{};
        if (reply.empty()) {
            body = "@" + unit + "FA14";
        } else {
            // Late answers to earlier commands first, each a whole frame.
            for (uint32_t k = faults.staleRepliesBefore; k > 0; --k) {
                std::vector<uint8_t> stale = reply;
                stale[9] = static_cast<uint8_t>(reply[9] - k);
                std::string staleBody = "@" + unit + "FA" + faults.hostLinkEndCode;
                for (uint8_t b : stale) AppendHex(staleBody, b);
                std::vector<uint8_t> frame = CloseHostLinkFrame(staleBody);
                before.insert(before.end(), frame.begin(), frame.end());
            }
            body = "@" + unit + "FA" + faults.hostLinkEndCode;
            for (uint8_t b : reply) AppendHex(body, b);
        }
    }
    std::vector<uint8_t> closed = CloseHostLinkFrame(body);
    if (faults.corruptFcs) {
        uint8_t wrong = static_cast<uint8_t>(Fcs(reinterpret_cast<const uint8_t*>(body.data()), body.size()) ^ 0x01);
        closed[closed.size() - 4] = static_cast<uint8_t>(kHex[wrong >> 4]);
        closed[closed.size() - 3] = static_cast<uint8_t>(kHex[wrong & 0x0F]);
    }
    std::vector<uint8_t> out = faults.noiseBefore;
    out.insert(out.end(), before.begin(), before.end());
    out.insert(out.end(), closed.begin(), closed.end());
    if (out.size() > faults.truncateTo) out.resize(faults.truncateTo);
    return out;
}

void HostLinkSplitter::Feed(const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = data[i];
        if (c == '@') {
            // A new "@" restarts the frame: an interrupted one is dropped.
            m_current.assign(1, c);
            m_inFrame = true;
            continue;
        }
        if (!m_inFrame) continue;
        m_current.push_back(c);
        size_t n = m_current.size();
        if (c == '\r' && n >= 2 && m_current[n - 2] == '*') {
            m_ready.push_back(std::move(m_current));
            m_current.clear();
            m_inFrame = false;
        } else if (n > kMaxFrame) {
            m_current.clear();
            m_inFrame = false;
        }
    }
}

bool HostLinkSplitter::Next(std::vector<uint8_t>& frame) {
    if (m_ready.empty()) return false;
    frame = std::move(m_ready.front());
    m_ready.pop_front();
    return true;
}

}  // namespace finsim

#include "fins/sid_pool.h"

#include <algorithm>

namespace fins {

bool SidPool::Take(uint64_t nowMs, uint32_t timeoutMs, uint8_t* sid) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_dueCount > 0) {
        const uint64_t quiet = std::max<uint64_t>(timeoutMs, 2 * m_latenessMs);
        if (nowMs >= m_lastActivity + quiet) SettleAllLocked();
    }
    for (uint32_t i = 0; i < kSids; ++i) {
        const uint8_t candidate = static_cast<uint8_t>(m_next + i);
        if (m_due[candidate]) continue;
        *sid = candidate;
        m_next = static_cast<uint8_t>(candidate + 1);
        return true;
    }
    return false;
}

void SidPool::Sent(uint8_t sid, uint64_t nowMs) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_due[sid]) ++m_dueCount;
    m_due[sid] = true;
    m_sentAs[sid] = ++m_sequence;
    m_sentAt[sid] = nowMs;
    m_current = sid;
    m_lastActivity = nowMs;
}

void SidPool::NotSent(uint8_t sid) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_due[sid]) return;
    m_due[sid] = false;
    --m_dueCount;
}

void SidPool::Heard(uint8_t sid, uint64_t nowMs) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_lastActivity = std::max(m_lastActivity, nowMs);
    if (!m_due[sid]) return;
    // The answer to the command sent last is on time; any other is late.
    m_latenessMs = sid == m_current ? 0 : nowMs - std::min(nowMs, m_sentAt[sid]);
    const uint64_t settled = m_sentAs[sid];
    if (m_dueCount == 1) {  // the common case: the one command out
        m_due[sid] = false;
        m_dueCount = 0;
        return;
    }
    for (uint32_t i = 0; i < kSids; ++i) {
        if (m_due[i] && m_sentAs[i] <= settled) {
            m_due[i] = false;
            --m_dueCount;
        }
    }
}

void SidPool::SettleAllLocked() {
    for (bool& due : m_due) due = false;
    m_dueCount = 0;
}

uint32_t SidPool::Due() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_dueCount;
}

uint8_t SidPool::Next() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_next;
}

}  // namespace fins

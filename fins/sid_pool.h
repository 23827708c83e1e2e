// SidPool: which service IDs may number the next command.
//
// A command's SID is due from the moment its frame is sent until a reply
// with that SID comes. A due SID is never given to another command: a late
// reply would then be taken as that command's answer (a value of another
// address read as good). The PLC answers in order, so a reply also settles
// every SID sent before its own: their replies were sent ahead of it, have
// arrived or were lost. When the line has been quiet (nothing sent, no reply
// heard) long enough, replies still due are taken as lost and every SID is
// free again. Quiet long enough means the time-out, or, while the PLC is
// answering late, twice the lateness of its last late reply: a PLC that far
// behind may still be working through the commands it queued meanwhile.
//
// Threads: Take and Sent run on the requesting host thread, Heard on the
// thread that reads the reply (the layer thread, while the host thread waits
// for it); a small lock keeps them apart.
#pragma once

#include <cstdint>
#include <mutex>

namespace fins {

class SidPool {
public:
    static constexpr uint32_t kSids = 256;

    // The next SID after the last one taken that is not due; false when all
    // 256 are due (nothing was taken). The line's quiet time is judged first.
    bool Take(uint64_t nowMs, uint32_t timeoutMs, uint8_t* sid);
    // The command numbered sid was sent (its reply is due from now on), or
    // was not sent after all.
    void Sent(uint8_t sid, uint64_t nowMs);
    void NotSent(uint8_t sid);
    // A reply with this SID arrived: it and every SID sent before it are settled.
    void Heard(uint8_t sid, uint64_t nowMs);

    uint32_t Due() const;
    uint8_t Next() const;

private:
    void SettleAllLocked();

    mutable std::mutex m_lock;
    uint8_t m_next = 0;
    uint64_t m_sequence = 0;          // commands sent so far
    uint64_t m_sentAs[kSids] = {};    // sequence of the command that carries each due SID
    uint64_t m_sentAt[kSids] = {};
    bool m_due[kSids] = {};
    uint32_t m_dueCount = 0;
    int m_current = -1;               // the SID of the command sent last
    uint64_t m_lastActivity = 0;      // the last send or reply heard, ms
    uint64_t m_latenessMs = 0;        // of the last reply that came after a later command was sent
};

}  // namespace fins

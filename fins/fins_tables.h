// The process-wide FINS tables: the memory-area tables of the CS/CJ and CV
// families (area index -> {area code, element size}), the area-size lookup by
// code, and the prebuilt command prefixes.
//
// Locks: the prefix sets are built under PrefixLock (a spin lock the host
// holds for its whole construction); the area-size map is built and searched
// under a second spin lock of its own. Once built, nothing changes them, so a
// host reads its prefixes without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/byte_buffer.h"

namespace fins {

struct AreaEntry {
    uint8_t code;  // FINS memory area code
    uint8_t size;  // bytes one element occupies in the FINS data
};

constexpr unsigned kCsCjAreaCount = 45;
constexpr unsigned kCvAreaCount = 27;
constexpr unsigned kModeCommandCount = 4;

// Fins.PlcType 1 selects the CV family; any other value CS/CJ.
constexpr bool IsCvPlcType(uint32_t plcType) { return plcType == 1; }

unsigned AreaCount(bool cv);
// Entry index of the family's table; index must be below AreaCount(cv).
const AreaEntry& AreaAt(bool cv, unsigned index);
// Area codes whose elements are bits of words (data type 0 or 8 only).
bool IsBitArea(uint8_t code);
// Element size of an area code in either table, 0 for an unknown code.
uint8_t GetAreaElementSize(uint8_t code);

// A compare-and-swap spin lock from 0 to 1; never sleeps.
class SpinLock {
public:
    void Lock() {
        int expected = 0;
        while (!m_flag.compare_exchange_weak(expected, 1, std::memory_order_acquire)) expected = 0;
    }
    void Unlock() { m_flag.store(0, std::memory_order_release); }
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    std::atomic<int> m_flag{0};
};

struct CommandPrefixes {
    ByteBuffer csCjRead[kCsCjAreaCount];
    ByteBuffer csCjWrite[kCsCjAreaCount];
    ByteBuffer cvRead[kCvAreaCount];
    ByteBuffer cvWrite[kCvAreaCount];
    ByteBuffer programRead;
    ByteBuffer programWrite;
    ByteBuffer csCjForced[kCsCjAreaCount];  // forced set/reset, by the family's area codes
    ByteBuffer cvForced[kCvAreaCount];
    ByteBuffer operatingMode[kModeCommandCount];
};

// The lock a host holds while it is constructed.
SpinLock& PrefixLock();
// Builds every prefix set that is still empty; the caller holds PrefixLock.
void BuildPrefixesLocked();
// The prefix sets (built by the first host).
const CommandPrefixes& Prefixes();

}  // namespace fins

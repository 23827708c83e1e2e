/*
 * Holds two constant area tables and derives everything else from them on demand. The command
 * prefixes are filled once by a builder that relies on its caller holding the prefix lock, while
 * the code-to-size map fills itself on the first lookup under its own lock. Area index ties the
 * data together: entry i of a table supplies the area code that ends prefix i of that family's
 * read, write and forced sets.
 */
#include "fins/fins_tables.h"

#include <map>
#include <mutex>

namespace fins {

namespace {

// Position is the area index, so inserting or reordering a row changes which area an existing
// index selects. Index 11, for example, is {0x82, 2}.
constexpr AreaEntry kCsCjAreas[kCsCjAreaCount] = {
    {0x30, 1}, {0x31, 1}, {0x32, 1}, {0x33, 1},  // CIO, WR, HR, AR bits
    {0xB0, 2}, {0xB1, 2}, {0xB2, 2}, {0xB3, 2},  // CIO, WR, HR, AR words
    {0x09, 1},                                   // timer/counter completion flags
    {0x89, 2},                                   // timer/counter present values
    {0x02, 1},                                   // DM bits
    {0x82, 2},                                   // DM words
    {0x06, 1},                                   // task flags
    {0x46, 1},                                   // task flag status
    {0xDC, 4},                                   // index registers
    {0xBC, 2},                                   // data registers
    {0x07, 1},                                   // clock pulses and condition flags
    {0xA0, 2}, {0xA1, 2}, {0xA2, 2}, {0xA3, 2}, {0xA4, 2}, {0xA5, 2}, {0xA6, 2},
    {0xA7, 2}, {0xA8, 2}, {0xA9, 2}, {0xAA, 2}, {0xAB, 2}, {0xAC, 2},  // EM banks 0-12, words
    {0x98, 2},                                   // EM current bank, words
    {0xBC, 2},                                   // data registers again
    {0x20, 1}, {0x21, 1}, {0x22, 1}, {0x23, 1}, {0x24, 1}, {0x25, 1}, {0x26, 1},
    {0x27, 1}, {0x28, 1}, {0x29, 1}, {0x2A, 1}, {0x2B, 1}, {0x2C, 1},  // EM banks 0-12, bits
};

// Several indexes share a code here (0 to 3 are all 0x00, 4 to 7 all 0x80), so an index cannot be
// recovered from a code.
constexpr AreaEntry kCvAreas[kCvAreaCount] = {
    {0x00, 1}, {0x00, 1}, {0x00, 1}, {0x00, 1},
    {0x80, 2}, {0x80, 2}, {0x80, 2}, {0x80, 2},
    {0x01, 1},
    {0x81, 2},
    {0x02, 1},
    {0x82, 2},
    {0x06, 1},
    {0x46, 1},
    {0xDC, 4},
    {0x9C, 2},
    {0x07, 1},
    {0x90, 2}, {0x91, 2}, {0x92, 2}, {0x93, 2}, {0x94, 2}, {0x95, 2}, {0x96, 2}, {0x97, 2},
    {0x98, 2},
    {0x9C, 2},
};

SpinLock g_prefixLock;
SpinLock g_sizeMapLock;
CommandPrefixes g_prefixes;
std::map<uint8_t, AreaEntry> g_sizeMap;

// The first buffer doubles as the built marker for the whole set, which keeps a repeated call from
// appending a second copy. With 01 01 and CS/CJ index 11 the result is 01 01 82.
void BuildSet(ByteBuffer* set, unsigned count, const AreaEntry* areas, uint8_t mrc, uint8_t src) {
    if (set[0].Length() != 0) return;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t bytes[] = {mrc, src, areas[i].code};
        set[i].Append(bytes, sizeof bytes);
    }
}

}  // namespace

unsigned AreaCount(bool cv) { return cv ? kCvAreaCount : kCsCjAreaCount; }

// The index is not checked here, and the limit depends on the family: 30 is valid for CS/CJ but
// past the end for CV.
const AreaEntry& AreaAt(bool cv, unsigned index) { return cv ? kCvAreas[index] : kCsCjAreas[index]; }

bool IsBitArea(uint8_t code) { return code == 0x02 || (code >= 0x30 && code <= 0x33); }

uint8_t GetAreaElementSize(uint8_t code) {
    std::lock_guard<SpinLock> guard(g_sizeMapLock);
    if (g_sizeMap.empty()) {
        // CS/CJ first; CV entries only for codes not seen yet. If building
        // throws, the guard still releases the lock.
        for (const AreaEntry& entry : kCsCjAreas) g_sizeMap.emplace(entry.code, entry);
        // emplace leaves an existing key alone, so repeated codes within a table are harmless too.
        for (const AreaEntry& entry : kCvAreas) g_sizeMap.emplace(entry.code, entry);
    }
    auto it = g_sizeMap.find(code);
    // The size is returned by value, read while the guard is still held. Code 0x9C, present only
    // in the CV table, gives 2.
    return it == g_sizeMap.end() ? 0 : it->second.size;
}

SpinLock& PrefixLock() { return g_prefixLock; }

// Every group tests its own first buffer, so calling this again for a later host adds nothing.
void BuildPrefixesLocked() {
    BuildSet(g_prefixes.csCjRead, kCsCjAreaCount, kCsCjAreas, 0x01, 0x01);
    BuildSet(g_prefixes.csCjWrite, kCsCjAreaCount, kCsCjAreas, 0x01, 0x02);
    BuildSet(g_prefixes.cvRead, kCvAreaCount, kCvAreas, 0x01, 0x01);
    BuildSet(g_prefixes.cvWrite, kCvAreaCount, kCvAreas, 0x01, 0x02);
    if (g_prefixes.programRead.Length() == 0) {
        const uint8_t bytes[] = {0x03, 0x06, 0xFF, 0xFF};
        g_prefixes.programRead.Append(bytes, sizeof bytes);
    }
    if (g_prefixes.programWrite.Length() == 0) {
        const uint8_t bytes[] = {0x03, 0x07, 0xFF, 0xFF};
        g_prefixes.programWrite.Append(bytes, sizeof bytes);
    }
    // Forced set/reset of one bit with a placeholder set/reset code, then the area code.
    const auto buildForced = [](ByteBuffer* set, unsigned count, const AreaEntry* areas) {
        if (set[0].Length() != 0) return;
        for (unsigned i = 0; i < count; ++i) {
            const uint8_t bytes[] = {0x23, 0x01, 0x00, 0x01, 0xFF, 0xFF, areas[i].code};
            set[i].Append(bytes, sizeof bytes);
        }
    };
    buildForced(g_prefixes.csCjForced, kCsCjAreaCount, kCsCjAreas);
    buildForced(g_prefixes.cvForced, kCvAreaCount, kCvAreas);
    // Entry 0 vouches for all four; their order is the operating-mode index: monitor, run, stop,
    // cancel.
    if (g_prefixes.operatingMode[0].Length() == 0) {
        const uint8_t monitor[] = {0x04, 0x01, 0xFF, 0xFF, 0x02};
        const uint8_t run[] = {0x04, 0x01, 0xFF, 0xFF, 0x04};
        const uint8_t stop[] = {0x04, 0x02, 0xFF, 0xFF};
        const uint8_t cancel[] = {0x23, 0x02};
        g_prefixes.operatingMode[0].Append(monitor, sizeof monitor);
        g_prefixes.operatingMode[1].Append(run, sizeof run);
        g_prefixes.operatingMode[2].Append(stop, sizeof stop);
        g_prefixes.operatingMode[3].Append(cancel, sizeof cancel);
    }
}

const CommandPrefixes& Prefixes() { return g_prefixes; }

}  // namespace fins

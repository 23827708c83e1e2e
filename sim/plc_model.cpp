#include "sim/plc_model.h"

#include <string>

#include "platform/civil_date.h"
#include "platform/local_time.h"

#include <algorithm>

namespace finsim {

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

constexpr uint32_t kEmWords = 32768;

}  // namespace

PlcModel::PlcModel(PlcFamily family) : m_family(family), m_program(kProgramWords, 0) {
    if (family == PlcFamily::CSCJ) {
        AddWordArea(0xB0, {{0, 6144}}, 0x30);   // CIO
        AddWordArea(0xB1, {{0, 512}}, 0x31);    // WR
        AddWordArea(0xB2, {{0, 1536}}, 0x32);   // HR
        AddWordArea(0xB3, {{0, 960}}, 0x33);    // AR
        AddWordArea(0x82, {{0, 32768}}, 0x02);  // DM
        AddWordArea(0x89, {{0, 4096}, {0x8000, 4096}});  // timer / counter present values
        AddFlagArea(0x09, {{0, 4096}, {0x8000, 4096}}, 1);
        AddWordArea(0xBC, {{0, 16}});           // data registers
        for (uint8_t bank = 0; bank < 13; ++bank)
            m_emBankStorage.push_back(AddWordArea(static_cast<uint8_t>(0xA0 + bank), {{0, kEmWords}}, 0x20 + bank));
    } else {
        AddWordArea(0x80, {{0, 0x0C00}}, 0x00);  // CIO, CPU bus link and auxiliary words
        AddWordArea(0x82, {{0, 32768}}, 0x02);   // DM
        AddWordArea(0x81, {{0, 1024}, {0x0800, 1024}});
        AddFlagArea(0x01, {{0, 1024}, {0x0800, 1024}}, 1);
        AddWordArea(0x9C, {{0, 16}});
        for (uint8_t bank = 0; bank < 8; ++bank)
            m_emBankStorage.push_back(AddWordArea(static_cast<uint8_t>(0x90 + bank), {{0, kEmWords}}));
    }
    // Areas both families share.
    AddFlagArea(0x06, {{0, 32}}, 32);   // task flags
    AddFlagArea(0x46, {{0, 32}}, 32);   // task flag status
    AddFlagArea(0x07, {{0, 32}}, 16);   // condition flags and clock pulses
    Storage regs;
    regs.regs.assign(16, 0);
    regs.spans = {{0, 16}};
    m_storage.push_back(std::move(regs));
    m_areas[0xDC] = Area{Kind::IndexRegister, static_cast<uint32_t>(m_storage.size() - 1), 0};
    m_areas[0x98] = Area{Kind::Word, kCurrentBank, 0};
}

uint32_t PlcModel::AddWordArea(uint8_t code, std::vector<Span> spans, int bitCode) {
    Storage s;
    uint32_t end = 0;
    for (const Span& span : spans) end = std::max(end, span.first + span.count);
    s.words.assign(end, 0);
    s.spans = std::move(spans);
    m_storage.push_back(std::move(s));
    uint32_t index = static_cast<uint32_t>(m_storage.size() - 1);
    m_areas[code] = Area{Kind::Word, index, 0};
    if (bitCode >= 0) m_areas[static_cast<uint8_t>(bitCode)] = Area{Kind::BitView, index, 0};
    return index;
}

void PlcModel::AddFlagArea(uint8_t code, std::vector<Span> spans, uint32_t stride) {
    Storage s;
    uint32_t end = 0;
    for (const Span& span : spans) end = std::max(end, span.first + span.count);
    s.flags.assign(end, 0);
    s.spans = std::move(spans);
    m_storage.push_back(std::move(s));
    m_areas[code] = Area{Kind::Flag, static_cast<uint32_t>(m_storage.size() - 1), stride};
}

const PlcModel::Area* PlcModel::FindArea(uint8_t code) const {
    auto it = m_areas.find(code);
    return it == m_areas.end() ? nullptr : &it->second;
}

PlcModel::Storage& PlcModel::StorageOf(const Area& area) {
    return m_storage[area.storage == kCurrentBank ? m_emBankStorage[m_currentBank] : area.storage];
}

const PlcModel::Storage& PlcModel::StorageOf(const Area& area) const {
    return m_storage[area.storage == kCurrentBank ? m_emBankStorage[m_currentBank] : area.storage];
}

bool PlcModel::InSpans(const Storage& s, uint32_t first, uint32_t count) {
    for (const Span& span : s.spans) {
        if (first >= span.first && static_cast<uint64_t>(first) + count <= span.first + span.count) return true;
    }
    return false;
}

bool PlcModel::ElementIndex(const Area& area, uint32_t word, uint8_t bit, uint32_t count,
                            uint32_t* index) const {
    const Storage& s = StorageOf(area);
    switch (area.kind) {
        case Kind::Word:
        case Kind::IndexRegister:
            // A word access addresses whole words: its bit byte must be 00.
            if (bit != 0) return false;
            *index = word;
            return InSpans(s, word, count);
        case Kind::BitView: {
            if (bit > 15) return false;
            uint32_t first = word * 16 + bit;
            uint32_t lastWord = (first + (count == 0 ? 0 : count - 1)) / 16;
            *index = first;
            return InSpans(s, word, lastWord - word + 1);
        }
        case Kind::Flag: {
            if (bit >= area.flagStride) return false;
            uint64_t first = static_cast<uint64_t>(word) * area.flagStride + bit;
            if (first > 0xFFFFFFFFu) return false;
            *index = static_cast<uint32_t>(first);
            return InSpans(s, *index, count);
        }
    }
    return false;
}

uint32_t PlcModel::ElementSize(const Area& area) const {
    switch (area.kind) {
        case Kind::Word: return 2;
        case Kind::IndexRegister: return 4;
        default: return 1;
    }
}

uint32_t PlcModel::GetElementLocked(const Area& area, uint32_t index) const {
    const Storage& s = StorageOf(area);
    switch (area.kind) {
        case Kind::Word: return s.words[index];
        case Kind::IndexRegister: return s.regs[index];
        case Kind::BitView: return (s.words[index / 16] >> (index % 16)) & 1u;
        case Kind::Flag: return s.flags[index];
    }
    return 0;
}

void PlcModel::SetElementLocked(const Area& area, uint8_t code, uint32_t index, uint32_t value) {
    Storage& s = StorageOf(area);
    switch (area.kind) {
        case Kind::Word: s.words[index] = static_cast<uint16_t>(value); break;
        case Kind::IndexRegister: s.regs[index] = value; break;
        case Kind::BitView: {
            auto forcedArea = m_forced.find(code);
            if (forcedArea != m_forced.end() && forcedArea->second.count(index)) return;  // forcing wins
            uint16_t mask = static_cast<uint16_t>(1u << (index % 16));
            if (value & 1u)
                s.words[index / 16] = static_cast<uint16_t>(s.words[index / 16] | mask);
            else
                s.words[index / 16] = static_cast<uint16_t>(s.words[index / 16] & ~mask);
            break;
        }
        case Kind::Flag: {
            auto forcedArea = m_forced.find(code);
            if (forcedArea != m_forced.end() && forcedArea->second.count(index)) return;
            s.flags[index] = value ? 1 : 0;
            break;
        }
    }
}

uint16_t PlcModel::Execute(const uint8_t* command, size_t length, std::vector<uint8_t>& data) {
    platform::Lock lock(m_lock);
    data.clear();
    ++m_commands;
    if (length < 2) return kEndTooShort;
    uint16_t code = Be16(command);
    switch (code) {
        case 0x0101: return MemoryRead(command, length, data);
        case 0x0102: return MemoryWrite(command, length);
        case 0x0306: return ProgramRead(command, length, data);
        case 0x0307: return ProgramWrite(command, length, data);
        case 0x0401: return Run(command, length);
        case 0x0402: return Stop(command, length);
        case 0x2301: return ForcedSetReset(command, length);
        case 0x2302: return ForcedCancel(length);
        case 0x0501: return ControllerDataRead(command, length, data);
        case 0x0601: return StatusRead(length, data);
        case 0x0701: return ClockRead(length, data);
        case 0x0702: return ClockWrite(command, length);
        default: return kEndNotSupported;
    }
}

// 01 01, area, word (2), bit, count (2)
uint16_t PlcModel::MemoryRead(const uint8_t* p, size_t n, std::vector<uint8_t>& data) {
    if (n < 8) return kEndTooShort;
    if (n > 8) return kEndTooLong;
    const Area* area = FindArea(p[2]);
    if (area == nullptr) return kEndAreaUnknown;
    uint32_t count = Be16(p + 6);
    uint32_t index = 0;
    if (!ElementIndex(*area, Be16(p + 3), p[5], count, &index)) return kEndAddressRange;
    uint32_t size = ElementSize(*area);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t v = GetElementLocked(*area, index + i);
        for (uint32_t b = size; b-- > 0;) data.push_back(static_cast<uint8_t>(v >> (8 * b)));
    }
    return kEndNormal;
}

// 01 02, area, word (2), bit, count (2), data
uint16_t PlcModel::MemoryWrite(const uint8_t* p, size_t n) {
    if (n < 8) return kEndTooShort;
    const Area* area = FindArea(p[2]);
    if (area == nullptr) return kEndAreaUnknown;
    uint32_t count = Be16(p + 6);
    uint32_t size = ElementSize(*area);
    if (n - 8 != static_cast<size_t>(count) * size) return kEndLengthMismatch;
    uint32_t index = 0;
    if (!ElementIndex(*area, Be16(p + 3), p[5], count, &index)) return kEndAddressRange;
    const uint8_t* d = p + 8;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t v = 0;
        for (uint32_t b = 0; b < size; ++b) v = (v << 8) | *d++;
        SetElementLocked(*area, p[2], index + i, v);
    }
    return kEndNormal;
}

// 03 06, program number (2), beginning word (4), byte count (2)
uint16_t PlcModel::ProgramRead(const uint8_t* p, size_t n, std::vector<uint8_t>& data) {
    if (n < 10) return kEndTooShort;
    if (n > 10) return kEndTooLong;
    if (Be16(p + 2) != 0xFFFF) return kEndParameter;
    uint32_t word = Be32(p + 4);
    uint32_t bytes = Be16(p + 8);
    if (bytes % 2 != 0 || bytes > 996) return kEndAddressRange;
    if (word > kProgramWords || bytes / 2 > kProgramWords - word) return kEndAddressRange;
    data.insert(data.end(), p + 2, p + 8);
    bool last = word + bytes / 2 == kProgramWords;
    Put16(data, bytes | (last ? 0x8000u : 0u));
    for (uint32_t i = 0; i < bytes / 2; ++i) Put16(data, m_program[word + i]);
    return kEndNormal;
}

// 03 07, program number (2), beginning word (4), byte count (2), data
uint16_t PlcModel::ProgramWrite(const uint8_t* p, size_t n, std::vector<uint8_t>& data) {
    if (n < 10) return kEndTooShort;
    if (Be16(p + 2) != 0xFFFF) return kEndParameter;
    uint32_t word = Be32(p + 4);
    uint32_t bytes = Be16(p + 8) & 0x7FFFu;
    if (n - 10 != bytes) return kEndLengthMismatch;
    if (bytes % 2 != 0 || bytes > 996) return kEndAddressRange;
    if (word > kProgramWords || bytes / 2 > kProgramWords - word) return kEndAddressRange;
    for (uint32_t i = 0; i < bytes / 2; ++i) m_program[word + i] = Be16(p + 10 + 2 * i);
    // The response repeats program number, beginning word and byte count.
    data.insert(data.end(), p + 2, p + 10);
    return kEndNormal;
}

// 04 01 [program number (2) [mode]]
uint16_t PlcModel::Run(const uint8_t* p, size_t n) {
    if (n == 3) return kEndTooShort;
    if (n > 5) return kEndTooLong;
    OperatingMode mode = OperatingMode::Monitor;
    if (n == 5) {
        if (p[4] == 0x02)
            mode = OperatingMode::Monitor;
        else if (p[4] == 0x04)
            mode = OperatingMode::Run;
        else
            return kEndParameter;
    }
    m_mode = mode;
    return kEndNormal;
}

// 04 02 [program number (2)]
uint16_t PlcModel::Stop(const uint8_t*, size_t n) {
    if (n == 3) return kEndTooShort;
    if (n > 4) return kEndTooLong;
    m_mode = OperatingMode::Program;
    return kEndNormal;
}

// 23 01, bit count (2), then per bit: set/reset code (2), area, word (2), bit
uint16_t PlcModel::ForcedSetReset(const uint8_t* p, size_t n) {
    if (n < 4) return kEndTooShort;
    uint32_t bits = Be16(p + 2);
    if (bits == 0) return kEndParameter;
    size_t need = 4 + static_cast<size_t>(bits) * 6;
    if (n < need) return kEndTooShort;
    if (n > need) return kEndTooLong;
    struct Item {
        uint16_t action;
        uint8_t code;
        const Area* area;
        uint32_t index;
    };
    std::vector<Item> items;
    for (uint32_t i = 0; i < bits; ++i) {
        const uint8_t* q = p + 4 + 6 * i;
        Item item{Be16(q), q[2], FindArea(q[2]), 0};
        bool forceable = m_family == PlcFamily::CSCJ
                             ? (item.code >= 0x30 && item.code <= 0x33) || item.code == 0x09
                             : item.code == 0x00 || item.code == 0x01;
        if (item.area == nullptr || !forceable) return kEndAreaUnknown;
        if (!ElementIndex(*item.area, Be16(q + 3), q[5], 1, &item.index)) return kEndAddressRange;
        if (item.action != 0x0000 && item.action != 0x0001 && item.action != 0x8000 && item.action != 0x8001 &&
            item.action != 0xFFFF)
            return kEndParameter;
        items.push_back(item);
    }
    for (const Item& item : items) {
        auto& forced = m_forced[item.code];
        forced.erase(item.index);
        switch (item.action) {
            case 0x0000:
            case 0x0001:
                SetElementLocked(*item.area, item.code, item.index, item.action);
                forced[item.index] = item.action == 0x0001;
                break;
            case 0x8000:
            case 0x8001:
                SetElementLocked(*item.area, item.code, item.index, item.action & 1u);
                break;
            default:
                break;  // cancel: the bit keeps its value
        }
        if (forced.empty()) m_forced.erase(item.code);
    }
    return kEndNormal;
}

uint16_t PlcModel::ForcedCancel(size_t n) {
    if (n > 2) return kEndTooLong;
    m_forced.clear();
    return kEndNormal;
}

bool PlcModel::ReadWord(uint8_t wordArea, uint32_t address, uint16_t* value) const {
    platform::Lock lock(m_lock);
    const Area* area = FindArea(wordArea);
    uint32_t index = 0;
    if (area == nullptr || area->kind != Kind::Word || !ElementIndex(*area, address, 0, 1, &index)) return false;
    *value = static_cast<uint16_t>(GetElementLocked(*area, index));
    return true;
}

bool PlcModel::WriteWord(uint8_t wordArea, uint32_t address, uint16_t value) {
    platform::Lock lock(m_lock);
    const Area* area = FindArea(wordArea);
    uint32_t index = 0;
    if (area == nullptr || area->kind != Kind::Word || !ElementIndex(*area, address, 0, 1, &index)) return false;
    SetElementLocked(*area, wordArea, index, value);
    return true;
}

bool PlcModel::ReadElement(uint8_t code, uint32_t word, uint8_t bit, uint32_t* value) const {
    platform::Lock lock(m_lock);
    const Area* area = FindArea(code);
    uint32_t index = 0;
    if (area == nullptr || !ElementIndex(*area, word, bit, 1, &index)) return false;
    *value = GetElementLocked(*area, index);
    return true;
}

bool PlcModel::WriteElement(uint8_t code, uint32_t word, uint8_t bit, uint32_t value) {
    platform::Lock lock(m_lock);
    const Area* area = FindArea(code);
    uint32_t index = 0;
    if (area == nullptr || !ElementIndex(*area, word, bit, 1, &index)) return false;
    SetElementLocked(*area, code, index, value);
    return true;
}

bool PlcModel::ReadProgram(uint32_t word, uint16_t* value) const {
    platform::Lock lock(m_lock);
    if (word >= kProgramWords) return false;
    *value = m_program[word];
    return true;
}

bool PlcModel::WriteProgram(uint32_t word, uint16_t value) {
    platform::Lock lock(m_lock);
    if (word >= kProgramWords) return false;
    m_program[word] = value;
    return true;
}

OperatingMode PlcModel::Mode() const {
    platform::Lock lock(m_lock);
    return m_mode;
}

void PlcModel::SetMode(OperatingMode mode) {
    platform::Lock lock(m_lock);
    m_mode = mode;
}

bool PlcModel::IsForced(uint8_t bitArea, uint32_t word, uint8_t bit, bool* forcedValue) const {
    platform::Lock lock(m_lock);
    const Area* area = FindArea(bitArea);
    uint32_t index = 0;
    if (area == nullptr || !ElementIndex(*area, word, bit, 1, &index)) return false;
    auto forcedArea = m_forced.find(bitArea);
    if (forcedArea == m_forced.end()) return false;
    auto it = forcedArea->second.find(index);
    if (it == forcedArea->second.end()) return false;
    if (forcedValue) *forcedValue = it->second;
    return true;
}

size_t PlcModel::ForcedCount() const {
    platform::Lock lock(m_lock);
    size_t total = 0;
    for (const auto& area : m_forced) total += area.second.size();
    return total;
}

void PlcModel::SetCurrentEmBank(uint8_t bank) {
    platform::Lock lock(m_lock);
    if (bank < m_emBankStorage.size()) m_currentBank = bank;
}

namespace {

using platform::DaysFromCivil;

ClockTime CivilFromSeconds(int64_t seconds) {
    const int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    const int64_t rest = seconds - days * 86400;
    int64_t y = 0;
    unsigned m = 0, d = 0;
    platform::CivilFromDays(days, &y, &m, &d);
    ClockTime t;
    t.year = static_cast<uint16_t>(y);
    t.month = static_cast<uint16_t>(m);
    t.day = static_cast<uint16_t>(d);
    t.hour = static_cast<uint16_t>(rest / 3600);
    t.minute = static_cast<uint16_t>(rest / 60 % 60);
    t.second = static_cast<uint16_t>(rest % 60);
    return t;
}

int64_t SecondsOf(const ClockTime& t) {
    return DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

bool ValidDate(const ClockTime& t) {
    static constexpr uint8_t kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > kDays[t.month - 1]) return false;
    if (t.month == 2 && t.day == 29 && !(t.year % 4 == 0 && (t.year % 100 != 0 || t.year % 400 == 0))) return false;
    return t.hour < 24 && t.minute < 60 && t.second < 60;
}

int64_t LocalSeconds() {
    platform::LocalTime now = platform::GetLocalTime();
    return SecondsOf(ClockTime{now.year, now.month, now.day, now.hour, now.minute, now.second});
}

uint8_t ToBcd(unsigned v) { return static_cast<uint8_t>((v / 10) << 4 | v % 10); }
// A BCD byte's value; -1 when a nibble is above 9.
int FromBcd(uint8_t b) { return (b >> 4) > 9 || (b & 0x0F) > 9 ? -1 : (b >> 4) * 10 + (b & 0x0F); }

}  // namespace

ClockTime PlcModel::ClockLocked() const { return CivilFromSeconds(LocalSeconds() + m_clockOffset); }

ClockTime PlcModel::Clock() const {
    platform::Lock lock(m_lock);
    return ClockLocked();
}

bool PlcModel::SetClock(const ClockTime& time) {
    if (!ValidDate(time)) return false;
    platform::Lock lock(m_lock);
    m_clockOffset = SecondsOf(time) - LocalSeconds();
    return true;
}

void PlcModel::SetErrorWords(uint16_t fatal, uint16_t nonFatal) {
    platform::Lock lock(m_lock);
    m_fatalErrors = fatal;
    m_nonFatalErrors = nonFatal;
}

// 05 01 [data]: 00 reads the model (20 characters, space-filled), the
// version (20), 40 bytes for system use (DIP switches, the largest EM bank)
// and the area data (12 bytes); 01 the CPU Bus Unit configuration (64 bytes,
// no unit mounted), the remote I/O data (2) and the CPU Unit information (1:
// one rack). Without the parameter a CPU answers with all of it.
uint16_t PlcModel::ControllerDataRead(const uint8_t* p, size_t n, std::vector<uint8_t>& data) {
    if (n > 3) return kEndTooLong;
    if (n == 3 && p[2] != 0x00 && p[2] != 0x01) return kEndParameter;
    const bool unitPart = n == 2 || p[2] == 0x00;
    const bool busPart = n == 2 || p[2] == 0x01;
    data.clear();
    if (unitPart) {
        std::string model = ModelName();
        std::string version = kVersion;
        model.resize(20, ' ');
        version.resize(20, ' ');
        data.assign(model.begin(), model.end());
        data.insert(data.end(), version.begin(), version.end());
        std::vector<uint8_t> system(40, 0x00);
        system[1] = static_cast<uint8_t>(m_emBankStorage.size() - 1);  // the largest EM bank number
        data.insert(data.end(), system.begin(), system.end());
        // Program area (K words), bit-addressable I/O memory (K bytes), DM
        // words, timers/counters (x 1024), EM banks without file memory, two
        // unused bytes, no memory card and its size 0.
        const uint8_t area[12] = {0x00, 0x14, 0x17, 0x80, 0x00, 0x08, static_cast<uint8_t>(m_emBankStorage.size()),
                                  0x00, 0x00, 0x00, 0x00, 0x00};
        data.insert(data.end(), area, area + sizeof area);
    }
    if (busPart) {
        data.insert(data.end(), 64, 0x00);  // CPU Bus Unit IDs (none present) and the reserved half
        data.insert(data.end(), {0x00, 0x00});  // no SYSMAC BUS masters
        data.push_back(0x01);                  // one rack: the CPU Rack
    }
    return kEndNormal;
}

// 06 01: status (01 running, 00 stopped), mode, fatal and non-fatal error
// words, message flags, FAL/FALS number, 16 characters of error message.
uint16_t PlcModel::StatusRead(size_t n, std::vector<uint8_t>& data) {
    if (n > 2) return kEndTooLong;
    data.push_back(m_mode == OperatingMode::Program ? 0x00 : 0x01);
    data.push_back(static_cast<uint8_t>(m_mode));
    for (uint16_t word : {m_fatalErrors, m_nonFatalErrors}) {
        data.push_back(static_cast<uint8_t>(word >> 8));
        data.push_back(static_cast<uint8_t>(word));
    }
    data.resize(10, 0x00);
    data.resize(26, ' ');
    return kEndNormal;
}

// 07 01: year (two digits), month, day, hour, minute, second, day of week (0 Sunday), BCD.
uint16_t PlcModel::ClockRead(size_t n, std::vector<uint8_t>& data) {
    if (n > 2) return kEndTooLong;
    const ClockTime t = ClockLocked();
    const int64_t days = DaysFromCivil(t.year, t.month, t.day);
    const unsigned weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    data = {ToBcd(t.year % 100), ToBcd(t.month), ToBcd(t.day), ToBcd(t.hour), ToBcd(t.minute), ToBcd(t.second),
            ToBcd(weekday)};
    return kEndNormal;
}

// 07 02, year, month, day, hour, minute[, second[, day of week]] in BCD; the
// two-digit year counts from 1998 (98, 99) to 2069 as the CPU units do.
uint16_t PlcModel::ClockWrite(const uint8_t* p, size_t n) {
    if (n < 7) return kEndTooShort;
    if (n > 9) return kEndTooLong;
    int fields[7] = {0, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i + 2 < n; ++i) {
        fields[i] = FromBcd(p[2 + i]);
        if (fields[i] < 0) return kEndParameter;
    }
    if (n == 9 && fields[6] > 6) return kEndParameter;
    if (fields[0] >= 70 && fields[0] < 98) return kEndParameter;
    ClockTime t;
    t.year = static_cast<uint16_t>(fields[0] >= 98 ? 1900 + fields[0] : 2000 + fields[0]);
    t.month = static_cast<uint16_t>(fields[1]);
    t.day = static_cast<uint16_t>(fields[2]);
    t.hour = static_cast<uint16_t>(fields[3]);
    t.minute = static_cast<uint16_t>(fields[4]);
    t.second = static_cast<uint16_t>(fields[5]);
    if (!ValidDate(t)) return kEndParameter;
    m_clockOffset = SecondsOf(t) - LocalSeconds();
    return kEndNormal;
}

uint32_t PlcModel::CommandsExecuted() const {
    platform::Lock lock(m_lock);
    return m_commands;
}

}  // namespace finsim

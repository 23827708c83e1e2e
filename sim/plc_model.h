// PlcModel: the memory and state of one simulated Omron PLC of the CS/CJ or CV
// family, and the execution of the FINS commands the driver sends.
//
//  - Memory is kept per area: word areas (2-byte elements), bit areas that are
//    views of a word area (element = word * 16 + bit), flag areas of their own
//    (timer/counter completion flags, task flags, condition flags), the index
//    registers (4-byte elements) and the EM banks (the current bank is 0x98).
//  - Execute runs one FINS command (MRC, SRC, parameters) and returns the end
//    code with the response data that follows it: 0101, 0102, 0306, 0307,
//    0401, 0402, 2301, 2302, and the controller's own data: 0501 (model and
//    version), 0601 (status), 0701 / 0702 (clock). Errors use the PLC's end codes (kEnd*); a word
//    access with a bit number other than 00 is out of range.
//  - Thread-safe: every operation takes the model's lock, so several front ends
//    may share one model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/sync.h"

namespace finsim {

enum class PlcFamily { CSCJ, CV };

enum class OperatingMode : uint8_t { Program = 0x00, Monitor = 0x02, Run = 0x04 };

// FINS end codes the model answers with.
constexpr uint16_t kEndNormal = 0x0000;
constexpr uint16_t kEndNotSupported = 0x0401;   // undefined command
constexpr uint16_t kEndTooLong = 0x1001;        // command longer than its format
constexpr uint16_t kEndTooShort = 0x1002;       // command shorter than its format
constexpr uint16_t kEndLengthMismatch = 0x1003; // data does not match the item count
constexpr uint16_t kEndAreaUnknown = 0x1101;    // area code unknown to this family
constexpr uint16_t kEndAddressRange = 0x1103;   // address, bit or count out of range
constexpr uint16_t kEndResponseTooLong = 0x110B; // the response would exceed the channel's frame
constexpr uint16_t kEndParameter = 0x110C;      // mode or set/reset code not valid

// A date and time of the controller's clock (no time zone: the PLC's own).
struct ClockTime {
    uint16_t year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

class PlcModel {
public:
    static constexpr uint32_t kProgramWords = 0x10000;  // program area, 16-bit words

    explicit PlcModel(PlcFamily family = PlcFamily::CSCJ);
    PlcModel(const PlcModel&) = delete;
    PlcModel& operator=(const PlcModel&) = delete;

    PlcFamily Family() const { return m_family; }

    // One FINS command from its MRC on; data receives what follows the end code.
    uint16_t Execute(const uint8_t* command, size_t length, std::vector<uint8_t>& data);

    // Direct access for tests and front ends. Word areas by their word area
    // code (e.g. 0x82 DM); false when the code or address is not in this family.
    bool ReadWord(uint8_t wordArea, uint32_t address, uint16_t* value) const;
    bool WriteWord(uint8_t wordArea, uint32_t address, uint16_t value);
    // One element of any area (bit, flag, word or index register) as a number.
    bool ReadElement(uint8_t area, uint32_t word, uint8_t bit, uint32_t* value) const;
    bool WriteElement(uint8_t area, uint32_t word, uint8_t bit, uint32_t value);

    bool ReadProgram(uint32_t word, uint16_t* value) const;
    bool WriteProgram(uint32_t word, uint16_t value);

    OperatingMode Mode() const;
    void SetMode(OperatingMode mode);

    // Forced bits by bit area code: (word * 16 + bit) -> forced value.
    bool IsForced(uint8_t bitArea, uint32_t word, uint8_t bit, bool* forcedValue = nullptr) const;
    size_t ForcedCount() const;

    // Number of the EM bank the current-bank area (0x98) shows.
    void SetCurrentEmBank(uint8_t bank);

    // The controller's clock: the local time, moved by what CLOCK WRITE (or
    // SetClock) set; it runs on from there. SetClock refuses an invalid date.
    ClockTime Clock() const;
    bool SetClock(const ClockTime& time);
    // The fatal and non-fatal error words CONTROLLER STATUS READ reports.
    void SetErrorWords(uint16_t fatal, uint16_t nonFatal);
    // What CONTROLLER DATA READ reports as the model and the version.
    const char* ModelName() const { return ModelNameOf(m_family); }
    static const char* ModelNameOf(PlcFamily family) {
        return family == PlcFamily::CV ? "CV1000-CPU01" : "CJ2M-CPU33";
    }
    static constexpr const char* kVersion = "02.00";

    // Commands executed so far (any end code).
    uint32_t CommandsExecuted() const;

private:
    enum class Kind { Word, BitView, Flag, IndexRegister };

    struct Span {
        uint32_t first;
        uint32_t count;
    };
    struct Storage {
        std::vector<uint16_t> words;   // word areas
        std::vector<uint8_t> flags;    // flag areas
        std::vector<uint32_t> regs;    // index registers
        std::vector<Span> spans;       // valid addresses (words, flags or registers)
    };
    struct Area {
        Kind kind;
        uint32_t storage;              // index into m_storage (kCurrentBank: the current EM bank)
        uint32_t flagStride;           // flags: element = word * stride + bit
    };
    static constexpr uint32_t kCurrentBank = 0xFFFFFFFFu;

    // A word area with its own storage and, when bitCode is not negative, a bit view of it.
    uint32_t AddWordArea(uint8_t code, std::vector<Span> spans, int bitCode = -1);
    void AddFlagArea(uint8_t code, std::vector<Span> spans, uint32_t stride);
    const Area* FindArea(uint8_t code) const;
    Storage& StorageOf(const Area& area);
    const Storage& StorageOf(const Area& area) const;
    static bool InSpans(const Storage& s, uint32_t first, uint32_t count);

    // Element index of (word, bit) in the area's own numbering; false when out of range.
    bool ElementIndex(const Area& area, uint32_t word, uint8_t bit, uint32_t count, uint32_t* index) const;
    uint32_t ElementSize(const Area& area) const;
    uint32_t GetElementLocked(const Area& area, uint32_t index) const;
    void SetElementLocked(const Area& area, uint8_t code, uint32_t index, uint32_t value);

    uint16_t MemoryRead(const uint8_t* p, size_t n, std::vector<uint8_t>& data);
    uint16_t MemoryWrite(const uint8_t* p, size_t n);
    uint16_t ProgramRead(const uint8_t* p, size_t n, std::vector<uint8_t>& data);
    uint16_t ProgramWrite(const uint8_t* p, size_t n, std::vector<uint8_t>& data);
    uint16_t Run(const uint8_t* p, size_t n);
    uint16_t Stop(const uint8_t* p, size_t n);
    uint16_t ForcedSetReset(const uint8_t* p, size_t n);
    uint16_t ForcedCancel(size_t n);
    uint16_t ControllerDataRead(const uint8_t* p, size_t n, std::vector<uint8_t>& data);
    uint16_t StatusRead(size_t n, std::vector<uint8_t>& data);
    uint16_t ClockRead(size_t n, std::vector<uint8_t>& data);
    uint16_t ClockWrite(const uint8_t* p, size_t n);
    ClockTime ClockLocked() const;

    PlcFamily m_family;
    mutable platform::CriticalSection m_lock;
    std::vector<Storage> m_storage;
    std::map<uint8_t, Area> m_areas;
    std::vector<uint32_t> m_emBankStorage;  // storage index of EM bank n
    uint8_t m_currentBank = 0;
    std::vector<uint16_t> m_program;
    OperatingMode m_mode = OperatingMode::Program;
    std::map<uint8_t, std::map<uint32_t, bool>> m_forced;  // bit area -> element -> value
    uint32_t m_commands = 0;
    int64_t m_clockOffset = 0;  // seconds the clock runs ahead of the local time
    uint16_t m_fatalErrors = 0;
    uint16_t m_nonFatalErrors = 0;
};

}  // namespace finsim

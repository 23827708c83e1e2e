#include "host/tag_notation.h"

#include <charconv>

#include "halvorn/fins.h"
#include "platform/text.h"

namespace hostcli {
namespace {

using platform::StartsWithNoCase;

// Area of a friendly address: word and bit area indexes of the CS/CJ table.
struct FriendlyArea {
    const char* prefix;
    int wordArea;
    int bitArea;
};

constexpr FriendlyArea kAreas[] = {
    {"CIO", HALVORN_FINS_AREA_CIO, HALVORN_FINS_AREA_CIO_BIT},
    {"W", HALVORN_FINS_AREA_WR, HALVORN_FINS_AREA_WR_BIT},
    {"H", HALVORN_FINS_AREA_HR, HALVORN_FINS_AREA_HR_BIT},
    {"A", HALVORN_FINS_AREA_AR, HALVORN_FINS_AREA_AR_BIT},
    {"D", HALVORN_FINS_AREA_DM, HALVORN_FINS_AREA_DM_BIT},
};
constexpr int kEmWordArea0 = HALVORN_FINS_AREA_EM(0);   // EM bank 0 words; banks 0 to 12 follow
constexpr int kEmBitArea0 = HALVORN_FINS_AREA_EM_BIT(0);  // EM bank 0 bits
constexpr unsigned kEmBanks = 13;

struct DataTypeWord {
    const char* word;
    int type;
};

constexpr DataTypeWord kDataTypes[] = {
    {"u16", HALVORN_FINS_TYPE_U16}, {"i16", HALVORN_FINS_TYPE_I16},     {"bcd", HALVORN_FINS_TYPE_BCD},
    {"i32", HALVORN_FINS_TYPE_I32}, {"u32", HALVORN_FINS_TYPE_U32},     {"bcd32", HALVORN_FINS_TYPE_BCD32},
    {"f32", HALVORN_FINS_TYPE_F32},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Unsigned decimal at s[pos...]; advances pos. false when no digit or above max.
bool ReadNumber(std::string_view s, size_t* pos, uint32_t max, uint32_t* out) {
    size_t start = *pos;
    // v is checked against max after each digit, so it cannot overflow however long the input is.
    // Leading zeros are accepted: "05" reads as 5.
    uint64_t v = 0;
    while (*pos < s.size() && IsDigit(s[*pos])) {
        v = v * 10 + static_cast<unsigned>(s[*pos] - '0');
        if (v > max) return false;
        ++*pos;
    }
    if (*pos == start) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// One tag number: -32768..65535 (values above 32767 are the unsigned form of negatives).
bool ParseTagNumber(std::string_view s, int16_t* out) {
    if (s.empty()) return false;
    int32_t v = 0;
    // from_chars accepts a minus sign but no plus sign or leading blanks, and the end check
    // refuses trailing characters. The value is then kept as 16 bits, so 65535 is stored as -1 and
    // 40000 as -25536.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v < -32768 || v > 65535) return false;
    *out = static_cast<int16_t>(static_cast<uint16_t>(v));
    return true;
}

}  // namespace

namespace {

// The controller's own data of address-list entry 0 (command type 5).
struct ControllerTag {
    const char* name;
    int16_t n2;
};
constexpr int16_t ControllerN2(int area) {
    return HALVORN_FINS_N2(HALVORN_FINS_TYPE_U16, HALVORN_FINS_COMMAND_CONTROLLER, area);
}
constexpr ControllerTag kControllerTags[] = {{"PLC.Model", ControllerN2(HALVORN_FINS_CONTROLLER_MODEL)},
                                             {"PLC.Clock", ControllerN2(HALVORN_FINS_CONTROLLER_CLOCK)},
                                             {"PLC.Status", ControllerN2(HALVORN_FINS_CONTROLLER_STATUS)}};

// Equal length plus a prefix match makes this a whole-text comparison that ignores letter case;
// "PLC.Model2" does not match. The pointer refers to the constant table and stays valid.
const ControllerTag* FindControllerTag(std::string_view text) {
    for (const ControllerTag& t : kControllerTags)
        if (text.size() == std::string_view(t.name).size() && StartsWithNoCase(text, t.name)) return &t;
    return nullptr;
}

}  // namespace

// Deliberately loose: only the start is examined. "D100x" passes, so ParseFriendlyAddress can
// report the mistake, while "Data" has no digit after the D and is taken as a name.
bool LooksLikeFriendlyAddress(std::string_view text) {
    if (FindControllerTag(text) != nullptr) return true;
    for (const FriendlyArea& a : kAreas) {
        size_t n = std::string_view(a.prefix).size();
        if (StartsWithNoCase(text, a.prefix) && text.size() > n && IsDigit(text[n])) return true;
    }
    // The underscore is required as well, so "E2" alone counts as a name, not as an incomplete EM
    // address.
    return StartsWithNoCase(text, "E") && text.size() > 1 && IsDigit(text[1]) &&
           text.find('_') != std::string_view::npos;
}

bool ParseFriendlyAddress(std::string_view text, int16_t n[4], std::string* error) {
    if (const ControllerTag* tag = FindControllerTag(text)) {
        n[0] = 0;
        n[1] = tag->n2;
        n[2] = 0;
        n[3] = 0;
        return true;
    }
    auto fail = [&](const std::string& why) {
        *error = "'" + std::string(text) + "': " + why;
        return false;
    };
    size_t pos = 0;
    int wordArea = -1;
    int bitArea = -1;
    if (StartsWithNoCase(text, "E") && text.size() > 1 && IsDigit(text[1])) {
        pos = 1;
        uint32_t bank = 0;
        if (!ReadNumber(text, &pos, 99, &bank) || pos >= text.size() || text[pos] != '_')
            return fail("an EM address is E<bank>_<word>, e.g. E2_100");
        if (bank >= kEmBanks) return fail("EM bank " + std::to_string(bank) + " does not exist (banks 0 to 12)");
        ++pos;
        wordArea = kEmWordArea0 + static_cast<int>(bank);
        bitArea = kEmBitArea0 + static_cast<int>(bank);
    } else {
        for (const FriendlyArea& a : kAreas) {
            size_t len = std::string_view(a.prefix).size();
            if (StartsWithNoCase(text, a.prefix) && text.size() > len && IsDigit(text[len])) {
                pos = len;
                wordArea = a.wordArea;
                bitArea = a.bitArea;
                break;
            }
        }
        if (wordArea < 0) return fail("unknown memory area (use D, CIO, W, H, A or E<bank>_)");
    }
    uint32_t word = 0;
    if (!ReadNumber(text, &pos, 65535, &word)) return fail("word address must be 0 to 65535");
    bool isBit = false;
    uint32_t bit = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        if (!ReadNumber(text, &pos, 15, &bit)) return fail("bit number must be 0 to 15");
        isBit = true;
    }
    int dataType = 0;
    uint32_t strLength = 0;
    bool typed = false;
    if (pos < text.size() && text[pos] == ':') {
        std::string_view word2 = text.substr(pos + 1);
        typed = true;
        bool known = false;
        for (const DataTypeWord& d : kDataTypes) {
            if (word2 == d.word) {
                dataType = d.type;
                known = true;
            }
        }
        if (!known && word2.substr(0, 3) == "str") {
            size_t p = 3;
            if (!ReadNumber(word2, &p, 511, &strLength) || p != word2.size() || strLength == 0)
                return fail("a text type is str<length>, length 1 to 511 (e.g. :str10)");
            dataType = HALVORN_FINS_TYPE_STRING;
            known = true;
        }
        if (!known) return fail("unknown data type '" + std::string(word2) +
                                "' (use u16, i16, bcd, i32, u32, bcd32, f32 or str<length>)");
        pos = text.size();
    }
    if (pos != text.size()) return fail("unexpected '" + std::string(text.substr(pos)) + "'");
    if (isBit && typed) return fail("a bit address takes no data type");
    int area = isBit ? bitArea : wordArea;
    n[0] = 0;
    n[1] = static_cast<int16_t>(HALVORN_FINS_N2(dataType, HALVORN_FINS_COMMAND_MEMORY, area));
    n[2] = static_cast<int16_t>(static_cast<uint16_t>(word));
    n[3] = static_cast<int16_t>(isBit ? bit : strLength);
    return true;
}

// Works on a local TagSpec that is moved to *out at the end, so a failed parse leaves the caller's
// value as it was.
bool ParseTag(std::string_view text, TagSpec* out, std::string* error) {
    TagSpec tagSpec;
    tagSpec.text = std::string(text);
    auto fail = [&](const std::string& why) {
        *error = "tag '" + std::string(text) + "': " + why;
        return false;
    };
    if (text.empty()) return fail("empty tag");
    std::string_view base = text;
    // The block part is cut off first, so the three forms below see only the plain tag and all
    // accept [BLOCK] and .INDEX alike.
    size_t bracket = text.find('[');
    if (bracket != std::string_view::npos) {
        base = text.substr(0, bracket);
        size_t close = text.find(']', bracket);
        if (close == std::string_view::npos) return fail("missing ']'");
        size_t p = bracket + 1;
        uint32_t block = 0;
        // The number must end exactly at the bracket, which refuses "[10x]" and "[]".
        if (!ReadNumber(text, &p, 65535, &block) || p != close)
            return fail("block size in [] must be a number from 1 to 65535");
        if (block == 0) return fail("block size must be 1 or more");
        tagSpec.hasBlock = true;
        tagSpec.blockSize = static_cast<uint16_t>(block);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            // Starts behind the dot, which the next condition checks first. Indexes count from 0:
            // after [10], .9 is the last one accepted.
            size_t q = 1;
            uint32_t index = 0;
            if (rest[0] != '.' || !ReadNumber(rest, &q, 65535, &index) || q != rest.size())
                return fail("after [BLOCK] only .INDEX may follow");
            if (index >= block)
                return fail("element " + std::to_string(index) + " is outside a block of " + std::to_string(block));
            tagSpec.hasIndex = true;
            tagSpec.index = static_cast<uint16_t>(index);
        }
    }
    if (base.empty()) return fail("missing tag before '['");
    // The first character alone decides, so a tag name cannot begin with a digit or a minus sign.
    if (IsDigit(base[0]) || base[0] == '-') {
        tagSpec.kind = TagSpec::Kind::Numeric;
        size_t start = 0;
        for (int i = 0; i < 4; ++i) {
            // The fourth number takes everything left, so in "0.1.2.3.4" it would be "3.4", which
            // ParseTagNumber refuses.
            size_t dot = i < 3 ? base.find('.', start) : base.size();
            if (dot == std::string_view::npos)
                return fail("numbers are N1.N2.N3.N4 (four numbers), e.g. 0.111.100.0");
            if (!ParseTagNumber(base.substr(start, dot - start), &tagSpec.n[i]))
                return fail("N" + std::to_string(i + 1) + " must be a number from -32768 to 65535");
            start = dot + 1;
        }
    } else if (LooksLikeFriendlyAddress(base)) {
        tagSpec.kind = TagSpec::Kind::Friendly;
        std::string why;
        // The message already quotes the address, so it is passed on without the "tag" prefix that
        // fail would add.
        if (!ParseFriendlyAddress(base, tagSpec.n, &why)) {
            *error = why;
            return false;
        }
    } else {
        tagSpec.kind = TagSpec::Kind::Name;
        // The cast matters where char is signed: bytes of non-ASCII letters would be negative and
        // count as control characters.
        for (char c : base)
            if (static_cast<unsigned char>(c) <= 0x20) return fail("a tag name cannot hold blanks or control characters");
        tagSpec.name = std::string(base);
    }
    *out = std::move(tagSpec);
    return true;
}

std::string NumericTagText(const int16_t n[4], uint16_t blockSize) {
    // N1 -1 is the framework; N2 to N4 are unsigned (D32768 is 0.111.32768.0).
    auto u = [](int16_t v) { return std::to_string(static_cast<uint16_t>(v)); };
    std::string s = std::to_string(n[0]) + "." + u(n[1]) + "." + u(n[2]) + "." + u(n[3]);
    if (blockSize > 0) s += "[" + std::to_string(blockSize) + "]";
    return s;
}

const char* TagNotationHelp() {
    return "Tags:\n"
           "  N1.N2.N3.N4            the four tag numbers, e.g. 0.111.100.0 (DM 100 as an unsigned word);\n"
           "                         N1 = -1 (or 65535) addresses the framework's own tags\n"
           "  TAG[BLOCK]             a block tag of BLOCK elements: 0.111.100.0[10]\n"
           "  TAG[BLOCK].INDEX       element INDEX of the block: 0.111.100.0[10].3\n"
           "  NAME                   a framework tag by name: IO.WorkOnline, IO.LumoxEvent,\n"
           "                         IO.TimeoutMs (see 'browse'); it is validated by the driver\n"
           "  PLC addresses (address-list entry 0; needs a destination, see 'config target'):\n"
           "    D100    DM word 100         D100.05   DM 100 bit 5\n"
           "    CIO10   CIO word 10         CIO10.03  CIO 10 bit 3\n"
           "    W5      WR word 5           H3        HR word 3          A2   AR word 2\n"
           "    E2_100  EM bank 2 word 100  E2_100.1  EM bank 2, word 100 bit 1\n"
           "    A data type may follow a word address: D100:i32 (u16 is the default;\n"
           "    also :i16 :bcd :u32 :bcd32 :f32 and :str10 for a text of 10 characters).\n"
           "    [BLOCK] and .INDEX work here too: D100[10], D100:f32[4].2\n"
           "  The controller's own data (address-list entry 0):\n"
           "    PLC.Model   model and version, a text (0.500.0.0)\n"
           "    PLC.Clock   the clock, a time; written too: write PLC.Clock time:2024-05-17T10:30:00.000Z\n"
           "                (0.501.0.0)\n"
           "    PLC.Status  operating status, mode, fatal and non-fatal error words (0.502.0.0)\n";
}

}  // namespace hostcli

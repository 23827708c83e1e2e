/*
 * Checks that typed settings survive being written as text and read back, and that bad input is
 * refused with a message that leads to its cause. Single values go through FormatValueLiteral and
 * ParseWholeLiteral. Whole files go from text through ParseSettingsText into a document, through
 * BuildSettingsValue and ReadSettingsValue into one array value and out again, and back to text
 * with RenderSettingsText. Further tests run the command itself on files it must not load, and
 * cover the looser words that ParseLooseValue and ParsePlainValue accept. Error messages are
 * mostly compared word for word, so a change of wording has to be made here too.
 */
#include "host/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <cstring>
#include <fstream>
#include <limits>

#include "host/commands.h"
#include "host/value_literal.h"
#include "platform/interrupt.h"
#include "tests/host/run_halvorn.h"

namespace hostcli {
namespace {

// Takes a plain function pointer, so the lambdas in the table cannot capture anything. A value
// that its function leaves untouched stays null, which is what the first case relies on.
HValueRef Make(void (*set)(HVALUE)) {
    HValueRef v = HValueRef::Create();
    set(v.Get());
    return v;
}

// Asks for the size first, then lets the value be written into a buffer of exactly that length.
std::vector<unsigned char> Bytes(HVALUE v) {
    std::vector<unsigned char> b(hvGetSerializedSize(v));
    if (!b.empty()) hvSerialize(v, b.data(), static_cast<uint32_t>(b.size()));
    return b;
}

// Same type and same content (serialized without quality and time: compared field by field).
void ExpectSameValue(HVALUE a, HVALUE b, const std::string& what) {
    // A different type ends only this helper, before the contents are compared; the calling test
    // goes on.
    ASSERT_EQ(hvGetType(a), hvGetType(b)) << what;
    EXPECT_EQ(FormatValueLiteral(a), FormatValueLiteral(b)) << what;
}

struct RoundTripCase {
    const char* name;
    void (*set)(HVALUE);
    const char* literal;  // expected text, nullptr: only check the round trip
};

// The numbers sit at the ends of their ranges, where a wrong width or sign would show. Reals are
// written with the fewest digits that read back exactly: 0.1 for the 32-bit value, but 17 digits
// for 0.1 + 0.2. Inside quotes the signs # and = need no escape, while control characters and
// bytes that are not valid UTF-8 do.
const RoundTripCase kRoundTrips[] = {
    {"null", [](HVALUE) {}, "null"},
    {"i8", [](HVALUE v) { hvSetI8(v, -128); }, "i8:-128"},
    {"u8", [](HVALUE v) { hvSetU8(v, 255); }, "u8:255"},
    {"i16", [](HVALUE v) { hvSetI16(v, -32768); }, "i16:-32768"},
    {"u16", [](HVALUE v) { hvSetU16(v, 65535); }, "u16:65535"},
    {"i32", [](HVALUE v) { hvSetI32(v, INT32_MIN); }, "i32:-2147483648"},
    {"u32", [](HVALUE v) { hvSetU32(v, 4294967295u); }, "u32:4294967295"},
    {"r32", [](HVALUE v) { hvSetR32(v, 0.1f); }, "r32:0.1"},
    {"r64 shortest exact", [](HVALUE v) { hvSetR64(v, 0.1 + 0.2); }, "r64:0.30000000000000004"},
    {"r64 negative zero", [](HVALUE v) { hvSetR64(v, -0.0); }, "r64:-0"},
    {"r64 infinity", [](HVALUE v) { hvSetR64(v, -std::numeric_limits<double>::infinity()); }, "r64:-inf"},
    {"r64 nan keeps its bits", [](HVALUE v) { hvSetR64(v, std::nan("7")); }, nullptr},
    {"str plain", [](HVALUE v) { hvSetStr(v, "Ethernet"); }, "str:'Ethernet'"},
    {"str empty", [](HVALUE v) { hvSetStr(v, ""); }, "str:''"},
    {"str escapes", [](HVALUE v) { hvSetStr(v, "C:\\Logs\\it's\n\t#=\x01"); },
     "str:'C:\\\\Logs\\\\it\\'s\\n\\t#=\\x01'"},
    {"str utf8 kept, bad bytes escaped", [](HVALUE v) { hvSetStr(v, "\xC3\xA9t\xC3\xA9 \xFF"); },
     "str:'\xC3\xA9t\xC3\xA9 \\xff'"},
    {"time", [](HVALUE v) {
         // The first number is in seconds since 1970 and the second in milliseconds. The seconds
         // leave 53375 within the last day, which is 14:49:35, and 250 becomes .250.
         HVTIME t{1766069375u, 250};
         hvSetTime(v, &t);
     }, "time:2025-12-18T14:49:35.250Z"},
    {"array", [](HVALUE v) {
         // An array gets its element count along with its type and is then filled by index; the
         // list in the next case starts at 0 and grows by appending.
         hvSetType(v, HV_ARRAY | HV_U16, 3);
         for (uint32_t i = 0; i < 3; ++i) hvSetElemU16(v, i, static_cast<uint16_t>(i + 1));
     }, nullptr},
    {"list", [](HVALUE v) {
         hvSetType(v, HV_LIST, 0);
         HValueRef item = HValueRef::Create();
         hvSetI32(item.Get(), 7);
         hvListAppend(v, item.Get());
     }, nullptr},
};

class LiteralRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(LiteralRoundTrip, FormatsAndReadsBackTheSameTypeAndContent) {
    const RoundTripCase& c = GetParam();
    HValueRef original = Make(c.set);
    std::string literal = FormatValueLiteral(original.Get());
    // Cases without an expected text, the NaN, the array and the list, are checked by the round
    // trip alone.
    if (c.literal) {
        EXPECT_EQ(literal, c.literal);
    }
    HValueRef back;
    std::string error;
    ASSERT_TRUE(ParseWholeLiteral(literal, &back, &error)) << literal << ": " << error;
    ExpectSameValue(original.Get(), back.Get(), literal);
    // Reals are compared bit by bit as well: a NaN is not equal to itself, and -0.0 equals 0.0, so
    // an ordinary comparison would fail on the first and miss a lost sign on the second.
    if (hvGetType(original.Get()) == HV_R64) {
        double a = 0, b = 0;
        hvGetR64(original.Get(), &a);
        hvGetR64(back.Get(), &b);
        EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a)) << "bits differ for " << literal;
    }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, LiteralRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so every
                             // other character is replaced: "str utf8 kept, bad bytes escaped"
                             // becomes str_utf8_kept__bad_bytes_escaped. Case names have to stay
                             // different from each other after that.
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(SettingsFile, WholeFileRoundTripsThroughTheSettingsValue) {
    // The lines vary on purpose: a leading comment and blank line, a comment after a value, no
    // blanks around the equals sign, an indented line, a quoted name, a null, and a time without
    // milliseconds.
    const std::string text =
        "# my plant\n"
        "\n"
        "IO.Type = str:'Ethernet'\n"
        "IO.TimeoutMs = u32:1000   # after a value\n"
        "  IO.RecoverEnable=i32:1\n"
        "'odd name = #1' = r64:2.5\n"
        "IO.Nothing = null\n"
        "IO.When = time:2026-01-31T12:00:00Z\n";
    SettingsDocument doc;
    std::string error;
    ASSERT_TRUE(ParseSettingsText(text, "s.cfg", &doc, &error)) << error;
    ASSERT_EQ(doc.entries.size(), 6u);
    // Within the quotes the # starts no comment and the = does not end the name.
    EXPECT_EQ(doc.entries[3].name, "odd name = #1");

    HValueRef blob = BuildSettingsValue(doc.entries);
    ASSERT_EQ(hvGetType(blob.Get()), unsigned{HV_ARRAY | HV_VALUE});
    // One header text plus a name and a value for each of the 6 entries make 13. Entry i, counted
    // from 0, has its name at 1 + 2i and its value at 2 + 2i, so IO.TimeoutMs is at 3 and its
    // value at 4.
    ASSERT_EQ(hvGetArraySize(blob.Get()), 13u);
    const char* header = nullptr;
    ASSERT_TRUE(hvGetElemStr(blob.Get(), 0, &header));
    EXPECT_STREQ(header, "Generic Config Data v1.00");
    const char* name = nullptr;
    ASSERT_TRUE(hvGetElemStr(blob.Get(), 3, &name));
    EXPECT_STREQ(name, "IO.TimeoutMs");
    HValueRef element;
    ASSERT_TRUE(hvGetElem(blob.Get(), 4, element.Put()));
    EXPECT_EQ(hvGetType(element.Get()), unsigned{HV_U32});

    std::vector<SettingsEntry> back;
    ASSERT_TRUE(ReadSettingsValue(blob.Get(), &back));
    // The array value has no place for comments, so the leading ones are carried over from the
    // parsed document. The comment behind the time-out value is not kept, as the rendered text
    // below shows.
    SettingsDocument again{doc.leadingComments, back};
    std::string rendered = RenderSettingsText(again);
    EXPECT_EQ(rendered.rfind("# my plant\n\nIO.Type = str:'Ethernet'\nIO.TimeoutMs = u32:1000\n", 0), 0u) << rendered;

    SettingsDocument reread;
    ASSERT_TRUE(ParseSettingsText(rendered, "s.cfg", &reread, &error)) << error;
    ASSERT_EQ(reread.entries.size(), doc.entries.size());
    // Compared index by index, so the order of the parameters has to survive as well.
    for (size_t i = 0; i < doc.entries.size(); ++i) {
        EXPECT_EQ(reread.entries[i].name, doc.entries[i].name);
        ExpectSameValue(reread.entries[i].value.Get(), doc.entries[i].value.Get(), doc.entries[i].name);
    }
    // Rendering again gives the same text: nothing drifts on repeated saves.
    EXPECT_EQ(RenderSettingsText(reread), rendered);
}

TEST(SettingsFile, ReadSettingsValueRefusesWhatIsNoConfiguration) {
    std::vector<SettingsEntry> entries;
    EXPECT_FALSE(ReadSettingsValue(nullptr, &entries));
    HValueRef scalar = HValueRef::Create();
    hvSetU32(scalar.Get(), 1);
    EXPECT_FALSE(ReadSettingsValue(scalar.Get(), &entries));
    HValueRef wrongHeader = HValueRef::Create();
    // By the layout above, one element is a configuration without parameters. The small g in the
    // header is then the only thing wrong, which shows that the header is compared with regard to
    // case.
    hvSetType(wrongHeader.Get(), HV_ARRAY | HV_VALUE, 1);
    hvSetElemStr(wrongHeader.Get(), 0, "generic config data v1.00");
    EXPECT_FALSE(ReadSettingsValue(wrongHeader.Get(), &entries));
}

struct DamagedCase {
    const char* text;
    const char* error;
};

const DamagedCase kDamaged[] = {
    {"IO.A = u32:1\n\n# c\n\n\n\nIO.B = u64:3\n", "s.cfg:7: unknown type 'u64'"},
    {"IO.A u32:1\n", "s.cfg:1: expected '=' after the parameter name 'IO.A'"},
    {"= u32:1\n", "s.cfg:1: expected a parameter name before '='"},
    {"IO.A = u32\n", "s.cfg:1: missing ':' after type 'u32'"},
    {"IO.A = u16:65536\n", "s.cfg:1: value '65536' is out of range for u16 (0 to 65535)"},
    {"IO.A = i32:12abc\n", "s.cfg:1: value '12abc' is not a valid i32 number"},
    {"IO.A = str:'open\n", "s.cfg:1: text has no closing quote"},
    {"IO.A = str:'C:\\Logs'\n", "s.cfg:1: unknown escape '\\L' (write \\\\ for a backslash)"},
    {"IO.A = str:'a\\x00b'\n", "s.cfg:1: a text cannot hold the character \\x00"},
    {"IO.A = str:'a' b\n", "s.cfg:1: unexpected text after the value: 'b'"},
    {"IO.A = str:Ethernet\n", "s.cfg:1: text must be in single quotes, e.g. 'Ethernet'"},
    {"IO.A = time:2026-02-30T00:00:00Z\n", "s.cfg:1: time '2026-02-30T00:00:00Z' is not a valid date and time"},
    {"IO.A = hv:0g\n", "s.cfg:1: hv: holds a character that is not a hexadecimal digit"},
    {"IO.A = hv:00112233\n", "s.cfg:1: hv: data is not a serialized host value"},
    {"IO.A =\n", "s.cfg:1: missing value (write TYPE:VALUE, e.g. u32:1000 or str:'text')"},
    {"IO.Timeout = u32:1\nio.timeout = u32:2\n", "s.cfg:2: parameter 'io.timeout' is already set on line 1"},
};

class DamagedSettings : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedSettings, AreRefusedNamingFileAndLine) {
    SettingsDocument doc;
    std::string error;
    EXPECT_FALSE(ParseSettingsText(GetParam().text, "s.cfg", &doc, &error));
    EXPECT_EQ(error, GetParam().error);
}

// No names are given here, so the cases are numbered by position; one added in the middle shifts
// the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Lines, DamagedSettings, ::testing::ValuesIn(kDamaged));

TEST(SettingsFile, ByteOrderMarkCrLfLinesAndSerializedValuesLoad) {
    HValueRef array = HValueRef::Create();
    hvSetType(array.Get(), HV_ARRAY | HV_STR, 2);
    hvSetElemStr(array.Get(), 0, "a");
    hvSetElemStr(array.Get(), 1, "b");
    // The byte order mark stands directly before the first name and both lines end in CR LF. A
    // carriage return left on the second line would count as part of the value and make u8:3
    // unreadable.
    std::string text = "\xEF\xBB\xBFIO.List = " + FormatValueLiteral(array.Get()) + "\r\nIO.X = u8:3\r\n";
    SettingsDocument doc;
    std::string error;
    ASSERT_TRUE(ParseSettingsText(text, "s.cfg", &doc, &error)) << error;
    ASSERT_EQ(doc.entries.size(), 2u);
    // Compared by serialized bytes, which covers both strings of the array and its type.
    EXPECT_EQ(Bytes(doc.entries[0].value.Get()), Bytes(array.Get()));
    EXPECT_EQ(FormatValueLiteral(doc.entries[1].value.Get()), "u8:3");
}

// Many parameters load in time linear in their number (a name search per
// line took minutes here), and a repeated name still names its first line.
TEST(SettingsFile, ManyParametersLoadAndARepeatedNameNamesItsFirstLine) {
    constexpr int kLines = 50000;
    std::string text;
    for (int i = 0; i < kLines; ++i) text += "My.Key" + std::to_string(i) + " = u32:" + std::to_string(i) + "\n";
    SettingsDocument doc;
    std::string error;
    ASSERT_TRUE(ParseSettingsText(text, "s.cfg", &doc, &error)) << error;
    ASSERT_EQ(doc.entries.size(), static_cast<size_t>(kLines));

    HValueRef blob = BuildSettingsValue(doc.entries);
    std::vector<SettingsEntry> back;
    ASSERT_TRUE(ReadSettingsValue(blob.Get(), &back));
    ASSERT_EQ(back.size(), static_cast<size_t>(kLines));
    EXPECT_EQ(back[kLines - 1].name, "My.Key" + std::to_string(kLines - 1));

    text += "MY.KEY77 = u32:1\n";
    EXPECT_FALSE(ParseSettingsText(text, "s.cfg", &doc, &error));
    EXPECT_EQ(error, "s.cfg:" + std::to_string(kLines + 1) + ": parameter 'MY.KEY77' is already set on line 78");
}

TEST(SettingsFile, ParsingStopsWhenAskedTo) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "My.Key" + std::to_string(i) + " = u32:1\n";
    SettingsDocument doc;
    std::string error;
    EXPECT_FALSE(ParseSettingsText(text, "s.cfg", &doc, &error, [] { return true; }));
    EXPECT_EQ(error, "s.cfg:1024: reading was interrupted");
    EXPECT_TRUE(ParseSettingsText(text, "s.cfg", &doc, &error, [] { return false; })) << error;
}

// Ctrl-C while a large settings file loads ends the command as an interrupt
// (status 130), not as a damaged file. Run in a child of its own: the
// interrupt stays set for the rest of a process.
TEST(SettingsFileDeathTest, AnInterruptedLoadExitsAsInterrupted) {
    // In this style the child starts the test program anew and runs this test up to EXPECT_EXIT,
    // instead of going on from a fork of a process that may have threads. It thus makes a
    // directory and file of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char pattern[] = "/tmp/halvorn-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern, path = dir + "/s.cfg";
    {
        // The block closes the stream, so the whole file is on disk before it is loaded. Its 5000
        // lines take the parser past the point where it asks whether to stop.
        std::ofstream out(path);
        for (int i = 0; i < 5000; ++i) out << "My.Key" << i << " = u32:1\n";
    }
    auto interruptedLoad = [&] {
        // Has to come before the signal is raised, because SIGINT would otherwise end the process
        // by its default action.
        platform::InstallInterruptHandling();
        kill(getpid(), SIGINT);  // to the process, where the watcher takes it
        // Waits until the interrupt is registered, so that it is certain to be set before the load
        // begins. If it does not arrive, status 3 keeps that apart from the expected 130.
        if (!platform::InterruptEvent().Wait(10000)) std::_Exit(3);
        std::ostringstream out, err;
        const int status = hostcli::RunHalvorn({"--settings", path, "config", "show"}, out, err);
        // EXPECT_EXIT matches its pattern against the child's real standard error, so the text
        // collected in the string stream has to be copied there. It gets out in spite of _Exit,
        // since stderr is not buffered.
        std::fputs(err.str().c_str(), stderr);
        std::_Exit(status);
    };
    // 130 is 128 plus 2, the number of SIGINT.
    EXPECT_EXIT(interruptedLoad(), ::testing::ExitedWithCode(130), "cannot read .*interrupted");
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// Whatever is not a regular file of a sensible size is refused at once, the
// message naming it: no waiting for a FIFO's writer, no reading a device
// until memory runs out.
TEST(SettingsFile, TheCommandRefusesWhatIsNoRegularFileOrTooLarge) {
    char pattern[] = "/tmp/halvorn-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string fifo = dir + "/fifo.cfg", large = dir + "/large.cfg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        std::ofstream out(large, std::ios::binary);
        std::string line = "# " + std::string(1000, 'x') + "\n";
        // n counts the bytes already written. Since the loop still runs when n equals the limit,
        // the file ends 1 to 1003 bytes above it, 1003 being the length of a line. The lines are
        // valid comments, so size is the only reason for refusing the file.
        for (size_t n = 0; n <= kMaxSettingsFileBytes; n += line.size()) out << line;
    }
    struct Case {
        std::string path, reason;
        std::vector<std::string> command;
    };
    // The FIFO is tried with init --force too, because a command that is about to overwrite the
    // file must refuse it just as one that reads it does.
    const Case cases[] = {
        {"/dev/zero", "not a regular file", {"config", "show"}},
        {fifo, "not a regular file", {"config", "show"}},
        {fifo, "not a regular file", {"config", "init", "--force"}},
        {dir, "not a regular file", {"config", "show"}},
        {large, "larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes", {"config", "show"}},
    };
    for (const Case& c : cases) {
        // Adds path and command to any failure message below, as the FIFO appears in two cases.
        SCOPED_TRACE(c.path + " " + c.command[1]);
        std::vector<std::string> args = {std::string(HALVORN_BIN_DIR) + "/halvorn", "--settings", c.path};
        args.insert(args.end(), c.command.begin(), c.command.end());
        testing::ProcessResult r = testing::RunProcess(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "halvorn: cannot read " + c.path + ": " + c.reason + "\n");
    }
    struct stat st {};
    EXPECT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));  // config init left it alone
    unlink(fifo.c_str());
    unlink(large.c_str());
    rmdir(dir.c_str());
}

struct LooseCase {
    const char* text;
    // The value type wanted when the word itself names none; HV_NULL gives no hint.
    unsigned hint;
    const char* literal;
};

TEST(LooseValues, FollowTheTypedFormTheHintOrTheShapeOfTheWord) {
    const LooseCase cases[] = {
        {"5", HV_NULL, "i32:5"},
        {"-7", HV_NULL, "i32:-7"},
        {"3000000000", HV_NULL, "u32:3000000000"},
        {"2.5", HV_NULL, "r64:2.5"},
        {"hello", HV_NULL, "str:'hello'"},
        {"'a b'", HV_NULL, "str:'a b'"},
        {"u16:9", HV_NULL, "u16:9"},
        {"str:'5'", HV_U32, "str:'5'"},
        {"5", HV_STR, "str:'5'"},
        {"5", HV_U32, "u32:5"},
        {"null", HV_NULL, "null"},
        {"udp://x", HV_NULL, "str:'udp://x'"},
    };
    for (const LooseCase& c : cases) {
        HValueRef v;
        std::string error;
        ASSERT_TRUE(ParseLooseValue(c.text, c.hint, &v, &error)) << c.text << ": " << error;
        EXPECT_EQ(FormatValueLiteral(v.Get()), c.literal) << c.text;
    }
    HValueRef v;
    std::string error;
    // A hint is binding: -1 does not fall back to i32 when u32 is wanted. Without a hint, a whole
    // number beyond the u32 range is refused, not turned into a real or a text.
    EXPECT_FALSE(ParseLooseValue("-1", HV_U32, &v, &error));
    EXPECT_FALSE(ParseLooseValue("99999999999", HV_NULL, &v, &error));
}

TEST(LooseValues, BooleansAreStoredAsI32) {
    for (const char* t : {"true", "on", "1", "yes"}) {
        HValueRef v;
        std::string error;
        ASSERT_TRUE(ParsePlainValue(LiteralType::Bool, t, &v, &error)) << t;
        EXPECT_EQ(FormatValueLiteral(v.Get()), "i32:1");
    }
    HValueRef v;
    std::string error;
    // A word that is not known is an error and is not taken as false.
    EXPECT_FALSE(ParsePlainValue(LiteralType::Bool, "maybe", &v, &error));
    LiteralType t{};
    EXPECT_FALSE(ParseLiteralType("bool", false, &t)) << "bool is no stored type";
}

}  // namespace
}  // namespace hostcli

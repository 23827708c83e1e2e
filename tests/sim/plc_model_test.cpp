// The PLC model: memory of both families (bit views, flags, index registers,
// EM banks), program area, operating mode, forced bits and the end codes of
// malformed or misaddressed commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/plc_model.h"

using finsim::OperatingMode;
using finsim::PlcFamily;
using finsim::PlcModel;
using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;

namespace {

struct Result {
    uint16_t end;
    Bytes data;
};

Result Exec(PlcModel& plc, const Bytes& command) {
    Result r{};
    r.end = plc.Execute(command.data(), command.size(), r.data);
    return r;
}

TEST(PlcModel, WordWriteThenReadRoundTripsBigEndian) {
    PlcModel plc;
    Result w = Exec(plc, {0x01, 0x02, 0x82, 0x00, 0x64, 0x00, 0x00, 0x02, 0x12, 0x34, 0xAB, 0xCD});
    EXPECT_EQ(w.end, finsim::kEndNormal);
    uint16_t word = 0;
    ASSERT_TRUE(plc.ReadWord(0x82, 101, &word));
    EXPECT_EQ(word, 0xABCD);
    Result r = Exec(plc, {0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x02});
    EXPECT_EQ(r.end, finsim::kEndNormal);
    EXPECT_EQ(r.data, (Bytes{0x12, 0x34, 0xAB, 0xCD}));
}

TEST(PlcModel, BitAreasAreViewsOfTheirWords) {
    PlcModel plc;
    // CIO 10.03 set through the bit area shows in CIO word 10.
    EXPECT_EQ(Exec(plc, {0x01, 0x02, 0x30, 0x00, 0x0A, 0x03, 0x00, 0x01, 0x01}).end, finsim::kEndNormal);
    uint16_t word = 0;
    ASSERT_TRUE(plc.ReadWord(0xB0, 10, &word));
    EXPECT_EQ(word, 0x0008);
    // Bits run on into the next word: 10.15, 11.00, 11.01.
    plc.WriteWord(0xB0, 11, 0x0003);
    plc.WriteWord(0xB0, 10, 0x8000);
    EXPECT_EQ(Exec(plc, {0x01, 0x01, 0x30, 0x00, 0x0A, 0x0F, 0x00, 0x03}).data, (Bytes{1, 1, 1}));
    // DM bits and EM bits view DM and EM words.
    plc.WriteWord(0x82, 5, 0x0004);
    EXPECT_EQ(Exec(plc, {0x01, 0x01, 0x02, 0x00, 0x05, 0x02, 0x00, 0x01}).data, (Bytes{1}));
    plc.WriteWord(0xA3, 7, 0x0001);
    EXPECT_EQ(Exec(plc, {0x01, 0x01, 0x23, 0x00, 0x07, 0x00, 0x00, 0x01}).data, (Bytes{1}));
}

TEST(PlcModel, IndexRegistersHoldFourBytes) {
    PlcModel plc;
    EXPECT_EQ(Exec(plc, {0x01, 0x02, 0xDC, 0x00, 0x02, 0x00, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44}).end,
              finsim::kEndNormal);
    uint32_t v = 0;
    ASSERT_TRUE(plc.ReadElement(0xDC, 2, 0, &v));
    EXPECT_EQ(v, 0x11223344u);
    EXPECT_EQ(Exec(plc, {0x01, 0x01, 0xDC, 0x00, 0x02, 0x00, 0x00, 0x01}).data, (Bytes{0x11, 0x22, 0x33, 0x44}));
}

TEST(PlcModel, TimerCounterFlagsAndValuesAreSeparate) {
    PlcModel plc;
    ASSERT_TRUE(plc.WriteElement(0x09, 0x8005, 0, 1));  // counter 5 completed
    ASSERT_TRUE(plc.WriteWord(0x89, 0x8005, 0x0123));
    EXPECT_EQ(Exec(plc, {0x01, 0x01, 0x09, 0x80, 0x04, 0x00, 0x00, 0x02}).data, (Bytes{0, 1}));
    EXPECT_EQ(Exec(plc, {0x01, 0x01, 0x89, 0x80, 0x05, 0x00, 0x00, 0x01}).data, (Bytes{0x01, 0x23}));
    // Between the timer and the counter numbers there is nothing.
    EXPECT_EQ(Exec(plc, {0x01, 0x01, 0x89, 0x20, 0x00, 0x00, 0x00, 0x01}).end, finsim::kEndAddressRange);
}

TEST(PlcModel, CurrentEmBankFollowsTheSelectedBank) {
    PlcModel plc;
    plc.WriteWord(0xA2, 100, 0x2222);
    plc.WriteWord(0xA0, 100, 0x0000);
    plc.SetCurrentEmBank(2);
    EXPECT_EQ(Exec(plc, {0x01, 0x01, 0x98, 0x00, 0x64, 0x00, 0x00, 0x01}).data, (Bytes{0x22, 0x22}));
}

TEST(PlcModel, CvFamilyHasItsOwnAreaCodes) {
    PlcModel plc(PlcFamily::CV);
    EXPECT_EQ(Exec(plc, {0x01, 0x02, 0x00, 0x00, 0x0A, 0x03, 0x00, 0x01, 0x01}).end, finsim::kEndNormal);
    uint16_t word = 0;
    ASSERT_TRUE(plc.ReadWord(0x80, 10, &word));
    EXPECT_EQ(word, 0x0008);
    EXPECT_EQ(Exec(plc, {0x01, 0x01, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x01}).end, finsim::kEndAreaUnknown);
    EXPECT_EQ(Exec(plc, {0x01, 0x01, 0x97, 0x00, 0x00, 0x00, 0x00, 0x01}).end, finsim::kEndNormal);
    EXPECT_EQ(Exec(plc, {0x01, 0x01, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x01}).end, finsim::kEndAreaUnknown);
}

// The controller's own data: model and version, status, and a clock that
// keeps what CLOCK WRITE set and runs on.
TEST(PlcModelTest, ControllerDataStatusAndClock) {
    PlcModel plc;
    // 00: model, version, system use and area data; 01: CPU Bus Unit
    // configuration, remote I/O data and CPU Unit information; nothing: all of it.
    const Result unit = Exec(plc, {0x05, 0x01, 0x00});
    const Result bus = Exec(plc, {0x05, 0x01, 0x01});
    const Result all = Exec(plc, {0x05, 0x01});
    for (const Result* r : {&unit, &bus, &all}) ASSERT_EQ(r->end, finsim::kEndNormal);
    ASSERT_EQ(unit.data.size(), 20u + 20u + 40u + 12u);
    ASSERT_EQ(bus.data.size(), 64u + 2u + 1u);
    EXPECT_EQ(std::string(unit.data.begin(), unit.data.begin() + 20), std::string("CJ2M-CPU33") + std::string(10, ' '));
    EXPECT_EQ(std::string(unit.data.begin() + 20, unit.data.begin() + 40), std::string("02.00") + std::string(15, ' '));
    EXPECT_EQ(unit.data[41], 12);  // the largest EM bank
    EXPECT_THAT(Bytes(unit.data.begin() + 80, unit.data.begin() + 86), ElementsAre(0x00, 0x14, 0x17, 0x80, 0x00, 0x08));
    EXPECT_EQ(bus.data.back(), 0x01);  // one rack
    Bytes both = unit.data;
    both.insert(both.end(), bus.data.begin(), bus.data.end());
    EXPECT_EQ(all.data, both);

    plc.SetMode(finsim::OperatingMode::Monitor);
    plc.SetErrorWords(0x0100, 0x8002);
    Result status = Exec(plc, {0x06, 0x01});
    ASSERT_EQ(status.end, finsim::kEndNormal);
    ASSERT_EQ(status.data.size(), 26u);
    EXPECT_THAT(Bytes(status.data.begin(), status.data.begin() + 6), ElementsAre(0x01, 0x02, 0x01, 0x00, 0x80, 0x02));

    // Friday 17 May 2024, 12:30:45; without a day of week, which the clock works out.
    ASSERT_EQ(Exec(plc, {0x07, 0x02, 0x24, 0x05, 0x17, 0x12, 0x30, 0x45}).end, finsim::kEndNormal);
    Result clock = Exec(plc, {0x07, 0x01});
    ASSERT_EQ(clock.end, finsim::kEndNormal);
    ASSERT_EQ(clock.data.size(), 7u);
    EXPECT_THAT(Bytes(clock.data.begin(), clock.data.begin() + 5), ElementsAre(0x24, 0x05, 0x17, 0x12, 0x30));
    EXPECT_EQ(clock.data[6], 0x05);
    EXPECT_EQ(plc.Clock().year, 2024);
    // 1998 and 1999 are written as 98 and 99.
    ASSERT_EQ(Exec(plc, {0x07, 0x02, 0x99, 0x12, 0x31, 0x23, 0x59}).end, finsim::kEndNormal);
    EXPECT_EQ(plc.Clock().year, 1999);
    EXPECT_FALSE(plc.SetClock(finsim::ClockTime{2023, 2, 29, 0, 0, 0}));
}

struct EndCodeCase {
    const char* what;
    Bytes command;
    uint16_t end;
};

class PlcModelEndCodes : public ::testing::TestWithParam<EndCodeCase> {};

TEST_P(PlcModelEndCodes, AnswersWithThePlcEndCode) {
    PlcModel plc;
    Result r = Exec(plc, GetParam().command);
    EXPECT_EQ(r.end, GetParam().end) << GetParam().what;
    if (r.end != finsim::kEndNormal) {
        EXPECT_TRUE(r.data.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PlcModelEndCodes,
    ::testing::Values(
        EndCodeCase{"unknown command", {0x05, 0x02}, finsim::kEndNotSupported},
        EndCodeCase{"controller data, other parameter", {0x05, 0x01, 0x02}, finsim::kEndParameter},
        EndCodeCase{"controller data too long", {0x05, 0x01, 0x00, 0x00}, finsim::kEndTooLong},
        EndCodeCase{"status too long", {0x06, 0x01, 0x00}, finsim::kEndTooLong},
        EndCodeCase{"clock read too long", {0x07, 0x01, 0x00}, finsim::kEndTooLong},
        EndCodeCase{"clock write without minute", {0x07, 0x02, 0x24, 0x05, 0x17, 0x12}, finsim::kEndTooShort},
        EndCodeCase{"clock write too long", {0x07, 0x02, 0x24, 0x05, 0x17, 0x12, 0x30, 0x00, 0x05, 0x00},
                    finsim::kEndTooLong},
        EndCodeCase{"clock write month 13", {0x07, 0x02, 0x24, 0x13, 0x17, 0x12, 0x30}, finsim::kEndParameter},
        EndCodeCase{"clock write 30 February", {0x07, 0x02, 0x24, 0x02, 0x30, 0x12, 0x30}, finsim::kEndParameter},
        EndCodeCase{"clock write year 75", {0x07, 0x02, 0x75, 0x05, 0x17, 0x12, 0x30}, finsim::kEndParameter},
        EndCodeCase{"clock write not BCD", {0x07, 0x02, 0x24, 0x05, 0x1A, 0x12, 0x30}, finsim::kEndParameter},
        EndCodeCase{"clock write day of week 7", {0x07, 0x02, 0x24, 0x05, 0x17, 0x12, 0x30, 0x00, 0x07},
                    finsim::kEndParameter},
        EndCodeCase{"one byte", {0x01}, finsim::kEndTooShort},
        EndCodeCase{"unknown area", {0x01, 0x01, 0x55, 0x00, 0x00, 0x00, 0x00, 0x01}, finsim::kEndAreaUnknown},
        EndCodeCase{"read too short", {0x01, 0x01, 0x82, 0x00, 0x00, 0x00, 0x00}, finsim::kEndTooShort},
        EndCodeCase{"read too long", {0x01, 0x01, 0x82, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, finsim::kEndTooLong},
        EndCodeCase{"DM past its end", {0x01, 0x01, 0x82, 0x7F, 0xFF, 0x00, 0x00, 0x02}, finsim::kEndAddressRange},
        EndCodeCase{"bit number 16", {0x01, 0x01, 0x30, 0x00, 0x00, 0x10, 0x00, 0x01}, finsim::kEndAddressRange},
        EndCodeCase{"word read with a bit number", {0x01, 0x01, 0x82, 0x00, 0x64, 0x0A, 0x00, 0x05},
                    finsim::kEndAddressRange},
        EndCodeCase{"word write with a bit number", {0x01, 0x02, 0xB0, 0x00, 0x0A, 0x01, 0x00, 0x01, 0x12, 0x34},
                    finsim::kEndAddressRange},
        EndCodeCase{"index register with a bit number", {0x01, 0x01, 0xDC, 0x00, 0x00, 0x01, 0x00, 0x01},
                    finsim::kEndAddressRange},
        EndCodeCase{"write data short", {0x01, 0x02, 0x82, 0x00, 0x00, 0x00, 0x00, 0x02, 0x12, 0x34},
                    finsim::kEndLengthMismatch},
        EndCodeCase{"write data long", {0x01, 0x02, 0x82, 0x00, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56},
                    finsim::kEndLengthMismatch},
        EndCodeCase{"program read short", {0x03, 0x06, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}, finsim::kEndTooShort},
        EndCodeCase{"program past its end", {0x03, 0x06, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x04},
                    finsim::kEndAddressRange},
        EndCodeCase{"run with bad mode", {0x04, 0x01, 0xFF, 0xFF, 0x07}, finsim::kEndParameter},
        EndCodeCase{"run too long", {0x04, 0x01, 0xFF, 0xFF, 0x02, 0x00}, finsim::kEndTooLong},
        EndCodeCase{"stop too long", {0x04, 0x02, 0xFF, 0xFF, 0x00}, finsim::kEndTooLong},
        EndCodeCase{"forced on a word area", {0x23, 0x01, 0x00, 0x01, 0x00, 0x01, 0xB0, 0x00, 0x05, 0x00},
                    finsim::kEndAreaUnknown},
        EndCodeCase{"forced short", {0x23, 0x01, 0x00, 0x01, 0x00, 0x01, 0x30, 0x00, 0x05}, finsim::kEndTooShort},
        EndCodeCase{"forced bad set/reset code", {0x23, 0x01, 0x00, 0x01, 0x12, 0x34, 0x30, 0x00, 0x05, 0x07},
                    finsim::kEndParameter},
        EndCodeCase{"cancel too long", {0x23, 0x02, 0x00}, finsim::kEndTooLong}));

TEST(PlcModel, ProgramAreaReadsBackWhatWasWritten) {
    PlcModel plc;
    Result w = Exec(plc, {0x03, 0x07, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x10, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF});
    EXPECT_EQ(w.end, finsim::kEndNormal);
    // The write response repeats program number, beginning word and byte count.
    EXPECT_EQ(w.data, (Bytes{0xFF, 0xFF, 0x00, 0x00, 0x00, 0x10, 0x00, 0x04}));
    Result r = Exec(plc, {0x03, 0x06, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x10, 0x00, 0x04});
    EXPECT_EQ(r.data, (Bytes{0xFF, 0xFF, 0x00, 0x00, 0x00, 0x10, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}));
    // Reading up to the last word sets the last-data flag.
    Result last = Exec(plc, {0x03, 0x06, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x04});
    EXPECT_EQ(last.data[6], 0x80);
}

TEST(PlcModel, RunAndStopChangeTheOperatingMode) {
    PlcModel plc;
    EXPECT_EQ(plc.Mode(), OperatingMode::Program);
    Exec(plc, {0x04, 0x01, 0xFF, 0xFF, 0x04});
    EXPECT_EQ(plc.Mode(), OperatingMode::Run);
    Exec(plc, {0x04, 0x01, 0xFF, 0xFF, 0x02});
    EXPECT_EQ(plc.Mode(), OperatingMode::Monitor);
    Exec(plc, {0x04, 0x02, 0xFF, 0xFF});
    EXPECT_EQ(plc.Mode(), OperatingMode::Program);
}

TEST(PlcModel, ForcedBitsWinOverWritesUntilReleased) {
    PlcModel plc;
    // Forced set of CIO 5.07.
    EXPECT_EQ(Exec(plc, {0x23, 0x01, 0x00, 0x01, 0x00, 0x01, 0x30, 0x00, 0x05, 0x07}).end, finsim::kEndNormal);
    bool forcedValue = false;
    EXPECT_TRUE(plc.IsForced(0x30, 5, 7, &forcedValue));
    EXPECT_TRUE(forcedValue);
    Exec(plc, {0x01, 0x02, 0x30, 0x00, 0x05, 0x07, 0x00, 0x01, 0x00});
    uint32_t bit = 0;
    plc.ReadElement(0x30, 5, 7, &bit);
    EXPECT_EQ(bit, 1u);
    // 0x8000 releases the bit and turns it off.
    Exec(plc, {0x23, 0x01, 0x00, 0x01, 0x80, 0x00, 0x30, 0x00, 0x05, 0x07});
    EXPECT_FALSE(plc.IsForced(0x30, 5, 7));
    plc.ReadElement(0x30, 5, 7, &bit);
    EXPECT_EQ(bit, 0u);
    // Forced reset, then cancel of all forcing.
    Exec(plc, {0x23, 0x01, 0x00, 0x01, 0x00, 0x00, 0x31, 0x00, 0x01, 0x00});
    EXPECT_EQ(plc.ForcedCount(), 1u);
    EXPECT_EQ(Exec(plc, {0x23, 0x02}).end, finsim::kEndNormal);
    EXPECT_EQ(plc.ForcedCount(), 0u);
}

TEST(PlcModel, ForcedSetResetOfSeveralBitsIsAllOrNothing) {
    PlcModel plc;
    // Second bit has a bad address: nothing is forced.
    Result r = Exec(plc, {0x23, 0x01, 0x00, 0x02, 0x00, 0x01, 0x30, 0x00, 0x05, 0x07, 0x00, 0x01, 0x30, 0xFF,
                         0xFF, 0x00});
    EXPECT_EQ(r.end, finsim::kEndAddressRange);
    EXPECT_EQ(plc.ForcedCount(), 0u);
}

}  // namespace

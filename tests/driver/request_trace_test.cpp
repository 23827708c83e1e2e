// The request trace: one TAG line per request with the elapsed time, the tag,
// the service and the value read, the value written and its status, or the error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "diagnostics/request_trace.h"
#include "platform/clock.h"
#include "tests/support/temp_log.h"
#include "tests/support/requests.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The host value library's clock stands still at 5 March 2026, 10:15:30.250, so
// values made in the tests carry that stamp and the trace shows "(10:15:30.250) ".
HVTIME g_now;
void FixedNow(HVTIME* now) { *now = g_now; }

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hvCalendarToTime(2026, 3, 5, 10, 15, 30, 250, &g_now));
        hvSetClock(FixedNow);
        value = HValueRef::Create();
    }
    void TearDown() override { hvSetClock(nullptr); }

    static IORequest Record(uint16_t service, int16_t n1, int16_t n2, int16_t n3, int16_t n4) {
        return testing_support::MakeRequest(service, n1, n2, n3, n4);
    }

    // Runs one traced request that takes elapsedMs and ends with hr; `during`
    // plays the request (fills the value, the status).
    std::vector<std::string> Trace(const IORequest& r, HRESULT hr, uint64_t elapsedMs,
                                   const std::function<void()>& during = {}) {
        log.Mark();
        {
            HRESULT result = S_OK;
            HVALUE v = value.Get();
            CIOLog trace(log.Globals(), &r, &v, &result);
            clock.Advance(elapsedMs);
            if (during) during();
            result = hr;
        }
        return log.MessagesIn("TAG");
    }

    platform::TestClock clock;
    platform::ScopedClock useClock{clock};
    testing_support::TempLog log;
    HValueRef value;
};

TEST_F(TraceTest, ReadsShowTheValueOrTheError) {
    IORequest r = Record(IO_SERVICE_READ_VALUE, 1, 0, 82, 100);
    EXPECT_THAT(Trace(r, S_OK, 12, [&] { hvSetU16(value.Get(), 25); }),
                ElementsAre("<== (0.012) Tag(1.0.82.100).ReadValue = (10:15:30.250) 25"));
    EXPECT_THAT(Trace(r, IO_E_TIMEOUT, 2000),
                ElementsAre("<== (2.000) Tag(1.0.82.100).ReadValue = ERROR (hr=8004E000)"));
}

TEST_F(TraceTest, WritesShowTheWrittenValueAndTheStatus) {
    IORequest r = Record(IO_SERVICE_WRITE_BLOCK_ELEMENT, 1, 0, 82, 100);
    r.blockSize = 10;
    r.index = 3;
    hvSetU16(value.Get(), 7);
    EXPECT_THAT(Trace(r, S_OK, 5),
                ElementsAre("==> (0.005) Tag(1.0.82.100[10].3).WriteBlockElement (10:15:30.250) 7 = SUCCESS"));

    HValueRef status = HValueRef::Create();
    r = Record(IO_SERVICE_WRITE_VALUE, -1, 0, 0, 3);
    r.status = status.Get();
    EXPECT_THAT(Trace(r, S_OK, 0),  // a null status is no status text
                ElementsAre("==> (0.000) Tag(65535.0.0.3).WriteValue (10:15:30.250) 7 = SUCCESS"));
    EXPECT_THAT(Trace(r, E_FAIL, 0),
                ElementsAre("==> (0.000) Tag(65535.0.0.3).WriteValue (10:15:30.250) 7 = ERROR (hr=80004005)"));
    const auto refuse = [&] { hvSetStr(status.Get(), "Unsupported tag operation"); };
    EXPECT_THAT(Trace(r, E_FAIL, 0, refuse),
                ElementsAre("==> (0.000) Tag(65535.0.0.3).WriteValue (10:15:30.250) 7 = ERROR (hr=80004005) "
                            "(status = (10:15:30.250) 'Unsupported tag operation')"));
    const auto clear = [&] { hvSetStr(status.Get(), ""); };
    EXPECT_THAT(Trace(r, S_OK, 0, clear),
                ElementsAre("==> (0.000) Tag(65535.0.0.3).WriteValue (10:15:30.250) 7 = SUCCESS "
                            "(status = (10:15:30.250) '')"));
}

TEST_F(TraceTest, FastFrameworkTagReadsAreSilent) {
    IORequest r = Record(IO_SERVICE_READ_VALUE, -1, 0, 0, 4);
    const auto one = [&] { hvSetI32(value.Get(), 1); };
    EXPECT_THAT(Trace(r, S_OK, 99, one), IsEmpty());
    EXPECT_THAT(Trace(r, S_OK, 100, one),
                ElementsAre("<== (0.100) Tag(65535.0.0.4).ReadValue = (10:15:30.250) 1"));
    // Failures are always traced.
    EXPECT_THAT(Trace(r, E_FAIL, 0), ElementsAre("<== (0.000) Tag(65535.0.0.4).ReadValue = ERROR (hr=80004005)"));
}

TEST_F(TraceTest, ListsAreTracedItemByItem) {
    IORequest r = Record(IO_SERVICE_READ_BLOCK, -1, 0, 0, 1);
    r.blockSize = 4;
    r.count = 4;
    const auto fill = [&](int items) {
        return [this, items] {
            hvSetType(value.Get(), HV_LIST, 0);
            for (int i = 1; i <= items; ++i) {
                HValueRef item = HValueRef::Create();
                hvSetI32(item.Get(), i);
                hvListAppend(value.Get(), item.Get());
            }
        };
    };
    EXPECT_THAT(Trace(r, S_OK, 0, fill(0)), IsEmpty());
    EXPECT_THAT(Trace(r, S_OK, 0, fill(1)),
                ElementsAre("<== (0.000) Tag(65535.0.0.1[4]).ReadBlock = list(1) (10:15:30.250) 1"));
    EXPECT_THAT(Trace(r, S_OK, 0, fill(2)),
                ElementsAre("<== (0.000) Tag(65535.0.0.1[4]).ReadBlock = list(2)",
                            "    - list[0] (10:15:30.250) 1", "    - list[1] (10:15:30.250) 2"));
}

TEST_F(TraceTest, UnknownServiceRendersItsNumber) {
    // 77 carries the read and the block bits.
    IORequest r = Record(77, 1, 0, 82, 100);
    hvSetU16(value.Get(), 3);
    EXPECT_THAT(Trace(r, S_OK, 1),
                ElementsAre("<== (0.001) Tag(1.0.82.100[1]).<unknown driver service(77,004D)> = (10:15:30.250) 3"));
}

TEST_F(TraceTest, NamesAppearFromVersionFiveOn) {
    IORequest r = Record(IO_SERVICE_READ_VALUE, -1, 0, 0, 5);
    r.stringParam = L"IO.TimeoutMs";
    hvSetU32(value.Get(), 2000);
    EXPECT_THAT(Trace(r, S_OK, 100),
                ElementsAre("<== (0.100) Tag('IO.TimeoutMs'65535.0.0.5).ReadValue = (10:15:30.250) 2000"));
    r.version = 4;  // the field is not part of this layout
    EXPECT_THAT(Trace(r, S_OK, 100), ElementsAre("<== (0.100) Tag(65535.0.0.5).ReadValue = (10:15:30.250) 2000"));
}

TEST_F(TraceTest, DescriptionIsCutAtItsCapacity) {
    IORequest r = Record(IO_SERVICE_WRITE_BLOCK, 1, 0, 82, 100);
    r.blockSize = 2000;
    hvSetType(value.Get(), HV_ARRAY | HV_U16, 2000);
    HRESULT result = S_OK;
    HVALUE v = value.Get();
    CIOLog trace(log.Globals(), &r, &v, &result);
    const std::string description = trace.Description();
    EXPECT_EQ(description.size(), CIOLog::kDescriptionCapacity);
    EXPECT_EQ(description.substr(description.size() - 3), "...");
}

}  // namespace

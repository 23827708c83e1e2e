// Tests of reading and writing the framework tags (N1 = -1, N2 = 0, N3 = 0) on
// a protocol host with a scripted physical layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "config/config_data.h"
#include "driver/io_factory.h"
#include "driver/io_host.h"
#include "driver/tag_table.h"
#include "halvorn/hvalue.h"
#include "tests/support/fake_layer.h"
#include "tests/support/requests.h"
#include "tests/support/temp_log.h"
#include "tests/support/values.h"

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::TempLog;

namespace {

// Answers layer creation from fields the test sets and logs each parameter notification, so a test
// can drive FrameworkTag directly and then see which layer was asked for and which settings were
// announced.
class TestHost : public CIOHost {
public:
    explicit TestHost(CIOFactory* factory) : CIOHost(factory) {}

    HRESULT IOReceiveBuffer(ByteBuffer&, ByteBuffer&) override { return E_NOTIMPL; }
    // Names are appended in the order they are announced, so tests can compare the whole sequence
    // and can also show that a refused write announced nothing.
    HRESULT OnParameterChanged(const char* name) override {
        changed.push_back(name);
        return S_OK;
    }

    // It is not cleared after use, so a test that goes ONLINE twice with different statistics has
    // to replace it in between. When it is empty, CreateLayer makes a plain FakeLayer instead.
    RefPtr<FakeLayer> nextLayer;            // handed out by CreateLayer
    HRESULT createResult = S_OK;
    std::vector<std::string> changed;
    // Atomic because in the bulk write test one thread creates layers while another reads this
    // value.
    std::atomic<uint32_t> createdWithTimeout{0};  // IO.TimeoutMs as the last layer read it

protected:
    // The timeout is recorded before createResult is looked at, so a creation that is made to fail
    // still leaves the timeout it saw.
    HRESULT CreateLayer(IIOInterface** layer) override {
        createdWithTimeout = Config().GetNumber("IO.TimeoutMs", 0);
        if (FAILED(createResult)) return createResult;
        // The local pointer gives its own reference to the caller through Detach, while nextLayer
        // keeps the one it holds, so a test can go on querying the layer it supplied.
        RefPtr<FakeLayer> created = nextLayer ? nextLayer : FakeLayer::Create();
        *layer = created.Detach();
        return S_OK;
    }
};

class TestFactory : public CIOFactory {
public:
    using CIOFactory::CIOFactory;
    CIOHost* CreateHost(uint32_t, uint32_t, uint32_t, uint32_t) override { return new TestHost(this); }
};

using testing_support::I32;
using testing_support::Str;
using testing_support::U32;
// Builds the name and value sequence that the bulk configuration tag takes. An item may itself be
// an array, which is how the tests nest one group of pairs inside another.
HValueRef Array(std::initializer_list<HValueRef> items) {
    HValueRef a = HValueRef::Create();
    hvSetType(a.Get(), HV_ARRAY | HV_VALUE, static_cast<uint32_t>(items.size()));
    uint32_t i = 0;
    for (const HValueRef& item : items) hvSetElem(a.Get(), i++, item.Get());
    return a;
}
// A value that is not text, or yields a null pointer, becomes a visible marker. A comparison then
// fails readably, where building a std::string from null would be undefined.
std::string Text(HVALUE v) {
    const char* text = nullptr;
    return hvGetStr(v, &text) && text ? text : "<not text>";
}

class FrameworkTagsTest : public testing::Test {
protected:
    // Exactly four parameters are set here, and later tests rely on that number: the refusal test
    // expects a count of 4 and the log test expects a dump of 4 parameters. The settings handle is
    // filled and given to the factory before the host is constructed.
    FrameworkTagsTest() {
        // The host's copy keeps the log on the fixture's file.
        CConfigData initial(log.Globals());
        initial.SetString("IO.Type", "Ethernet");
        initial.SetBool("IO.Log.Enable", 1);
        initial.SetString("IO.Log.Filename", log.Path().c_str());
        initial.SetNumber("IO.TimeoutMs", 1000);
        settings = HValueRef::Create();
        initial.Save(settings.Get());
        factory = RefPtr<TestFactory>::Adopt(new TestFactory(log.Globals()));
        factory->SetSettingsHandle(settings.Get());
        host = RefPtr<TestHost>::Adopt(new TestHost(factory.Get()));
        status = HValueRef::Create();
        value = HValueRef::Create();
    }
    // The host was constructed with a pointer to the factory, so it goes OFFLINE and is released
    // first. The log is the first member declared and is therefore destroyed last, after
    // everything that may write to it.
    ~FrameworkTagsTest() override {
        host->GoOffline();
        host.Reset();
        factory.Reset();
    }

    // Addresses the framework tags with N1 = -1, N2 = 0, N3 = 0. Mind the argument order: this
    // helper takes count before blockSize, while MakeRequest takes blockSize before count, so (1,
    // 2) here means one element of a block of two.
    IORequest Request(uint16_t service, int16_t n4, uint16_t count = 1, uint16_t blockSize = 1) {
        IORequest r = testing_support::MakeRequest(service, -1, 0, 0, n4, blockSize, count);
        // All requests of a test share this status value, so its text has to be checked before the
        // next Run, or it must be preset to show whether a request touched it.
        r.status = status.Get();
        r.flags = IO_REQUEST_FLAG_VALIDATED;
        return r;
    }
    // The request is taken by value, so FrameworkTag works on a copy and the const case tables in
    // the tests can be passed in directly.
    HRESULT Run(IORequest r, HVALUE v) { return host->FrameworkTag(&r, v); }
    HRESULT Run(IORequest r) { return Run(r, value.Get()); }
    HRESULT ReadParameter(const wchar_t* name, HVALUE v) {
        IORequest r = Request(IO_SERVICE_READ_VALUE, FrameworkTag_Parameter);
        r.stringParam = name;
        return Run(r, v);
    }
    HRESULT WriteParameter(const wchar_t* name, HVALUE v) {
        IORequest r = Request(IO_SERVICE_WRITE_VALUE, FrameworkTag_Parameter);
        r.stringParam = name;
        return Run(r, v);
    }
    // Each call makes a new layer, and nextLayer must be set before the host starts because
    // CreateLayer runs during the start. The assertions here end only this helper, so a failure is
    // recorded but the calling test goes on.
    void GoOnline(const LayerStatistics& statistics = {}) {
        layer = FakeLayer::Create();
        layer->SetStatistics(statistics);
        host->nextLayer = layer;
        ASSERT_EQ(host->GoOnline(true), S_OK);
        ASSERT_TRUE(host->IsOnline());
    }

    TempLog log;
    HValueRef settings;
    RefPtr<TestFactory> factory;
    RefPtr<TestHost> host;
    RefPtr<FakeLayer> layer;
    HValueRef status;
    HValueRef value;
};

// ---------------------------------------------------------------- events

TEST_F(FrameworkTagsTest, EventReadEmptiesTheQueueAndKeepsTheNewest100) {
    // The queue holds 100 events, so of the numbers 0 to 149 the first 50 are pushed out and 50 to
    // 149 remain.
    for (int i = 0; i < 150; ++i) host->RaiseEvent(EventType_Warning, EventSource_Serial, i, "event %d", i);
    EXPECT_EQ(host->PendingEvents(), 100u);

    // Count and block size are 4 because an event has four fields: type, source, number and text.
    // One read returns the whole queue as a list of such arrays, not just one event.
    ASSERT_EQ(Run(Request(IO_SERVICE_READ_BLOCK, FrameworkTag_LumoxEvent, 4, 4)), S_OK);
    ASSERT_EQ(hvGetType(value.Get()), static_cast<unsigned>(HV_LIST));
    ASSERT_EQ(hvListCount(value.Get()), 100u);
    HVPOSITION position = 0;
    // The list runs from oldest to newest, so its first entry is event 50, the first one to
    // survive the overflow.
    HVALUE oldest = hvListFirst(value.Get(), &position);
    int32_t type = 0, source = 0, number = 0;
    const char* text = nullptr;
    ASSERT_TRUE(hvGetElemI32(oldest, 0, &type) && hvGetElemI32(oldest, 1, &source) &&
                hvGetElemI32(oldest, 2, &number) && hvGetElemStr(oldest, 3, &text));
    EXPECT_EQ(type, EventType_Warning);
    EXPECT_EQ(source, EventSource_Serial);
    EXPECT_EQ(number, 50);
    EXPECT_STREQ(text, "event 50");
    EXPECT_EQ(host->PendingEvents(), 0u);

    // A fresh value shows that the list type comes from the second read and is not left over from
    // the first. An empty queue gives an empty list with S_OK, not null or an error.
    HValueRef again = HValueRef::Create();
    ASSERT_EQ(Run(Request(IO_SERVICE_READ_BLOCK, FrameworkTag_LumoxEvent, 4, 4), again.Get()), S_OK);
    EXPECT_EQ(hvGetType(again.Get()), static_cast<unsigned>(HV_LIST));
    EXPECT_EQ(hvListCount(again.Get()), 0u);
}

TEST_F(FrameworkTagsTest, EventTagAcceptsOnlyTheWholeBlockRead) {
    host->RaiseEvent(EventType_Information, EventSource_Driver, 1, "kept");
    // One field of the four, at index 2.
    IORequest element = Request(IO_SERVICE_READ_BLOCK_ELEMENT, FrameworkTag_LumoxEvent, 1, 4);
    element.index = 2;
    IORequest offset = Request(IO_SERVICE_READ_BLOCK, FrameworkTag_LumoxEvent, 4, 4);
    offset.index = 1;
    // Each request departs from the accepted form in its own way: a single value, a block of 3, a
    // write, one element, and a full count that starts at index 1.
    for (const IORequest& r : {Request(IO_SERVICE_READ_VALUE, FrameworkTag_LumoxEvent),
                               Request(IO_SERVICE_READ_BLOCK, FrameworkTag_LumoxEvent, 3, 3),
                               Request(IO_SERVICE_WRITE_BLOCK, FrameworkTag_LumoxEvent, 4, 4), element, offset}) {
        EXPECT_EQ(Run(r), E_FAIL) << r.service << " " << r.count;
    }
    // A refused request must not drain the queue, otherwise the event would be lost without having
    // been delivered.
    EXPECT_EQ(host->PendingEvents(), 1u);
}

// One thread raises events while this one repeatedly empties the queue through the tag.
TEST(FrameworkTagsConcurrency, EventsRaisedWhileTheTagIsRead) {
    TempLog log;
    auto factory = RefPtr<TestFactory>::Adopt(new TestFactory(log.Globals()));
    auto host = RefPtr<TestHost>::Adopt(new TestHost(factory.Get()));
    std::thread raiser([&] {
        for (int i = 0; i < 2000; ++i) host->RaiseEvent(EventType_Information, EventSource_Lumox, i, "e");
    });
    uint32_t seen = 0;
    for (int i = 0; i < 200; ++i) {
        HValueRef list = HValueRef::Create();
        IORequest r = testing_support::MakeRequest(IO_SERVICE_READ_BLOCK, -1, 0, 0, FrameworkTag_LumoxEvent, 4, 4);
        ASSERT_EQ(host->FrameworkTag(&r, list.Get()), S_OK);
        seen += hvListCount(list.Get());
    }
    raiser.join();
    // Only an upper bound can be checked, since the queue drops its oldest events when the reader
    // falls behind. An event delivered twice could push the sum above the 2000 raised.
    EXPECT_LE(seen + host->PendingEvents(), 2000u);
    EXPECT_LE(host->PendingEvents(), CIOHost::kMaxEvents);
}

// Checks that an accepted bulk write and a start of the driver cannot overlap in such a way that
// the new layer runs on the old settings. One thread switches the driver ONLINE and OFFLINE while
// this one writes rising timeouts.
TEST(FrameworkTagsConcurrency, ABulkWriteIsNeverMissedByALayerCreatedBesideIt) {
    TempLog log;
    auto factory = RefPtr<TestFactory>::Adopt(new TestFactory(log.Globals()));
    auto host = RefPtr<TestHost>::Adopt(new TestHost(factory.Get()));
    std::atomic<bool> stop{false};
    std::thread toggler([&] {
        while (!stop) {
            host->GoOnline(true);
            host->GoOffline();
        }
    });
    // Writes go on until enough of them landed while OFFLINE (a generous bound ends a stuck run).
    int accepted = 0;
    // Each attempt uses a new k, even after a refusal, so the timeout identifies the write it came
    // from. If the write of 41 is accepted, a layer that comes up afterwards must have read at
    // least 41; reading 40 would mean it missed the write.
    for (uint32_t k = 1; accepted < 5000 && k <= 20000000; ++k) {
        HValueRef a = Array({Str("IO.TimeoutMs"), U32(k)});
        IORequest r = testing_support::MakeRequest(IO_SERVICE_WRITE_VALUE, -1, 0, 0, FrameworkTag_SetConfigurationParameters);
        // Writes are refused while the driver is ONLINE. Those attempts prove nothing about the
        // ordering and are not counted.
        if (host->FrameworkTag(&r, a.Get()) != S_OK) continue;
        ++accepted;
        // Accepted while OFFLINE: a layer that exists now was created after the write.
        if (host->IsOnline()) {
            EXPECT_GE(host->createdWithTimeout.load(), k);
        }
    }
    // The toggling thread loops until this is set, so it has to come before the join.
    stop = true;
    toggler.join();
    host->GoOffline();
    // Shows that the loop ended because enough writes were accepted, not because it ran into its
    // bound.
    EXPECT_EQ(accepted, 5000);
}

// -------------------------------------------------- layer status, online

TEST_F(FrameworkTagsTest, PhysicalLayerStatusIsZeroOfflineAndTheLayersOnline) {
    // A leftover string of another type makes sure that the OFFLINE read really replaces the
    // value.
    hvSetStr(value.Get(), "stale");
    ASSERT_EQ(Run(Request(IO_SERVICE_READ_VALUE, FrameworkTag_PhysicalLayerStatus)), S_OK);
    int32_t state = -1;
    EXPECT_TRUE(hvGetI32(value.Get(), &state));
    EXPECT_EQ(state, LayerStatus_Offline);

    GoOnline();
    // The script answers only group 0, item 2 and fails for everything else, so a successful read
    // also proves which layer tag the host asks for.
    layer->SetTagScript([](uint16_t group, uint16_t item, IORequest*, HVALUE v) {
        return group == 0 && item == 2 && hvSetI32(v, LayerStatus_Connected) ? S_OK : E_FAIL;
    });
    ASSERT_EQ(Run(Request(IO_SERVICE_READ_VALUE, FrameworkTag_PhysicalLayerStatus)), S_OK);
    EXPECT_TRUE(hvGetI32(value.Get(), &state));
    EXPECT_EQ(state, LayerStatus_Connected);
    // The OFFLINE read came before this layer existed, so the single call belongs to the ONLINE
    // read and shows that the state is fetched once per request.
    EXPECT_EQ(layer->ReadTagCalls(), 1u);

    EXPECT_EQ(Run(Request(IO_SERVICE_WRITE_VALUE, FrameworkTag_PhysicalLayerStatus)), E_FAIL);
    EXPECT_EQ(Run(Request(IO_SERVICE_READ_VALUE, FrameworkTag_PhysicalLayerStatus, 2, 2)), E_FAIL);
}

TEST_F(FrameworkTagsTest, WorkOnlineSwitchesTheDriver) {
    // Starts from -1 so that a read which leaves the value alone cannot pass for OFFLINE. It uses
    // EXPECT because the fatal ASSERT forms cannot be used in a function that returns a value.
    auto readOnline = [&] {
        int32_t online = -1;
        EXPECT_EQ(Run(Request(IO_SERVICE_READ_VALUE, FrameworkTag_WorkOnline)), S_OK);
        EXPECT_TRUE(hvGetI32(value.Get(), &online));
        return online;
    };
    host->Config().SetBool("IO.StartOffline", 1);  // a forced start ignores it
    EXPECT_EQ(readOnline(), 0);
    EXPECT_EQ(Run(Request(IO_SERVICE_WRITE_VALUE, FrameworkTag_WorkOnline), I32(1).Get()), S_OK);
    EXPECT_TRUE(host->IsOnline());
    EXPECT_EQ(readOnline(), 1);
    // A nonzero number other than 1, and an unsigned one, also counts as ONLINE.
    EXPECT_EQ(Run(Request(IO_SERVICE_WRITE_VALUE, FrameworkTag_WorkOnline), U32(7).Get()), S_OK);  // stays
    EXPECT_TRUE(host->IsOnline());
    EXPECT_EQ(Run(Request(IO_SERVICE_WRITE_VALUE, FrameworkTag_WorkOnline), I32(0).Get()), S_OK);
    EXPECT_FALSE(host->IsOnline());
    EXPECT_EQ(readOnline(), 0);
    // Going OFFLINE when already OFFLINE succeeds as well.
    EXPECT_EQ(Run(Request(IO_SERVICE_WRITE_VALUE, FrameworkTag_WorkOnline), I32(0).Get()), S_OK);
}

TEST_F(FrameworkTagsTest, WorkOnlineFailsWhenNoInterfaceComesUp) {
    host->createResult = IO_E_INTERFACE_NONE;
    // Whatever code the layer creation fails with, the tag reports plain E_FAIL and the driver
    // stays OFFLINE.
    EXPECT_EQ(Run(Request(IO_SERVICE_WRITE_VALUE, FrameworkTag_WorkOnline), I32(1).Get()), E_FAIL);
    EXPECT_FALSE(host->IsOnline());
    host->createResult = E_OUTOFMEMORY;
    EXPECT_EQ(Run(Request(IO_SERVICE_WRITE_VALUE, FrameworkTag_WorkOnline), I32(1).Get()), E_FAIL);
    EXPECT_FALSE(host->IsOnline());

    // Creation would succeed from here on, so the next three failures come from the requests
    // themselves: a text value, a block service and a count of 2.
    host->createResult = S_OK;
    EXPECT_EQ(Run(Request(IO_SERVICE_WRITE_VALUE, FrameworkTag_WorkOnline), Str("yes").Get()), E_FAIL);
    EXPECT_EQ(Run(Request(IO_SERVICE_WRITE_BLOCK, FrameworkTag_WorkOnline, 1, 1), I32(1).Get()), E_FAIL);
    EXPECT_EQ(Run(Request(IO_SERVICE_WRITE_VALUE, FrameworkTag_WorkOnline, 2, 2), I32(1).Get()), E_FAIL);
    EXPECT_FALSE(host->IsOnline());
}

// ---------------------------------------------- configuration parameters

TEST_F(FrameworkTagsTest, SetConfigurationParametersWhileOffline) {
    // The nested array stands where the next name would be and contributes its own pair, so one
    // write sets both parameters, in the order they appear.
    HValueRef a = Array({Str("IO.TimeoutMs"), U32(3000), Array({Str("IO.Type"), Str("Serial")})});
    // Success must clear the text left by an earlier request, so that a caller never reads an old
    // error.
    hvSetStr(status.Get(), "stale");
    ASSERT_EQ(Run(Request(IO_SERVICE_WRITE_VALUE, FrameworkTag_SetConfigurationParameters), a.Get()), S_OK);
    EXPECT_EQ(Text(status.Get()), "");
    EXPECT_EQ(host->Config().GetNumber("IO.TimeoutMs", 0), 3000u);
    EXPECT_EQ(host->Config().GetString("IO.Type"), "Serial");
    EXPECT_THAT(host->changed, ElementsAre("IO.TimeoutMs", "IO.Type"));
    EXPECT_EQ(factory->Config().GetNumber("IO.TimeoutMs", 0), 1000u);  // only the host's copy changes
}

TEST_F(FrameworkTagsTest, SetConfigurationParametersRefusals) {
    HValueRef a = Array({Str("IO.TimeoutMs"), U32(3000)});
    // Only one element of a block of two, so the write does not cover the whole array.
    IORequest element = Request(IO_SERVICE_WRITE_BLOCK, FrameworkTag_SetConfigurationParameters, 1, 2);
    IORequest offset = Request(IO_SERVICE_WRITE_BLOCK, FrameworkTag_SetConfigurationParameters, 2, 2);
    // The count is full, but the write starts at the second element, which is refused with the
    // same message.
    offset.index = 1;
    const struct {
        IORequest request;
        const char* message;
    } cases[] = {
        {Request(IO_SERVICE_READ_VALUE, FrameworkTag_SetConfigurationParameters), "Unsupported tag operation"},
        {Request(IO_SERVICE_WRITE_BLOCK_ELEMENT, FrameworkTag_SetConfigurationParameters, 1, 2),
         "Unsupported tag operation"},
        {element, "Block element write not supported"},
        {offset, "Block element write not supported"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run(c.request, a.Get()), E_FAIL) << c.message;
        EXPECT_EQ(Text(status.Get()), c.message);
    }
    EXPECT_EQ(host->Config().GetNumber("IO.TimeoutMs", 0), 1000u);

    GoOnline();
    // Full count and index 0, so neither block element refusal applies; the message confirms that
    // the ONLINE state is the reason.
    EXPECT_EQ(Run(Request(IO_SERVICE_WRITE_BLOCK, FrameworkTag_SetConfigurationParameters, 2, 2), a.Get()), E_FAIL);
    EXPECT_EQ(Text(status.Get()), "Cannot set configuration parameters while the driver is ONLINE");
    EXPECT_EQ(host->Config().GetNumber("IO.TimeoutMs", 0), 1000u);
    EXPECT_TRUE(host->changed.empty());
}

TEST_F(FrameworkTagsTest, SetConfigurationParametersReportsTheBadElement) {
    // Elements are counted from 0: 0 is a name, 1 its value, and 2 is a number where a name or a
    // nested array is expected. The message gives that position and the type number of the value
    // found there.
    HValueRef a = Array({Str("IO.RecoverPeriodSec"), U32(5), I32(9)});
    EXPECT_EQ(Run(Request(IO_SERVICE_WRITE_VALUE, FrameworkTag_SetConfigurationParameters), a.Get()), E_FAIL);
    EXPECT_EQ(Text(status.Get()), "Element 2 type is 5");
    EXPECT_EQ(host->Config().GetNumber("IO.RecoverPeriodSec", 0), 5u);  // set before the failure
    EXPECT_THAT(host->changed, ElementsAre("IO.RecoverPeriodSec"));

    // Older records have no status value to receive the text.
    IORequest old = Request(IO_SERVICE_WRITE_VALUE, FrameworkTag_SetConfigurationParameters);
    old.version = 1;
    // The request still carries the status pointer, so unchanged text shows that the version
    // decides whether it is written.
    hvSetStr(status.Get(), "untouched");
    EXPECT_EQ(Run(old, U32(1).Get()), E_FAIL);
    EXPECT_EQ(Text(status.Get()), "untouched");
}

TEST_F(FrameworkTagsTest, OutOfRangeNumbersAreRefusedNotCut) {
    // In bulk: the pairs before the refused one stay set, as for any failing element.
    HValueRef a = Array({Str("IO.RecoverPeriodSec"), U32(5), Str("IO.Ethernet.MainPort"), U32(70000)});
    EXPECT_EQ(Run(Request(IO_SERVICE_WRITE_VALUE, FrameworkTag_SetConfigurationParameters), a.Get()), E_FAIL);
    EXPECT_EQ(Text(status.Get()), "IO.Ethernet.MainPort = 70000 is out of range (0 to 65535)");
    EXPECT_EQ(host->Config().GetNumber("IO.RecoverPeriodSec", 0), 5u);
    EXPECT_FALSE(host->Config().Contains("IO.Ethernet.MainPort"));
    EXPECT_THAT(host->changed, ElementsAre("IO.RecoverPeriodSec"));

    // One by one, ONLINE or not.
    GoOnline();
    // Taken as 16 bits, -1 would become 65535, the very number accepted below. The message repeats
    // the name as the request spelled it.
    EXPECT_EQ(WriteParameter(L"io.ethernet.listenport", I32(-1).Get()), E_FAIL);
    EXPECT_EQ(Text(status.Get()), "io.ethernet.listenport = -1 is out of range (0 to 65535)");
    EXPECT_FALSE(host->Config().Contains("IO.Ethernet.ListenPort"));
    // The upper limit itself is allowed.
    ASSERT_EQ(WriteParameter(L"IO.Ethernet.ListenPort", U32(65535).Get()), S_OK);
    EXPECT_EQ(host->Config().GetNumber("IO.Ethernet.ListenPort", 0), 65535u);
    // Only the two accepted writes are announced; the refused ports appear in neither form of
    // writing.
    EXPECT_THAT(host->changed, ElementsAre("IO.RecoverPeriodSec", "IO.Ethernet.ListenPort"));
}

TEST_F(FrameworkTagsTest, SetConfigurationParametersAppliesTheLogOnce) {
    std::string second = log.Directory() + "/second.log";
    // Both pairs concern the log, so applying the log settings after each pair could write the
    // configuration dump more than once.
    HValueRef a = Array({Str("io.log.filename"), Str(second.c_str()), Str("IO.Log.Enable"), I32(1)});
    ASSERT_EQ(Run(Request(IO_SERVICE_WRITE_VALUE, FrameworkTag_SetConfigurationParameters), a.Get()), S_OK);
    auto entries = testing_support::ParseLogText(testing_support::ReadFileText(second));
    int dumps = 0;
    // rfind with position 0 tests whether the message starts with this text, and the result adds 0
    // or 1 to the count.
    for (const auto& e : entries) dumps += e.message.rfind("Current configuration (", 0) == 0;
    EXPECT_EQ(dumps, 1);
}

// ----------------------------------------------------- single parameters

TEST_F(FrameworkTagsTest, ParameterTagReadsAndWritesTheHostsCopy) {
    // The lower case name finds the parameter stored as IO.TimeoutMs, so lookup ignores case.
    ASSERT_EQ(ReadParameter(L"io.timeoutms", value.Get()), S_OK);
    uint32_t timeout = 0;
    EXPECT_TRUE(hvGetU32(value.Get(), &timeout));
    EXPECT_EQ(timeout, 1000u);

    GoOnline();  // single parameters stay writable while ONLINE
    ASSERT_EQ(WriteParameter(L"IO.RecoverPeriodSec", U32(45).Get()), S_OK);
    EXPECT_EQ(Text(status.Get()), "");
    EXPECT_EQ(host->Config().GetNumber("IO.RecoverPeriodSec", 0), 45u);
    EXPECT_THAT(host->changed, ElementsAre("IO.RecoverPeriodSec"));
}

TEST_F(FrameworkTagsTest, ParameterTagReadsAMissingKeyAsNull) {
    // The old number must give way to null, which lets a caller tell a missing parameter from one
    // that is 0. The read must not create the key either.
    hvSetU32(value.Get(), 5);
    ASSERT_EQ(ReadParameter(L"IO.GiveUpTries", value.Get()), S_OK);
    EXPECT_EQ(hvGetType(value.Get()), static_cast<unsigned>(HV_NULL));
    EXPECT_FALSE(host->Config().Contains("IO.GiveUpTries"));
}

TEST_F(FrameworkTagsTest, ParameterTagRefusals) {
    IORequest old = Request(IO_SERVICE_READ_VALUE, FrameworkTag_Parameter);
    // A version 4 request is refused even though its name is filled in, because the version is
    // what says whether the field exists.
    old.version = 4;
    old.stringParam = L"IO.TimeoutMs";
    IORequest block = Request(IO_SERVICE_READ_BLOCK, FrameworkTag_Parameter, 2, 2);
    block.stringParam = L"IO.TimeoutMs";
    IORequest empty = Request(IO_SERVICE_WRITE_VALUE, FrameworkTag_Parameter);
    // An empty name gets the same answer as none at all.
    empty.stringParam = L"";
    const struct {
        IORequest request;
        const char* message;
    } cases[] = {
        {old, "String parameters not supported in this version"},
        {block, "Unsupported tag operation"},
        {Request(IO_SERVICE_READ_VALUE, FrameworkTag_Parameter), "String parameter not provided"},
        {empty, "String parameter not provided"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run(c.request, U32(1).Get()), E_FAIL) << c.message;
        EXPECT_EQ(Text(status.Get()), c.message);
    }
    // Still the four parameters of the fixture, so no refused request added one.
    EXPECT_EQ(host->Config().Count(), 4u);
    EXPECT_TRUE(host->changed.empty());
}

TEST_F(FrameworkTagsTest, WritingLogEnableOpensTheLogWithTheDump) {
    std::string path = log.Directory() + "/parameter.log";
    // The log is switched off before the file name changes, so that the name alone writes nothing
    // to the new path. Switching it on again is then what produces the dump.
    ASSERT_EQ(WriteParameter(L"IO.Log.Enable", I32(0).Get()), S_OK);
    ASSERT_EQ(WriteParameter(L"IO.Log.Filename", Str(path.c_str()).Get()), S_OK);
    EXPECT_EQ(testing_support::ReadFileText(path), "");

    ASSERT_EQ(WriteParameter(L"IO.Log.Enable", I32(1).Get()), S_OK);
    std::vector<std::string> messages;
    for (const auto& e : testing_support::ParseLogText(testing_support::ReadFileText(path)))
        messages.push_back(e.message);
    // The writes replaced two existing parameters, so the total is still 4.
    EXPECT_THAT(messages, Contains("Current configuration (4 parameters):"));
    EXPECT_THAT(messages, Contains(HasSubstr("IO.Log.Filename = '")));
}

// ------------------------------------------------------------ statistics

struct StatisticCase {
    int16_t number;
    // Selects the expected value type: HV_R64 when true, HV_U32 when false.
    bool real;
    double expected;
};

// Checks type and number separately, because hvGetR64 also reads an unsigned value and would hide
// a wrong type. Every case gets a fresh value.
void ExpectStatistics(CIOHost* host, const std::vector<StatisticCase>& cases) {
    for (const auto& c : cases) {
        HValueRef v = HValueRef::Create();
        IORequest r = testing_support::MakeRequest(IO_SERVICE_READ_VALUE, -1, 0, 0, c.number);
        ASSERT_EQ(host->FrameworkTag(&r, v.Get()), S_OK) << c.number;
        EXPECT_EQ(hvGetType(v.Get()), static_cast<unsigned>(c.real ? HV_R64 : HV_U32)) << c.number;
        double got = -1;
        EXPECT_TRUE(hvGetR64(v.Get(), &got));
        EXPECT_DOUBLE_EQ(got, c.expected) << c.number;
    }
}

TEST_F(FrameworkTagsTest, StatisticsAreZeroWhileOffline) {
    // 1000 to 1004 are totals and 1100 to 1103 are current figures. While OFFLINE they read as
    // zero of their proper type instead of failing.
    ExpectStatistics(host.Get(),
                     {{1000, false, 0}, {1001, false, 0}, {1002, true, 0}, {1003, true, 0}, {1004, false, 0},
                      {1100, false, 0}, {1101, false, 0}, {1102, true, 0}, {1103, true, 0}});
}

TEST_F(FrameworkTagsTest, TotalsKeepGrowingAcrossOfflineAndOnline) {
    LayerStatistics first{};
    // The third and fourth fields are reported divided by 1000, so 3000 reads as 3.0 and 1500 as
    // 1.5; in the current figures 250 reads as 0.25.
    first.total = {100, 200, 3000, 1500, 2};
    first.current = {10, 20, 250, 0, 0};
    GoOnline(first);
    ExpectStatistics(host.Get(),
                     {{1000, false, 100}, {1001, false, 200}, {1002, true, 3.0}, {1003, true, 1.5}, {1004, false, 2},
                      {1100, false, 10}, {1101, false, 20}, {1102, true, 0.25}, {1103, true, 0}});

    IORequest off = Request(IO_SERVICE_WRITE_VALUE, FrameworkTag_WorkOnline);
    ASSERT_EQ(Run(off, I32(0).Get()), S_OK);
    // Going OFFLINE keeps what the layer had counted in the totals, while the current figures end
    // with the layer and drop to 0.
    ExpectStatistics(host.Get(), {{1000, false, 100}, {1004, false, 2}, {1100, false, 0}, {1102, true, 0}});

    LayerStatistics second{};
    second.total = {5, 6, 1000, 0, 1};
    second.current = {5, 6, 1000, 0, 0};
    // The new layer counts from its own start, and the host adds that to what it kept: 100 + 5 =
    // 105, 200 + 6 = 206, (3000 + 1000) / 1000 = 4.0 and 2 + 1 = 3. The current figures are those
    // of the new layer alone.
    GoOnline(second);
    ExpectStatistics(host.Get(),
                     {{1000, false, 105}, {1001, false, 206}, {1002, true, 4.0}, {1003, true, 1.5}, {1004, false, 3},
                      {1100, false, 5}, {1101, false, 6}, {1102, true, 1.0}});
}

TEST_F(FrameworkTagsTest, StatisticsAnswerWritesAndRefuseOtherNumbers) {
    GoOnline(LayerStatistics{{7, 0, 0, 0, 1}, {}});
    HValueRef written = U32(9);
    EXPECT_EQ(Run(Request(IO_SERVICE_WRITE_VALUE, FrameworkTag_StatsTotalBytesSent), written.Get()), S_OK);
    uint32_t sent = 0;
    EXPECT_TRUE(hvGetU32(written.Get(), &sent));
    EXPECT_EQ(sent, 7u);  // the write is answered like a read
    // These numbers lie just outside the two statistic ranges or far from them. An unknown tag
    // gives E_NOTIMPL, unlike the E_FAIL of a known tag used in an unsupported way.
    for (int16_t n4 : {0, 6, 999, 1005, 1099, 1104, -1}) {
        EXPECT_EQ(Run(Request(IO_SERVICE_READ_VALUE, n4)), E_NOTIMPL) << n4;
    }
    EXPECT_EQ(host->GetStatistic(1050, value.Get()), E_NOTIMPL);
    // The number is valid, so the null value is what makes this fail, and it does so with E_FAIL.
    EXPECT_EQ(host->GetStatistic(1000, nullptr), E_FAIL);
}

}  // namespace

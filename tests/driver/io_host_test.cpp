// The protocol host: older record layouts, validation of unvalidated records,
// dispatch, the first-request wait, the transport services, events, going
// online and offline, and the LOG / LOGFILE status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "driver/older_request.h"
#include "tests/driver/driver_fixture.h"

using namespace driver_test;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        factory = RefPtr<TestFactory>::Adopt(new TestFactory(log.Globals()));
        settings = SettingsWith(log.Globals(), [&](CConfigData& c) {
            c.SetBool("IO.Log.Enable", 1);
            c.SetString("IO.Log.Filename", log.Path().c_str());
        });
        factory->SetSettingsHandle(settings.Get());
    }

    // Starts ONLINE on the fake layer, or OFFLINE (no interface) without one.
    void Start(bool online = true) {
        factory->onHostCreated = [this, online](TestHost& h) {
            if (online)
                h.layer = layer;
            else
                h.createResult = IO_E_INTERFACE_NONE;
        };
        ASSERT_EQ(factory->StartComm(0, 0, 0, 0), S_OK);
        ASSERT_NE(factory->Host(), nullptr);
    }
    TestHost& Host() { return *factory->Host(); }

    HRESULT Run(IORequest& r) { return factory->IO(&r, value.Get()); }

    bool Logged(const std::string& text) {
        for (const std::string& m : log.Messages())
            if (m.find(text) != std::string::npos) return true;
        return false;
    }

    platform::TestClock clock{1000000, 2, true};
    platform::ScopedClock useClock{clock};
    testing_support::TempLog log;
    RefPtr<FakeLayer> layer = FakeLayer::Create();
    RefPtr<TestFactory> factory;
    HValueRef settings;
    HValueRef value = HValueRef::Create();
};

// --- Dispatch ---------------------------------------------------------------------

TEST_F(HostTest, DispatchRoutesByNumbersAndService) {
    enum Route { None, Read, Write, LayerRead, LayerWrite };
    struct Case {
        const char* name;
        uint16_t service;
        int16_t n1, n2, n3, n4;
        bool online;
        HRESULT expected;
        Route route;
    };
    const Case cases[] = {
        {"N1=-1 N2=1", IO_SERVICE_READ_VALUE, -1, 1, 0, 0, true, E_NOTIMPL, None},
        {"N1=-1 N3=1", IO_SERVICE_READ_VALUE, -1, 0, 1, 0, true, E_NOTIMPL, None},
        {"N1=-1 N3=6", IO_SERVICE_READ_VALUE, -1, 0, 6, 0, true, E_NOTIMPL, None},
        {"interface tag offline", IO_SERVICE_READ_VALUE, -1, 0, 3, 2, false, E_FAIL, None},
        {"interface read", IO_SERVICE_READ_VALUE, -1, 0, 3, 2, true, S_OK, LayerRead},
        {"interface block read", IO_SERVICE_READ_BLOCK, -1, 0, 4, 1, true, S_OK, LayerRead},
        {"interface element read", IO_SERVICE_READ_BLOCK_ELEMENT, -1, 0, 5, 7, true, S_OK, LayerRead},
        {"interface write", IO_SERVICE_WRITE_VALUE, -1, 0, 4, 0, true, S_OK, LayerWrite},
        {"interface element write", IO_SERVICE_WRITE_BLOCK_ELEMENT, -1, 0, 2, 9, true, S_OK, LayerWrite},
        {"interface masked write", IO_SERVICE_MASK_WRITE_VALUE, -1, 0, 3, 0, true, E_NOTIMPL, None},
        {"ReadValue", IO_SERVICE_READ_VALUE, 0, 111, 100, 0, true, S_OK, Read},
        {"ReadBlock", IO_SERVICE_READ_BLOCK, 0, 111, 100, 0, true, S_OK, Read},
        {"ReadBlockElement", IO_SERVICE_READ_BLOCK_ELEMENT, 0, 111, 100, 0, true, S_OK, Read},
        {"WriteValue", IO_SERVICE_WRITE_VALUE, 0, 111, 100, 0, true, S_OK, Write},
        {"WriteBlock", IO_SERVICE_WRITE_BLOCK, 0, 111, 100, 0, true, S_OK, Write},
        {"WriteBlockElement", IO_SERVICE_WRITE_BLOCK_ELEMENT, 0, 111, 100, 0, true, S_OK, Write},
        {"MaskWriteValue", IO_SERVICE_MASK_WRITE_VALUE, 0, 111, 100, 0, true, S_OK, Write},
        {"MaskWriteBlockElement", IO_SERVICE_MASK_WRITE_BLOCK_ELEMENT, 0, 111, 100, 0, true, S_OK, Write},
        {"unknown service", 77, 0, 111, 100, 0, true, E_NOTIMPL, None},
        {"protocol offline", IO_SERVICE_READ_VALUE, 3, 0, 0, 0, false, S_OK, Read},
    };
    uint32_t lastGroup = 0, lastItem = 0;
    layer->SetTagScript([&](uint16_t group, uint16_t item, IORequest*, HVALUE) {
        lastGroup = group;
        lastItem = item;
        return S_OK;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.online);
        const uint32_t reads = layer->ReadTagCalls(), writes = layer->WriteTagCalls();
        IORequest r = Request(c.service, c.n1, c.n2, c.n3, c.n4);
        EXPECT_EQ(Run(r), c.expected);
        std::vector<ProtocolCall> calls = Host().Calls();
        EXPECT_EQ(calls.size(), (c.route == Read || c.route == Write) ? 1u : 0u);
        if (!calls.empty()) {
            EXPECT_EQ(calls[0].write, c.route == Write);
            EXPECT_EQ(calls[0].record.service, c.service);
            EXPECT_EQ(calls[0].value, value.Get());
        }
        EXPECT_EQ(layer->ReadTagCalls() - reads, c.route == LayerRead ? 1u : 0u);
        EXPECT_EQ(layer->WriteTagCalls() - writes, c.route == LayerWrite ? 1u : 0u);
        if (c.route == LayerRead || c.route == LayerWrite) {
            EXPECT_EQ(lastGroup, static_cast<uint32_t>(c.n3));
            EXPECT_EQ(lastItem, static_cast<uint32_t>(c.n4));
        }
    }
}

// --- Older record layouts ---------------------------------------------------------

// Older records are handed over as raw bytes of exactly their own size and
// packing, so the sanitizer sees any read past their end.
struct OlderRecord {
    explicit OlderRecord(size_t size) : bytes(size) {}
    std::vector<uint8_t> bytes;
    template <class T>
    void Put(size_t offset, T field) {
        ASSERT_LE(offset + sizeof(T), bytes.size());
        std::memcpy(bytes.data() + offset, &field, sizeof(T));
    }
    IORequest* AsRequest() { return reinterpret_cast<IORequest*>(bytes.data()); }
};

OlderRecord MakeOlder(bool packed, uint16_t version, uint16_t service, uint16_t blockSize, HVALUE value,
                      HVALUE status, uint32_t andMask = 0, uint32_t orMask = 0, uint16_t reserved = 0) {
    OlderRecord rec(OlderRequestSize(version, packed));
    rec.Put<uint16_t>(0, version);
    rec.Put<uint16_t>(2, service);
    rec.Put<uint16_t>(4, 1);
    rec.Put<uint16_t>(8, blockSize);
    rec.Put<int16_t>(10, 0);
    rec.Put<int16_t>(12, 111);
    rec.Put<int16_t>(14, 100);
    rec.Put<int16_t>(16, 3);
    if (packed) {
        rec.Put(offsetof(IORequestV2Packed, andMask), andMask);
        rec.Put(offsetof(IORequestV2Packed, orMask), orMask);
        rec.Put(offsetof(IORequestV2Packed, bytes), reserved);
        rec.Put(offsetof(IORequestV2Packed, value), value);
        if (version == 2) rec.Put(offsetof(IORequestV2Packed, status), status);
    } else {
        rec.Put(offsetof(IORequestV2Aligned, andMask), andMask);
        rec.Put(offsetof(IORequestV2Aligned, orMask), orMask);
        rec.Put(offsetof(IORequestV2Aligned, bytes), reserved);
        rec.Put(offsetof(IORequestV2Aligned, reserved2), reserved);
        rec.Put(offsetof(IORequestV2Aligned, value), value);
        if (version == 2) rec.Put(offsetof(IORequestV2Aligned, status), status);
    }
    return rec;
}

TEST_F(HostTest, OlderRecordLayoutsAreConvertedByTheirPacking) {
    Start();
    HValueRef status = HValueRef::Create();
    struct Case {
        const char* name;
        bool packed;
        uint16_t version, service, blockSize;
        uint32_t andMask, orMask;
        uint16_t executedAs;
        bool keepsStatus;  // the old record's status reaches the protocol
        uint16_t reserved = 0;  // the two reserved bytes (and the aligned padding after them)
    };
    const Case cases[] = {
        {"aligned v2 WriteValue", false, 2, IO_SERVICE_WRITE_VALUE, 1, 0, 0, IO_SERVICE_WRITE_VALUE, true},
        {"packed v2 WriteValue", true, 2, IO_SERVICE_WRITE_VALUE, 1, 0, 0, IO_SERVICE_WRITE_VALUE, true},
        {"packed v1 ReadValue of a block", true, 1, IO_SERVICE_READ_VALUE, 3, 0, 0, IO_SERVICE_READ_BLOCK, false},
        {"aligned v0 ReadValue of a block", false, 0, IO_SERVICE_READ_VALUE, 3, 0, 0, IO_SERVICE_READ_VALUE, false},
        {"packed v2 MaskWriteValue", true, 2, IO_SERVICE_MASK_WRITE_VALUE, 1, 0x00FF, 0x0F00,
         IO_SERVICE_MASK_WRITE_VALUE, true},
        {"packed v0 WriteValue", true, 0, IO_SERVICE_WRITE_VALUE, 1, 0, 0, IO_SERVICE_WRITE_VALUE, false},
        // Reserved bytes are carried along, whatever they hold.
        {"aligned v2 ReadValue with reserved bytes", false, 2, IO_SERVICE_READ_VALUE, 1, 0, 0, IO_SERVICE_READ_VALUE,
         true, 0x5AA5},
        {"packed v2 ReadValue with reserved bytes", true, 2, IO_SERVICE_READ_VALUE, 1, 0, 0, IO_SERVICE_READ_VALUE,
         true, 0x5AA5},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OlderRecord rec = MakeOlder(c.packed, c.version, c.service, c.blockSize, value.Get(), status.Get(),
                                    c.andMask, c.orMask, c.reserved);
        EXPECT_EQ(Run(*rec.AsRequest()), S_OK);
        std::vector<ProtocolCall> calls = Host().Calls();
        ASSERT_EQ(calls.size(), seen + 1);
        const IORequest& got = calls[seen++].record;
        EXPECT_EQ(got.version, 6);
        EXPECT_EQ(got.service, c.executedAs);
        EXPECT_EQ(got.blockSize, c.blockSize);
        EXPECT_EQ(got.n2, 111);
        EXPECT_EQ(got.n3, 100);
        EXPECT_EQ(got.n4, 3);
        EXPECT_EQ(got.andMask, c.andMask);
        EXPECT_EQ(got.orMask, c.orMask);
        EXPECT_EQ(got.bytes[0], c.reserved & 0xFF);
        EXPECT_EQ(got.bytes[1], c.reserved >> 8);
        EXPECT_EQ(got.value, value.Get());
        EXPECT_EQ(got.flags, 0u);
        EXPECT_EQ(got.tagName, nullptr);
        // Without a status of its own the request gets a fresh one.
        ASSERT_NE(got.status, nullptr);
        EXPECT_EQ(got.status == status.Get(), c.keepsStatus);
    }
}

TEST_F(HostTest, OlderRecordOfUnknownPackingIsRefusedWithALogLine) {
    Start();
    OlderRecord masks = MakeOlder(false, 2, IO_SERVICE_WRITE_VALUE, 1, value.Get(), nullptr);
    // Non-zero fields where either packing expects zero masks.
    masks.Put<uint32_t>(18, 0x01010101);
    masks.Put<uint32_t>(22, 0x01010101);
    HValueRef other = HValueRef::Create();
    OlderRecord otherValue = MakeOlder(true, 1, IO_SERVICE_READ_VALUE, 1, other.Get(), nullptr);
    for (OlderRecord* rec : {&masks, &otherValue}) {
        EXPECT_EQ(Run(*rec->AsRequest()), E_FAIL);
        EXPECT_TRUE(Host().Calls().empty());
    }
    EXPECT_TRUE(Logged("Request record version 2 refused: the request's value is in neither packing"));
    EXPECT_TRUE(Logged("Request record version 1 refused: the request's value is in neither packing"));
}

// --- Validation of unvalidated records ---------------------------------------------------

TEST_F(HostTest, UnvalidatedRecordsWithNamesOrCookieAreRefused) {
    Start();
    HValueRef cookieHolder = HValueRef::Create();
    struct Case {
        const char* name;
        uint16_t version;
        uint32_t flags;
        const wchar_t* tagName;
        const wchar_t* stringParam;
        bool cookie;
        HRESULT expected;
    };
    const Case cases[] = {
        {"string parameter", 6, 0, nullptr, L"IO.WorkOnline", false, IO_E_TAG_NOT_VALIDATED},
        {"tag name", 6, 0, L"Tank1", nullptr, false, IO_E_TAG_NOT_VALIDATED},
        {"cookie", 6, 0, nullptr, nullptr, true, IO_E_TAG_NOT_VALIDATED},
        {"validated with string parameter", 6, IO_REQUEST_FLAG_VALIDATED, nullptr, L"X", false, S_OK},
        {"empty texts", 6, 0, L"", L"", false, S_OK},
        // Before version 5 the record has no string parameter.
        {"version 4 ignores the field", 4, 0, nullptr, L"junk", false, S_OK},
    };
    size_t expectedCalls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IORequest r = Request(IO_SERVICE_READ_VALUE, 0, 111, 100, 0);
        r.version = c.version;
        r.flags = c.flags;
        r.tagName = c.tagName;
        r.stringParam = c.stringParam;
        r.cookie = c.cookie ? cookieHolder.Get() : nullptr;
        EXPECT_EQ(Run(r), c.expected);
        if (SUCCEEDED(c.expected)) ++expectedCalls;
        EXPECT_EQ(Host().Calls().size(), expectedCalls);
    }
}

TEST_F(HostTest, UnvalidatedRecordIsValidatedByTheInstance) {
    Start();
    TagDefinition seen{};
    factory->validateNumeric = [&](TagDefinition* d) {
        seen = *d;
        d->n4 = 200;
        return S_OK;
    };
    IORequest r = Request(IO_SERVICE_READ_BLOCK, 0, 111, 100, 5, 10, 10);
    r.flags = 0;
    EXPECT_EQ(Run(r), S_OK);
    // Copies: the definition is packed.
    const unsigned type = seen.type, blockSize = seen.blockSize;
    const int n4 = seen.n4;
    EXPECT_EQ(type, static_cast<unsigned>(HV_VALUE));
    EXPECT_EQ(blockSize, 10u);  // block services pass their block size
    EXPECT_EQ(n4, 5);
    ASSERT_EQ(Host().Calls().size(), 1u);
    EXPECT_EQ(Host().Calls()[0].record.n4, 200);
    EXPECT_EQ(r.n4, 200);

    factory->validateNumeric = [](TagDefinition*) { return E_FAIL; };
    IORequest refused = Request(IO_SERVICE_READ_VALUE, 0, 111, 100, 5);
    refused.flags = 0;
    EXPECT_EQ(Run(refused), E_FAIL);
    EXPECT_EQ(Host().Calls().size(), 1u);
    EXPECT_TRUE(Logged("Tag(0.111.100.5).Validate = ERROR (80004005)"));
}

TEST_F(HostTest, CookieAttachedByValidationIsReleasedAfterTheRequest) {
    Start();
    RefPtr<CountedObject> object = RefPtr<CountedObject>::Adopt(CountedObject::Create());
    factory->validateNumeric = [&](TagDefinition* d) {
        object->AddRef();  // the definition's holder releases it
        d->cookie = static_cast<IUnknown*>(object.Get());
        return S_OK;
    };
    void* cookieDuringRequest = nullptr;
    factory->Host()->protocol = [&](IORequest* r, HVALUE) {
        cookieDuringRequest = r->cookie;
        return S_OK;
    };
    IORequest r = Request(IO_SERVICE_READ_VALUE, 0, 111, 100, 0);
    r.flags = 0;
    EXPECT_EQ(Run(r), S_OK);
    EXPECT_EQ(cookieDuringRequest, static_cast<IUnknown*>(object.Get()));
    EXPECT_EQ(object->References(), 1u);
    // The host's record keeps no pointer to the released object.
    EXPECT_EQ(r.cookie, nullptr);
}

// --- First request ---------------------------------------------------------------------

TEST_F(HostTest, FirstProtocolRequestWaitsForTheFirstConnectionAttempt) {
    layer->QueueStatusResults(IO_S_CONNECTING, 5);
    Start();
    // Framework tags do not wait and leave the first-request flag alone.
    IORequest online = Request(IO_SERVICE_READ_VALUE, -1, 0, 0, 4);
    EXPECT_EQ(Run(online), S_OK);
    EXPECT_EQ(layer->StatusCalls(), 0u);

    IORequest r = Request(IO_SERVICE_READ_VALUE, 0, 111, 100, 0);
    EXPECT_EQ(Run(r), S_OK);
    EXPECT_EQ(layer->StatusCalls(), 6u);  // five times still connecting, then done
    EXPECT_EQ(Run(r), S_OK);
    EXPECT_EQ(layer->StatusCalls(), 6u);
}

// An attempt that does not end (a dial that goes on, a device that keeps the
// layer busy) holds the first request no longer than its time-out.
TEST_F(HostTest, FirstProtocolRequestWaitsNoLongerThanItsTimeout) {
    settings = SettingsWith(log.Globals(), [&](CConfigData& c) { c.SetNumber("IO.TimeoutMs", 300); });
    factory->SetSettingsHandle(settings.Get());
    layer->QueueStatusResults(IO_S_CONNECTING, 5000);
    Start();
    const uint64_t before = clock.NowMs();
    IORequest r = Request(IO_SERVICE_READ_VALUE, 0, 111, 100, 0);
    Run(r);
    EXPECT_GE(clock.NowMs() - before, 300u);
    EXPECT_LE(clock.NowMs() - before, 320u);
    EXPECT_LE(layer->StatusCalls(), 32u);
}

// --- Transport -------------------------------------------------------------------------

TEST_F(HostTest, TransactRefusesOverflowAndPassesTheLayerResult) {
    Start(false);
    ByteBuffer command, reply;
    command.Append(0x80);
    EXPECT_EQ(Host().Transact(command, reply), E_FAIL);  // OFFLINE

    Start();
    struct Case {
        const char* name;
        bool commandOverflow;
        HRESULT layerResult;
        bool replyOverflow;
        HRESULT expected;
        uint32_t replyLength;
    };
    const Case cases[] = {
        {"success", false, S_OK, false, S_OK, 2},
        {"layer failure", false, IO_E_TIMEOUT, false, IO_E_TIMEOUT, 2},
        {"overflowing command", true, S_OK, false, E_OUTOFMEMORY, 0},
        {"overflowing reply", false, S_OK, true, E_OUTOFMEMORY, 0},
        {"failure with overflowing reply", false, E_FAIL, true, E_FAIL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer cmd, rep;
        cmd.Append(0x80);
        if (c.commandOverflow) cmd.At(-1);
        rep.Append(0xEE);  // stale content is emptied first
        bool emptiedFirst = false;
        layer->SetSendReceive([&](ByteBuffer*, ByteBuffer* out) {
            emptiedFirst = out->Length() == 0 && !out->Overflow();
            out->Append(0xC0);
            out->Append(0x00);
            if (c.replyOverflow) out->At(-1);
            return c.layerResult;
        });
        const uint32_t calls = layer->SendReceiveCalls();
        EXPECT_EQ(Host().Transact(cmd, rep), c.expected);
        EXPECT_EQ(layer->SendReceiveCalls() - calls, c.commandOverflow ? 0u : 1u);
        if (!c.commandOverflow) {
            EXPECT_TRUE(emptiedFirst);
        }
        if (c.replyOverflow && SUCCEEDED(c.layerResult)) {
            EXPECT_EQ(rep.Length(), 0u);
            EXPECT_FALSE(rep.Overflow());
        } else if (!c.replyOverflow) {
            EXPECT_EQ(rep.Length(), c.replyLength);
        }
    }
    EXPECT_EQ(Host().Counters().framesSent, 1u);
}

TEST_F(HostTest, ByteReadsGoThroughTheLayer) {
    Start(false);
    ByteBuffer buffer;
    uint8_t byte = 0x55;
    EXPECT_EQ(Host().sgetc(buffer, &byte), E_FAIL);
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(Host().sgets(buffer, 4), E_FAIL);
    EXPECT_EQ(buffer.Length(), 0u);
    EXPECT_TRUE(Logged("sgetc failed, I/O interface is not connected (hr=80004005)!"));
    EXPECT_TRUE(Logged("sgets failed, I/O interface is not connected (hr=80004005)!"));
    uint8_t queued[4] = {};
    uint32_t got = 7;
    EXPECT_EQ(Host().sgetq(queued, sizeof queued, 0x0D, &got), E_FAIL);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(Logged("sgetq failed, I/O interface is not connected (hr=80004005)!"));
    EXPECT_EQ(Host().sgetd(buffer), E_FAIL);
    EXPECT_TRUE(Logged("sgetd failed, I/O interface is not connected (hr=80004005)!"));

    Start();
    layer->QueueInput({0x40, 0x41, 0x42});
    EXPECT_EQ(Host().sgetc(buffer, &byte), S_OK);
    EXPECT_EQ(byte, 0x40);
    // Only two bytes are left: the read fails, the three new bytes stay.
    EXPECT_EQ(Host().sgets(buffer, 3), IO_E_TIMEOUT);
    ASSERT_EQ(buffer.Length(), 4u);
    EXPECT_EQ(buffer.Data()[0], 0x40);
    EXPECT_EQ(buffer.Data()[1], 0x41);
    EXPECT_EQ(buffer.Data()[2], 0x42);
    EXPECT_EQ(Host().sgetc(buffer, &byte), IO_E_TIMEOUT);
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(buffer.Length(), 4u);

    // A datagram comes whole, appended after what the buffer holds.
    layer->QueueInput({0xC0, 0x01});
    layer->QueueInput({0xC1});
    EXPECT_EQ(Host().sgetd(buffer), S_OK);
    ASSERT_EQ(buffer.Length(), 6u);
    EXPECT_EQ(buffer.Data()[4], 0xC0);
    EXPECT_EQ(buffer.Data()[5], 0x01);
}

TEST_F(HostTest, IsConnectedNeedsAConnectedLayer) {
    Start(false);
    EXPECT_FALSE(Host().IsConnected());
    EXPECT_FALSE(Host().IsOnline());
    Start();
    EXPECT_TRUE(Host().IsOnline());
    EXPECT_TRUE(Host().IsConnected());
    layer->SetSteadyStatus(LayerStatus_Disconnected);
    EXPECT_FALSE(Host().IsConnected());
    layer->SetSteadyStatus(LayerStatus_Connected, E_FAIL);
    EXPECT_FALSE(Host().IsConnected());
}

// --- Events ----------------------------------------------------------------------------

TEST_F(HostTest, EventQueueKeepsTheHundredNewest) {
    Start(false);
    for (int i = 0; i < 150; ++i)
        ASSERT_EQ(Host().RaiseEvent(EventType_Warning, EventSource_Ethernet, i, "event %d", i), S_OK);
    EXPECT_EQ(Host().PendingEvents(), CIOHost::kMaxEvents);

    HValueRef list = HValueRef::Create();
    ASSERT_TRUE(hvSetType(list.Get(), HV_LIST, 0));
    ASSERT_EQ(Host().TakeEvents(list.Get()), S_OK);
    ASSERT_EQ(hvListCount(list.Get()), 100u);
    EXPECT_EQ(Host().PendingEvents(), 0u);

    HVPOSITION position = 0;
    HVALUE oldest = hvListFirst(list.Get(), &position);
    EXPECT_EQ(hvGetType(oldest), static_cast<unsigned>(HV_ARRAY | HV_VALUE));
    ASSERT_EQ(hvGetArraySize(oldest), 4u);
    int32_t type = -9, source = -9, number = -9;
    const char* text = nullptr;
    EXPECT_TRUE(hvGetElemI32(oldest, 0, &type));
    EXPECT_TRUE(hvGetElemI32(oldest, 1, &source));
    EXPECT_TRUE(hvGetElemI32(oldest, 2, &number));
    EXPECT_TRUE(hvGetElemStr(oldest, 3, &text));
    EXPECT_EQ(type, EventType_Warning);
    EXPECT_EQ(source, EventSource_Ethernet);
    EXPECT_EQ(number, 50);
    EXPECT_STREQ(text, "event 50");
}

TEST_F(HostTest, EventTextIsFormattedOnceAndNullFormatIsRefused) {
    Start(false);
    EXPECT_EQ(Host().RaiseEvent(0, 0, 0, nullptr), E_POINTER);
    EXPECT_EQ(Host().PendingEvents(), 0u);
    // An argument that looks like a format stays text.
    ASSERT_EQ(Host().RaiseEvent(0, 0, 1, "%s", "100% %s done"), S_OK);
    HValueRef list = HValueRef::Create();
    hvSetType(list.Get(), HV_LIST, 0);
    Host().TakeEvents(list.Get());
    HVPOSITION position = 0;
    const char* text = nullptr;
    ASSERT_TRUE(hvGetElemStr(hvListFirst(list.Get(), &position), 3, &text));
    EXPECT_STREQ(text, "100% %s done");
}

// --- Online and offline ------------------------------------------------------------------

TEST_F(HostTest, GoOnlineResults) {
    struct Case {
        const char* name;
        bool startOffline;
        bool force;
        bool useLayer;
        HRESULT createResult;
        HRESULT expected;
        const char* line;
    };
    const Case cases[] = {
        {"configured offline", true, false, true, S_OK, S_FALSE,
         "I/O Interface not activated, the driver is OFFLINE!!!"},
        {"forced past StartOffline", true, true, true, S_OK, S_OK, nullptr},
        {"interface None", false, false, false, IO_E_INTERFACE_NONE, S_FALSE,
         "I/O Interface was configured as 'NONE', the driver is OFFLINE!!!"},
        {"creation fails", false, false, false, E_FAIL, E_FAIL, "Failed do create I/O Interface (hr = 80004005)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(false);
        TestHost& host = Host();
        host.Config().SetBool("IO.StartOffline", c.startOffline ? 1 : 0);
        if (c.useLayer)
            host.layer = layer;
        else
            host.createResult = c.createResult;
        log.Mark();
        host.afterStart.clear();
        EXPECT_EQ(host.GoOnline(c.force), c.expected);
        EXPECT_EQ(host.IsOnline(), c.expected == S_OK);
        EXPECT_EQ(host.afterStart, std::vector<HRESULT>{c.expected});
        if (c.line) {
            EXPECT_THAT(log.MessagesIn("DRIVER"), Contains(c.line));
        }
        host.GoOffline();
    }

    // A second GoOnline while ONLINE fails and keeps the layer.
    Start();
    EXPECT_EQ(Host().GoOnline(true), E_FAIL);
    EXPECT_TRUE(Host().IsOnline());
}

TEST_F(HostTest, GoOfflineStopsTheLayerAndKeepsItsTotals) {
    Start();
    LayerStatistics statistics{};
    statistics.total = {100, 200, 3000, 4000, 1};
    statistics.current = {7, 8, 9, 10, 0};
    layer->SetStatistics(statistics);
    Host().layer = nullptr;  // only the host's layer pointer holds the layer now

    EXPECT_EQ(Host().GoOffline(), S_OK);
    EXPECT_EQ(layer->StopCalls(), 1u);
    EXPECT_FALSE(Host().IsOnline());
    EXPECT_EQ(layer->References(), 1u);  // the host holds no reference any more
    EXPECT_EQ(Host().GoOffline(), S_OK);  // nothing to stop
    EXPECT_EQ(layer->StopCalls(), 1u);

    Host().layer = layer;
    ASSERT_EQ(Host().GoOnline(true), S_OK);
    EXPECT_EQ(Host().GoOffline(), S_OK);
    StatisticsHalf sum = Host().Accumulated();
    EXPECT_EQ(sum.bytesSent, 200u);
    EXPECT_EQ(sum.bytesReceived, 400u);
    EXPECT_EQ(sum.connectedMs, 6000u);
    EXPECT_EQ(sum.disconnectedMs, 8000u);
    EXPECT_EQ(sum.connections, 2u);
}

// --- LOG and LOGFILE status ----------------------------------------------------------------

TEST_F(HostTest, StatusQueries) {
    Start(false);
    TestHost& host = Host();
    EXPECT_EQ(host.GetStatus("LOG", value.Get()), S_OK);
    int32_t on = -1;
    ASSERT_TRUE(hvGetI32(value.Get(), &on));
    EXPECT_EQ(on, 1);
    EXPECT_TRUE(Logged("drvGetStatus('LOG') = 1 (ON)"));

    // The copy says off while the file is still open: the query line shows it.
    host.Config().SetBool("IO.Log.Enable", 0);
    EXPECT_EQ(host.GetStatus("LOG", value.Get()), S_OK);
    ASSERT_TRUE(hvGetI32(value.Get(), &on));
    EXPECT_EQ(on, 0);
    EXPECT_TRUE(Logged("drvGetStatus('LOG') = 0 (OFF)"));

    EXPECT_EQ(host.GetStatus("LOGFILE", value.Get()), S_OK);
    const char* text = nullptr;
    ASSERT_TRUE(hvGetStr(value.Get(), &text));
    EXPECT_EQ(text, log.Path());
    EXPECT_TRUE(Logged("drvGetStatus('LOGFILE') = '" + log.Path() + "'"));

    // Names are case-sensitive; the value is left null.
    EXPECT_EQ(host.GetStatus("log", value.Get()), E_INVALIDARG);
    EXPECT_EQ(hvGetType(value.Get()), static_cast<unsigned>(HV_NULL));
    EXPECT_TRUE(Logged("drvGetStatus('log') = error, invalid parameter"));
}

TEST_F(HostTest, SetStatusLogClosesAndOpensTheLog) {
    Start(false);
    TestHost& host = Host();
    HValueRef number = HValueRef::Create();
    hvSetI32(number.Get(), 0);
    EXPECT_EQ(host.SetStatus("LOG", number.Get()), S_OK);
    EXPECT_TRUE(Logged("drvSetStatus('LOG') = OFF"));
    host.Log(LOG_DRIVER, "while closed");
    EXPECT_FALSE(Logged("while closed"));

    log.Mark();
    hvSetI32(number.Get(), 1);
    EXPECT_EQ(host.SetStatus("LOG", number.Get()), S_OK);
    // The ON line lands in the reopened log, after the configuration dump.
    std::vector<std::string> lines = log.MessagesIn("DRIVER");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "drvSetStatus('LOG') = ON");
    EXPECT_TRUE(Logged("Current configuration"));

    HValueRef text = HValueRef::Create();
    hvSetStr(text.Get(), "on");
    EXPECT_EQ(host.SetStatus("LOG", text.Get()), E_INVALIDARG);
    EXPECT_EQ(host.SetStatus("LOGFILE", number.Get()), E_INVALIDARG);
    EXPECT_EQ(host.SetStatus("Log", number.Get()), E_INVALIDARG);
    EXPECT_TRUE(Logged("drvSetStatus('Log') = error, invalid parameter"));
}

TEST_F(HostTest, SetStatusLogfileMovesTheLog) {
    Start(false);
    const std::string other = log.Directory() + "/other.log";
    HValueRef text = HValueRef::Create();
    hvSetStr(text.Get(), other.c_str());
    EXPECT_EQ(Host().SetStatus("LOGFILE", text.Get()), S_OK);
    EXPECT_TRUE(Logged("drvSetStatus('LOGFILE') = '" + other + "' (before apply)"));
    const std::string moved = testing_support::ReadFileText(other);
    EXPECT_THAT(moved, HasSubstr("drvSetStatus('LOGFILE') = '" + other + "' (after apply)"));
    EXPECT_THAT(moved, Not(HasSubstr("(before apply)")));
    // The change lives in the host's copy only.
    EXPECT_EQ(factory->Config().GetString("IO.Log.Filename"), log.Path());
}

// IO.Log.MaxSizeMB bounds the file from the next log settings on; 0 lets it grow.
TEST_F(HostTest, TheLogSizeBoundComesFromTheSettings) {
    Start(false);
    const std::string chunk(16 * 1024, 'z');
    auto writeMegabytes = [&](int megabytes) {
        for (int i = 0; i < megabytes * 64; ++i) Host().Log(LOG_DRIVER, "%s", chunk.c_str());
    };
    const std::string rolled = log.Path() + ".1";
    writeMegabytes(2);
    EXPECT_FALSE(std::filesystem::exists(rolled));

    HValueRef one = HValueRef::Create();
    hvSetU32(one.Get(), 1);
    ASSERT_TRUE(Host().Config().SetValue("IO.Log.MaxSizeMB", one.Get()));
    HValueRef on = HValueRef::Create();
    hvSetI32(on.Get(), 1);
    ASSERT_EQ(Host().SetStatus("LOG", on.Get()), S_OK);  // applies the log settings
    writeMegabytes(1);
    ASSERT_TRUE(std::filesystem::exists(rolled));
    // A file passes the bound by one line at most before it rolls over.
    EXPECT_GE(std::filesystem::file_size(rolled), 1024u * 1024u);
    EXPECT_LT(std::filesystem::file_size(log.Path()), 1024u * 1024u + chunk.size() + 200);
}

}  // namespace

namespace {

// --- Several host threads on one instance --------------------------------------------------

class HostConcurrency : public HostTest {};

TEST_F(HostConcurrency, RequestsFrameworkTagsAndEventsRunTogether) {
    Start();
    TestHost* host = factory->Host();
    layer->SetSendReceive([](ByteBuffer*, ByteBuffer* reply) {
        reply->Append(0xC0);
        return S_OK;
    });
    host->protocol = [host](IORequest*, HVALUE v) {
        ByteBuffer command, reply;
        command.Append(0x80);
        HRESULT hr = host->Transact(command, reply);
        hvSetU16(v, static_cast<uint16_t>(reply.Length()));
        return hr;
    };

    constexpr int kThreads = 4;
    constexpr int kRounds = 100;
    constexpr int kEvents = 300;
    std::atomic<int> failures{0};
    std::atomic<uint32_t> eventsRead{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            HValueRef v = HValueRef::Create();
            for (int i = 0; i < kRounds; ++i) {
                IORequest requests[] = {
                    Request(IO_SERVICE_READ_VALUE, 0, 111, static_cast<int16_t>(t), static_cast<int16_t>(i)),
                    Request(IO_SERVICE_READ_VALUE, -1, 0, 0, 4),     // IO.WorkOnline
                    Request(IO_SERVICE_READ_VALUE, -1, 0, 0, 1000),  // total bytes sent
                    Request(IO_SERVICE_READ_BLOCK, -1, 0, 0, 1, 4, 4),  // IO.LumoxEvent
                };
                for (IORequest& r : requests) {
                    const HRESULT hr = factory->IO(&r, v.Get());
                    // Protocol requests fail while the toggler has the driver OFFLINE.
                    if (FAILED(hr) && (r.n1 == -1 || hr != E_FAIL)) ++failures;
                    if (r.n4 == 1 && SUCCEEDED(hr)) eventsRead += hvListCount(v.Get());
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kEvents; ++i) host->RaiseEvent(EventType_Information, EventSource_Lumox, i, "event %d", i);
    });
    // IO.WorkOnline written from another host thread takes the layer away and back.
    threads.emplace_back([&] {
        HValueRef v = HValueRef::Create();
        for (int i = 0; i < 20; ++i) {
            IORequest r = Request(IO_SERVICE_WRITE_VALUE, -1, 0, 0, 4);
            hvSetI32(v.Get(), i % 2);
            if (FAILED(factory->IO(&r, v.Get()))) ++failures;
        }
    });
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(host->Calls().size(), static_cast<size_t>(kThreads * kRounds));
    EXPECT_LE(layer->SendReceiveCalls(), static_cast<uint32_t>(kThreads * kRounds));
    EXPECT_TRUE(host->IsOnline());  // the last write was 1
    // Every event was read once, is still queued, or was dropped from a full queue.
    EXPECT_LE(eventsRead.load() + host->PendingEvents(), static_cast<uint32_t>(kEvents));
    EXPECT_LE(host->PendingEvents(), CIOHost::kMaxEvents);

    EXPECT_EQ(factory->StopComm(0, 0, 0, 0), S_OK);
    EXPECT_EQ(layer->References(), 1u);
}

}  // namespace

// The driver instance: its interface views, the settings value (fill, migrate,
// keep), start and stop with their log lines, the calls of a stopped instance,
// validation with its TAG lines, and the release of a started instance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/io_exception.h"
#include "tests/driver/driver_fixture.h"

using namespace driver_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

class FactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        factory = RefPtr<TestFactory>::Adopt(new TestFactory(log.Globals()));
        factory->onHostCreated = [this](TestHost& h) { h.layer = layer; };
        UseSettings([](CConfigData&) {});
    }

    // Settings that keep the host's log in the test's file, plus the given keys.
    HValueRef UseSettings(const std::function<void(CConfigData&)>& fill) {
        HValueRef settings = SettingsWith(log.Globals(), [&](CConfigData& c) {
            c.SetBool("IO.Log.Enable", 1);
            c.SetString("IO.Log.Filename", log.Path().c_str());
            fill(c);
        });
        factory->SetSettingsHandle(settings.Get());
        return settings;
    }

    std::vector<std::string> Driver() { return log.MessagesIn("DRIVER"); }

    platform::TestClock clock{1000000, 2, true};
    platform::ScopedClock useClock{clock};
    testing_support::TempLog log;
    RefPtr<FakeLayer> layer = FakeLayer::Create();
    RefPtr<TestFactory> factory;
    HValueRef value = HValueRef::Create();
};

// Reads a settings value back into a store.
bool Holds(CIOGlobals* globals, HVALUE settings, const char* name, uint32_t number) {
    CConfigData config(globals, settings);
    return config.Contains(name) && config.GetNumber(name, number + 1) == number;
}

TEST_F(FactoryTest, InterfaceViewsShareOneCount) {
    struct Case {
        const char* name;
        GUID iid;
        void* view;
    };
    const Case cases[] = {
        {"IUnknown", IID_IUnknown, static_cast<IIODriverInstance*>(factory.Get())},
        {"IIODriverInstance", IIODriverInstance::iid, static_cast<IIODriverInstance*>(factory.Get())},
        {"IIOParseTag", IIOParseTag::iid, static_cast<IIOParseTag*>(factory.Get())},
        {"IIOImportTags", IIOImportTags::iid, static_cast<IIOImportTags*>(factory.Get())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* out = nullptr;
        ASSERT_EQ(factory->QueryInterface(c.iid, &out), S_OK);
        EXPECT_EQ(out, c.view);
    }
    EXPECT_EQ(factory->References(), 5u);
    // Releasing through any view counts down the same object.
    static_cast<IIOParseTag*>(factory.Get())->Release();
    static_cast<IIOImportTags*>(factory.Get())->Release();
    static_cast<IIODriverInstance*>(factory.Get())->Release();
    static_cast<IIODriverInstance*>(factory.Get())->Release();
    EXPECT_EQ(factory->References(), 1u);

    void* out = &out;
    EXPECT_EQ(factory->QueryInterface(IIOHost::iid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

// --- Settings value -------------------------------------------------------------------

TEST_F(FactoryTest, EmptySettingsAreFilledWithInitialValuesAndDefaults) {
    const auto fill = [](HVALUE v) { (void)v; };
    const auto notAConfiguration = [](HVALUE v) { hvSetI32(v, 5); };
    for (auto prepare : {+fill, +notAConfiguration}) {
        HValueRef settings = HValueRef::Create();
        prepare(settings.Get());
        EXPECT_EQ(factory->SetSettingsHandle(settings.Get()), S_OK);
        const char* header = nullptr;
        ASSERT_TRUE(hvGetElemStr(settings.Get(), 0, &header));
        EXPECT_STREQ(header, "Generic Config Data v1.00");
        EXPECT_TRUE(Holds(log.Globals(), settings.Get(), "IO.TimeoutMs", 2000));  // initial value
        EXPECT_TRUE(Holds(log.Globals(), settings.Get(), "Test.Default", 7));     // the driver's default
        EXPECT_EQ(factory->Settings(), settings.Get());
    }
}

TEST_F(FactoryTest, OlderKeysAreMigratedInPlace) {
    HValueRef settings = SettingsWith(log.Globals(), [](CConfigData& c) { c.SetNumber("IO.msTimeout", 3000); });
    EXPECT_EQ(factory->SetSettingsHandle(settings.Get()), S_OK);
    EXPECT_TRUE(Holds(log.Globals(), settings.Get(), "IO.TimeoutMs", 3000));
    CConfigData saved(log.Globals(), settings.Get());
    EXPECT_FALSE(saved.Contains("IO.msTimeout"));
    EXPECT_FALSE(factory->Config().Contains("IO.msTimeout"));
}

TEST_F(FactoryTest, CurrentSettingsAreNotRewritten) {
    // Written by hand out of the store's order: a rewrite would sort the names.
    HValueRef settings = HValueRef::Create();
    ASSERT_TRUE(hvSetType(settings.Get(), HV_ARRAY | HV_VALUE, 5));
    hvSetElemStr(settings.Get(), 0, "Generic Config Data v1.00");
    hvSetElemStr(settings.Get(), 1, "Z.Last");
    hvSetElemU32(settings.Get(), 2, 1);
    hvSetElemStr(settings.Get(), 3, "IO.RecoverPeriod");
    hvSetElemU32(settings.Get(), 4, 30);
    EXPECT_EQ(factory->SetSettingsHandle(settings.Get()), S_OK);
    const char* name = nullptr;
    ASSERT_TRUE(hvGetElemStr(settings.Get(), 1, &name));
    EXPECT_STREQ(name, "Z.Last");
    EXPECT_EQ(hvGetArraySize(settings.Get()), 5u);
    EXPECT_TRUE(factory->Config().Contains("IO.RecoverPeriod"));
    EXPECT_EQ(factory->Config().Count(), 2u);
}

TEST_F(FactoryTest, NullSettingsEmptyTheConfiguration) {
    HValueRef settings = SettingsWith(log.Globals(), [](CConfigData& c) { c.SetNumber("IO.TimeoutMs", 1); });
    factory->SetSettingsHandle(settings.Get());
    EXPECT_EQ(factory->SetSettingsHandle(nullptr), S_OK);
    EXPECT_EQ(factory->Config().Count(), 0u);
    EXPECT_EQ(factory->Settings(), nullptr);
    // The host starts from the settings value: nothing configured.
    factory->onHostCreated = [](TestHost& h) { h.createResult = IO_E_INTERFACE_NONE; };
    EXPECT_EQ(factory->StartComm(0, 0, 0, 0), S_OK);
    EXPECT_EQ(factory->Host()->Config().Count(), 0u);
}

TEST_F(FactoryTest, HostCopiesTheSavedSettingsOnly) {
    UseSettings([](CConfigData& c) { c.SetNumber("IO.TimeoutMs", 1500); });
    factory->Config().SetNumber("Unsaved.Edit", 1);
    ASSERT_EQ(factory->StartComm(0, 0, 0, 0), S_OK);
    CConfigData& copy = factory->Host()->Config();
    EXPECT_EQ(copy.GetNumber("IO.TimeoutMs", 0), 1500u);
    EXPECT_FALSE(copy.Contains("Unsaved.Edit"));
    copy.SetNumber("IO.TimeoutMs", 9);
    EXPECT_EQ(factory->Config().GetNumber("IO.TimeoutMs", 0), 1500u);
}

TEST_F(FactoryTest, DialogWithoutADisplayDiscardsEdits) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) platform::UnsetEnvironmentValue(name);
    if (platform::MissingDisplayReason().empty()) GTEST_SKIP() << "this system always has a display";
    HValueRef settings = UseSettings([](CConfigData& c) { c.SetNumber("IO.TimeoutMs", 1500); });
    factory->Config().SetNumber("IO.TimeoutMs", 1);
    EXPECT_EQ(factory->DriverDialog(nullptr), E_FAIL);
    EXPECT_EQ(factory->Config().GetNumber("IO.TimeoutMs", 0), 1500u);
    EXPECT_TRUE(Holds(log.Globals(), settings.Get(), "IO.TimeoutMs", 1500));
    EXPECT_THAT(Driver(), Contains(HasSubstr("drvDriverDialog() - ERROR: the configuration dialog is not available: no display")));
}

// --- Start and stop -------------------------------------------------------------------

TEST_F(FactoryTest, StartOnAStartedDriverStopsFirst) {
    ASSERT_EQ(factory->StartComm(0x10001, 2, 0xFFFF0003, 4), S_OK);
    TestHost* first = factory->Host();
    EXPECT_TRUE(first->IsOnline());
    log.Mark();
    ASSERT_EQ(factory->StartComm(0x10001, 2, 0xFFFF0003, 4), S_OK);
    EXPECT_NE(factory->Host(), nullptr);
    EXPECT_EQ(layer->StopCalls(), 1u);
    // Releasing the host closes the log: the separator may follow the stop line.
    std::vector<std::string> lines = Driver();
    auto stop = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("drvStopComm(1,2,3,4)", 0) == 0;
    });
    auto start = std::find(lines.begin(), lines.end(), "drvStartComm(1,2,3,4)");
    ASSERT_NE(stop, lines.end());
    ASSERT_NE(start, lines.end());
    EXPECT_LT(stop, start);
}

TEST_F(FactoryTest, StopTwiceLogsOnce) {
    ASSERT_EQ(factory->StartComm(0, 0, 0, 0), S_OK);
    EXPECT_EQ(factory->StopComm(5, 6, 7, 8), S_OK);
    EXPECT_EQ(factory->Host(), nullptr);
    EXPECT_EQ(layer->References(), 1u);
    log.Logger()->Redirect(log.Path().c_str());  // the released host closed it
    log.Mark();
    EXPECT_EQ(factory->StopComm(5, 6, 7, 8), S_FALSE);
    log.Logger()->Log(LOG_DRIVER, kLogReserved, "end");
    EXPECT_THAT(Driver(), ElementsAre("end"));
    EXPECT_THAT(Driver(), Not(Contains(StartsWith("drvStopComm(5,6,7,8)"))));
}

TEST_F(FactoryTest, FailedStartsLeaveTheDriverStopped) {
    factory->failCreate = true;
    EXPECT_EQ(factory->StartComm(0, 0, 0, 0), E_OUTOFMEMORY);
    EXPECT_EQ(factory->Host(), nullptr);

    factory->failCreate = false;
    factory->onHostCreated = [](TestHost& h) { h.createResult = E_FAIL; };
    EXPECT_EQ(factory->StartComm(1, 2, 3, 4), E_FAIL);
    EXPECT_EQ(factory->Host(), nullptr);
    EXPECT_THAT(Driver(), Contains("Failed do create I/O Interface (hr = 80004005)"));
    EXPECT_THAT(Driver(), Contains(StartsWith("drvStopComm(1,2,3,4)")));
}

TEST_F(FactoryTest, ExceptionsInsideInterfaceMethodsBecomeResults) {
    // As a host calls them: through the interface views, never the flat entry points.
    IIODriverInstance* instance = factory.Get();
    const struct {
        std::function<void()> raise;
        HRESULT expected;
    } starts[] = {
        {[] { throw IOException(HRESULT_FROM_SYSTEM(12)); }, HRESULT_FROM_SYSTEM(12)},
        {[] { throw std::bad_alloc(); }, E_OUTOFMEMORY},
        {[] { throw std::runtime_error("driver fault"); }, E_UNEXPECTED},
    };
    for (const auto& c : starts) {
        factory->beforeCreate = c.raise;
        EXPECT_EQ(instance->StartComm(0, 0, 0, 0), c.expected);
        EXPECT_EQ(factory->Host(), nullptr);
    }
    factory->beforeCreate = nullptr;

    factory->validateNumeric = [](TagDefinition*) -> HRESULT { throw std::runtime_error("driver fault"); };
    TagDefinition definition{};
    definition.n1 = 1;
    IIOParseTag* parse = factory.Get();
    EXPECT_EQ(parse->Validate(nullptr, nullptr, &definition), E_UNEXPECTED);
    // The instance still works afterwards.
    EXPECT_EQ(instance->StartComm(0, 0, 0, 0), S_OK);
}

TEST_F(FactoryTest, StartingOfflineOnPurposeDumpsTheConfiguration) {
    UseSettings([](CConfigData& c) { c.SetBool("IO.StartOffline", 1); });
    log.Mark();
    EXPECT_EQ(factory->StartComm(0, 0, 0, 0), S_OK);
    EXPECT_FALSE(factory->Host()->IsOnline());
    std::vector<std::string> lines = Driver();
    EXPECT_THAT(lines, Contains("I/O Interface not activated, the driver is OFFLINE!!!"));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Current configuration", 0) == 0; }),
              1);
}

TEST_F(FactoryTest, StoppedInstanceRefusesRequestsAndStatus) {
    IORequest r = Request(IO_SERVICE_READ_VALUE, 0, 0, 0, 0);
    EXPECT_EQ(factory->IO(&r, value.Get()), IO_E_NOT_STARTED);
    EXPECT_EQ(factory->GetStatus("LOG", value.Get()), IO_E_NOT_STARTED);
    EXPECT_EQ(factory->SetStatus("LOG", value.Get()), IO_E_NOT_STARTED);
    EXPECT_EQ(factory->IO(nullptr, value.Get()), E_POINTER);
    EXPECT_EQ(factory->IO(&r, nullptr), E_POINTER);
    EXPECT_EQ(factory->GetStatus(nullptr, value.Get()), E_POINTER);
    EXPECT_EQ(factory->SetStatus("LOG", nullptr), E_POINTER);
    EXPECT_EQ(factory->GetDriverName(), std::string("Halvorn v2.0.2 (LumoxLib v2.0.37)"));
    EXPECT_EQ(factory->GetCaps(), 63);
}

TEST_F(FactoryTest, ReleasingAStartedInstanceStopsItsLayer) {
    ASSERT_EQ(factory->StartComm(0, 0, 0, 0), S_OK);
    factory.Reset();
    EXPECT_EQ(layer->StopCalls(), 1u);
    EXPECT_EQ(layer->References(), 1u);
}

// --- Validation -----------------------------------------------------------------------

TEST_F(FactoryTest, ValidationLinesShowTheTagBeforeAndAfter) {
    struct Case {
        const char* name;
        const wchar_t* tagName;
        const wchar_t* stringParam;
        TagDefinition definition;
        HRESULT expected;
        const char* line;
    };
    const Case cases[] = {
        {"numeric protocol tag", nullptr, nullptr, {HV_U16, 0, 0, 111, 100, 0, 0, nullptr}, S_OK,
         "Tag(0.111.100.0).Validate = SUCCESS (type=4;flags=0)"},
        {"framework name", nullptr, L"io.workonline", {HV_VALUE, 0, 0, 0, 0, 0, 0, nullptr}, S_OK,
         "Tag('io.workonline').Validate = Tag('io.workonline'65535.0.0.4) (type=5;flags=0)"},
        {"numeric framework block", nullptr, nullptr, {HV_VALUE, 4, -1, 0, 0, 1, 0, nullptr}, S_OK,
         "Tag(65535.0.0.1[4]).Validate = SUCCESS (type=10;flags=0)"},
        {"numeric framework unknown", nullptr, nullptr, {HV_VALUE, 0, -1, 0, 2, 0, 0, nullptr}, E_FAIL,
         "Tag(65535.0.2.0).Validate = ERROR (80004005)"},
        {"driver string tag", L"Tank", L"Level", {HV_U16, 0, 0, 0, 0, 0, 0, nullptr}, E_NOTIMPL,
         "Tag({Tank}'Level').Validate = ERROR (80004001)"},
        {"named numeric tag", L"Tank", nullptr, {HV_U16, 0, 0, 0, 0, 0, 0, nullptr}, E_NOTIMPL,
         "Tag({Tank}'').Validate = ERROR (80004001)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Mark();
        TagDefinition d = c.definition;
        EXPECT_EQ(factory->Validate(c.tagName, c.stringParam, &d), c.expected);
        EXPECT_THAT(log.MessagesIn("TAG"), ElementsAre(c.line));
    }
    EXPECT_EQ(factory->Validate(nullptr, nullptr, nullptr), E_POINTER);
}

class RecordingCallback : public CInterfaceImpl<IIOImportCallback> {
public:
    HRESULT HALVORN_COMCALL AddItem(const ImportItem* item, IIOImportCallback** child, uint32_t) override {
        names.push_back(item->name ? item->name : "");
        if (child) {
            *child = this;
            AddRef();
        }
        return S_OK;
    }
    std::vector<std::string> names;
};

TEST_F(FactoryTest, ImportAddsTheFrameworkTreeThenTheDriverTags) {
    EXPECT_EQ(factory->ImportTags(nullptr), E_POINTER);
    RefPtr<RecordingCallback> callback = RefPtr<RecordingCallback>::Adopt(new RecordingCallback());
    EXPECT_EQ(factory->ImportTags(callback.Get()), S_OK);
    ASSERT_FALSE(callback->names.empty());
    EXPECT_EQ(callback->names.front(), "Lumox");
}

}  // namespace

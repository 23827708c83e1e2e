// The module as a host sees it: loaded with dlopen, driven through its flat
// entry points and the instance interface.
#include <dirent.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "config/config_data.h"
#include "halvorn/driver.h"
#include "halvorn/lumox.h"
#include "runtime/refcount.h"
#include "tests/support/requests.h"
#include "tests/support/temp_log.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

class Module {
public:
    Module() {
        m_handle = dlopen(HALVORN_BIN_DIR "/libhalvorn.so", RTLD_NOW | RTLD_LOCAL);
        if (m_handle == nullptr) return;
        name = Get<PFN_drvGetDriverName>("drvGetDriverName");
        caps = Get<PFN_drvGetCaps>("drvGetCaps");
        setSettings = Get<PFN_drvSetSettingsHandle>("drvSetSettingsHandle");
        dialog = Get<PFN_drvDriverDialog>("drvDriverDialog");
        start = Get<PFN_drvStartComm>("drvStartComm");
        stop = Get<PFN_drvStopComm>("drvStopComm");
        io = Get<PFN_drvIO>("drvIO");
        getStatus = Get<PFN_drvGetStatus>("drvGetStatus");
        setStatus = Get<PFN_drvSetStatus>("drvSetStatus");
        driverObject = Get<PFN_drvGetDriverObject>("drvGetDriverObject");
        createInstance = Get<PFN_drvCreateDriverInstance>("drvCreateDriverInstance");
        version = Get<PFN_LumoxLibGetVersion>("LumoxLibGetVersion");
        versionFull = Get<PFN_LumoxLibGetVersion>("LumoxLibGetVersionFull");
        version2037 = Get<PFN_LumoxLibGetVersion>("LumoxLib_v2_0_37");
    }
    ~Module() { Unload(); }
    void Unload() {
        if (m_handle) dlclose(m_handle);
        m_handle = nullptr;
    }
    bool Loaded() const { return m_handle != nullptr && version2037 != nullptr; }

    PFN_drvGetDriverName name = nullptr;
    PFN_drvGetCaps caps = nullptr;
    PFN_drvSetSettingsHandle setSettings = nullptr;
    PFN_drvDriverDialog dialog = nullptr;
    PFN_drvStartComm start = nullptr;
    PFN_drvStopComm stop = nullptr;
    PFN_drvIO io = nullptr;
    PFN_drvGetStatus getStatus = nullptr;
    PFN_drvSetStatus setStatus = nullptr;
    PFN_drvGetDriverObject driverObject = nullptr;
    PFN_drvCreateDriverInstance createInstance = nullptr;
    PFN_LumoxLibGetVersion version = nullptr;
    PFN_LumoxLibGetVersion versionFull = nullptr;
    PFN_LumoxLibGetVersion version2037 = nullptr;

private:
    template <class F>
    F Get(const char* symbol) {
        return reinterpret_cast<F>(dlsym(m_handle, symbol));
    }
    void* m_handle = nullptr;
};

uint32_t CountOf(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(module.Loaded()) << dlerror(); }

    // A settings value with the log in this test's folder, plus the given keys.
    HValueRef Settings(const std::function<void(CConfigData&)>& fill) {
        CConfigData config(temp.Globals());
        config.SetBool("IO.Log.Enable", 1);
        config.SetString("IO.Log.Filename", logPath.c_str());
        fill(config);
        HValueRef settings = HValueRef::Create();
        config.Save(settings.Get());
        return settings;
    }
    std::vector<std::string> Driver() const {
        std::vector<std::string> lines;
        for (const auto& e : testing_support::ParseLogText(testing_support::ReadFileText(logPath)))
            if (e.category == "DRIVER") lines.push_back(e.message);
        return lines;
    }

    Module module;
    testing_support::TempLog temp;
    std::string logPath = temp.Directory() + "/driver.log";
};

TEST_F(ModuleTest, NameCapsAndVersions) {
    EXPECT_STREQ(module.name(), "Halvorn v2.0.2 (LumoxLib v2.0.37)");
    EXPECT_EQ(module.caps(), 63);
    EXPECT_EQ(module.version(), 512);
    EXPECT_EQ(module.version2037(), 512);
    EXPECT_EQ(reinterpret_cast<void*>(module.version2037), reinterpret_cast<void*>(module.version));
    EXPECT_EQ(module.versionFull(), 0x2000025);
}

TEST_F(ModuleTest, SingletonIsSharedAndCreatedInstancesAreIndependent) {
    EXPECT_EQ(module.driverObject(nullptr), -1);
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(module.driverObject(&first), 1);
    ASSERT_NE(first, nullptr);
    auto* singleton = static_cast<IIODriverInstance*>(first);
    const uint32_t once = CountOf(singleton);
    ASSERT_EQ(module.driverObject(&second), 1);
    EXPECT_EQ(second, first);
    EXPECT_EQ(CountOf(singleton), once + 1);

    void* a = nullptr;
    void* b = nullptr;
    EXPECT_EQ(module.createInstance(nullptr, nullptr), -1);
    ASSERT_EQ(module.createInstance(nullptr, &a), 1);
    ASSERT_EQ(module.createInstance(nullptr, &b), 1);
    EXPECT_NE(a, b);
    EXPECT_NE(a, first);
    EXPECT_NE(b, first);
    auto* instanceA = static_cast<IIODriverInstance*>(a);
    auto* instanceB = static_cast<IIODriverInstance*>(b);
    EXPECT_EQ(CountOf(instanceA), 1u);
    // The instance answers its three views.
    RefPtr<IIOParseTag> parse = QueryAs<IIOParseTag>(instanceA);
    RefPtr<IIOImportTags> import = QueryAs<IIOImportTags>(instanceA);
    EXPECT_TRUE(parse);
    EXPECT_TRUE(import);
    EXPECT_EQ(CountOf(instanceA), 3u);
    parse.Reset();
    import.Reset();

    EXPECT_STREQ(instanceA->GetDriverName(), "Halvorn v2.0.2 (LumoxLib v2.0.37)");
    instanceA->Release();
    instanceB->Release();
    singleton->Release();
    singleton->Release();
}

TEST_F(ModuleTest, SettingsValueIsFilledMigratedOrKept) {
    HValueRef empty = HValueRef::Create();
    module.setSettings(empty.Get());
    const char* header = nullptr;
    ASSERT_TRUE(hvGetElemStr(empty.Get(), 0, &header));
    EXPECT_STREQ(header, "Generic Config Data v1.00");
    CConfigData filled(temp.Globals(), empty.Get());
    EXPECT_EQ(filled.GetNumber("IO.RecoverPeriodSec", 0), 20u);  // framework initial value
    EXPECT_EQ(filled.GetString("IO.Type"), "Ethernet");          // FINS default

    HValueRef older = Settings([](CConfigData& c) { c.SetNumber("IO.msTimeout", 3000); });
    module.setSettings(older.Get());
    CConfigData migrated(temp.Globals(), older.Get());
    EXPECT_EQ(migrated.GetNumber("IO.TimeoutMs", 0), 3000u);
    EXPECT_FALSE(migrated.Contains("IO.msTimeout"));

    HValueRef current = Settings([](CConfigData& c) { c.SetNumber("IO.RecoverPeriod", 30); });
    module.setSettings(current.Get());
    CConfigData kept(temp.Globals(), current.Get());
    EXPECT_EQ(kept.GetNumber("IO.RecoverPeriod", 0), 30u);
    EXPECT_FALSE(kept.Contains("IO.TimeoutMs"));

    // No settings at all: the driver starts without an interface, OFFLINE.
    module.setSettings(nullptr);
    EXPECT_EQ(module.start(0, 0, 0, 0), 1);
    IORequest online = testing_support::MakeRequest(IO_SERVICE_READ_VALUE, -1, 0, 0, 4);
    online.flags = IO_REQUEST_FLAG_VALIDATED;
    HValueRef value = HValueRef::Create();
    EXPECT_EQ(module.io(&online, value.Get()), 1);
    int32_t isOnline = -1;
    EXPECT_TRUE(hvGetI32(value.Get(), &isOnline));
    EXPECT_EQ(isOnline, 0);
    EXPECT_EQ(module.stop(0, 0, 0, 0), 1);
}

TEST_F(ModuleTest, StartStopStatusAndRequests) {
    HValueRef settings = Settings([](CConfigData& c) { c.SetBool("IO.StartOffline", 1); });
    module.setSettings(settings.Get());
    module.stop(0, 0, 0, 0);  // whatever an earlier test left running

    HValueRef value = HValueRef::Create();
    IORequest read = testing_support::MakeRequest(IO_SERVICE_READ_VALUE, 0, 111, 100, 0);
    read.flags = IO_REQUEST_FLAG_VALIDATED;
    EXPECT_EQ(module.io(&read, value.Get()), -1);  // not started
    EXPECT_EQ(module.getStatus("LOG", value.Get()), -1);

    ASSERT_EQ(module.start(0x10001, 2, 3, 4), 1);
    ASSERT_EQ(module.start(0x10001, 2, 3, 4), 1);
    std::vector<std::string> lines = Driver();
    auto stopLine = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.rfind("drvStopComm(1,2,3,4)", 0) == 0; });
    ASSERT_NE(stopLine, lines.end());
    EXPECT_NE(std::find(stopLine, lines.end(), "drvStartComm(1,2,3,4)"), lines.end());

    // A protocol request to the OFFLINE driver fails; a framework tag answers.
    EXPECT_EQ(module.io(&read, value.Get()), -1);

    EXPECT_EQ(module.getStatus("LOG", value.Get()), 1);
    int32_t on = -1;
    EXPECT_TRUE(hvGetI32(value.Get(), &on));
    EXPECT_EQ(on, 1);
    EXPECT_EQ(module.getStatus("log", value.Get()), -1);
    EXPECT_THAT(Driver(), Contains("drvGetStatus('log') = error, invalid parameter"));

    HValueRef off = HValueRef::Create();
    hvSetI32(off.Get(), 0);
    EXPECT_EQ(module.setStatus("LOG", off.Get()), 1);
    EXPECT_THAT(Driver(), Contains(StartsWith("drvSetStatus('LOG') = OFF")));
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
    EXPECT_EQ(module.dialog(nullptr), -1);  // no display

    EXPECT_EQ(module.stop(5, 6, 7, 8), 1);
    EXPECT_EQ(module.stop(5, 6, 7, 8), 1);
    // Logging was switched off before the stops: nothing of them reached the file.
    EXPECT_THAT(testing_support::ReadFileText(logPath), Not(HasSubstr("drvStopComm(5,6,7,8)")));
}

// A host object that listens to its instance's log.
class ListeningHost final : public CInterfaceImpl<IIOLogListener> {
public:
    void OnLogLine(const char* category, const char* text) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back(std::string(category) + "|" + text);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// A log file in a folder that does not exist: the host hears why once, and
// the LOG status says the log is off until a file can be opened.
TEST_F(ModuleTest, ALogFileThatCannotBeOpenedIsReportedToTheHostAndInTheStatus) {
    const std::string missing = temp.Directory() + "/no-such-folder/driver.log";
    RefPtr<ListeningHost> host = RefPtr<ListeningHost>::Adopt(new ListeningHost());
    void* object = nullptr;
    ASSERT_EQ(module.createInstance(host.Get(), &object), 1);
    RefPtr<IIODriverInstance> instance = RefPtr<IIODriverInstance>::Adopt(static_cast<IIODriverInstance*>(object));
    HValueRef settings = Settings([&](CConfigData& c) {
        c.SetBool("IO.StartOffline", 1);
        c.SetString("IO.Log.Filename", missing.c_str());
    });
    instance->SetSettingsHandle(settings.Get());
    ASSERT_EQ(instance->StartComm(0, 0, 0, 0), S_OK);

    const std::string said =
        "DRIVER|Cannot open the log file '" + missing + "': No such file or directory; the log stays closed.";
    std::vector<std::string> heard = host->Lines();
    EXPECT_EQ(std::count(heard.begin(), heard.end(), said), 1) << ::testing::PrintToString(heard);

    HValueRef value = HValueRef::Create();
    int32_t on = -1;
    EXPECT_EQ(instance->GetStatus("LOG", value.Get()), S_OK);
    EXPECT_TRUE(hvGetI32(value.Get(), &on));
    EXPECT_EQ(on, 0);
    EXPECT_THAT(host->Lines(), Contains("DRIVER|drvGetStatus('LOG') = 0 (OFF, the log file cannot be opened)"));

    // A file that can be opened turns the status back on.
    HValueRef name = HValueRef::Create();
    hvSetStr(name.Get(), logPath.c_str());
    EXPECT_EQ(instance->SetStatus("LOGFILE", name.Get()), S_OK);
    EXPECT_EQ(instance->GetStatus("LOG", value.Get()), S_OK);
    EXPECT_TRUE(hvGetI32(value.Get(), &on));
    EXPECT_EQ(on, 1);
    EXPECT_THAT(Driver(), Contains("drvGetStatus('LOG') = 1 (ON)"));
    heard = host->Lines();
    EXPECT_EQ(std::count(heard.begin(), heard.end(), said), 1);

    EXPECT_EQ(instance->StopComm(0, 0, 0, 0), S_OK);
    instance->SetSettingsHandle(nullptr);
}

// Threads of this process, from /proc.
int ProcessThreads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Waits until the process has `count` threads. A joined thread has run its
// last instruction, but the kernel lists its task in /proc until it reaped
// it, a moment later: that is not a driver thread still running.
bool ThreadsSettleAt(int count) {
    for (int i = 0; i < 5000; ++i) {
        if (ProcessThreads() == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The threads of this process before the driver starts one. A thread started
// and joined here first, and gone from /proc, makes a runtime that adds a
// thread of its own with a process's first one (ThreadSanitizer's background
// thread) have it counted too.
int ThreadsBeforeTheDriver() {
    pid_t tid = 0;
    std::thread([&tid] { tid = gettid(); }).join();
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    for (int i = 0; i < 5000 && access(task.c_str(), F_OK) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ProcessThreads();
}

bool ModuleMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/libhalvorn.so") != std::string::npos) return true;
    return false;
}

// A host may unload the module as soon as it released its last instance: no
// thread of the driver may still be running then.
TEST_F(ModuleTest, ReleasingTheLastInstanceEndsEveryDriverThread) {
    for (int round = 0; round < 20; ++round) {
        const int before = ThreadsBeforeTheDriver();
        void* object = nullptr;
        ASSERT_EQ(module.createInstance(nullptr, &object), 1);
        auto* instance = static_cast<IIODriverInstance*>(object);
        HValueRef settings = HValueRef::Create();  // the driver's defaults: Ethernet, no address
        instance->SetSettingsHandle(settings.Get());
        ASSERT_EQ(instance->StartComm(0, 0, 0, 0), S_OK);
        EXPECT_GT(ProcessThreads(), before);  // the layer runs on a pool worker
        ASSERT_EQ(instance->StopComm(0, 0, 0, 0), S_OK);
        instance->Release();
        EXPECT_TRUE(ThreadsSettleAt(before)) << "round " << round << ": " << ProcessThreads() << " threads";
    }
}

// Once a layer has run on a pool worker, unloading still ends every thread of
// the module and removes it from the address space.
TEST_F(ModuleTest, UnloadAfterALayerRanLeavesNoThreadAndNoMapping) {
    const int before = ThreadsBeforeTheDriver();
    HValueRef settings = Settings([](CConfigData& c) {
        c.SetString("IO.Type", "Ethernet");
        c.SetString("IO.Ethernet.Transport", "UDP");
        c.SetString("IO.Ethernet.MainIP", "127.0.0.1");
        c.SetNumber("IO.Ethernet.MainPort", 9);
    });
    module.setSettings(settings.Get());
    ASSERT_EQ(module.start(0, 0, 0, 0), 1);
    EXPECT_GT(ProcessThreads(), before);  // the layer runs on a pool worker
    ASSERT_EQ(module.stop(0, 0, 0, 0), 1);
    EXPECT_THAT(Driver(), Contains(StartsWith("drvStopComm")));
    ASSERT_TRUE(ModuleMapped());
    module.Unload();
    EXPECT_FALSE(ModuleMapped());
    EXPECT_TRUE(ThreadsSettleAt(before)) << ProcessThreads() << " threads";
}

TEST_F(ModuleTest, UnloadReleasesTheSingleton) {
    HValueRef settings = Settings([](CConfigData& c) { c.SetBool("IO.StartOffline", 1); });
    module.setSettings(settings.Get());
    ASSERT_EQ(module.start(1, 1, 1, 1), 1);
    EXPECT_THAT(testing_support::ReadFileText(logPath), Not(HasSubstr("=====")));
    // Releasing the started instance releases its host, which closes the log.
    module.Unload();
    const std::string text = testing_support::ReadFileText(logPath);
    const size_t start = text.rfind("drvStartComm(1,1,1,1)");
    ASSERT_NE(start, std::string::npos);
    EXPECT_NE(text.find(std::string(78, '='), start), std::string::npos);
}

}  // namespace

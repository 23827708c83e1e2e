// The protocol host with a real CPhysicalLayer (scripted interface): going
// online starts the layer thread and waits for its initialisation, going
// offline stops it and keeps its totals, the status and statistics tags show
// live figures, IO.WorkOnline switches, and Transact runs on the layer thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "driver/tag_table.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "tests/driver/driver_fixture.h"
#include "tests/support/scripted_layer.h"

using namespace driver_test;
using testing_support::ScriptedLayer;
using testing_support::WaitFor;

namespace {

// A host whose layer is a ScriptedLayer started like the real factory does.
class WiringHost : public TestHost {
public:
    using TestHost::TestHost;

    std::function<void(ScriptedLayer&)> script;
    std::vector<RefPtr<ScriptedLayer>> created;  // every layer made, newest last

protected:
    HRESULT CreateLayer(IIOInterface** out) override {
        RefPtr<ScriptedLayer> layer = ScriptedLayer::Create(this, Config(), Globals());
        if (script) script(*layer);
        created.push_back(layer);
        if (!layer->StartThread()) {
            created.pop_back();  // released like the real factory releases a layer that did not start
            return E_FAIL;
        }
        *out = layer.Detach();
        return S_OK;
    }
};

class WiringFactory : public TestFactory {
public:
    using TestFactory::TestFactory;
    CIOHost* CreateHost(uint32_t, uint32_t, uint32_t, uint32_t) override {
        auto* host = new WiringHost(this);
        if (onWiringHost) onWiringHost(*host);
        return host;
    }
    WiringHost* Host() const { return static_cast<WiringHost*>(CIOFactory::Host()); }
    std::function<void(WiringHost&)> onWiringHost;
};

class PhysicalWiringTest : public ::testing::Test {
protected:
    void SetUp() override {
        factory = RefPtr<WiringFactory>::Adopt(new WiringFactory(log.Globals()));
        settings = SettingsWith(log.Globals(), [&](CConfigData& c) {
            c.SetBool("IO.Log.Enable", 1);
            c.SetString("IO.Log.Filename", log.Path().c_str());
            c.SetBool("IO.RecoverEnable", 1);
            c.SetNumber("IO.RecoverPeriodSec", 30);
        });
        factory->SetSettingsHandle(settings.Get());
    }
    void TearDown() override {
        // The layers hold the host: take them out before the host is let go.
        std::vector<RefPtr<ScriptedLayer>> layers;
        if (factory->Host()) layers = std::move(factory->Host()->created);
        for (auto& layer : layers) layer->SetConnectHook(nullptr);
        factory->StopComm(0, 0, 0, 0);
        layers.clear();
    }

    WiringHost& Host() { return *factory->Host(); }
    ScriptedLayer& Newest() { return *Host().created.back(); }

    HRESULT Read(int16_t n4, HVALUE v) {
        IORequest r = Request(IO_SERVICE_READ_VALUE, -1, 0, 0, n4);
        return factory->IO(&r, v);
    }
    HRESULT WorkOnline(int32_t on) {
        HValueRef v = HValueRef::Create();
        hvSetI32(v.Get(), on);
        IORequest r = Request(IO_SERVICE_WRITE_VALUE, -1, 0, 0, FrameworkTag_WorkOnline);
        return factory->IO(&r, v.Get());
    }
    int32_t LayerStatusTag() {
        HValueRef v = HValueRef::Create();
        EXPECT_EQ(Read(FrameworkTag_PhysicalLayerStatus, v.Get()), S_OK);
        int32_t status = -1;
        hvGetI32(v.Get(), &status);
        return status;
    }
    uint32_t U32Statistic(int16_t number) {
        HValueRef v = HValueRef::Create();
        EXPECT_EQ(Read(number, v.Get()), S_OK);
        uint32_t n = 0;
        hvGetU32(v.Get(), &n);
        return n;
    }
    bool Logged(const std::string& text) {
        for (const std::string& m : log.Messages())
            if (m.find(text) != std::string::npos) return true;
        return false;
    }

    platform::TestClock clock{1000000, 2, false};
    platform::ScopedClock useClock{clock};
    testing_support::TempLog log;
    RefPtr<WiringFactory> factory;
    HValueRef settings;
};

TEST_F(PhysicalWiringTest, GoingOnlineStartsTheLayerAndWaitsForItsInitialisation) {
    ASSERT_EQ(factory->StartComm(0, 0, 0, 0), S_OK);
    ASSERT_EQ(Host().created.size(), 1u);
    EXPECT_EQ(Newest().InitializeCalls(), 1u);  // initialised before StartComm returned
    EXPECT_TRUE(Newest().IsRunning());
    EXPECT_TRUE(Host().IsOnline());
    ASSERT_TRUE(WaitFor([&] { return Host().IsConnected(); }));
    EXPECT_TRUE(Logged("Request handler enabled"));
    EXPECT_GE(Host().PendingEvents(), 4u);  // 1, 3, 4, 6 in the host's queue
}

TEST_F(PhysicalWiringTest, FailedInitialisationLeavesTheDriverOffline) {
    ASSERT_EQ(factory->StartComm(0, 0, 0, 0), S_OK);
    ASSERT_EQ(WorkOnline(0), S_OK);
    Host().script = [](ScriptedLayer& l) { l.SetInitializeResult(false); };
    log.Mark();
    EXPECT_EQ(WorkOnline(1), E_FAIL);
    EXPECT_FALSE(Host().IsOnline());
    EXPECT_TRUE(Logged("INITIALIZATION FAILED!"));
    EXPECT_TRUE(Logged("Failed do create I/O Interface (hr = 80004005)"));
    EXPECT_TRUE(Logged("Physical layer thread stopped!"));  // the refused layer was released and stopped
}

TEST_F(PhysicalWiringTest, StatusTagFollowsTheLayer) {
    ASSERT_EQ(factory->StartComm(0, 0, 0, 0), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Host().IsConnected(); }));
    EXPECT_EQ(LayerStatusTag(), LayerStatus_Connected);
    clock.Advance(5000);
    Newest().DropConnection();
    ASSERT_TRUE(WaitFor([&] { return !Host().IsConnected(); }));
    EXPECT_EQ(LayerStatusTag(), LayerStatus_Disconnected);
    ASSERT_EQ(WorkOnline(0), S_OK);
    EXPECT_EQ(LayerStatusTag(), LayerStatus_Offline);
}

TEST_F(PhysicalWiringTest, WorkOnlineSwitchesAndStatisticsKeepCountingAcrossLayers) {
    ASSERT_EQ(factory->StartComm(0, 0, 0, 0), S_OK);
    // The connection counts once the connecting step has ended, just after the status changed.
    ASSERT_TRUE(WaitFor([&] { return U32Statistic(1004) == 1; }));
    Newest().OnBytesSent(10);
    Newest().OnBytesReceived(4);
    EXPECT_EQ(U32Statistic(1000), 10u);
    EXPECT_EQ(U32Statistic(1001), 4u);
    EXPECT_EQ(U32Statistic(1100), 10u);

    ASSERT_EQ(WorkOnline(0), S_OK);
    EXPECT_FALSE(Host().IsOnline());
    EXPECT_EQ(Newest().TerminateCalls(), 1u);
    EXPECT_EQ(Newest().Status(), LayerStatus_Offline);
    EXPECT_EQ(U32Statistic(1000), 10u);  // kept in the host's totals
    EXPECT_EQ(U32Statistic(1100), 0u);   // no layer, no partial figures

    ASSERT_EQ(WorkOnline(1), S_OK);
    ASSERT_EQ(Host().created.size(), 2u);
    ASSERT_TRUE(WaitFor([&] { return U32Statistic(1004) == 2; }));
    Newest().OnBytesSent(5);
    EXPECT_EQ(U32Statistic(1000), 15u);
    EXPECT_EQ(U32Statistic(1100), 5u);
}

TEST_F(PhysicalWiringTest, TransactRunsOnTheLayerThread) {
    ASSERT_EQ(factory->StartComm(0, 0, 0, 0), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Host().IsConnected(); }));
    std::atomic<uint32_t> sendThread{0};
    Newest().SetSendHook([&](ByteBuffer&) {
        sendThread = platform::CurrentThreadId();
        return true;
    });
    ByteBuffer command, reply;
    command.Append("\x80\x00", 2);
    EXPECT_EQ(Host().Transact(command, reply), S_OK);
    EXPECT_EQ(Host().Counters().framesSent, 1u);
    EXPECT_NE(sendThread.load(), 0u);
    EXPECT_NE(sendThread.load(), platform::CurrentThreadId());
    EXPECT_EQ(U32Statistic(1000), 2u);
}

TEST_F(PhysicalWiringTest, FirstProtocolRequestWaitsForTheFirstConnectionAttempt) {
    std::atomic<bool> release{false};
    factory->onWiringHost = [&](WiringHost& h) {
        h.script = [&](ScriptedLayer& l) { l.SetConnectHook([&] { WaitFor([&] { return release.load(); }); }); };
    };
    ASSERT_EQ(factory->StartComm(0, 0, 0, 0), S_OK);
    clock.SetAutoAdvance(true);  // the host's 10 ms polls move the clock
    std::atomic<bool> answered{false};
    std::thread request([&] {
        HValueRef v = HValueRef::Create();
        IORequest r = Request(IO_SERVICE_READ_VALUE, 0, 111, 100, 0);
        factory->IO(&r, v.Get());
        answered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(answered.load());
    EXPECT_TRUE(Host().Calls().empty());
    release = true;
    request.join();
    EXPECT_EQ(Host().Calls().size(), 1u);
    EXPECT_TRUE(Host().IsConnected());
}

}  // namespace

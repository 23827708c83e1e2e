// CPhysicalLayer_Ethernet on a recording host: the address tags, forced
// disconnections, IIOSocket, and the simulation switch of the machine settings
// with its announcement and frame headers, against loopback peers.
#include "platform/environment.h"
#include "physical/ethernet_layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/icmp.h"
#include "runtime/byte_buffer.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_layer.h"
#include "tests/support/temp_log.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::RecordingHost;
using testing_support::TempLog;

namespace {

struct TcpPeer {
    TcpPeer() { fd = testing_support::ListenLoopback(&port); }
    ~TcpPeer() {
        if (conn != testing_support::kNoSocket) testing_support::CloseLoopback(conn);
        testing_support::CloseLoopback(fd);
    }
    bool Accept() {
        pollfd p{fd, POLLIN, 0};
        if (testing_support::PollLoopback(&p, 1, 5000) != 1) return false;
        conn = ::accept(fd, nullptr, nullptr);
        return conn != testing_support::kNoSocket;
    }
    // Exactly n bytes, or fewer when nothing came for 2 s.
    std::vector<uint8_t> Read(size_t n) {
        std::vector<uint8_t> out;
        while (out.size() < n) {
            pollfd p{conn, POLLIN, 0};
            if (testing_support::PollLoopback(&p, 1, 2000) != 1) break;
            uint8_t buffer[4096];
            ssize_t got = testing_support::ReceiveBytes(conn, buffer, std::min(n - out.size(), sizeof(buffer)), 0);
            if (got <= 0) break;
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }
    testing_support::LoopbackSocket fd = -1;
    testing_support::LoopbackSocket conn = -1;
    uint16_t port = 0;
};

// The one request shape the layer's group 4 tags accept: count 1 and blockSize 1. Tests change one
// of the two fields to get a refusal.
IORequest SingleValue() {
    IORequest r{};
    r.count = 1;
    r.blockSize = 1;
    r.index = 0;
    return r;
}

class EthernetLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        config.SetString("IO.Type", "Ethernet");
        config.SetString("IO.Ethernet.MainIP", "10.0.0.1");
        config.SetNumber("IO.Ethernet.MainPort", 9600);
        config.SetString("IO.Ethernet.BackupIP", "10.0.0.2");
        config.SetNumber("IO.Ethernet.BackupPort", 9601);
        config.SetNumber("IO.TimeoutMs", 500);
    }
    void TearDown() override {
        if (layer) layer->Stop();
        layer = nullptr;
        if (!machineFile.empty()) platform::UnsetEnvironmentValue("LUMOX_MACHINE_CONFIG");
    }
    template <typename Layer = CPhysicalLayer_Ethernet>
    Layer& Create() {
        auto made = RefPtr<Layer>::Adopt(new Layer(host.Get(), config, log.Globals()));
        layer = made;
        return *made;
    }
    HRESULT WriteI32(uint16_t item, int32_t number) {
        IORequest r = SingleValue();
        HValueRef v = HValueRef::Create();
        hvSetI32(v.Get(), number);
        return layer->WriteTag(4, item, &r, v.Get());
    }
    int32_t ReadSelect() {
        IORequest r = SingleValue();
        HValueRef v = HValueRef::Create();
        EXPECT_EQ(layer->ReadTag(4, 0, &r, v.Get()), S_OK);
        int32_t n = -1;
        hvGetI32(v.Get(), &n);
        return n;
    }
    void MachineSettings(const std::string& body) {
        machineFile = log.Directory() + "/lumox.conf";
        std::ofstream(machineFile) << body;
        platform::SetEnvironmentValue("LUMOX_MACHINE_CONFIG", machineFile);
    }
    bool WaitConnected() {
        for (int i = 0; i < 500; ++i) {
            if (layer->IsConnected()) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(10000));
        }
        return false;
    }

    // The order matters: config and host are initialised from log.Globals(), so log has to come
    // first. Destruction runs the other way, so log outlives everything that writes to it.
    TempLog log;
    CConfigData config{log.Globals()};
    RefPtr<RecordingHost> host = RecordingHost::Create(log.Globals());
    RefPtr<CPhysicalLayer_Ethernet> layer;
    std::string machineFile;
};

TEST_F(EthernetLayerTest, SelectionTagsWithoutBackup) {
    Create();
    EXPECT_EQ(ReadSelect(), 0);
    EXPECT_EQ(WriteI32(0, 0), S_OK);  // already active: nothing happens
    EXPECT_EQ(WriteI32(0, 1), E_FAIL);
    EXPECT_EQ(WriteI32(0, 2), E_FAIL);
    EXPECT_EQ(WriteI32(1, 0), E_FAIL);  // toggling needs the backup
    // ElementsAre matches the whole list in order: one line for value 1, one for value 2, and none
    // for the write that changed nothing or for the refused toggle.
    EXPECT_THAT(log.MessagesIn("SOCKET"), ElementsAre("Cannot select active IP (the backup IP is not enabled)",
                                                      "Cannot select active IP (invalid parameter)"));
    EXPECT_EQ(ReadSelect(), 0);

    // Only the single-value form, and only the two items of group 4.
    IORequest block = SingleValue();
    block.count = 4;
    HValueRef v = HValueRef::Create();
    EXPECT_EQ(layer->ReadTag(4, 0, &block, v.Get()), E_FAIL);
    IORequest element = SingleValue();  // one element of a block is not a single value either
    element.blockSize = 4;
    EXPECT_EQ(layer->ReadTag(4, 0, &element, v.Get()), E_FAIL);
    EXPECT_EQ(layer->WriteTag(4, 1, &element, v.Get()), E_FAIL);
    IORequest r = SingleValue();
    // Item 1 can only be written, and group 4 has no item 2.
    EXPECT_EQ(layer->ReadTag(4, 1, &r, v.Get()), E_FAIL);
    EXPECT_EQ(layer->WriteTag(4, 2, &r, v.Get()), E_FAIL);
    // Group 0 passes through the same ReadTag, so this shows that the handling of group 4 does not
    // swallow the other groups.
    EXPECT_EQ(layer->ReadTag(0, 2, &r, v.Get()), S_OK);  // the core's status tag
}

TEST_F(EthernetLayerTest, SelectionTagsWithBackupWhileOffline) {
    config.SetBool("IO.Ethernet.BackupEnable", 1);
    Create();
    EXPECT_EQ(WriteI32(0, 1), S_OK);
    EXPECT_EQ(ReadSelect(), 1);
    // The backup is active here, so the toggle leads back to main.
    EXPECT_EQ(WriteI32(1, 0), S_OK);
    EXPECT_EQ(ReadSelect(), 0);
    HValueRef text = HValueRef::Create();
    hvSetStr(text.Get(), "backup");
    IORequest r = SingleValue();
    // A text value is refused even if it names an address. It also leaves no line, as the exact
    // list below shows.
    EXPECT_EQ(layer->WriteTag(4, 0, &r, text.Get()), E_FAIL);
    // Not connected: no reconnection is forced.
    EXPECT_THAT(log.MessagesIn("SOCKET"), ElementsAre("Manual select backup IP ('10.0.0.2') as active!",
                                                      "Manual select main IP ('10.0.0.1') as active!"));
    RefPtr<IIOSocket> socket = QueryAs<IIOSocket>(static_cast<IIOInterface*>(layer.Get()));
    ASSERT_TRUE(socket);
    // The interface reports the same selection as the tag. The peer address, in contrast, needs an
    // open connection.
    EXPECT_EQ(socket->GetActiveIP(), 0);
    SocketAddress a{};
    EXPECT_EQ(socket->GetPeerAddress(&a), E_FAIL);
}

// Holds the layer thread ahead of its look at the connection while the test
// keeps `held` locked, so host threads' requests wait there untaken.
class HeldLayer : public CPhysicalLayer_Ethernet {
public:
    using CPhysicalLayer_Ethernet::CPhysicalLayer_Ethernet;
    bool IsConnectionLost(bool* switchNow) override {
        std::lock_guard<std::mutex> hold(held);
        return CPhysicalLayer_Ethernet::IsConnectionLost(switchNow);
    }
    std::mutex held;

protected:
    ~HeldLayer() override = default;
};

TEST_F(EthernetLayerTest, ForcedDisconnectWithoutSwitchOverKeepsTheAddress) {
    TcpPeer peer;
    config.SetString("IO.Ethernet.MainIP", "127.0.0.1");
    config.SetNumber("IO.Ethernet.MainPort", peer.port);
    config.SetBool("IO.Ethernet.BackupEnable", 1);
    config.SetString("IO.Ethernet.BackupIP", "127.0.0.1");
    config.SetNumber("IO.Ethernet.BackupPort", peer.port);
    config.SetBool("IO.RecoverEnable", 1);
    config.SetNumber("IO.RecoverPeriodSec", 1);
    HeldLayer& held = Create<HeldLayer>();
    ASSERT_TRUE(layer->StartThread());
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(WaitConnected());

    RefPtr<IIOSocket> socket = QueryAs<IIOSocket>(static_cast<IIOInterface*>(layer.Get()));
    SocketAddress a{};
    // The address is read on the layer's socket from this thread only after connecting.
    EXPECT_EQ(socket->GetPeerAddress(&a), S_OK);
    EXPECT_EQ(a.port, peer.port);

    log.Mark();
    {
        // The layer cannot take the first request before the second comes.
        std::lock_guard<std::mutex> hold(held.held);
        EXPECT_EQ(layer->ForceDisconnect(false), S_OK);
        EXPECT_EQ(layer->ForceDisconnect(true), S_FALSE);  // one request at a time, no message
    }
    EXPECT_THAT(log.MessagesIn("SOCKET"), Contains("Driver forced socket disconnection (switchover NOT allowed)!"));
    EXPECT_THAT(log.MessagesIn("SOCKET"), Not(Contains(HasSubstr("switchover allowed)"))));
    // The layer notices at once and does not switch over.
    for (int i = 0; i < 500 && layer->IsConnected(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(10000));
    EXPECT_EQ(ReadSelect(), 0);
    EXPECT_THAT(log.MessagesIn("SOCKET"), Not(Contains(HasSubstr("Automatic switchover"))));
}

// Forces a disconnection from inside AfterConnect, where the socket is open
// but the core has not yet counted the connection (as a dial-through does).
class ForcingLayer : public CPhysicalLayer_Ethernet {
public:
    using CPhysicalLayer_Ethernet::CPhysicalLayer_Ethernet;
    // Only the first connection is dropped. If each call forced a disconnection, the layer would
    // never settle and the test could not see the reconnection.
    HRESULT AfterConnect() override {
        if (connects++ == 0) forced = ForceDisconnect(false);
        return S_OK;
    }
    // Both fields are atomic because the hook writes them on the layer's thread while the test
    // polls them.
    std::atomic<int> connects{0};
    // Starts as S_FALSE, unlike the S_OK the test expects, so a hook that never ran is not taken
    // for a success.
    std::atomic<HRESULT> forced{S_FALSE};

protected:
    // Not public, so a test can neither put the layer on the stack nor delete it directly; its
    // life ends through its references.
    ~ForcingLayer() override = default;
};

TEST_F(EthernetLayerTest, ForcedDisconnectDropsAnOpenSocketBeforeTheCoreCountsIt) {
    TcpPeer peer;
    config.SetString("IO.Ethernet.MainIP", "127.0.0.1");
    config.SetNumber("IO.Ethernet.MainPort", peer.port);
    config.SetBool("IO.RecoverEnable", 1);
    config.SetNumber("IO.RecoverPeriodSec", 0);
    auto forcing = RefPtr<ForcingLayer>::Adopt(new ForcingLayer(host.Get(), config, log.Globals()));
    EXPECT_EQ(forcing->ForceDisconnect(true), S_FALSE);  // no socket yet
    ASSERT_TRUE(forcing->StartThread());
    for (int i = 0; i < 500 && forcing->connects < 2; ++i) std::this_thread::sleep_for(std::chrono::microseconds(10000));
    EXPECT_EQ(forcing->forced.load(), S_OK);
    EXPECT_THAT(log.MessagesIn("SOCKET"), Contains("Driver forced socket disconnection (switchover NOT allowed)!"));
    // The request drops the fresh connection at the next turn, then the layer reconnects.
    for (int i = 0; i < 500 && !forcing->IsConnected(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(10000));
    forcing->Stop();
    std::vector<std::string> lumox = log.MessagesIn("LUMOX");
    auto connected = std::find(lumox.begin(), lumox.end(), "CONNECTED!");
    ASSERT_NE(connected, lumox.end());
    auto lost = std::find(connected, lumox.end(), "CONNECTION LOST!");
    ASSERT_NE(lost, lumox.end());
    EXPECT_NE(std::find(lost, lumox.end(), "RECONNECTED!"), lumox.end());
}

// The machine settings are an INI file on Linux; on Windows the registry's
// switch is tested end to end (tests/wine/ethernet_wine_test.sh).
#if !defined(_WIN32)
TEST_F(EthernetLayerTest, SimulationSwitchRoutesAnnouncesAndFramesEverySend) {
    TcpPeer simulator;
    MachineSettings("[Software\\Brennic Software\\Lumox]\nEnableTCPSimulation=1\nSimulatorPort=" +
                    std::to_string(simulator.port) + "\n");
    config.SetString("IO.Ethernet.MainIP", "127.0.0.1");
    config.SetNumber("IO.Ethernet.MainPort", 1);
    Create();
    ASSERT_TRUE(layer->StartThread());
    ASSERT_TRUE(simulator.Accept());
    ASSERT_TRUE(WaitConnected());
    EXPECT_TRUE(layer->SimulationActive());
    EXPECT_THAT(log.MessagesIn("SOCKET"),
                Contains("Simulation ENABLED (127.0.0.1:1 routed to 127.0.0.1:" + std::to_string(simulator.port) + ")"));

    std::vector<uint8_t> header = simulator.Read(10);
    ASSERT_EQ(header.size(), 10u);
    EXPECT_EQ(std::string(header.begin(), header.begin() + 6), "SYMXX:");
    uint32_t length = header[6] | header[7] << 8 | header[8] << 16 | header[9] << 24;
    std::vector<uint8_t> blob = simulator.Read(length);
    ASSERT_EQ(blob.size(), length);
    HVALUE copy = hvDeserialize(blob.data(), length, nullptr);
    ASSERT_NE(copy, nullptr);  // the configuration as the host value library serialises it
    hvRelease(copy);

    ByteBuffer frame;
    const uint8_t bytes[] = {'@', '0', '0', 'F', 'A', '\r'};
    frame.Append(bytes, sizeof(bytes));
    ASSERT_EQ(layer->SendReceive(&frame, nullptr, nullptr), S_OK);
    std::vector<uint8_t> wire = simulator.Read(16);
    ASSERT_EQ(wire.size(), 16u);
    EXPECT_EQ(std::string(wire.begin(), wire.begin() + 6), "SYMTX:");
    EXPECT_EQ(wire[6], sizeof(bytes));
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 10, wire.end()), std::vector<uint8_t>(bytes, bytes + 6));
    LayerStatistics stats{};
    layer->GetStatistics(&stats);
    EXPECT_EQ(stats.total.bytesSent, sizeof(bytes));  // the headers are quiet
}

TEST_F(EthernetLayerTest, SimulationSwitchOffOrMalformedLeavesTheAddress) {
    const char* bodies[] = {
        "[Software\\Brennic Software\\Lumox]\nEnableTCPSimulation=0\nSimulatorPort=1\n",
        "[Software\\Brennic Software\\Lumox]\nEnableTCPSimulation=yes\n",
        "[Other]\nEnableTCPSimulation=1\n",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        TcpPeer plc;
        MachineSettings(body);
        config.SetString("IO.Ethernet.MainIP", "127.0.0.1");
        config.SetNumber("IO.Ethernet.MainPort", plc.port);
        Create();
        ASSERT_TRUE(layer->StartThread());
        ASSERT_TRUE(plc.Accept());
        ASSERT_TRUE(WaitConnected());
        EXPECT_FALSE(layer->SimulationActive());
        layer->Stop();
        layer = nullptr;
    }
    EXPECT_THAT(log.MessagesIn("SOCKET"), Not(Contains(HasSubstr("Simulation ENABLED"))));
}

#endif

TEST_F(EthernetLayerTest, AStoredPortBeyond16BitsIsRefusedNotCut) {
    // 65536 + P once reached the peer on P; now the layer refuses to start.
    TcpPeer peer;
    config.SetString("IO.Ethernet.MainIP", "127.0.0.1");
    config.SetNumber("IO.Ethernet.MainPort", 65536u + peer.port);
    Create();
    EXPECT_FALSE(layer->StartThread());
    std::string line = "Invalid setting: IO.Ethernet.MainPort = " + std::to_string(65536u + peer.port) +
                       " is out of range (0 to 65535)";
    EXPECT_THAT(log.MessagesIn("SOCKET"), Contains(line));
    pollfd p{peer.fd, POLLIN, 0};
    EXPECT_EQ(testing_support::PollLoopback(&p, 1, 0), 0);  // nobody connected

    for (const char* key : {"IO.Ethernet.BackupPort", "IO.Ethernet.ListenPort", "IO.Ethernet.MainLocalPort",
                            "IO.Ethernet.BackupLocalPort"}) {
        SetUp();
        config.SetNumber(key, 70000);
        Create();
        EXPECT_FALSE(layer->StartThread()) << key;
        EXPECT_THAT(log.MessagesIn("SOCKET"),
                    Contains(std::string("Invalid setting: ") + key + " = 70000 is out of range (0 to 65535)"));
        layer->Stop();
        config.Delete(key);
    }
}

TEST_F(EthernetLayerTest, TransportTextPicksDatagramsIgnoringCase) {
    // Nothing listens on the port: only a datagram socket "connects" there.
    struct Case {
        const char* transport;  // null: key missing
        bool connects;
    };
    const Case cases[] = {{"UDP", true}, {"udp", true}, {"Udp", true}, {"TCP", false}, {"ip", false}, {nullptr, false}};
    testing_support::RefusingPort refusing;
    const uint16_t closed = refusing.port;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transport ? c.transport : "(missing)");
        TempLog caseLog;
        CConfigData caseConfig(caseLog.Globals());
        caseConfig.SetString("IO.Ethernet.MainIP", "127.0.0.1");
        caseConfig.SetNumber("IO.Ethernet.MainPort", closed);
        if (c.transport) caseConfig.SetString("IO.Ethernet.Transport", c.transport);
        RefPtr<RecordingHost> caseHost = RecordingHost::Create(caseLog.Globals());
        auto l = RefPtr<CPhysicalLayer_Ethernet>::Adopt(
            new CPhysicalLayer_Ethernet(caseHost.Get(), caseConfig, caseLog.Globals()));
        ASSERT_TRUE(l->StartThread());
        for (int i = 0; i < 500 && caseHost->Events().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::microseconds(2000));
        EXPECT_EQ(l->IsConnected(), c.connects);
        l->Stop();
    }
}

TEST_F(EthernetLayerTest, PingWithoutTimeoutNeverTriesTheSocket) {
    TcpPeer plc;
    config.SetString("IO.Ethernet.MainIP", "127.0.0.1");
    config.SetNumber("IO.Ethernet.MainPort", plc.port);
    config.SetBool("IO.Ethernet.PingEnable", 1);
    config.SetNumber("IO.Ethernet.PingTimeoutMs", 0);
    Create();
    ASSERT_TRUE(layer->StartThread());
    for (int i = 0; i < 500 && !host->HasEvent(0); ++i) std::this_thread::sleep_for(std::chrono::microseconds(2000));
    layer->Stop();
    EXPECT_FALSE(layer->IsConnected());
    EXPECT_THAT(log.MessagesIn("SOCKET"), Contains("PING: invalid arguments"));
    EXPECT_THAT(log.MessagesIn("SOCKET"), Not(Contains(HasSubstr("connecting socket"))));
    std::vector<testing_support::RecordedEvent> events = host->Events();
    auto failed = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.source == -4; });
    ASSERT_NE(failed, events.end());
    // No earlier attempt: the socket's last error text is empty.
    EXPECT_EQ(failed->text, "Error connecting to 127.0.0.1 on port " + std::to_string(plc.port) + ": ");
}

// No address configured (the defaults after "config init"): a failed attempt
// that names the key, on either transport.
struct EmptyAddressCase {
    const char* transport;
};

class EmptyAddressTest : public EthernetLayerTest, public ::testing::WithParamInterface<EmptyAddressCase> {};

TEST_P(EmptyAddressTest, AnEmptyMainAddressIsAFailedAttemptNamingTheKey) {
    config.SetString("IO.Ethernet.MainIP", "");
    config.SetString("IO.Ethernet.Transport", GetParam().transport);
    Create();
    ASSERT_TRUE(layer->StartThread());
    for (int i = 0; i < 500 && !host->HasEvent(0); ++i) std::this_thread::sleep_for(std::chrono::microseconds(2000));
    EXPECT_FALSE(layer->IsConnected());
    layer->Stop();
    EXPECT_THAT(log.MessagesIn("SOCKET"), Contains("Cannot connect: no address is configured (IO.Ethernet.MainIP is empty)"));
    EXPECT_THAT(log.MessagesIn("SOCKET"), Not(Contains(HasSubstr("socket connected"))));
    std::vector<testing_support::RecordedEvent> events = host->Events();
    auto failed = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.source == -4; });
    ASSERT_NE(failed, events.end());
    EXPECT_EQ(failed->text, "Error connecting to  on port 9600: IO.Ethernet.MainIP is empty");
    EXPECT_EQ(failed->type, EventType_Error);
}

// The transport text becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Transports, EmptyAddressTest, ::testing::Values(EmptyAddressCase{"TCP"}, EmptyAddressCase{"UDP"}),
                         [](const auto& info) { return std::string(info.param.transport); });

// Two layers listen on one shared port at once.
TEST_F(EthernetLayerTest, SharedListenPortLetsTwoInstancesListen) {
    TcpPeer probe;  // an ephemeral port, free again once the probe is gone
    uint16_t port = probe.port;
    testing_support::CloseLoopback(probe.fd);
    probe.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    config.SetBool("IO.Ethernet.AcceptConnection", 1);
    config.SetNumber("IO.Ethernet.ListenPort", port);
    config.SetString("IO.Ethernet.ListenIP", "127.0.0.1");
    config.SetBool("IO.Ethernet.ShareListenPort", 1);
    Create();
    ASSERT_TRUE(layer->StartThread());
    auto second = RefPtr<CPhysicalLayer_Ethernet>::Adopt(new CPhysicalLayer_Ethernet(host.Get(), config, log.Globals()));
    EXPECT_TRUE(second->StartThread());
    second->Stop();
}

// A clock under which the loop's idle wait never ends by itself: only input
// wakes the loop, so whatever the layer does next was woken by it.
class EndlessIdleClock : public platform::TestClock {
public:
    // Only a wait of exactly kIdleWaitMs becomes endless; other waits keep TestClock's behaviour.
    uint32_t RealWaitMs(uint32_t ms) override {
        if (ms != CPhysicalLayer::kIdleWaitMs) return TestClock::RealWaitMs(ms);
        // Counted before the wait begins, so the test can tell that the loop has got as far as its
        // idle wait.
        idleWaits.fetch_add(1);
        return platform::kInfinite;
    }
    std::atomic<uint32_t> idleWaits{0};
};

TEST_F(EthernetLayerTest, ListeningAcceptsAConnectingPeerAtOnce) {
    // Static: the pool's idle workers still ask the clock after the test ends.
    static EndlessIdleClock clock;
    platform::ScopedClock scoped(clock);
    const uint32_t idle = clock.idleWaits.load();
    TcpPeer probe;
    uint16_t port = probe.port;
    testing_support::CloseLoopback(probe.fd);
    probe.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    config.SetBool("IO.Ethernet.AcceptConnection", 1);
    config.SetNumber("IO.Ethernet.ListenPort", port);
    config.SetString("IO.Ethernet.ListenIP", "127.0.0.1");
    Create();
    ASSERT_TRUE(layer->StartThread());
    // The loop has looked for a peer and gone to sleep.
    for (int i = 0; i < 2500 && clock.idleWaits.load() == idle; ++i) std::this_thread::sleep_for(std::chrono::microseconds(2000));
    ASSERT_GT(clock.idleWaits.load(), idle);
    testing_support::LoopbackSocket client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = testing_support::LoopbackAddress(port);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_TRUE(WaitConnected());
    EXPECT_TRUE(host->HasEvent(11));
    layer->Stop();
    testing_support::CloseLoopback(client);
}

// 198.51.100.0/24 is reserved for documentation: a connect or a ping there
// hangs until the system gives up (or fails at once where no route exists).
constexpr const char* kSilentHost = "198.51.100.7";

TEST_F(EthernetLayerTest, StopEndsARunningPingAtOnce) {
    int error = 0;
    // Opened only to learn whether this system allows ICMP echo; without it no ping would be
    // running for Stop to end.
    platform::IcmpHandle probe = platform::IcmpOpen(&error);
    if (probe == platform::kInvalidIcmp) GTEST_SKIP() << "no ICMP echo facility here";
    platform::IcmpClose(probe);
    config.SetString("IO.Ethernet.MainIP", kSilentHost);
    config.SetBool("IO.Ethernet.PingEnable", 1);
    config.SetNumber("IO.Ethernet.PingTimeoutMs", 3600000);  // an hour per try
    config.SetNumber("IO.Ethernet.PingTries", 2);
    Create();
    ASSERT_TRUE(layer->StartThread());
    // Runs Stop on another thread so that the wait can be measured. Two tries of an hour each are
    // configured, so returning within 60 s means that the ping was interrupted.
    auto stopped = std::async(std::launch::async, [&] { layer->Stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(host->HasEvent(0));  // called off, not failed
}

TEST_F(EthernetLayerTest, StopDuringAConnectRaisesNoErrorEvent) {
    testing_support::FullListener plc;
    config.SetString("IO.Ethernet.MainIP", "127.0.0.1");
    config.SetNumber("IO.Ethernet.MainPort", plc.port);
    config.SetBool("IO.Ethernet.BackupEnable", 1);
    config.SetString("IO.Ethernet.BackupIP", "127.0.0.1");
    config.SetNumber("IO.Ethernet.BackupPort", plc.port);
    Create();
    ASSERT_TRUE(layer->StartThread());
    bool connecting = false;
    for (int i = 0; i < 2500 && !connecting; ++i) {
        for (const std::string& line : log.MessagesIn("SOCKET"))
            if (line.rfind("connecting socket to", 0) == 0) connecting = true;
        if (!connecting) std::this_thread::sleep_for(std::chrono::microseconds(2000));
    }
    ASSERT_TRUE(connecting);
    layer->Stop();
    for (const std::string& line : log.MessagesIn("SOCKET"))
        if (line.rfind("socket connected", 0) == 0) GTEST_SKIP() << "this system accepted the connection despite the full queue";
    EXPECT_THAT(log.MessagesIn("SOCKET"), Contains("connect() returned error WSAEINTR (10004)"));
    EXPECT_FALSE(host->HasEvent(0));
    EXPECT_THAT(log.MessagesIn("SOCKET"), Not(Contains("trying connection with alternate IP")));
}

// The reply of one request is read within IO.TimeoutMs after its frame went
// out, however the host's reader splits it: a peer that trickles one byte
// every 80 ms cannot hold a read with time-out 100 byte by byte.
// The clock is a base before the layer fixture: it outlives the log, as the
// pool's idle workers still ask it until the globals go.
struct RequestClock {
    platform::TestClock clock;
    platform::ScopedClock scoped{clock};
};

class EthernetRequestTest : protected RequestClock, public EthernetLayerTest {
protected:
    // Connects to a loopback peer and makes the host read `count` bytes one by one.
    void ConnectReadingBytes(uint32_t timeoutMs, uint32_t count) {
        config.SetString("IO.Ethernet.MainIP", "127.0.0.1");
        config.SetNumber("IO.Ethernet.MainPort", plc.port);
        config.SetNumber("IO.TimeoutMs", timeoutMs);
        Create();
        host->SetReader([this, count](ByteBuffer& reply, ByteBuffer&) {
            for (uint32_t i = 0; i < count; ++i) {
                uint8_t b = 0;
                HRESULT hr = layer->ReadByte(&b);
                if (FAILED(hr)) return hr;
                reply.Append(&b, 1);
                bytesRead.fetch_add(1);
            }
            return S_OK;
        });
        ASSERT_TRUE(layer->StartThread());
        ASSERT_TRUE(plc.Accept());
        ASSERT_TRUE(WaitConnected());
    }
    // Bytes the host's reader has taken so far (the statistics count a reply when it ends).
    std::atomic<uint32_t> bytesRead{0};

    TcpPeer plc;
};

TEST_F(EthernetRequestTest, ATrickleEndsTheRequestAtTheTimeout) {
    ConnectReadingBytes(100, 20);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (uint8_t i = 0; i < 20 && !done; ++i) {
            testing_support::SendBytes(plc.conn, &i, 1, 0);
            // The reader has the byte before the clock moves on.
            for (int w = 0; w < 2500 && !done && bytesRead.load() <= i; ++w) std::this_thread::sleep_for(std::chrono::microseconds(1000));
            clock.Advance(80);
        }
    });
    ByteBuffer frame;
    frame.Append(reinterpret_cast<const uint8_t*>("?"), 1);
    ByteBuffer reply;
    RequestCounters counters{};
    EXPECT_EQ(layer->SendReceive(&frame, &reply, &counters), E_FAIL);
    done = true;
    trickle.join();
    EXPECT_EQ(counters.replyTimeouts, 1u);
    // Bytes at 0 and 80 ms are inside the time-out; from 160 ms on a read takes
    // only a byte that has already arrived, so the reply stays cut short.
    EXPECT_LT(reply.Length(), 20u);
    EXPECT_TRUE(layer->IsConnected());
}

// An absurd time-out is clamped: a reply that never comes still ends the request.
TEST_F(EthernetRequestTest, ASilentPeerEndsTheRequestWithinTheLargestTimeout) {
    ConnectReadingBytes(4294967295u, 1);
    EXPECT_THAT(log.MessagesIn("LUMOX"),
                Contains("IO.TimeoutMs 4294967295 is more than the maximum of 60000 ms: 60000 ms is used"));
    std::atomic<bool> done{false};
    std::thread clockMover([&] {
        while (!done) {
            clock.Advance(1000);
            std::this_thread::sleep_for(std::chrono::microseconds(1000));
        }
    });
    ByteBuffer frame;
    frame.Append(reinterpret_cast<const uint8_t*>("?"), 1);
    ByteBuffer reply;
    RequestCounters counters{};
    auto request = std::async(std::launch::async, [&] { return layer->SendReceive(&frame, &reply, &counters); });
    ASSERT_EQ(request.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    done = true;
    clockMover.join();
    EXPECT_EQ(request.get(), E_FAIL);
    EXPECT_EQ(counters.replyTimeouts, 1u);
}

// Host threads select, toggle and force disconnections while the layer thread
// keeps losing and re-making its connection.
class EthernetLayerConcurrency : public EthernetLayerTest {};

TEST_F(EthernetLayerConcurrency, TagsAndForcedDisconnectsWhileTheLayerReconnects) {
    TcpPeer peer;
    config.SetString("IO.Ethernet.MainIP", "127.0.0.1");
    config.SetNumber("IO.Ethernet.MainPort", peer.port);
    config.SetBool("IO.Ethernet.BackupEnable", 1);
    config.SetString("IO.Ethernet.BackupIP", "127.0.0.1");
    config.SetNumber("IO.Ethernet.BackupPort", peer.port);
    config.SetBool("IO.RecoverEnable", 1);
    config.SetNumber("IO.RecoverPeriodSec", 0);
    Create();
    ASSERT_TRUE(layer->StartThread());
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        std::vector<int> accepted;
        while (!stop) {
            pollfd p{peer.fd, POLLIN, 0};
            if (testing_support::PollLoopback(&p, 1, 10) == 1) accepted.push_back(::accept(peer.fd, nullptr, nullptr));
        }
        for (int fd : accepted) testing_support::CloseLoopback(fd);
    });
    RefPtr<IIOSocket> socket = QueryAs<IIOSocket>(static_cast<IIOInterface*>(layer.Get()));
    std::thread forcing([&] {
        for (int i = 0; i < 100; ++i) {
            layer->ForceDisconnect(i % 2 == 0);
            std::this_thread::sleep_for(std::chrono::microseconds(2000));
        }
    });
    std::thread selecting([&] {
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(WriteI32(i % 3 == 0 ? 1 : 0, i % 2), S_OK);
            int32_t active = socket->GetActiveIP();
            EXPECT_TRUE(active == 0 || active == 1);
            SocketAddress a{};
            socket->GetLocalAddress(&a);
            std::this_thread::sleep_for(std::chrono::microseconds(1500));
        }
    });
    forcing.join();
    selecting.join();
    EXPECT_TRUE(WaitConnected());
    layer->Stop();
    stop = true;
    acceptor.join();
    EXPECT_TRUE(ReadSelect() == 0 || ReadSelect() == 1);
}

}  // namespace

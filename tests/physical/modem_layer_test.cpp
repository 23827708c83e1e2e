// CPhysicalLayer_Modem and CTapi against a scripted line: the modem list on a
// failed open, dialling (connected, ended by the remote end, failed late), the
// hang-up through the tags, incoming calls as slave, manual dialling, the
// bounded reply wait, and the result names.
#include "physical/modem_layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/message_queue.h"
#include "platform/pty.h"
#include "platform/thread.h"
#include "runtime/byte_buffer.h"
#include "runtime/layer_tags.h"
#include "tests/support/requests.h"
#include "tests/support/scripted_layer.h"
#include "tests/support/temp_log.h"
#include "tests/support/values.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ReadLine;
using testing_support::RecordingHost;
using testing_support::TempLog;
using testing_support::WaitFor;

namespace {

// A line whose requests complete at once, as the script says: notifications
// are posted to the thread that initialised it, as the platform's are. A
// connected call's stream is a pseudo-terminal whose master is the remote end.
class FakeLines : public LineApi {
public:
    enum class Dial { Connect, EndWith, FailReply, NoReply };
    struct Outcome {
        Dial dial = Dial::Connect;
        uint32_t mode = 0;  // the disconnect mode of EndWith
    };

    ~FakeLines() override { platform::ClosePtyPair(&m_pty); }

    std::vector<platform::LineDevCaps> devices{{1001, platform::kStringFormatAscii, "Modem A", platform::kMediaDataModem}};
    std::map<std::string, Outcome> outcomes;  // by number; others connect
    bool dropReplies = true;
    bool dropStates = true;  // the dropped call goes disconnected and idle
    std::atomic<bool> openFails{false};
    uint32_t rate = 14400;
    std::atomic<int> drops{0};
    std::atomic<int> answers{0};
    // Run once, by the next release of a call (while its hang-up is under way).
    std::function<void()> onRelease;
    std::atomic<bool> dialOnRelease{false};
    std::atomic<int32_t> dropResult{0};  // the drop's reply
    // The device goes away while a call is dropped: the call ends, the line
    // closes, then the drop is replied to. The line takes no call until opened again.
    std::atomic<bool> goneOnDrop{false};
    // An answered call is reported connected only once its drop was asked,
    // when its stream is no longer there (a connection that came late).
    std::atomic<bool> connectOnDrop{false};

    int32_t Initialize(platform::LineApp* app, platform::LineCallback callback, const char*, uint32_t* count) override {
        *app = 1;
        *count = static_cast<uint32_t>(devices.size());
        m_callback = callback;
        m_thread = platform::CurrentThreadId();
        return 0;
    }
    int32_t Shutdown(platform::LineApp) override { return 0; }
    int32_t NegotiateAPIVersion(platform::LineApp, uint32_t, uint32_t, uint32_t high, uint32_t* version) override {
        *version = high;
        return 0;
    }
    int32_t GetDevCaps(platform::LineApp, uint32_t device, uint32_t, platform::LineDevCaps* caps) override {
        if (device >= devices.size()) return platform::kLineErrBadDeviceId;
        *caps = devices[device];
        return 0;
    }
    int32_t Open(platform::LineApp, uint32_t device, platform::LineHandle* line, uint32_t, uint32_t, uint32_t,
                 uintptr_t instance) override {
        if (openFails) return platform::kLineErrResourceUnavail;
        m_failed = false;
        opened = static_cast<int32_t>(device);
        m_instance = instance;
        *line = 1;
        return 0;
    }
    std::string OpenErrorText() override { return openFails ? "cannot open /dev/ttyACM9: No such device" : ""; }
    int32_t SetStatusMessages(platform::LineHandle, uint32_t, uint32_t) override { return 0; }
    int32_t GetAddressStatus(platform::LineHandle, uint32_t, platform::LineAddressStatus*) override { return 0; }
    int32_t Close(platform::LineHandle) override { return 0; }
    int32_t MakeCall(platform::LineHandle, platform::CallHandle* call, const char* number, uint32_t,
                     const platform::LineCallParams*) override {
        Outcome outcome;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            dialled.push_back(number);
            auto it = outcomes.find(number);
            if (it != outcomes.end()) outcome = it->second;
        }
        if (m_failed) return platform::kLineErrResourceUnavail;
        *call = ++m_calls;
        m_current = *call;
        const int32_t id = ++m_requests;
        switch (outcome.dial) {
            case Dial::Connect:
                Reply(id, 0);
                State(*call, platform::kCallStateConnected, 0);
                break;
            case Dial::EndWith:
                Reply(id, 0);
                State(*call, platform::kCallStateDisconnected, outcome.mode);
                break;
            case Dial::FailReply:
                Reply(id, platform::kLineErrOperationFailed);
                break;
            case Dial::NoReply:
                break;
        }
        return id;
    }
    int32_t Accept(platform::CallHandle) override {
        const int32_t id = ++m_requests;
        Reply(id, 0);
        return id;
    }
    int32_t Answer(platform::CallHandle call) override {
        answers += 1;
        const int32_t id = ++m_requests;
        Reply(id, 0);
        if (!connectOnDrop) State(call, platform::kCallStateConnected, 0);
        return id;
    }
    int32_t Drop(platform::CallHandle call) override {
        drops += 1;
        m_dropped = call;
        const int32_t id = ++m_requests;
        if (goneOnDrop) {
            State(call, platform::kCallStateDisconnected, platform::kDisconnectUnknown);
            DeviceGone();
            Reply(id, 0);
            return id;
        }
        if (connectOnDrop) State(call, platform::kCallStateConnected, 0);
        if (dropReplies) Reply(id, dropResult);
        if (dropStates) {
            State(call, platform::kCallStateDisconnected, platform::kDisconnectNormal);
            State(call, platform::kCallStateIdle, 0);
        }
        return id;
    }
    int32_t DeallocateCall(platform::CallHandle) override {
        if (dialOnRelease.exchange(false) && onRelease) onRelease();
        return 0;
    }
    int32_t GetCommHandle(platform::CallHandle call, platform::NativeHandle* handle) override {
        if (call == m_dropped) return platform::kLineErrInvalCallState;
        std::lock_guard<std::mutex> guard(m_lock);
        platform::ClosePtyPair(&m_pty);
        if (!platform::OpenPtyPair(&m_pty)) return platform::kLineErrResourceUnavail;
        *handle = platform::OpenPtySlave(m_pty.slavePath, true);
        return *handle == platform::kInvalidNativeHandle ? platform::kLineErrResourceUnavail : 0;
    }
    int32_t GetCallInfo(platform::CallHandle, platform::LineCallInfo* info) override {
        info->rate = rate;
        return 0;
    }

    // The remote end: a call offered, the call ended, bytes of the stream.
    void Offer() {
        m_current = ++m_calls;
        State(m_current, platform::kCallStateOffering, 0);
    }
    // The stream's hang-up and the notification reach the line's thread together.
    void FarEndHangsUp() {
        platform::LineCallback callback = m_callback;
        uintptr_t instance = m_instance;
        uint32_t call = m_current;
        platform::PostToThread(m_thread, [=, this] {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                platform::ClosePtyPair(&m_pty);
            }
            callback(call, platform::kLineCallState, instance, platform::kCallStateDisconnected,
                     platform::kDisconnectNormal, 0);
        });
    }
    // The device went away: the line is closed under the application.
    void DeviceGone() {
        m_failed = true;
        Post(1, platform::kLineClose, 0, 0);
    }
    std::string FarRead(size_t count) {
        std::string got;
        for (int i = 0; i < 2000 && got.size() < count; ++i) {
            uint8_t buffer[64];
            long n;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                n = platform::PtyRead(m_pty.master, buffer, sizeof(buffer));
            }
            if (n < 0) break;
            if (n == 0) platform::Sleep(1);
            got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n > 0 ? n : 0));
        }
        return got;
    }
    void FarWrite(const std::string& text) {
        std::lock_guard<std::mutex> guard(m_lock);
        platform::PtyWrite(m_pty.master, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 1000);
    }
    std::vector<std::string> Dialled() {
        std::lock_guard<std::mutex> guard(m_lock);
        return dialled;
    }
    void ForgetDialled() {
        std::lock_guard<std::mutex> guard(m_lock);
        dialled.clear();
    }

    std::atomic<int32_t> opened{-1};

private:
    void Post(uint32_t device, uint32_t message, uintptr_t p1, uintptr_t p2) {
        platform::LineCallback callback = m_callback;
        uintptr_t instance = m_instance;
        platform::PostToThread(m_thread, [=] { callback(device, message, instance, p1, p2, 0); });
    }
    void Reply(int32_t id, int32_t result) {
        Post(0, platform::kLineReply, static_cast<uintptr_t>(id), static_cast<uint32_t>(result));
    }
    void State(platform::CallHandle call, uint32_t state, uint32_t mode) { Post(call, platform::kLineCallState, state, mode); }

    std::mutex m_lock;
    std::vector<std::string> dialled;
    std::atomic<platform::LineCallback> m_callback{nullptr};
    std::atomic<uint32_t> m_thread{0};
    std::atomic<uintptr_t> m_instance{0};
    std::atomic<uint32_t> m_calls{0};
    std::atomic<uint32_t> m_current{0};
    std::atomic<int32_t> m_requests{0};
    std::atomic<uint32_t> m_dropped{0};
    std::atomic<bool> m_failed{false};  // the device went away: no calls until the line is opened again
    platform::PtyPair m_pty;
};

class ModemLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        config.SetString("IO.Type", "Modem");
        config.SetString("IO.TAPI.PhoneNumber", "5551234");
        config.SetNumber("IO.TimeoutMs", 500);
        config.SetBool("IO.RecoverEnable", 1);
        config.SetNumber("IO.RecoverPeriodSec", 0);
    }
    void TearDown() override {
        if (layer) layer->Stop();
        layer = nullptr;
    }
    bool Start() {
        layer = RefPtr<CPhysicalLayer_Modem>::Adopt(new CPhysicalLayer_Modem(host.Get(), config, log.Globals(), &lines));
        return layer->StartThread();
    }
    std::vector<std::string> Statuses() const {
        std::vector<std::string> out;
        for (const std::string& m : log.MessagesIn("TAPI"))
            if (m.rfind("ModemStatus: '", 0) == 0 && m.size() > 15) out.push_back(m.substr(14, m.size() - 15));
        return out;
    }
    size_t CountTapi(const std::string& line) const {
        auto lines = log.MessagesIn("TAPI");
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    HRESULT Write(uint16_t item, HVALUE value = nullptr) {
        IORequest r = testing_support::MakeRequest(0, -1, 0, layer_tags::kModemGroup, static_cast<int16_t>(item));
        return layer->WriteTag(layer_tags::kModemGroup, item, &r, value);
    }
    std::string ReadText(uint16_t item) {
        HValueRef v = HValueRef::Create();
        IORequest r = testing_support::MakeRequest(0, -1, 0, layer_tags::kModemGroup, static_cast<int16_t>(item));
        if (FAILED(layer->ReadTag(layer_tags::kModemGroup, item, &r, v.Get()))) return "(failed)";
        const char* text = nullptr;
        if (hvGetStr(v.Get(), &text) != 0 && text != nullptr) return text;
        uint32_t n = 0;
        return hvGetU32(v.Get(), &n) != 0 ? std::to_string(n) : "(not a value)";
    }
    std::vector<std::string> ModemEvents() const {
        std::vector<std::string> out;
        for (const auto& e : host->Events())
            if (e.source == EventSource_Modem) out.push_back(std::to_string(e.number) + " " + e.text);
        return out;
    }

    // Declared before the log: the pool's idle workers still ask the clock.
    // Installed by the tests that need time to pass quickly.
    platform::TestClock clock{1000000, 2, true};
    std::optional<platform::ScopedClock> testTime;
    TempLog log;
    FakeLines lines;
    CConfigData config{log.Globals()};
    RefPtr<RecordingHost> host = RecordingHost::Create(log.Globals());
    RefPtr<CPhysicalLayer_Modem> layer;
};

TEST_F(ModemLayerTest, AModemIdNoDeviceHasEndsTheLayerWithTheListOfDataModems) {
    lines.devices.push_back({1002, platform::kStringFormatAscii, "Voice", platform::kMediaInteractiveVoice});
    lines.devices.push_back({1003, platform::kStringFormatUnicode, "Mod\xc3\xa9m", platform::kMediaDataModem});
    lines.devices.push_back({1004, platform::kStringFormatAscii, "", platform::kMediaDataModem});
    config.SetNumber("IO.TAPI.ModemID", 77);
    EXPECT_FALSE(Start());
    EXPECT_THAT(ModemEvents(), ElementsAre("0 Error opening modem line: device ID=77 not found",
                                           "2 Begin of available modem list", "3 1001:Modem A", "3 1003:No Name",
                                           "3 1004:No Name", "4 End of available modem list"));
    EXPECT_THAT(log.MessagesIn("TAPI"), Contains("GetDevID:  couldn't find permanent ID (77) within 4 devices!"));
    EXPECT_EQ(Statuses().back(), "Modem error at initialization!");
}

TEST_F(ModemLayerTest, ModemIdZeroOpensTheFirstReadableDeviceAndAnIdItsOwn) {
    lines.devices.insert(lines.devices.begin(),
                         {1002, platform::kStringFormatAscii, "Voice", platform::kMediaInteractiveVoice});
    config.SetBool("IO.TAPI.AcceptIncoming", 1);  // passive: nothing is dialled
    ASSERT_TRUE(Start());
    EXPECT_EQ(lines.opened.load(), 0);
    layer->Stop();
    config.SetNumber("IO.TAPI.ModemID", 1001);
    ASSERT_TRUE(Start());
    EXPECT_EQ(lines.opened.load(), 1);
    EXPECT_THAT(log.MessagesIn("TAPI"), Contains("OpenLine(00001001,AcceptIncomingCalls)"));
}

TEST_F(ModemLayerTest, DialledCallCarriesFramesAndTheHangUpTagEndsIt) {
    config.SetBool("IO.RecoverEnable", 0);  // no redial after the hang-up
    host->SetReader([this](ByteBuffer& reply, ByteBuffer&) { return ReadLine(layer.Get(), reply); });
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitFor([&] { return layer->Status() == LayerStatus_Connected; }));
    EXPECT_THAT(lines.Dialled(), ElementsAre("5551234"));
    EXPECT_EQ(ReadText(layer_tags::kModemStatus), "Connected!");
    EXPECT_EQ(ReadText(layer_tags::kModemConnectionBaudRate), "14400");
    EXPECT_EQ(ReadText(layer_tags::kModemIsConnecting), "2");
    EXPECT_EQ(ReadText(layer_tags::kModemIsConnected), "1");

    ByteBuffer frame;
    frame.Append(reinterpret_cast<const uint8_t*>("@ask\r"), 5);
    ByteBuffer reply;
    std::thread remote([&] {
        if (lines.FarRead(5) == "@ask\r") lines.FarWrite("@ok\r");
    });
    EXPECT_EQ(layer->SendReceive(&frame, &reply, nullptr), S_OK);
    remote.join();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.Data()), reply.Length()), "@ok\r");

    // Carried out by the layer thread, which owns the stream.
    EXPECT_EQ(Write(layer_tags::kModemHangUp), S_OK);
    EXPECT_EQ(lines.drops.load(), 1);
    EXPECT_EQ(ReadText(layer_tags::kModemStatus), "Disconnected OK!");
    EXPECT_EQ(ReadText(layer_tags::kModemConnectionBaudRate), "0");
    EXPECT_EQ(ReadText(layer_tags::kModemIsConnecting), "0");
    EXPECT_THAT(Statuses(), ElementsAre("Modem initialized OK!", "Connecting...", "Connected!", "Disconnecting...",
                                        "Disconnected OK!", "Disconnected OK!"));
    EXPECT_THAT(log.MessagesIn("TAPI"), Contains("HangUpCall:  reentered!"));
    EXPECT_THAT(log.MessagesIn("TAPI"), Not(Contains(HasSubstr("time-out"))));
}

TEST_F(ModemLayerTest, FailedDialsEndAtDisconnectedWithTheReasonLoggedAndAreRetried) {
    const struct {
        uint32_t mode;
        const char* status;
    } kCases[] = {
        {platform::kDisconnectBusy, "Error: busy!"},
        {platform::kDisconnectNoAnswer, "Error: no answer!"},
        {platform::kDisconnectNoDialtone, "Error: no dial tone!"},
        {platform::kDisconnectUnknown, "Error: unknown!"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.status);
        lines.outcomes["5551234"] = {FakeLines::Dial::EndWith, c.mode};
        log.Mark();
        ASSERT_TRUE(Start());
        ASSERT_TRUE(WaitFor([&] { return lines.Dialled().size() >= 2; }));  // the retry
        std::vector<std::string> statuses = Statuses();
        ASSERT_GE(statuses.size(), 5u);
        EXPECT_THAT(std::vector<std::string>(statuses.begin(), statuses.begin() + 5),
                    ElementsAre("Modem initialized OK!", "Connecting...", c.status, "Disconnecting...",
                                "Disconnected OK!"));
        EXPECT_TRUE(host->HasEvent(5));  // the first attempt failed
        EXPECT_EQ(layer->Status(), LayerStatus_Disconnected);
        layer->Stop();
        lines.ForgetDialled();
    }
}

TEST_F(ModemLayerTest, ADialWhoseRequestFailsReleasesTheCallAndIsRetried) {
    lines.outcomes["5551234"] = {FakeLines::Dial::FailReply, 0};
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitFor([&] { return lines.Dialled().size() >= 2; }));
    EXPECT_THAT(log.MessagesIn("TAPI"), Contains("MakeCall:  dial request failed (LINEERR_OPERATIONFAILED)"));
    EXPECT_THAT(Statuses(), Contains("Modem error at dial!"));
    EXPECT_THAT(log.MessagesIn("TAPI"), Not(Contains("MakeCall:  connection in course!")));
}

TEST_F(ModemLayerTest, FarEndHangUpIsALossAndIsRedialled) {
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitFor([&] { return layer->Status() == LayerStatus_Connected; }));
    lines.FarEndHangsUp();
    ASSERT_TRUE(WaitFor([&] { return host->HasEvent(7); }));
    ASSERT_TRUE(WaitFor([&] { return lines.Dialled().size() >= 2 && layer->Status() == LayerStatus_Connected; }));
    EXPECT_EQ(lines.drops.load(), 0);  // nothing to drop: the remote end ended it
    EXPECT_THAT(log.MessagesIn("TAPI"), Contains("HangUpCall():  no call to hang-up!"));
}

TEST_F(ModemLayerTest, IncomingCallsAreKeptOnlyWhenAccepted) {
    config.SetNumber("IO.ConnectionMode", 1);  // a master would dial on its own
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        config.SetBool("IO.TAPI.AcceptIncoming", accept);
        log.Mark();
        lines.drops = 0;
        ASSERT_TRUE(Start());
        lines.Offer();
        if (accept) {
            ASSERT_TRUE(WaitFor([&] { return host->HasEvent(11); }));  // connected by the peer
            EXPECT_EQ(layer->Status(), LayerStatus_Connected);
            EXPECT_EQ(lines.drops.load(), 0);
        } else {
            ASSERT_TRUE(WaitFor([&] { return lines.drops.load() == 1 && Statuses().back() == "Disconnected OK!"; }));
            EXPECT_THAT(log.MessagesIn("TAPI"), Contains("OnRinging:  incoming call disabled, hanging up"));
            EXPECT_NE(layer->Status(), LayerStatus_Connected);
        }
        EXPECT_THAT(Statuses(), Contains("Ringing..."));
        EXPECT_TRUE(lines.Dialled().empty());
        layer->Stop();
    }
}

TEST_F(ModemLayerTest, ManualModeDialsThroughTheTags) {
    config.SetNumber("IO.ConnectionMode", 1);
    ASSERT_TRUE(Start());
    EXPECT_EQ(Write(layer_tags::kModemPhoneNumber, testing_support::U32(5).Get()), E_FAIL);
    EXPECT_EQ(Write(layer_tags::kModemPhoneNumber, testing_support::Str("5559876").Get()), S_OK);
    EXPECT_EQ(ReadText(layer_tags::kModemPhoneNumber), "5559876");
    EXPECT_TRUE(lines.Dialled().empty());
    EXPECT_EQ(Write(layer_tags::kModemHangUp), E_FAIL);
    EXPECT_THAT(log.MessagesIn("TAPI"), Contains("HangUpCall():  no call to hang-up!"));

    EXPECT_EQ(Write(layer_tags::kModemDial), S_OK);
    ASSERT_TRUE(WaitFor([&] { return host->HasEvent(11); }));
    EXPECT_EQ(Write(layer_tags::kModemDial), S_OK);
    ASSERT_TRUE(WaitFor([&] { return CountTapi("MakeCall:  connection in course!") == 1; }));
    EXPECT_THAT(lines.Dialled(), ElementsAre("5559876"));
    EXPECT_EQ(Write(layer_tags::kModemHangUp), S_OK);
    ASSERT_TRUE(WaitFor([&] { return layer->Status() == LayerStatus_Disconnected; }));
    EXPECT_EQ(Write(9), E_FAIL);
}

// A dial asked while the hang-up runs (another host thread, or the host's next
// write beating the layer's next turn) is a call of its own: the loss of the
// connection just hung up is reported, and it does not end the new call.
TEST_F(ModemLayerTest, ADialAskedDuringTheHangUpIsNotEndedByTheOldConnectionsLoss) {
    config.SetNumber("IO.ConnectionMode", 1);
    testTime.emplace(clock);
    const struct {
        const char* name;
        FakeLines::Dial second;
    } kCases[] = {
        {"connects at once", FakeLines::Dial::Connect},
        {"still dialling", FakeLines::Dial::NoReply},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        log.Mark();
        lines.outcomes.clear();
        lines.ForgetDialled();
        lines.drops = 0;
        ASSERT_TRUE(Start());
        EXPECT_EQ(Write(layer_tags::kModemDial), S_OK);
        ASSERT_TRUE(WaitFor([&] { return layer->Status() == LayerStatus_Connected; }));
        lines.outcomes["5551234"] = {c.second, 0};
        lines.onRelease = [this] { Write(layer_tags::kModemDial); };
        lines.dialOnRelease = true;
        EXPECT_EQ(Write(layer_tags::kModemHangUp), S_OK);
        ASSERT_TRUE(WaitFor([&] { return host->HasEvent(7); }));  // the old connection's loss
        if (c.second == FakeLines::Dial::Connect) {
            ASSERT_TRUE(WaitFor([&] { return layer->Status() == LayerStatus_Connected; }));
            EXPECT_TRUE(layer->Tapi().IsModemConnected());
        } else {
            ASSERT_TRUE(WaitFor([&] { return CountTapi("WaitForReply:  time-out") == 1; }));
            EXPECT_TRUE(layer->Tapi().IsCallPresent());
            EXPECT_EQ(ReadText(layer_tags::kModemStatus), "Connecting...");
        }
        EXPECT_THAT(lines.Dialled(), ElementsAre("5551234", "5551234"));
        EXPECT_EQ(lines.drops.load(), 1);
        EXPECT_EQ(CountTapi("HangUpCall():  no call to hang-up!"), 0u);
        layer->Stop();
        host = RecordingHost::Create(log.Globals());
    }
}

// The device may go away while the line is idle or while a call on it is
// being hung up; either way the next dial opens the line again.
TEST_F(ModemLayerTest, ALineTheDeviceClosedIsOpenedAgainByTheNextDial) {
    config.SetNumber("IO.ConnectionMode", 1);
    for (const bool inCall : {false, true}) {
        SCOPED_TRACE(inCall ? "closed during the hang-up" : "closed while idle");
        log.Mark();
        lines.ForgetDialled();
        lines.goneOnDrop = false;
        ASSERT_TRUE(Start());
        if (inCall) {
            EXPECT_EQ(Write(layer_tags::kModemDial), S_OK);
            ASSERT_TRUE(WaitFor([&] { return layer->Status() == LayerStatus_Connected; }));
            lines.goneOnDrop = true;
            EXPECT_EQ(Write(layer_tags::kModemHangUp), S_OK);
            lines.goneOnDrop = false;
            lines.ForgetDialled();
        } else {
            lines.DeviceGone();
        }
        ASSERT_TRUE(WaitFor([&] { return !layer->Tapi().IsLineOpen(); }));
        lines.openFails = true;  // still gone: the dial fails and says why
        EXPECT_EQ(Write(layer_tags::kModemDial), S_OK);
        ASSERT_TRUE(WaitFor([&] { return CountTapi("MakeCall:  line not yet open!") == 1; }));
        // The system's reason, once, beside the line's error.
        EXPECT_EQ(CountTapi("OpenLine:  lineOpen failed (LINEERR_RESOURCEUNAVAIL): cannot open /dev/ttyACM9: No such device"),
                  1u);
        EXPECT_THAT(log.MessagesIn("TAPI"), Not(Contains("OpenLine:  lineOpen failed (LINEERR_RESOURCEUNAVAIL)")));
        EXPECT_TRUE(lines.Dialled().empty());
        lines.openFails = false;  // back
        EXPECT_EQ(Write(layer_tags::kModemDial), S_OK);
        ASSERT_TRUE(WaitFor([&] { return layer->Status() == LayerStatus_Connected; }));
        EXPECT_THAT(lines.Dialled(), ElementsAre("5551234"));
        EXPECT_THAT(log.MessagesIn("TAPI"), Not(Contains("CloseLine:  connection in course!")));
        layer->Stop();
    }
}

// A drop the line reports failed may leave the modem online: the hang-up is
// not reported done, whether the host asked for it or an incoming call was refused.
TEST_F(ModemLayerTest, AHangUpWhoseDropFailsIsNotReportedDone) {
    lines.dropResult = platform::kLineErrOperationFailed;
    lines.dropStates = false;
    config.SetNumber("IO.ConnectionMode", 1);
    for (const bool incoming : {false, true}) {
        SCOPED_TRACE(incoming ? "a refused incoming call" : "the hang-up tag");
        log.Mark();
        lines.drops = 0;
        ASSERT_TRUE(Start());
        if (incoming) {
            lines.Offer();
            ASSERT_TRUE(WaitFor([&] { return CountTapi("OnRinging error: HangUpCall failed!") == 1; }));
        } else {
            EXPECT_EQ(Write(layer_tags::kModemDial), S_OK);
            ASSERT_TRUE(WaitFor([&] { return layer->Status() == LayerStatus_Connected; }));
            EXPECT_EQ(Write(layer_tags::kModemHangUp), E_FAIL);
        }
        EXPECT_EQ(lines.drops.load(), 1);
        EXPECT_THAT(log.MessagesIn("TAPI"), Contains("HangUpCall:  lineDrop failed (LINEERR_OPERATIONFAILED)"));
        EXPECT_EQ(ReadText(layer_tags::kModemStatus), "Error: unknown!");
        EXPECT_THAT(Statuses(), Not(Contains("Disconnected OK!")));
        layer->Stop();
    }
}

// The call of a refused ring connects only once its drop was asked: it is
// not taken up, so the log has the hang-up and nothing else.
TEST_F(ModemLayerTest, ARefusedCallThatConnectsDuringItsHangUpIsOnlyHungUp) {
    config.SetNumber("IO.ConnectionMode", 1);
    lines.connectOnDrop = true;
    ASSERT_TRUE(Start());
    lines.Offer();
    ASSERT_TRUE(WaitFor([&] { return lines.drops.load() == 1 && Statuses().back() == "Disconnected OK!"; }));
    EXPECT_THAT(Statuses(), ElementsAre("Modem initialized OK!", "Ringing...", "Disconnecting...", "Disconnected OK!"));
    EXPECT_THAT(log.MessagesIn("TAPI"), Not(Contains(HasSubstr("lineGetID failed"))));
    EXPECT_THAT(log.MessagesIn("TAPI"), Not(Contains("HangUpCall:  reentered!")));
    EXPECT_EQ(ReadText(layer_tags::kModemIsConnected), "0");
}

TEST_F(ModemLayerTest, AReplyThatNeverComesEndsItsWaitAfterTenSeconds) {
    config.SetBool("IO.RecoverEnable", 0);
    lines.dropReplies = false;
    testTime.emplace(clock);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitFor([&] { return layer->Status() == LayerStatus_Connected; }));
    const uint64_t before = clock.NowMs();
    EXPECT_EQ(Write(layer_tags::kModemHangUp), S_OK);
    EXPECT_GE(clock.NowMs() - before, CTapi::kReplyTimeoutMs);
    EXPECT_THAT(log.MessagesIn("TAPI"), Contains("WaitForReply:  time-out"));
    EXPECT_EQ(ReadText(layer_tags::kModemStatus), "Disconnected OK!");
}

TEST_F(ModemLayerTest, AHangUpWhoseEndIsNeverReportedStillLeavesTheNextCallItsOwn) {
    config.SetNumber("IO.ConnectionMode", 1);
    lines.dropReplies = false;
    lines.dropStates = false;
    testTime.emplace(clock);
    ASSERT_TRUE(Start());
    EXPECT_EQ(Write(layer_tags::kModemDial), S_OK);
    ASSERT_TRUE(WaitFor([&] { return layer->Status() == LayerStatus_Connected; }));
    EXPECT_EQ(Write(layer_tags::kModemHangUp), S_OK);
    EXPECT_THAT(log.MessagesIn("TAPI"), Contains("WaitUntilDisconnected:  time-out"));
    EXPECT_EQ(ReadText(layer_tags::kModemIsConnected), "0");
    EXPECT_EQ(ReadText(layer_tags::kModemConnectionBaudRate), "0");
    ASSERT_TRUE(WaitFor([&] { return host->HasEvent(7); }));
    EXPECT_EQ(Write(layer_tags::kModemDial), S_OK);
    ASSERT_TRUE(WaitFor([&] { return layer->Status() == LayerStatus_Connected; }));
    EXPECT_EQ(ReadText(layer_tags::kModemStatus), "Connected!");
}

TEST_F(ModemLayerTest, TheHangUpTagEndsADialThatIsNotAnswered) {
    config.SetBool("IO.RecoverEnable", 0);
    lines.outcomes["5551234"] = {FakeLines::Dial::NoReply, 0};
    testTime.emplace(clock);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitFor([&] { return CountTapi("WaitForReply:  time-out") == 1; }));  // now in the dial wait
    EXPECT_EQ(Write(layer_tags::kModemHangUp), S_OK);
    EXPECT_EQ(ReadText(layer_tags::kModemStatus), "Disconnected OK!");
    ASSERT_TRUE(WaitFor([&] { return host->HasEvent(5); }));  // the attempt failed
    EXPECT_EQ(lines.drops.load(), 0);  // nothing was connected: the call is only released
}

TEST(LineResultNameTest, NamesKnownCodesAndShowsOthersInHex) {
    EXPECT_EQ(LineResultName(0), "OK");
    EXPECT_EQ(LineResultName(platform::kLineErrInvalParam), "LINEERR_INVALPARAM");
    EXPECT_EQ(LineResultName(static_cast<int32_t>(0x80001234u)), "ID=80001234h");
    EXPECT_STREQ(ModemStatusText(13), "Unknown status!");
}

}  // namespace

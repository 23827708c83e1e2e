// The connection manager of CPhysicalLayer: events and LUMOX lines of every
// step in order, retry timing on the test clock, give-up, inactivity, manual
// and passive modes, the first-attempt status, statistics and Stop.
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "platform/message_queue.h"
#include "platform/thread.h"
#include "runtime/byte_buffer.h"
#include "platform/io_exception.h"

#include "tests/physical/layer_fixture.h"

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Stop writes these from the thread that calls it, so the tests compare them with
// LinesOffLayerThread() and keep them out of the Timeline() expectations.
const std::vector<std::string> kStopLines = {"Stopping physical layer thread...",
                                             "Waiting for termination of physical layer thread...",
                                             "Physical layer thread stopped!"};

// Builds the tail that a ending layer thread adds to the timeline, where "#n" stands for event n
// and the rest are LUMOX lines. The summary is a parameter because it carries the byte totals.
// "Request handler disabled" comes last, so a test that waits for it can compare the whole tail.
std::vector<std::string> Termination(const char* summary) {
    return {"#15", "TERMINATING...", "#16", summary, "Request handler disabled"};
}

// Event 17 is raised here even if no connection was ever made. Termination() leaves it out, so a
// Stop after giving up is expected to show no second #17.
std::vector<std::string> GiveUp() {
    return {"#17", "ABORTING... (maximum number of reconnections was exceeded)", "#18", "ABORTED!"};
}

class PhysicalLayerTest : public LayerFixture {};

// Stopping a connected layer closes the connection first, which shows as event 17 with no line of
// its own, and then terminates. The 5 and 3 bytes reported while connected must come back in both
// the summary line and the text of event 16.
TEST_F(PhysicalLayerTest, ConnectsAndTerminatesWithEveryEventAndLineInOrder) {
    Recovering(20);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine("CONNECTED!"));
    LayerStatus status{};
    EXPECT_EQ(layer->GetStatus(&status), S_OK);
    EXPECT_EQ(status, LayerStatus_Connected);
    layer->OnBytesSent(5);
    layer->OnBytesReceived(3);

    layer->Stop();
    EXPECT_EQ(Timeline(), Concat(Concat(ConnectedStart(), {"#17"}),
                                 Termination("TERMINATED! (5 bytes sent, 3 bytes received)")));
    EXPECT_EQ(LinesOffLayerThread(), kStopLines);
    EXPECT_EQ(layer->Status(), LayerStatus_Offline);

    struct Expected {
        int32_t number;
        int32_t type;
        const char* text;
    };
    // Listed in the order of occurrence, not by number: 17 comes before 15 and 16 because the
    // connection is closed before the layer is terminated.
    const Expected expected[] = {
        {1, 0, "Initializing physical layer..."},
        {3, 0, "Physical layer initialized!"},
        {4, 0, "Connecting physical layer..."},
        {6, 0, "Physical layer connected!"},
        {17, 0, "Disconnecting physical layer..."},
        {15, 0, "Terminating physical layer..."},
        {16, 0, "Physical layer terminated! (5 bytes sent, 3 bytes received)"},
    };
    std::vector<RecordedEvent> events = host->Events();
    // Must be an ASSERT, since the loop below indexes expected by the size of events.
    ASSERT_EQ(events.size(), std::size(expected));
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].number, expected[i].number);
        EXPECT_EQ(events[i].type, expected[i].type);
        EXPECT_EQ(events[i].source, EventSource_Lumox);
        EXPECT_EQ(events[i].text, expected[i].text);
    }
    EXPECT_EQ(host->Connected(), 1u);
    EXPECT_EQ(host->Disconnected(), 1u);
    EXPECT_EQ(layer->DisconnectCalls(), 1u);
    EXPECT_EQ(layer->TerminateCalls(), 1u);
    EXPECT_EQ(layer->WakeUpCalls(), 1u);
}

// Without settings the fallbacks apply: recover disabled, so the first failure gives up.
TEST_F(PhysicalLayerTest, FirstFailureWithoutRecoverGivesUpAndStaysOffline) {
    Create().SetConnectResult(false);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine("ABORTED!"));
    LayerStatus status{};
    EXPECT_EQ(layer->GetStatus(&status), S_OK);
    EXPECT_EQ(status, LayerStatus_Offline);
    // Two minutes on the test clock leave room for a retry to show itself. The call count staying
    // at 1 proves that giving up ends the attempts.
    Advance(120000);
    EXPECT_EQ(layer->ConnectCalls(), 1u);

    layer->Stop();
    std::vector<std::string> expected = {"#1", "INITIALIZING...", "#3", "INITIALIZED!", "Request handler enabled",
                                         "#4", "CONNECTING...",   "#5", "CONNECTION FAILED!"};
    // Stop still runs the full termination after a give-up, with zero byte totals and without
    // another #17.
    expected = Concat(Concat(expected, GiveUp()), Termination("TERMINATED! (0 bytes sent, 0 bytes received)"));
    EXPECT_EQ(Timeline(), expected);
    std::vector<RecordedEvent> events = host->Events();
    // The order is 1, 3, 4, 5, 17, 18 and then the termination events, so index 3 is event 5 and
    // index 5 is event 18. Six entries are the least that these indexes need.
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(events[3].type, EventType_Error);  // 5
    EXPECT_EQ(events[5].type, EventType_Error);  // 18
    EXPECT_EQ(events[5].text, "Physical layer aborted (exhausted all retries)!");
}

// tries is the configured limit. attempts is the expected total of connecting attempts, the first
// one included.
struct GiveUpCase {
    uint32_t tries;
    uint32_t attempts;
};

class GiveUpTest : public LayerFixture, public ::testing::WithParamInterface<GiveUpCase> {};

// With tries = 3 the layer connects at 0, 20000 and 40000 ms, and the third failure aborts it. The
// first attempt counts towards the limit, so there are two retries and not three.
TEST_P(GiveUpTest, GivesUpAfterTheConfiguredNumberOfFailedAttempts) {
    const GiveUpCase& c = GetParam();
    Recovering(20);
    config.SetBool("IO.GiveUpEnable", 1);
    config.SetNumber("IO.GiveUpTries", c.tries);
    Create().SetConnectResult(false);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine("CONNECTION FAILED!"));
    // The count of calls equals retry at this point because the first attempt is already included.
    // With attempts = 1 the body is skipped, since the first failure has to abort at once.
    for (uint32_t retry = 1; retry < c.attempts; ++retry) {
        Advance(19999);  // one millisecond short of the period: nothing happens
        EXPECT_EQ(layer->ConnectCalls(), retry);
        clock.Advance(1);
        // The second argument asks for that many occurrences of the line, so the wait for retry 2
        // is not satisfied by the line of retry 1.
        ASSERT_TRUE(WaitForLine("RECONNECTION FAILED!", retry));
    }
    ASSERT_TRUE(WaitForLine("ABORTED!"));
    // Three further periods of 20 seconds pass without another attempt.
    Advance(60000);
    EXPECT_EQ(layer->ConnectCalls(), c.attempts);

    std::vector<std::string> expected = {"#1", "INITIALIZING...", "#3", "INITIALIZED!", "Request handler enabled",
                                         "#4", "CONNECTING...",   "#5", "CONNECTION FAILED!"};
    for (uint32_t retry = 1; retry < c.attempts; ++retry)
        expected = Concat(expected, {"#12", "RECONNECTING...", "#13", "RECONNECTION FAILED!"});
    EXPECT_EQ(Timeline(), Concat(expected, GiveUp()));

    // Exact equality is possible because the ticks come from the test clock. The period runs from
    // one attempt to the next.
    std::vector<uint32_t> ticks = layer->ConnectTicks();
    for (size_t i = 1; i < ticks.size(); ++i) EXPECT_EQ(ticks[i] - ticks[i - 1], 20000u);
    // The case with two retries is the one that shows the retry number in the texts counting up,
    // from #1 after one failed attempt to #2 after two.
    if (c.attempts == 3) {
        std::vector<RecordedEvent> events = host->Events();
        std::vector<std::string> texts;
        for (const RecordedEvent& e : events)
            if (e.number == 12 || e.number == 13) texts.push_back(e.text);
        EXPECT_THAT(texts, ElementsAre("Reconnecting physical layer (retry #1)...",
                                       "Failed to reconnect physical layer (retry #1)!",
                                       "Reconnecting physical layer (retry #2)...",
                                       "Failed to reconnect physical layer (retry #2)!"));
    }
}

// A limit of 0 acts like a limit of 1: the first attempt is still made, and its failure aborts.
INSTANTIATE_TEST_SUITE_P(Tries, GiveUpTest,
                         ::testing::Values(GiveUpCase{3, 3}, GiveUpCase{1, 1}, GiveUpCase{0, 1}));

// The recover period is measured from the last connecting attempt, not from the loss. Lost after
// 5000 ms of a 30000 ms period, the connection is retried 25000 ms later.
TEST_F(PhysicalLayerTest, LossSoonAfterConnectingPostponesTheReconnectToThePeriod) {
    Recovering(30);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine("CONNECTED!"));
    Advance(5000);
    layer->DropConnection();
    ASSERT_TRUE(WaitForLine("RECONNECT POSTPONED!"));
    LayerStatus status{};
    EXPECT_EQ(layer->GetStatus(&status), S_OK);
    EXPECT_EQ(status, LayerStatus_Disconnected);
    // 5000 + 24999 = 29999 ms since the attempt, one short of the period, so the count must still
    // be 1. The next millisecond makes the retry due.
    Advance(24999);
    EXPECT_EQ(layer->ConnectCalls(), 1u);
    clock.Advance(1);
    ASSERT_TRUE(WaitForLine("RECONNECTED!"));

    // A postponed retry reports events 12 and 14. A reconnect made at once after a loss uses 8 and
    // 10 instead, as ReconnectTest expects.
    EXPECT_EQ(Timeline(), Concat(ConnectedStart(), {"#7", "CONNECTION LOST!", "RECONNECT POSTPONED!", "#12",
                                                    "RECONNECTING...", "#14", "RECONNECTED!"}));
    std::vector<uint32_t> ticks = layer->ConnectTicks();
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[1] - ticks[0], 30000u);
    std::vector<RecordedEvent> events = host->Events();
    EXPECT_EQ(events[4].type, EventType_Error);
    EXPECT_EQ(events[4].text, "Physical layer connection lost!");
    // The number is 0 because no attempt has failed since the successful connection. After one
    // failure the first retry is #1, as in GiveUpTest.
    EXPECT_EQ(events[5].text, "Reconnecting physical layer (retry #0)...");
    EXPECT_EQ(events[6].text, "Physical layer reconnected (on retry #0)!");
    EXPECT_EQ(host->Connected(), 2u);
    EXPECT_EQ(host->Disconnected(), 1u);
}

// switchNow is what the dropped connection asks for, switchOver is the answer the layer is set to
// give, and immediate is the expected outcome.
struct LossCase {
    const char* name;
    uint64_t connectedMs;
    bool switchNow;
    bool switchOver;
    bool immediate;
};

class ReconnectTest : public LayerFixture, public ::testing::WithParamInterface<LossCase> {};

// Two things make the reconnect immediate: the 30 second period has already passed since the
// connecting attempt, or a switch-over was both asked for and accepted. Otherwise the loss ends in
// a postponed retry.
TEST_P(ReconnectTest, ReconnectsAtOnceOnlyWhenDueOrSwitchingOver) {
    const LossCase& c = GetParam();
    Recovering(30);
    Create().SetSwitchOverResult(c.switchOver);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine("CONNECTED!"));
    Advance(c.connectedMs);
    layer->DropConnection(c.switchNow);
    if (c.immediate) {
        ASSERT_TRUE(WaitForLine("RECONNECTED!"));
        EXPECT_EQ(Timeline(), Concat(ConnectedStart(), {"#7", "CONNECTION LOST!", "#8", "RECONNECTING...", "#10",
                                                        "RECONNECTED!"}));
        EXPECT_EQ(host->Events().back().text, "Physical layer reconnected!");
    } else {
        ASSERT_TRUE(WaitForLine("RECONNECT POSTPONED!"));
        EXPECT_EQ(Timeline(), Concat(ConnectedStart(), {"#7", "CONNECTION LOST!", "RECONNECT POSTPONED!"}));
    }
}

// 30000 ms equals the period exactly, so the limit itself already counts as due. The two middle
// outcomes at 5000 ms differ in switchOver alone, and the last case shows that willingness to
// switch has no effect unless the loss asks for it.
INSTANTIATE_TEST_SUITE_P(Losses, ReconnectTest,
                         ::testing::Values(LossCase{"AfterLongConnection", 30000, false, false, true},
                                           LossCase{"SwitchOverAccepted", 5000, true, true, true},
                                           LossCase{"SwitchOverRefused", 5000, true, false, false},
                                           LossCase{"SwitchOverNotAsked", 5000, false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The loss itself is not a failed attempt. After 30000 ms the reconnect is due at once, its
// failure is the first one counted, and with a limit of 1 that is enough to abort.
TEST_F(PhysicalLayerTest, FailedReconnectAfterLossCountsTowardsGivingUp) {
    Recovering(30);
    config.SetBool("IO.GiveUpEnable", 1);
    config.SetNumber("IO.GiveUpTries", 1);
    // The queued result serves the first attempt, and the fixed result set next makes the
    // reconnect fail.
    Create().QueueConnectResults({true});
    layer->SetConnectResult(false);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine("CONNECTED!"));
    Advance(30000);
    layer->DropConnection();
    ASSERT_TRUE(WaitForLine("ABORTED!"));
    EXPECT_EQ(Timeline(), Concat(Concat(ConnectedStart(), {"#7", "CONNECTION LOST!", "#8", "RECONNECTING...", "#9",
                                                           "RECONNECTION FAILED!"}),
                                 GiveUp()));
    EXPECT_EQ(layer->Status(), LayerStatus_Offline);
}

// Manual mode and a passive layer never connect by themselves, never retry and
// never give up; only the peer connects them.
class NoActiveConnectTest : public LayerFixture, public ::testing::WithParamInterface<bool> {};

// The parameter picks the cause: true sets the connection mode in the configuration, false leaves
// the mode alone and makes the layer itself passive. Both must behave alike.
TEST_P(NoActiveConnectTest, OnlyThePeerConnects) {
    bool manual = GetParam();
    if (manual) config.SetNumber("IO.ConnectionMode", 1);
    config.SetBool("IO.GiveUpEnable", 1);
    // A limit of 0 aborts an actively connecting layer on its first failure, so it would expose a
    // give-up check that also ran here.
    config.SetNumber("IO.GiveUpTries", 0);
    Create().SetPassive(!manual);
    ASSERT_TRUE(Start());
    // Two passes of the loop give it the chance to connect by itself, so the Disconnected status
    // below means that it chose not to.
    ASSERT_TRUE(layer->WaitTurns(2));
    LayerStatus status{};
    EXPECT_EQ(layer->GetStatus(&status), S_OK);
    EXPECT_EQ(status, LayerStatus_Disconnected);

    layer->OfferIncomingConnection();
    ASSERT_TRUE(WaitForLine("CONNECTED AUTOMATICALLY!"));
    EXPECT_EQ(layer->Status(), LayerStatus_Connected);
    layer->DropConnection();
    ASSERT_TRUE(WaitForLine("CONNECTION LOST!"));
    Advance(120000);
    EXPECT_EQ(layer->Status(), LayerStatus_Disconnected);
    layer->OfferIncomingConnection();
    ASSERT_TRUE(WaitForLine("CONNECTED AUTOMATICALLY!", 2));

    EXPECT_EQ(layer->ConnectCalls(), 0u);
    // The loss is followed by no "RECONNECT POSTPONED!" line, because no retry is scheduled; the
    // next entry is the second incoming connection, again as event 11 and not as a reconnect.
    EXPECT_EQ(Timeline(), (std::vector<std::string>{"#1", "INITIALIZING...", "#3", "INITIALIZED!",
                                                    "Request handler enabled", "#11", "CONNECTED AUTOMATICALLY!",
                                                    "#7", "CONNECTION LOST!", "#11", "CONNECTED AUTOMATICALLY!"}));
    EXPECT_EQ(host->Events()[2].text, "Physical layer connected automatically!");
}

INSTANTIATE_TEST_SUITE_P(Modes, NoActiveConnectTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Manual" : "Passive"); });

// A period of 0 turns the check off even though it is enabled. Taken literally it would close the
// connection at the first idle millisecond.
TEST_F(PhysicalLayerTest, InactivityWithPeriodZeroNeverCloses) {
    Recovering(20);
    config.SetBool("IO.InactivityEnable", 1);
    config.SetNumber("IO.InactivityPeriodSec", 0);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine("CONNECTED!"));
    Advance(100000);
    EXPECT_EQ(layer->Status(), LayerStatus_Connected);
    EXPECT_FALSE(host->HasEvent(19));
}

// Only received bytes and status changes count as activity; sending does not.
TEST_F(PhysicalLayerTest, InactivityClosesAfterThePeriodWithoutReceivedBytes) {
    Recovering(20);
    config.SetBool("IO.InactivityEnable", 1);
    config.SetNumber("IO.InactivityPeriodSec", 10);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine("CONNECTED!"));
    // The byte received at 5000 ms restarts the idle time. The bytes sent at 14000 ms do not, so
    // at 15000 ms the channel has been idle for 10000 ms.
    Advance(5000);
    layer->OnBytesReceived(1);
    Advance(9000);
    layer->OnBytesSent(8);
    Advance(1000);
    // Exactly 10000 ms is still allowed. The connection closes when the idle time exceeds the
    // period, which happens at 10001 ms.
    EXPECT_EQ(layer->Status(), LayerStatus_Connected);
    clock.Advance(1);
    // Four events come from the connected start, so the fifth is number 19, the inactivity event.
    ASSERT_TRUE(WaitForEvents(5));
    // Lets the step that raised the event finish, so that the status and the counters below are
    // read after the disconnect.
    ASSERT_TRUE(layer->WaitTurns(1));
    EXPECT_EQ(layer->Status(), LayerStatus_Disconnected);
    EXPECT_EQ(host->Events()[4].text, "Physical layer non-responsive for 10 seconds, disconnecting...");
    EXPECT_EQ(host->Disconnected(), 1u);
    EXPECT_EQ(layer->DisconnectCalls(), 1u);

    // The retry follows the recover period counted from the connecting attempt.
    Advance(4998);
    // 15001 ms had passed at the close, and 4998 more make 19999, one short of the 20 second
    // period. The idle close does not start a new period.
    EXPECT_EQ(layer->ConnectCalls(), 1u);
    clock.Advance(1);
    ASSERT_TRUE(WaitForLine("RECONNECTED!"));
    // An inactivity close shows neither #7 nor #17: it has its own event 19, and its line gives
    // the measured idle time beside the limit in milliseconds.
    EXPECT_EQ(Timeline(), Concat(ConnectedStart(),
                                 {"Closing connection, the channel is inactive for '10001' msec (max=10000)!", "#19",
                                  "#12", "RECONNECTING...", "#14", "RECONNECTED!"}));
}

// after is the status expected once the attempt has ended. It depends on recover when the attempt
// fails: with it the layer stays ready to retry, without it the layer gives up and goes offline.
struct FirstAttemptCase {
    bool connects;
    bool recover;
    LayerStatus after;
};

class FirstAttemptTest : public LayerFixture, public ::testing::WithParamInterface<FirstAttemptCase> {};

TEST_P(FirstAttemptTest, StatusReportsConnectingUntilTheFirstAttemptEnded) {
    const FirstAttemptCase& c = GetParam();
    if (c.recover) Recovering(20);
    std::atomic<bool> release{false};
    Create().SetConnectResult(c.connects);
    // The hook holds the layer thread inside its connect call until release is set, which keeps
    // the first attempt open while the test reads the status.
    layer->SetConnectHook([&] { WaitFor([&] { return release.load(); }); });
    ASSERT_TRUE(Start());
    LayerStatus status{};
    // The return code alone tells a first attempt in progress from a plain disconnected layer; the
    // status value is Disconnected in both.
    EXPECT_EQ(layer->GetStatus(&status), IO_S_CONNECTING);
    EXPECT_EQ(status, LayerStatus_Disconnected);
    release = true;
    ASSERT_TRUE(WaitFor([&] { return layer->GetStatus(&status) == S_OK; }));
    if (c.after != LayerStatus_Offline) {
        ASSERT_TRUE(layer->WaitTurns(1));
    }
    EXPECT_EQ(layer->GetStatus(&status), S_OK);
    EXPECT_EQ(status, c.after);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, FirstAttemptTest,
                         ::testing::Values(FirstAttemptCase{true, true, LayerStatus_Connected},
                                           FirstAttemptCase{false, true, LayerStatus_Disconnected},
                                           FirstAttemptCase{false, false, LayerStatus_Offline}));

// Disconnected time starts before Start: 250 ms before it and 1500 ms after the failed attempt
// make 1750. The total and current halves agree because no connection has ever split them.
TEST_F(PhysicalLayerTest, StatisticsOfANeverConnectedLayerCountOnlyDisconnectedTime) {
    Recovering(20);
    Create().SetConnectResult(false);
    clock.Advance(250);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine("CONNECTION FAILED!"));
    ASSERT_TRUE(layer->WaitTurns(1));  // the step has ended with its statistics update
    clock.Advance(1500);
    LayerStatistics s = Statistics();
    EXPECT_EQ(s.total.disconnectedMs, 1750u);
    EXPECT_EQ(s.current.disconnectedMs, 1750u);
    EXPECT_EQ(s.total.connectedMs, 0u);
    EXPECT_EQ(s.total.connections, 0u);
    // No step needs to run for the new time to show: the query itself includes the interval still
    // open, 1750 + 100 = 1850.
    clock.Advance(100);
    EXPECT_EQ(Statistics().total.disconnectedMs, 1850u);
}

// The total half adds up over the life of the layer, while the current half starts again at every
// status change made here. The clock is moved between finished steps, so each interval falls
// wholly into one state.
TEST_F(PhysicalLayerTest, StatisticsHalvesAcrossConnections) {
    Recovering(5);
    Create();
    clock.Advance(1000);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine("CONNECTED!"));
    ASSERT_TRUE(layer->WaitTurns(1));  // the step has ended with its statistics update
    layer->OnBytesSent(4);
    layer->OnBytesReceived(2);
    clock.Advance(3000);

    // A plain aggregate, so that the expected values can be written as a braced list in the order
    // sent, received, connected time, disconnected time, connections.
    struct Half {
        uint32_t sent, received;
        uint64_t connectedMs, disconnectedMs;
        uint32_t connections;
    };
    auto expectHalf = [](const StatisticsHalf& h, Half e) {
        EXPECT_EQ(h.bytesSent, e.sent);
        EXPECT_EQ(h.bytesReceived, e.received);
        EXPECT_EQ(h.connectedMs, e.connectedMs);
        EXPECT_EQ(h.disconnectedMs, e.disconnectedMs);
        EXPECT_EQ(h.connections, e.connections);
    };
    LayerStatistics s = Statistics();
    expectHalf(s.total, {4, 2, 3000, 1000, 1});
    // The 1000 ms before the connection are gone from this half, and the connection that opened it
    // is counted in the total half alone.
    expectHalf(s.current, {4, 2, 3000, 0, 0});

    // Lost 3000 ms into a 5000 ms period, so the retry is postponed and a disconnected interval
    // can be measured.
    layer->DropConnection();
    ASSERT_TRUE(WaitForLine("RECONNECT POSTPONED!"));
    ASSERT_TRUE(layer->WaitTurns(1));
    clock.Advance(1000);
    s = Statistics();
    expectHalf(s.total, {4, 2, 3000, 2000, 1});
    // The loss has cleared the bytes and the connected time here, while the total half keeps them.
    expectHalf(s.current, {0, 0, 0, 1000, 0});

    clock.Advance(1000);  // the period has passed since the connecting attempt
    ASSERT_TRUE(WaitForLine("RECONNECTED!"));
    ASSERT_TRUE(layer->WaitTurns(1));
    s = Statistics();
    // 1000 ms before the first connection plus 2000 ms between the loss and the reconnect give
    // 3000 ms disconnected.
    expectHalf(s.total, {4, 2, 3000, 3000, 2});
    expectHalf(s.current, {0, 0, 0, 0, 0});
}

// When initialisation fails, Start returns false and the timeline ends there: the request handler
// is not enabled, nothing is connected, and Stop does not terminate a layer that was never
// initialised.
TEST_F(PhysicalLayerTest, StopAfterFailedInitialisationWritesItsLinesOnce) {
    Create().SetInitializeResult(false);
    EXPECT_FALSE(Start());
    EXPECT_EQ(Timeline(), (std::vector<std::string>{"#1", "INITIALIZING...", "#2", "INITIALIZATION FAILED!"}));
    EXPECT_EQ(host->Events()[1].type, EventType_Error);
    EXPECT_EQ(host->Events()[1].text, "Physical layer initialization failed!");
    LayerStatus status{};
    EXPECT_EQ(layer->GetStatus(&status), S_OK);
    EXPECT_EQ(status, LayerStatus_Offline);
    RequestCounters counters{};
    // The request is refused although the layer never ran, and it is still counted as a frame not
    // sent.
    EXPECT_EQ(layer->SendReceive(nullptr, nullptr, &counters), E_FAIL);
    EXPECT_EQ(counters.framesNotSent, 1u);

    layer->Stop();
    // The second call must add nothing, so the three stop lines are expected once.
    layer->Stop();
    EXPECT_EQ(LinesOffLayerThread(), kStopLines);
    EXPECT_EQ(layer->TerminateCalls(), 0u);
    EXPECT_EQ(layer->ConnectCalls(), 0u);
}

// A missing setting and an explicit 0 both give 1000 ms; 2500 is taken as it is.
TEST_F(PhysicalLayerTest, TimeoutZeroBecomesOneSecond) {
    struct Case {
        bool set;
        uint32_t value;
        uint32_t effective;
    };
    for (Case c : {Case{true, 0, 1000}, Case{false, 0, 1000}, Case{true, 2500, 2500}}) {
        SCOPED_TRACE(c.value);
        // The configuration is shared by all rounds, so the case without a setting has to delete
        // the value left by the round before.
        if (c.set)
            config.SetNumber("IO.TimeoutMs", c.value);
        else
            config.Delete("IO.TimeoutMs");
        // Each round needs a new layer, as the last one has been stopped.
        Create();
        ASSERT_TRUE(Start());
        EXPECT_EQ(layer->TimeoutForTesting(), c.effective);
        layer->Stop();
    }
}

TEST_F(PhysicalLayerTest, InterfaceOperationsOfTheCore) {
    Recovering(20);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine("CONNECTED!"));

    RefPtr<IUnknown> unknown;
    EXPECT_EQ(layer->QueryInterface(IID_IUnknown, unknown.PutVoid()), S_OK);
    RefPtr<IIOInterface> itf;
    EXPECT_EQ(layer->QueryInterface(IIOInterface::iid, itf.PutVoid()), S_OK);
    EXPECT_EQ(static_cast<IIOInterface*>(layer.Get()), itf.Get());
    RefPtr<IUnknown> none;
    EXPECT_EQ(layer->QueryInterface(IIOHost::iid, none.PutVoid()), E_NOINTERFACE);
    EXPECT_EQ(layer->QueryInterface(IIOInterface::iid, nullptr), E_POINTER);
    EXPECT_EQ(layer->GetStatus(nullptr), E_POINTER);

    HValueRef value = HValueRef::Create();
    EXPECT_EQ(layer->ReadTag(0, 2, nullptr, value.Get()), S_OK);
    int32_t number = -1;
    EXPECT_NE(hvGetI32(value.Get(), &number), 0);
    EXPECT_EQ(number, LayerStatus_Connected);
    EXPECT_EQ(layer->ReadTag(0, 1, nullptr, value.Get()), E_FAIL);
    EXPECT_EQ(layer->ReadTag(4, 2, nullptr, value.Get()), E_FAIL);
    EXPECT_EQ(layer->WriteTag(0, 2, nullptr, value.Get()), E_FAIL);
    EXPECT_EQ(layer->ForceDisconnect(true), E_NOTIMPL);
}

// A clock whose timed waits would block for ten minutes: Stop must wake the
// layer's wait rather than wait it out. It counts the loop's idle waits, so a
// test knows once the loop sleeps under it.
class StallingClock : public platform::TestClock {
public:
    explicit StallingClock(uint64_t now) : TestClock(now) {}
    uint32_t RealWaitMs(uint32_t ms) override {
        if (ms == CPhysicalLayer::kIdleWaitMs) m_idleWaits.fetch_add(1);
        return ms == platform::kInfinite ? ms : 600000;
    }
    uint32_t IdleWaits() const { return m_idleWaits.load(); }

private:
    std::atomic<uint32_t> m_idleWaits{0};
};

class StopTest : public LayerFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(StopTest, StopFromAHostThreadWakesTheLongestWait) {
    bool gaveUp = GetParam();
    if (!gaveUp) Recovering(20);
    Create().SetConnectResult(!gaveUp);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine(gaveUp ? "ABORTED!" : "CONNECTED!"));
    // Static: pool workers may still look at the clock after the test ends.
    static StallingClock stalling(0);
    stalling.Set(clock.NowMs());
    const uint32_t idle = stalling.IdleWaits();
    platform::SetClock(&stalling);
    // The loop's next idle wait (or the given-up layer's) is one under the stalling clock.
    EXPECT_TRUE(WaitFor([&] { return stalling.IdleWaits() > idle; }));
    std::future<void> stopped = std::async(std::launch::async, [&] { layer->Stop(); });
    bool ended = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    platform::SetClock(&clock);
    ASSERT_TRUE(ended);
    EXPECT_EQ(layer->Status(), LayerStatus_Offline);
}

INSTANTIATE_TEST_SUITE_P(Waits, StopTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "GaveUp" : "ConnectedIdle"); });

}  // namespace

namespace {

// Input for the layer thread (its extra wait handle, or a posted thread
// message) wakes the loop at once, even when its wait would last ten minutes.
class WakeTest : public LayerFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(WakeTest, InputWakesTheLoopAtOnce) {
    bool message = GetParam();
    Recovering(20);
    Create().UseWaitHandle(!message);
    auto layerThread = std::make_shared<std::atomic<uint32_t>>(0);
    layer->SetIdleHook([layerThread] { layerThread->store(platform::CurrentThreadId()); });
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine("CONNECTED!"));
    ASSERT_TRUE(layer->WaitTurns(1));

    static StallingClock stalling(0);
    stalling.Set(clock.NowMs());
    const uint32_t idle = stalling.IdleWaits();
    platform::SetClock(&stalling);
    // The loop sleeps under the stalling clock: only the input can end its wait.
    EXPECT_TRUE(WaitFor([&] { return stalling.IdleWaits() > idle; }));
    uint32_t before = layer->IdleCalls();
    auto ranOn = std::make_shared<std::atomic<uint32_t>>(0);
    if (message) {
        EXPECT_TRUE(platform::PostToThread(layerThread->load(),
                                                [ranOn] { ranOn->store(platform::CurrentThreadId()); }));
    } else {
        layer->ExtraEvent().Set();
    }
    bool woke = WaitFor([&] { return layer->IdleCalls() > before; });
    platform::SetClock(&clock);
    ASSERT_TRUE(woke);
    if (message) {
        EXPECT_EQ(ranOn->load(), layerThread->load());  // dispatched on the layer thread
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, WakeTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "ThreadMessage" : "ExtraHandle"); });

// The host counts a connection before a request can get onto it: a framing
// that greets each new connection must not take it for a later one.
TEST_F(PhysicalLayerTest, TheHostHearsOfAConnectionBeforeItsStatusLetsRequestsOn) {
    Recovering(20);
    Create();
    std::atomic<int> statusWhenHeard{-1};
    host->SetConnectedHook([&] { statusWhenHeard = layer->Status(); });
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine("CONNECTED!"));
    EXPECT_EQ(statusWhenHeard.load(), LayerStatus_Disconnected);
    host->SetConnectedHook(nullptr);
}

// The host's reader takes two bytes at a time, so the four queued bytes must arrive as two frames,
// with the reader called again while input remains.
TEST_F(PhysicalLayerTest, UnsolicitedInputIsReadOutsideRequestsWhenTheHostAcceptsIt) {
    Recovering(20);
    host->SetUnsolicitedAnswer(S_OK);
    host->SetReader([this](ByteBuffer& reply, ByteBuffer& request) {
        // No request is behind unsolicited input, so the reader is handed an empty one.
        EXPECT_EQ(request.Length(), 0u);
        uint8_t bytes[2];
        HRESULT hr = layer->ReadBytes(bytes, 2);
        if (SUCCEEDED(hr)) reply.Append(bytes, 2);
        return hr;
    });
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine("CONNECTED!"));
    layer->QueueInput({1, 2, 3, 4});
    ASSERT_TRUE(WaitFor([&] { return host->UnsolicitedFrames() == 2; }));
    EXPECT_EQ(host->FramesReceived(), 2u);
    EXPECT_EQ(Statistics().total.bytesReceived, 4u);
}

// The thread ends as a stopped one: closed, terminated with its lines, no
// longer running, requests refused.
TEST_F(PhysicalLayerTest, AnExceptionLeavingTheLoopRunsTheTerminationPath) {
    Recovering(20);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine("CONNECTED!"));
    // The exception comes from the loss check that the loop makes while connected, so it leaves
    // the loop itself and not a request.
    layer->SetLossHook([](bool*) -> bool { throw IOException(E_OUTOFMEMORY); });
    ASSERT_TRUE(WaitForLine("Request handler disabled"));
    // Apart from the line with the error code, E_OUTOFMEMORY in hexadecimal, the order is that of
    // an ordinary stop: close, then terminate.
    EXPECT_EQ(Timeline(), Concat(Concat(ConnectedStart(), {"Physical layer thread failed (error 8007000Eh)!", "#17"}),
                                 Termination("TERMINATED! (0 bytes sent, 0 bytes received)")));
    EXPECT_FALSE(layer->IsRunning());
    EXPECT_FALSE(layer->IsConnected());
    EXPECT_EQ(layer->DisconnectCalls(), 1u);
    EXPECT_EQ(layer->TerminateCalls(), 1u);
    EXPECT_EQ(host->Disconnected(), 1u);
    LayerStatus status{};
    EXPECT_EQ(layer->GetStatus(&status), S_OK);
    EXPECT_EQ(status, LayerStatus_Offline);
    RequestCounters counters{};
    ByteBuffer frame;
    EXPECT_EQ(layer->SendReceive(&frame, nullptr, &counters), E_FAIL);
    EXPECT_EQ(counters.framesNotSent, 1u);
    PhysicalLayerRequest late;
    // With the thread gone nobody would complete a queued request, so Submit has to fail and not
    // accept it.
    EXPECT_EQ(layer->RequestManager().Submit(&late), E_FAIL);  // refused at once
    // Stop is still called on a thread that has already ended, and it writes its usual three
    // lines.
    layer->Stop();
    EXPECT_EQ(LinesOffLayerThread(), kStopLines);
}

}  // namespace

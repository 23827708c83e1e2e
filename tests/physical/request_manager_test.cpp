// The request path: SendReceive through CRequestManager to the layer thread,
// ExecuteRequest's counters, cancellation on loss, give-up and stop, the
// direct path on the layer thread, and many host threads at once.
#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "platform/io_exception.h"
#include "platform/thread.h"
#include "runtime/byte_buffer.h"
#include "tests/physical/layer_fixture.h"

using namespace testing_support;

namespace {

// The reserved field is compared too, so a stray value there fails a test even when the four real
// counts match.
bool SameCounters(const RequestCounters& a, const RequestCounters& b) {
    return a.framesSent == b.framesSent && a.framesNotSent == b.framesNotSent && a.replyTimeouts == b.replyTimeouts &&
           a.replyErrors == b.replyErrors && a.reserved == b.reserved;
}

// Prints the fields in the order SameCounters compares them. A failure message of 1/0/1/0/0
// therefore means one frame sent and one reply timed out.
std::string Text(const RequestCounters& c) {
    return std::to_string(c.framesSent) + "/" + std::to_string(c.framesNotSent) + "/" +
           std::to_string(c.replyTimeouts) + "/" + std::to_string(c.replyErrors) + "/" + std::to_string(c.reserved);
}

// The reader installed by StartConnected runs on the layer thread and leaves what it saw in the
// two atomics. The test thread checks them once SendReceive has returned.
class RequestPathTest : public LayerFixture {
protected:
    // A connected layer whose host reads three-byte replies through the layer.
    void StartConnected(uint32_t recoverPeriodSec = 30) {
        // Zero skips the call altogether and leaves recovery off, which the give-up test needs.
        // That differs from Recovering(0), which the flapping-link test uses to retry on every
        // turn.
        if (recoverPeriodSec != 0) Recovering(recoverPeriodSec);
        // Bytes reach the reply only when all three were read. On a failure the reply stays empty
        // and the read's own code is returned, from which the request path picks the counter to
        // raise.
        host->SetReader([this](ByteBuffer& reply, ByteBuffer& request) {
            readerThread = platform::CurrentThreadId();
            requestLength = request.Length();
            uint8_t bytes[3];
            HRESULT hr = layer->ReadBytes(bytes, 3);
            if (SUCCEEDED(hr)) reply.Append(bytes, 3);
            return hr;
        });
        ASSERT_TRUE(Start());
        // Requests made before the connection is up would be refused, so the helper does not
        // return until the log shows it.
        ASSERT_TRUE(WaitForLine("CONNECTED!"));
    }
    // Holds the loop at its next loss check until a request is pending, then
    // reports the loss; returns once the loop is held there.
    void LoseConnectionWhenRequestArrives() {
        // The hook stays installed after this function returns, so both flags are shared pointers
        // captured by value. References to locals would dangle.
        auto entered = std::make_shared<std::atomic<bool>>(false);
        auto fired = std::make_shared<std::atomic<bool>>(false);
        layer->SetLossHook([this, entered, fired](bool*) {
            // The loss is reported once. Later checks see a healthy link.
            if (fired->load()) return false;
            entered->store(true);
            // If no request turns up within the wait, no loss is reported and the next loss check
            // waits again.
            if (!WaitFor([&] { return layer->RequestManager().HasPending(); })) return false;
            fired->store(true);
            return true;
        });
        // Once the loop sits inside the hook it cannot serve the mailbox, so a request submitted
        // after this point is sure to be still pending when the loss is reported.
        ASSERT_TRUE(WaitFor([&] { return entered->load(); }));
    }

    std::atomic<uint32_t> readerThread{0};
    std::atomic<uint32_t> requestLength{0};
};

// All rows run on the same connected layer, so each one has to leave no input behind and must
// measure totals as differences.
TEST_F(RequestPathTest, TransactionsAndTheirCounters) {
    StartConnected();
    struct Case {
        const char* name;
        // The flags frame and reply choose between a real buffer and a null pointer; sendOk is
        // what the send hook answers.
        bool frame;
        bool reply;
        bool sendOk;
        std::vector<uint8_t> input;
        HRESULT expected;
        RequestCounters counters;
        uint32_t framesReceived;  // host OnFrameReceived calls
    };
    // With both pointers null the call fails and counts nothing. A failed send counts as not sent
    // and the reader never runs. ReplyTimesOut offers one byte where the reader wants three, so
    // the frame counts as sent and the reply as timed out. A reply without a frame succeeds with
    // all counters at zero, since nothing was sent.
    const Case cases[] = {
        {"BothNull", false, false, true, {}, E_FAIL, {0, 0, 0, 0, 0}, 0},
        {"FrameOnly", true, false, true, {}, S_OK, {1, 0, 0, 0, 0}, 0},
        {"SendFails", true, true, false, {}, E_FAIL, {0, 1, 0, 0, 0}, 0},
        {"Reply", true, true, true, {7, 8, 9}, S_OK, {1, 0, 0, 0, 0}, 1},
        {"ReplyTimesOut", true, true, true, {7}, E_FAIL, {1, 0, 1, 0, 0}, 0},
        {"ReplyWithoutFrame", false, true, true, {4, 5, 6}, S_OK, {0, 0, 0, 0, 0}, 1},
    };
    uint32_t testThread = platform::CurrentThreadId();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        layer->SetSendHook([&](ByteBuffer&) { return c.sendOk; });
        layer->QueueInput(c.input);
        uint32_t framesBefore = host->FramesReceived();
        ByteBuffer frame;
        frame.Append("\x01\x02", 2);
        ByteBuffer reply;
        // Starting at nine shows that SendReceive overwrites the caller's counters instead of
        // adding to them: the BothNull row expects plain zeros, not nines.
        RequestCounters counters{9, 9, 9, 9, 9};
        HRESULT hr = layer->SendReceive(c.frame ? &frame : nullptr, c.reply ? &reply : nullptr, &counters);
        EXPECT_EQ(hr, c.expected);
        EXPECT_TRUE(SameCounters(counters, c.counters)) << Text(counters);
        EXPECT_EQ(host->FramesReceived() - framesBefore, c.framesReceived);
        // Only rows with a successful reply are checked here, because in the others the two
        // atomics may still hold values from an earlier row.
        if (c.expected == S_OK && c.reply) {
            ASSERT_EQ(reply.Length(), 3u);
            EXPECT_EQ(reply.Data()[0], c.input[0]);
            EXPECT_NE(readerThread.load(), testThread);  // the reply is read on the layer thread
            // When the frame is null the reader still receives a request buffer, but an empty one.
            EXPECT_EQ(requestLength.load(), c.frame ? 2u : 0u);
        }
        // Bytes left by a short read would become the start of the next reply. If the 7 from
        // ReplyTimesOut stayed queued, the following row would read 7, 4, 5 instead of 4, 5, 6.
        while (layer->IsDataAvailable()) {
            uint8_t b;
            layer->ReadByte(&b);
        }
    }
}

// The frame did go out, so framesSent is 1 and the failure lands in replyErrors. The caller sees
// E_FAIL, not the reader's E_INVALIDARG.
TEST_F(RequestPathTest, ReplyErrorsOtherThanTimeoutCountAsErrorsAndHideTheCode) {
    StartConnected();
    host->SetReader([](ByteBuffer&, ByteBuffer&) { return E_INVALIDARG; });
    ByteBuffer frame, reply;
    frame.Append(1);
    RequestCounters counters{};
    EXPECT_EQ(layer->SendReceive(&frame, &reply, &counters), E_FAIL);
    EXPECT_TRUE(SameCounters(counters, {1, 0, 0, 1, 0})) << Text(counters);
}

TEST_F(RequestPathTest, RequestsToADisconnectedLayerAreRefusedWithoutTheManager) {
    Recovering(30);
    Create().SetConnectResult(false);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine("CONNECTION FAILED!"));
    ByteBuffer frame, reply;
    frame.Append(1);
    RequestCounters counters{};
    EXPECT_EQ(layer->SendReceive(&frame, &reply, &counters), E_FAIL);
    EXPECT_TRUE(SameCounters(counters, {0, 1, 0, 0, 0})) << Text(counters);
    EXPECT_EQ(layer->SendCalls(), 0u);
    // Two further loop turns give a wrongly deposited request time to be cancelled, which would
    // add a line to the timeline. The 30-second recover period keeps a reconnect attempt from
    // adding one of its own.
    ASSERT_TRUE(layer->WaitTurns(2));
    EXPECT_EQ(Timeline().back(), "CONNECTION FAILED!");
}

// The layer still counts as connected when the request is submitted, so it passes the check that
// refuses requests up front and reaches the mailbox. The loss then cancels it there, with the same
// result for the caller as a refusal: E_FAIL and one frame not sent.
TEST_F(RequestPathTest, RequestDepositedAsTheLinkDropsIsCancelled) {
    StartConnected();
    LoseConnectionWhenRequestArrives();
    ByteBuffer frame, reply;
    frame.Append(1);
    RequestCounters counters{};
    EXPECT_EQ(layer->SendReceive(&frame, &reply, &counters), E_FAIL);
    EXPECT_TRUE(SameCounters(counters, {0, 1, 0, 0, 0})) << Text(counters);
    EXPECT_EQ(layer->SendCalls(), 0u);
    // Read without waiting, so this relies on the cancel line being logged before the submitter is
    // released.
    EXPECT_EQ(Timeline(), Concat(ConnectedStart(), {"#7", "CONNECTION LOST!", "RECONNECT POSTPONED!",
                                                    "Pending request canceled!"}));
}

TEST_F(RequestPathTest, GivingUpCancelsThePendingRequestAndEveryLaterDeposit) {
    StartConnected(0);  // recover disabled: the loss gives up
    LoseConnectionWhenRequestArrives();
    ByteBuffer frame, reply;
    frame.Append(1);
    RequestCounters counters{};
    EXPECT_EQ(layer->SendReceive(&frame, &reply, &counters), E_FAIL);
    EXPECT_TRUE(SameCounters(counters, {0, 1, 0, 0, 0})) << Text(counters);
    // The submitter is released by the cancel, which comes before the abort has finished, so the
    // full timeline exists only after this line.
    ASSERT_TRUE(WaitForLine("ABORTED!"));
    EXPECT_EQ(Timeline(), Concat(ConnectedStart(), {"#7", "CONNECTION LOST!", "Pending request canceled!", "#17",
                                                    "ABORTING... (maximum number of reconnections was exceeded)",
                                                    "#18", "ABORTED!"}));

    // A host that read the status just before the give-up deposits afterwards:
    // it is released at once, not when the driver goes offline.
    PhysicalLayerRequest late;
    // Submit is called on the manager directly to get past the status check in SendReceive. It
    // runs on its own thread so that a blocked call shows up as a time-out. The request is
    // declared before the future, whose destructor waits for the task, so it outlives the
    // submitter on an early return.
    std::future<HRESULT> result =
        std::async(std::launch::async, [&] { return layer->RequestManager().Submit(&late); });
    bool released = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!released) layer->Stop();  // frees the submitter so the test can end
    ASSERT_TRUE(released) << "the late request stayed blocked until Stop";
    EXPECT_EQ(result.get(), E_FAIL);
    EXPECT_EQ(late.counters.framesNotSent, 1u);
}

TEST_F(RequestPathTest, RequestDepositedDuringTerminationIsCancelledWhenTheHandlerCloses) {
    StartConnected();
    // Holds the termination open until a request is in the mailbox, so the deposit falls between
    // the start of the shutdown and the closing of the handler.
    layer->SetTerminateHook([this] { WaitFor([&] { return layer->RequestManager().HasPending(); }); });
    // Stop runs on another thread because this one must deposit the request that the terminate
    // hook is waiting for.
    std::future<void> stopped = std::async(std::launch::async, [&] { layer->Stop(); });
    ASSERT_TRUE(WaitFor([&] { return layer->TerminateCalls() == 1; }));
    PhysicalLayerRequest late;
    EXPECT_EQ(layer->RequestManager().Submit(&late), E_FAIL);
    EXPECT_EQ(late.counters.framesNotSent, 1u);
    // Waits for Stop to finish, after which the timeline is complete.
    stopped.get();
    std::vector<std::string> t = Timeline();
    ASSERT_GE(t.size(), 2u);
    // The handler is disabled first and the mailbox emptied second. In the opposite order a
    // request deposited between the two steps would be left with nobody to release it.
    EXPECT_EQ(t[t.size() - 2], "Request handler disabled");
    EXPECT_EQ(t.back(), "Pending request canceled!");
    EXPECT_EQ(layer->RequestManager().Submit(&late), E_FAIL);  // disabled: refused at once
}

// The idle hook runs on the layer thread. A request it put in the mailbox would wait for the very
// thread that is waiting, so SendReceive has to execute it on the spot, even with a host request
// already pending.
TEST_F(RequestPathTest, TheLayerThreadRunsItsOwnRequestDirectlyWhileAHostRequestWaits) {
    StartConnected();
    std::atomic<bool> done{false};
    // E_UNEXPECTED marks that the direct request has not finished yet; the test waits for it to
    // change.
    std::atomic<HRESULT> directResult{E_UNEXPECTED};
    RequestCounters directCounters{};
    std::vector<uint32_t> sendThreads;
    std::mutex sendLock;
    layer->SetSendHook([&](ByteBuffer&) {
        std::lock_guard<std::mutex> lock(sendLock);
        sendThreads.push_back(platform::CurrentThreadId());
        return true;
    });
    std::atomic<bool> entered{false};
    layer->SetIdleHook([&] {
        if (done.load()) return;
        // Hold the loop until a host request is waiting in the mailbox.
        entered = true;
        // If no host request arrives in time, done stays false and the next idle turn tries again.
        if (!WaitFor([&] { return layer->RequestManager().HasPending(); })) return;
        // Set before sending, so the hook issues its own request only once.
        done = true;
        ByteBuffer own;
        own.Append(0x55);
        directResult = layer->SendReceive(&own, nullptr, &directCounters);
    });

    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    ByteBuffer frame;
    frame.Append(1);
    RequestCounters counters{};
    EXPECT_EQ(layer->SendReceive(&frame, nullptr, &counters), S_OK);
    EXPECT_TRUE(SameCounters(counters, {1, 0, 0, 0, 0})) << Text(counters);
    // The direct counters are a plain struct written before directResult is stored. Seeing the new
    // result is what makes them ready to read here.
    ASSERT_TRUE(WaitFor([&] { return directResult.load() != E_UNEXPECTED; }));
    EXPECT_EQ(directResult.load(), S_OK);
    EXPECT_TRUE(SameCounters(directCounters, {1, 0, 0, 0, 0})) << Text(directCounters);
    std::lock_guard<std::mutex> lock(sendLock);
    ASSERT_EQ(sendThreads.size(), 2u);
    EXPECT_EQ(sendThreads[0], sendThreads[1]);
    EXPECT_NE(sendThreads[0], platform::CurrentThreadId());
}

class PhysicalConcurrency : public LayerFixture {};

TEST_F(PhysicalConcurrency, TwoHostThreadsAreServedOneAfterTheOther) {
    Recovering(30);
    std::atomic<bool> release{false};
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    Create().SetSendHook([&](ByteBuffer& frame) {
        // fetch_add returns the old value, so anything but zero means another send was already in
        // progress.
        if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
        // The frame tagged 1 stays inside the send until released, keeping the layer busy while
        // the second thread arrives.
        if (frame.Get(0) == 1) WaitFor([&] { return release.load(); });
        inside.fetch_sub(1);
        return true;
    });
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine("CONNECTED!"));

    auto send = [&](uint8_t tag) {
        ByteBuffer frame;
        frame.Append(tag);
        RequestCounters counters{};
        return layer->SendReceive(&frame, nullptr, &counters);
    };
    std::future<HRESULT> first = std::async(std::launch::async, send, uint8_t{1});
    ASSERT_TRUE(WaitFor([&] { return layer->SendCalls() == 1; }));
    std::future<HRESULT> second = std::async(std::launch::async, send, uint8_t{2});
    // No event signals that a send did not happen, so the pause gives the second thread time to
    // submit before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(layer->SendCalls(), 1u);  // the second waits for the first
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release = true;
    EXPECT_EQ(first.get(), S_OK);
    EXPECT_EQ(second.get(), S_OK);
    EXPECT_EQ(layer->SendCalls(), 2u);
    EXPECT_EQ(overlap.load(), 0);
    layer->Stop();
}

// Host threads are served in the order they arrived: a thread that submits
// again right after its request ended queues behind the one already waiting.
TEST_F(PhysicalConcurrency, WaitingHostThreadsAreServedInArrivalOrder) {
    Recovering(30);
    std::atomic<bool> release{false};
    std::mutex orderLock;
    std::vector<uint8_t> order;
    Create().SetSendHook([&](ByteBuffer& frame) {
        {
            // The lock covers only the push and is released before the wait below.
            std::lock_guard<std::mutex> guard(orderLock);
            order.push_back(frame.Get(0));
        }
        if (frame.Get(0) == 1) WaitFor([&] { return release.load(); });
        return true;
    });
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine("CONNECTED!"));

    auto send = [&](uint8_t tag) {
        ByteBuffer frame;
        frame.Append(tag);
        RequestCounters counters{};
        return layer->SendReceive(&frame, nullptr, &counters);
    };
    // The first thread's request holds the layer; then it submits once more at once.
    std::future<HRESULT> first = std::async(std::launch::async, [&] {
        HRESULT a = send(1);
        HRESULT b = send(3);
        // Returns the first failure, so one check on the future covers both requests.
        return SUCCEEDED(a) ? b : a;
    });
    ASSERT_TRUE(WaitFor([&] { return layer->SendCalls() == 1; }));
    std::future<HRESULT> second = std::async(std::launch::async, send, uint8_t{2});
    // The second thread must be queued before the release. Otherwise the first thread's repeat
    // could arrive ahead of it and the order would be 1, 3, 2.
    ASSERT_TRUE(WaitFor([&] { return layer->RequestManager().WaitingSubmitters() == 1; }));
    release = true;
    EXPECT_EQ(first.get(), S_OK);
    EXPECT_EQ(second.get(), S_OK);
    std::lock_guard<std::mutex> guard(orderLock);
    EXPECT_EQ(order, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(FairLockConcurrency, TicketsAreServedInOrderAndTheOwnerMayReenter) {
    FairLock lock;
    lock.Enter();
    lock.Enter();  // re-entered by its owner
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            // The vector has no lock of its own; the FairLock under test is what protects it.
            FairLock::Guard guard(lock);
            order.push_back(i);
        });
        // Each takes its ticket before the next one starts.
        for (int w = 0; w < 5000 && lock.Waiting() != static_cast<uint32_t>(i + 1); ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The polling stops after 5000 tries of at least 1 ms each, so a ticket that was never
        // taken is caught here.
        ASSERT_EQ(lock.Waiting(), static_cast<uint32_t>(i + 1));
    }
    // The lock was entered twice, so this first Leave only lowers the depth and all four threads
    // keep waiting.
    lock.Leave();
    EXPECT_EQ(lock.Waiting(), 4u);  // still held once
    lock.Leave();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(lock.Waiting(), 0u);
}

// Eight host threads against a layer whose link drops and comes back at random:
// every request ends with S_OK or E_FAIL, one runs at a time, and the counters
// add up with what the layer and the reader saw.
// With the connection lent, the layer thread's own operations never overlap
// an exchange either.
class FlappingLinkConcurrency : public LayerFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(FlappingLinkConcurrency, ManyHostThreadsAgainstAFlappingLink) {
    Recovering(0);  // a period of 0: every turn without a connection retries
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::atomic<uint32_t> sendOk{0}, sendFailed{0}, readerOk{0}, readerTimeouts{0}, readerErrors{0};
    std::atomic<uint32_t> sequence{0};
    Create().SetLends(GetParam());
    layer->SetTouchHook([&](const char*) {
        if (inside.load() != 0) overlap.fetch_add(1);
    });
    layer->SetSendHook([&](ByteBuffer&) {
        if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
        bool ok = sequence.fetch_add(1) % 11 != 0;
        inside.fetch_sub(1);
        (ok ? sendOk : sendFailed).fetch_add(1);
        return ok;
    });
    host->SetReader([&](ByteBuffer& reply, ByteBuffer&) {
        if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
        uint32_t n = sequence.fetch_add(1) % 7;
        inside.fetch_sub(1);
        if (n == 0) {
            readerTimeouts.fetch_add(1);
            return IO_E_TIMEOUT;
        }
        if (n == 1) {
            readerErrors.fetch_add(1);
            return E_INVALIDARG;
        }
        reply.Append(0xAA);
        readerOk.fetch_add(1);
        return S_OK;
    });
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForLine("CONNECTED!"));

    std::atomic<bool> stopChaos{false};
    std::thread chaos([&] {
        std::mt19937 random(12345);
        while (!stopChaos.load()) {
            switch (random() % 4) {
                case 0:
                    layer->DropConnection();
                    break;
                case 1:
                    layer->SetConnectResult(false);
                    break;
                default:
                    layer->SetConnectResult(true);
                    break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 2000));
        }
        layer->SetConnectResult(true);
    });

    constexpr int kThreads = 8;
    constexpr int kRequests = 300;
    struct Totals {
        uint32_t ok = 0, failed = 0, other = 0, badCounters = 0;
        RequestCounters sum{};
    };
    std::vector<std::future<Totals>> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.push_back(std::async(std::launch::async, [&] {
            Totals totals;
            for (int i = 0; i < kRequests; ++i) {
                ByteBuffer frame, reply;
                frame.Append(static_cast<uint8_t>(i));
                RequestCounters c{};
                HRESULT hr = layer->SendReceive(&frame, &reply, &c);
                uint32_t ones = c.framesNotSent + c.replyTimeouts + c.replyErrors;
                if (hr == S_OK) {
                    ++totals.ok;
                    if (!SameCounters(c, {1, 0, 0, 0, 0})) ++totals.badCounters;
                } else if (hr == E_FAIL) {
                    ++totals.failed;
                    // A refused request comes back at once; give the link a moment.
                    if (c.framesNotSent == 1) std::this_thread::sleep_for(std::chrono::microseconds(100));
                    bool refused = SameCounters(c, {0, 1, 0, 0, 0});
                    bool badReply = c.framesSent == 1 && c.framesNotSent == 0 && ones == 1;
                    if (!refused && !badReply) ++totals.badCounters;
                } else {
                    ++totals.other;
                }
                totals.sum.framesSent += c.framesSent;
                totals.sum.framesNotSent += c.framesNotSent;
                totals.sum.replyTimeouts += c.replyTimeouts;
                totals.sum.replyErrors += c.replyErrors;
                totals.sum.reserved += c.reserved;
            }
            return totals;
        }));
    }
    Totals all;
    bool finished = true;
    for (auto& w : workers) {
        if (w.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            finished = false;
            continue;
        }
        Totals t = w.get();
        all.ok += t.ok;
        all.failed += t.failed;
        all.other += t.other;
        all.badCounters += t.badCounters;
        all.sum.framesSent += t.sum.framesSent;
        all.sum.framesNotSent += t.sum.framesNotSent;
        all.sum.replyTimeouts += t.sum.replyTimeouts;
        all.sum.replyErrors += t.sum.replyErrors;
        all.sum.reserved += t.sum.reserved;
    }
    stopChaos = true;
    chaos.join();
    ASSERT_TRUE(finished) << "a host thread stayed blocked";

    EXPECT_EQ(all.ok + all.failed, static_cast<uint32_t>(kThreads * kRequests));
    EXPECT_EQ(all.other, 0u);
    EXPECT_EQ(all.badCounters, 0u);
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(all.sum.framesSent, sendOk.load());
    EXPECT_EQ(all.sum.replyTimeouts, readerTimeouts.load());
    EXPECT_EQ(all.sum.replyErrors, readerErrors.load());
    EXPECT_EQ(all.ok, readerOk.load());
    EXPECT_EQ(all.sum.reserved, 0u);
    EXPECT_EQ(all.failed, all.sum.framesNotSent + all.sum.replyTimeouts + all.sum.replyErrors);
    EXPECT_GE(all.sum.framesNotSent, sendFailed.load());
    EXPECT_GT(all.ok, 0u);
    layer->Stop();
    EXPECT_EQ(host->Connected(), host->Disconnected());
}

INSTANTIATE_TEST_SUITE_P(Paths, FlappingLinkConcurrency, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Borrowed" : "HandedOver"; });

// --- Borrowed exchanges ---------------------------------------------------------------

// A connected layer that lends its connection; the host's reader reads three
// bytes through it. inExchange is set while a host thread's Send or reader
// runs, and every layer operation that finds it set is counted in touched.
// The loop's idle wait never ends by itself: once parked, the layer stays
// parked until something wakes it (Poke), so whether a request is borrowed
// never depends on when the loop happens to turn.
class BorrowConcurrency : public RequestPathTest {
protected:
    void StartLending() {
        clock.endlessIdle = true;
        Recovering(30);  // read when the layer is made
        Create().SetLends(true);
        layer->UseWaitHandle(true);
        layer->SetTouchHook([this](const char* what) {
            if (inExchange.load()) {
                std::lock_guard<std::mutex> lock(touchLock);
                touched.push_back(what);
            }
        });
        layer->SetSendHook([this](ByteBuffer&) {
            sendThread = platform::CurrentThreadId();
            return true;
        });
        StartConnected();
        ASSERT_TRUE(Parked());
    }
    // The layer thread is parked with its connection lent.
    bool Parked() { return WaitFor([&] { return layer->RequestManager().Lent(); }); }
    // One turn of the loop.
    void Poke() { layer->ExtraEvent().Set(); }
    // The host's reader: marks the exchange, then does what `body` does.
    void Reader(std::function<HRESULT(ByteBuffer& reply)> body) {
        host->SetReader([this, body](ByteBuffer& reply, ByteBuffer&) {
            readerThread = platform::CurrentThreadId();
            inExchange = true;
            HRESULT hr = body(reply);
            inExchange = false;
            return hr;
        });
    }
    HRESULT Request(RequestCounters* counters) {
        ByteBuffer frame, reply;
        frame.Append(1);
        return layer->SendReceive(&frame, &reply, counters);
    }
    std::vector<std::string> Touched() {
        std::lock_guard<std::mutex> lock(touchLock);
        return touched;
    }

    std::atomic<bool> inExchange{false};
    std::atomic<uint32_t> sendThread{0};
    std::mutex touchLock;
    std::vector<std::string> touched;
};

// The exchange runs on the requesting thread, with the counters, statistics and
// timeline of a handed-over one; a layer thread busy with its turn gets the
// request handed over as before.
TEST_F(BorrowConcurrency, TheRequestingThreadRunsItsExchangeWhileTheLayerIsParked) {
    StartLending();
    layer->QueueInput({1, 2, 3});
    RequestCounters counters{};
    ASSERT_EQ(Request(&counters), S_OK);
    EXPECT_TRUE(SameCounters(counters, {1, 0, 0, 0, 0})) << Text(counters);
    EXPECT_EQ(sendThread.load(), platform::CurrentThreadId());
    EXPECT_EQ(readerThread.load(), platform::CurrentThreadId());
    EXPECT_EQ(layer->RequestManager().BorrowedExchanges(), 1u);
    EXPECT_EQ(Statistics().total.bytesReceived, 3u);
    EXPECT_EQ(host->FramesReceived(), 1u);

    // The layer thread is held in its turn: the next request waits for it.
    std::atomic<bool> hold{true};
    std::atomic<bool> held{false};
    layer->SetIdleHook([&] {
        if (!hold.load()) return;
        held = true;
        WaitFor([&] { return layer->RequestManager().HasPending(); });
        hold = false;
    });
    Poke();
    ASSERT_TRUE(WaitFor([&] { return held.load(); }));
    layer->QueueInput({4, 5, 6});
    ASSERT_EQ(Request(&counters), S_OK);
    EXPECT_NE(sendThread.load(), platform::CurrentThreadId());
    EXPECT_EQ(layer->RequestManager().BorrowedExchanges(), 1u);
    EXPECT_EQ(Timeline(), ConnectedStart());
    EXPECT_TRUE(Touched().empty());
}

// Stop during a borrowed exchange: WakeUp ends the exchange's wait as it ends
// the layer thread's, the layer thread waits for the connection and then
// closes and terminates as always; nothing of it runs during the exchange.
TEST_F(BorrowConcurrency, AStopDuringABorrowedExchangeEndsItAndThenTheLayer) {
    StartLending();
    std::atomic<bool> entered{false};
    Reader([&](ByteBuffer&) {
        entered = true;
        // The read waits until the stopping thread's WakeUp breaks it.
        WaitFor([&] { return layer->WakeUpCalls() > 0; });
        return IO_E_TIMEOUT;
    });
    RequestCounters counters{};
    std::future<HRESULT> result = std::async(std::launch::async, [&] { return Request(&counters); });
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    layer->Stop();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), E_FAIL);
    EXPECT_TRUE(SameCounters(counters, {1, 0, 1, 0, 0})) << Text(counters);
    EXPECT_TRUE(Touched().empty()) << Touched().front();
    EXPECT_EQ(layer->DisconnectCalls(), 1u);
    EXPECT_EQ(layer->TerminateCalls(), 1u);
    EXPECT_EQ(Timeline(), Concat(ConnectedStart(), {"#17", "#15", "TERMINATING...", "#16",
                                                    "TERMINATED! (1 bytes sent, 0 bytes received)",
                                                    "Request handler disabled"}));
    EXPECT_FALSE(layer->IsRunning());
}

// A connection lost during a borrowed exchange: the exchange fails as it
// would on the layer thread, and the layer thread sees the loss once the
// connection is its own again, and reconnects.
TEST_F(BorrowConcurrency, AConnectionLostDuringABorrowedExchangeIsHandledByTheLayerAfterIt) {
    StartLending();
    Reader([&](ByteBuffer&) {
        layer->DropConnection();  // what the socket's failing read leaves for IsConnectionLost
        return IO_E_TIMEOUT;
    });
    RequestCounters counters{};
    EXPECT_EQ(Request(&counters), E_FAIL);
    EXPECT_TRUE(SameCounters(counters, {1, 0, 1, 0, 0})) << Text(counters);
    ASSERT_TRUE(WaitForLine("RECONNECT POSTPONED!"));  // the failed exchange woke the layer
    EXPECT_EQ(layer->Status(), LayerStatus_Disconnected);
    EXPECT_EQ(Request(&counters), E_FAIL);  // refused while disconnected
    EXPECT_TRUE(SameCounters(counters, {0, 1, 0, 0, 0})) << Text(counters);
    clock.Advance(30000);
    Poke();
    ASSERT_TRUE(WaitForLine("RECONNECTED!"));
    ASSERT_TRUE(Parked());
    layer->QueueInput({1, 2, 3});
    Reader([&](ByteBuffer& reply) {
        uint8_t bytes[3];
        HRESULT hr = layer->ReadBytes(bytes, 3);
        if (SUCCEEDED(hr)) reply.Append(bytes, 3);
        return hr;
    });
    EXPECT_EQ(Request(&counters), S_OK);
    EXPECT_EQ(layer->RequestManager().BorrowedExchanges(), 2u);
    EXPECT_TRUE(Touched().empty()) << Touched().front();
    EXPECT_EQ(Timeline(), Concat(ConnectedStart(), {"#7", "CONNECTION LOST!", "RECONNECT POSTPONED!", "#12",
                                                    "RECONNECTING...", "#14", "RECONNECTED!"}));
}

// A second host thread queues behind the borrowing one (in arrival order),
// and runs only after it; neither overlaps the other or the layer thread.
TEST_F(BorrowConcurrency, ASecondHostThreadQueuesBehindTheBorrower) {
    StartLending();
    std::atomic<bool> release{false};
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::mutex orderLock;
    std::vector<uint32_t> order;
    Reader([&](ByteBuffer&) {
        if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(orderLock);
            order.push_back(platform::CurrentThreadId());
        }
        WaitFor([&] { return release.load(); });
        inside.fetch_sub(1);
        return S_OK;
    });
    std::atomic<uint32_t> firstThread{0}, secondThread{0};
    RequestCounters firstCounters{}, secondCounters{};
    std::future<HRESULT> first = std::async(std::launch::async, [&] {
        firstThread = platform::CurrentThreadId();
        return Request(&firstCounters);
    });
    ASSERT_TRUE(WaitFor([&] { return inside.load() == 1; }));
    std::future<HRESULT> second = std::async(std::launch::async, [&] {
        secondThread = platform::CurrentThreadId();
        return Request(&secondCounters);
    });
    ASSERT_TRUE(WaitFor([&] { return layer->RequestManager().WaitingSubmitters() == 1; }));
    EXPECT_FALSE(layer->RequestManager().HasPending());  // queued, not deposited beside it
    release = true;
    EXPECT_EQ(first.get(), S_OK);
    EXPECT_EQ(second.get(), S_OK);
    EXPECT_TRUE(SameCounters(firstCounters, {1, 0, 0, 0, 0})) << Text(firstCounters);
    EXPECT_TRUE(SameCounters(secondCounters, {1, 0, 0, 0, 0})) << Text(secondCounters);
    EXPECT_EQ(overlap.load(), 0);
    std::lock_guard<std::mutex> lock(orderLock);
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], firstThread.load());
    EXPECT_TRUE(Touched().empty()) << Touched().front();
}

// An exception of a borrowed exchange is the layer thread's, as if it had run
// the exchange itself: the thread fails and ends; the host thread gets E_FAIL.
TEST_F(BorrowConcurrency, AnExceptionOfABorrowedExchangeEndsTheLayerThread) {
    StartLending();
    Reader([](ByteBuffer&) -> HRESULT { throw IOException(E_OUTOFMEMORY); });
    RequestCounters counters{};
    EXPECT_EQ(Request(&counters), E_FAIL);
    ASSERT_TRUE(WaitForLine("Request handler disabled"));
    std::vector<std::string> t = Timeline();
    EXPECT_THAT(t, ::testing::Contains("Physical layer thread failed (error 8007000Eh)!"));
    EXPECT_FALSE(layer->IsRunning());
    EXPECT_EQ(layer->Status(), LayerStatus_Offline);
}

}  // namespace

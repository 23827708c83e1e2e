// Fixture of the physical layer tests: a scripted layer on a recording host,
// a log in a temporary file, and a test clock that moves only when told to
// (the loop's 1000 ms waits last 2 ms for real).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "config/config_data.h"
#include "platform/clock.h"
#include "tests/support/scripted_layer.h"
#include "tests/support/temp_log.h"

namespace testing_support {

// The test clock of the layer tests; with endlessIdle the loop's idle wait
// never ends by itself, so the loop turns only when something wakes it.
class LayerClock : public platform::TestClock {
public:
    LayerClock() : TestClock(1000000, 2, false) {}
    uint32_t RealWaitMs(uint32_t ms) override {
        if (endlessIdle.load() && ms == CPhysicalLayer::kIdleWaitMs) return platform::kInfinite;
        return TestClock::RealWaitMs(ms);
    }
    std::atomic<bool> endlessIdle{false};
};

class LayerFixture : public ::testing::Test {
protected:
    void TearDown() override {
        if (layer) layer->Stop();
        layer = nullptr;
    }

    ScriptedLayer& Create() {
        layer = ScriptedLayer::Create(host.Get(), config, log.Globals());
        return *layer;
    }
    // Creates the layer unless the test already did, and starts its thread.
    bool Start() {
        if (!layer) Create();
        return layer->StartThread();
    }
    // Automatic mode with retries every periodSec seconds.
    void Recovering(uint32_t periodSec) {
        config.SetBool("IO.RecoverEnable", 1);
        config.SetNumber("IO.RecoverPeriodSec", periodSec);
    }

    // Events ("#n") and LUMOX lines written on the layer thread, in order.
    std::vector<std::string> Timeline() const {
        std::vector<LogEntry> entries = log.Entries();
        uint32_t layerThread = 0;
        for (const LogEntry& e : entries) {
            if (e.category == "DEBUG" && e.message == "EVENT 1") {
                layerThread = e.thread;
                break;
            }
        }
        std::vector<std::string> out;
        for (const LogEntry& e : entries) {
            if (e.thread != layerThread) continue;
            if (e.category == "LUMOX") out.push_back(e.message);
            if (e.category == "DEBUG" && e.message.rfind("EVENT ", 0) == 0) out.push_back("#" + e.message.substr(6));
        }
        return out;
    }
    // LUMOX lines written by other threads than the layer's (Stop's lines).
    std::vector<std::string> LinesOffLayerThread() const {
        std::vector<LogEntry> entries = log.Entries();
        uint32_t layerThread = 0;
        for (const LogEntry& e : entries)
            if (e.category == "DEBUG" && e.message == "EVENT 1") layerThread = e.thread;
        std::vector<std::string> out;
        for (const LogEntry& e : entries)
            if (e.category == "LUMOX" && e.thread != layerThread) out.push_back(e.message);
        return out;
    }
    bool WaitForLine(const std::string& line, size_t occurrences = 1) const {
        return WaitFor([&] {
            std::vector<std::string> t = Timeline();
            return static_cast<size_t>(std::count(t.begin(), t.end(), line)) >= occurrences;
        });
    }
    bool WaitForEvents(size_t count) const {
        return WaitFor([&] { return host->Events().size() >= count; });
    }
    // Advances the clock, then lets the loop notice it. A layer that gave up
    // idles without turns; it gets a moment of real time instead.
    void Advance(uint64_t ms) {
        clock.Advance(ms);
        if (layer->Status() == LayerStatus_Offline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        else
            ASSERT_TRUE(layer->WaitTurns(2));
    }
    LayerStatistics Statistics() {
        LayerStatistics s{};
        EXPECT_EQ(layer->GetStatistics(&s), S_OK);
        return s;
    }

    LayerClock clock;
    platform::ScopedClock scopedClock{clock};
    TempLog log;
    CConfigData config{log.Globals()};
    RefPtr<RecordingHost> host = RecordingHost::Create(log.Globals());
    RefPtr<ScriptedLayer> layer;
};

// The timeline of a start that connects at the first attempt.
inline std::vector<std::string> ConnectedStart() {
    return {"#1", "INITIALIZING...", "#3", "INITIALIZED!", "Request handler enabled",
            "#4", "CONNECTING...",   "#6", "CONNECTED!"};
}

inline std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace testing_support

// The hand-over of a request to the physical layer thread and back, beside a
// plain two-thread ping-pong on a condition variable measured in the same run.
// One host thread submits empty transactions (an empty frame, no reply) to a
// connected scripted layer; the figures are round trips per second and the
// median round trip.
//
//   request_manager_bench [round trips, default 20000]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config_data.h"
#include "runtime/byte_buffer.h"
#include "runtime/globals.h"
#include "tests/support/scripted_layer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double perSecond;
    double medianUs;
};

Figures Summarise(std::vector<double>& latenciesUs, Clock::duration total) {
    std::sort(latenciesUs.begin(), latenciesUs.end());
    double seconds = std::chrono::duration<double>(total).count();
    return {static_cast<double>(latenciesUs.size()) / seconds, latenciesUs[latenciesUs.size() / 2]};
}

Figures PingPong(int rounds) {
    std::mutex lock;
    std::condition_variable cv;
    bool request = false;
    bool done = false;
    bool quit = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            cv.wait(guard, [&] { return request || quit; });
            if (quit) return;
            request = false;
            done = true;
            cv.notify_all();
        }
    });
    std::vector<double> latencies;
    latencies.reserve(rounds);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        Clock::time_point t0 = Clock::now();
        std::unique_lock<std::mutex> guard(lock);
        request = true;
        cv.notify_all();
        cv.wait(guard, [&] { return done; });
        done = false;
        guard.unlock();
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    Clock::duration total = Clock::now() - start;
    {
        std::lock_guard<std::mutex> guard(lock);
        quit = true;
    }
    cv.notify_all();
    worker.join();
    return Summarise(latencies, total);
}

Figures RequestManager(int rounds) {
    RefPtr<CIOGlobals> globals = RefPtr<CIOGlobals>::Adopt(CIOGlobals::Create(nullptr));
    CConfigData config(globals.Get());
    config.SetBool("IO.RecoverEnable", 1);
    RefPtr<testing_support::RecordingHost> host = testing_support::RecordingHost::Create(globals.Get());
    RefPtr<testing_support::ScriptedLayer> layer =
        testing_support::ScriptedLayer::Create(host.Get(), config, globals.Get());
    if (!layer->StartThread() || !testing_support::WaitFor([&] { return layer->IsConnected(); })) {
        std::fprintf(stderr, "the scripted layer did not connect\n");
        std::exit(1);
    }
    ByteBuffer frame;
    RequestCounters counters{};
    std::vector<double> latencies;
    latencies.reserve(rounds);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        Clock::time_point t0 = Clock::now();
        if (layer->SendReceive(&frame, nullptr, &counters) != S_OK) {
            std::fprintf(stderr, "round trip %d failed\n", i);
            std::exit(1);
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    Clock::duration total = Clock::now() - start;
    layer->Stop();
    return Summarise(latencies, total);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (rounds <= 0) rounds = 20000;
    PingPong(rounds / 10);  // warm up
    Figures plain = PingPong(rounds);
    Figures manager = RequestManager(rounds);
    std::printf("%-28s %12s %12s\n", "hand-over", "round trips/s", "median us");
    std::printf("%-28s %12.0f %12.2f\n", "condition variable ping-pong", plain.perSecond, plain.medianUs);
    std::printf("%-28s %12.0f %12.2f\n", "request manager", manager.perSecond, manager.medianUs);
    std::printf("median ratio (request manager / ping-pong): %.2f (target <= 1.50)\n",
                manager.medianUs / plain.medianUs);
    return 0;
}

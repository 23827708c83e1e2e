// Block reads of 1, 100 and 999 DM words, as a host issues them:
//  BM_BlockRead   through the driver module (dlopen) to finsim on loopback UDP,
//                 in one process; reports the time per word. Under callgrind
//                 (--toggle-collect='*BM_BlockRead*') it counts the host
//                 thread's driver instructions.
//  BM_BlockValue  the host value work of one such read alone, element by
//                 element through the public setters (a value made an array
//                 of values of N words, each element set), and its release;
//  BM_BlockValueBulk the same through the bulk setter, as the FINS host does it. Run it
//                 under callgrind for instructions per word (Ir / 1000 / N):
//    HALVORN_BENCH_ITERATIONS=1000 valgrind --tool=callgrind
//      --toggle-collect='*BM_BlockValue*' block_read_bench --benchmark_filter=BlockValue/999
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config_data.h"
#include "halvorn/driver.h"
#include "halvorn/lumox.h"
#include "hostvalue/bulk.h"
#include "runtime/globals.h"
#include "runtime/refcount.h"
#include "sim/frontends.h"

namespace {

// One driver instance on a UDP channel to an in-process simulator.
class Channel {
public:
    Channel() {
        void* module = dlopen(HALVORN_BIN_DIR "/libhalvorn.so", RTLD_NOW | RTLD_LOCAL);
        auto create = module ? reinterpret_cast<PFN_drvCreateDriverInstance>(dlsym(module, "drvCreateDriverInstance"))
                             : nullptr;
        finsim::ServerOptions options;
        options.udp = {"127.0.0.1", 0};
        void* object = nullptr;
        if (!create || !m_server.Start(options) || create(nullptr, &object) != 1 || object == nullptr) {
            std::fprintf(stderr, "block_read_bench: cannot load the driver or start the simulator\n");
            std::exit(1);
        }
        m_instance = static_cast<IIODriverInstance*>(object);
        RefPtr<CIOGlobals> globals = RefPtr<CIOGlobals>::Adopt(CIOGlobals::Create(nullptr));
        CConfigData config(globals.Get());
        config.SetString("IO.Type", "Ethernet");
        config.SetString("IO.Ethernet.Transport", "UDP");
        config.SetString("IO.Ethernet.MainIP", "127.0.0.1");
        config.SetNumber("IO.Ethernet.MainPort", m_server.UdpPort());
        config.SetString("Fins.AddressList.0", "0.0.0");
        config.SetNumber("Fins.AddressListSize", 1);
        config.SetNumber("IO.TimeoutMs", 1000);
        config.SetBool("IO.Log.Enable", 0);
        HValueRef settings = HValueRef::Create();
        config.Save(settings.Get());
        m_instance->SetSettingsHandle(settings.Get());
        if (FAILED(m_instance->StartComm(0, 0, 0, 0))) {
            std::fprintf(stderr, "block_read_bench: the driver did not start\n");
            std::exit(1);
        }
    }
    ~Channel() {
        m_instance->StopComm(0, 0, 0, 0);
        m_instance->Release();
    }
    // Reads words DM 100.. into value (validated once by the host, so marked validated).
    bool Read(uint16_t words, HVALUE value) {
        IORequest r{};
        r.version = 6;
        r.service = IO_SERVICE_READ_BLOCK;
        r.count = words;
        r.blockSize = words;
        r.n2 = 111;  // unsigned words of DM
        r.n3 = 100;
        r.flags = IO_REQUEST_FLAG_VALIDATED;
        r.value = value;
        return SUCCEEDED(m_instance->IO(&r, value)) && hvGetArraySize(value) == words;
    }

private:
    finsim::Server m_server;
    IIODriverInstance* m_instance = nullptr;
};

void PerWord(benchmark::State& state, uint16_t words) {
    state.counters["per_word"] = benchmark::Counter(static_cast<double>(words),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_BlockRead(benchmark::State& state) {
    static Channel channel;
    const auto words = static_cast<uint16_t>(state.range(0));
    for (auto _ : state) {
        HValueRef value = HValueRef::Create();
        if (!channel.Read(words, value.Get())) state.SkipWithError("read failed");
    }
    PerWord(state, words);
}

// HALVORN_BENCH_ITERATIONS=N runs exactly N iterations (for instruction counts).
void FixedIterations(benchmark::internal::Benchmark* b) {
    if (const char* n = std::getenv("HALVORN_BENCH_ITERATIONS")) b->Iterations(std::atoll(n));
}
BENCHMARK(BM_BlockRead)->Arg(1)->Arg(100)->Arg(999)->UseRealTime()->Apply(FixedIterations);

void BM_BlockValue(benchmark::State& state) {
    const auto words = static_cast<uint16_t>(state.range(0));
    for (auto _ : state) {
        HVALUE value = hvCreate();
        hvSetType(value, HV_ARRAY | HV_VALUE, words);
        for (uint16_t i = 0; i < words; ++i) hvSetElemU16(value, i, static_cast<uint16_t>(i * 7));
        benchmark::DoNotOptimize(value);
        hvRelease(value);
    }
    PerWord(state, words);
}
BENCHMARK(BM_BlockValue)->Arg(1)->Arg(100)->Arg(999)->Apply(FixedIterations);

// The same through the bulk setter, as the FINS host stores a reply now.
void BM_BlockValueBulk(benchmark::State& state) {
    const auto words = static_cast<uint16_t>(state.range(0));
    int64_t numbers[256];
    for (auto _ : state) {
        HVALUE value = hvCreate();
        hvSetType(value, HV_ARRAY | HV_VALUE, words);
        for (uint32_t first = 0; first < words; first += 256) {
            const uint32_t n = std::min<uint32_t>(256, words - first);
            for (uint32_t k = 0; k < n; ++k) numbers[k] = static_cast<uint16_t>((first + k) * 7);
            hvSetElemsInteger(value, first, n, HV_U16, numbers);
        }
        benchmark::DoNotOptimize(value);
        hvRelease(value);
    }
    PerWord(state, words);
}
BENCHMARK(BM_BlockValueBulk)->Arg(1)->Arg(100)->Arg(999)->Apply(FixedIterations);

}  // namespace

BENCHMARK_MAIN();

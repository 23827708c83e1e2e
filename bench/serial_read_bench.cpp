// One-word DM reads over Host Link on a pseudo-terminal, in one process, with
// the simulator's serial front end answering on the master side:
//  (a) a plain C client on the slave writing the same Host Link frames and
//      reading each reply up to "*" CR, checking FCS, SID and end code;
//  (b) the driver module on COM7 (mapped to the slave), logging off.
// Both hold the slave open; they take turns in interleaved rounds of 200
// reads, so neither reads the other's replies and a change of the machine's
// load weighs on both alike. Prints median and p99 latency, reads per second,
// process CPU per read, and the ratio b/a.
//   serial_read_bench [READS]      (default 5000 per side, after 200 warm-up reads)
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/config_data.h"
#include "halvorn/driver.h"
#include "halvorn/lumox.h"
#include "runtime/globals.h"
#include "runtime/refcount.h"
#include "sim/frontends.h"
#include "sim/serial_line.h"

namespace {

using Clock = std::chrono::steady_clock;

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Result {
    const char* name = "";
    double medianUs = 0;
    double p99Us = 0;
    double readsPerSecond = 0;
    double cpuUsPerRead = 0;
    uint32_t failures = 0;
};

class Reader {
public:
    virtual ~Reader() = default;
    virtual bool ReadOnce() = 0;
    void Step(uint32_t n, bool record) {
        double cpu0 = ProcessCpuSeconds();
        for (uint32_t i = 0; i < n; ++i) {
            auto t0 = Clock::now();
            bool ok = ReadOnce();
            auto t1 = Clock::now();
            if (!record) continue;
            if (!ok) ++failures;
            double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
            latencies.push_back(us);
            totalSeconds += us / 1e6;
        }
        if (record) cpuSeconds += ProcessCpuSeconds() - cpu0;
    }
    Result Summary(const char* name) {
        Result r;
        r.name = name;
        r.failures = failures;
        if (latencies.empty()) return r;
        std::sort(latencies.begin(), latencies.end());
        r.medianUs = latencies[latencies.size() / 2];
        r.p99Us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
        r.readsPerSecond = static_cast<double>(latencies.size()) / totalSeconds;
        r.cpuUsPerRead = cpuSeconds * 1e6 / static_cast<double>(latencies.size());
        return r;
    }
    std::vector<double> latencies;
    double totalSeconds = 0;
    double cpuSeconds = 0;
    uint32_t failures = 0;
};

// The plain client, written as a C program would be: open, raw mode, write, poll, read.
class PlainClient : public Reader {
public:
    explicit PlainClient(const char* path) {
        m_fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        tcgetattr(m_fd, &t);
        cfmakeraw(&t);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(m_fd, TCSANOW, &t);
    }
    ~PlainClient() override { close(m_fd); }
    bool Ok() const { return m_fd >= 0; }
    bool ReadOnce() override {
        static const char hex[] = "0123456789ABCDEF";
        unsigned char fins[18] = {0x80, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x01};
        fins[9] = ++m_sid;
        char frame[64];
        int n = 0;
        frame[n++] = '@';
        frame[n++] = '0';
        frame[n++] = '0';
        frame[n++] = 'F';
        frame[n++] = 'A';
        frame[n++] = '0';
        for (unsigned char b : fins) {
            frame[n++] = hex[b >> 4];
            frame[n++] = hex[b & 15];
        }
        unsigned char fcs = 0;
        for (int i = 0; i < n; ++i) fcs ^= static_cast<unsigned char>(frame[i]);
        frame[n++] = hex[fcs >> 4];
        frame[n++] = hex[fcs & 15];
        frame[n++] = '*';
        frame[n++] = '\r';
        if (write(m_fd, frame, static_cast<size_t>(n)) != n) return false;
        char reply[128];
        int got = 0;
        while (got < 2 || reply[got - 2] != '*' || reply[got - 1] != '\r') {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 1000) != 1) return false;
            ssize_t r = read(m_fd, reply + got, sizeof(reply) - static_cast<size_t>(got));
            if (r <= 0) return false;
            got += static_cast<int>(r);
            if (got >= static_cast<int>(sizeof(reply))) return false;
        }
        // "@00FA00" + response + FCS "*" CR: check FCS, SID and end code.
        unsigned char sum = 0;
        for (int i = 0; i < got - 4; ++i) sum ^= static_cast<unsigned char>(reply[i]);
        char fcsText[3] = {hex[sum >> 4], hex[sum & 15], 0};
        char sidText[3] = {hex[m_sid >> 4], hex[m_sid & 15], 0};
        return got >= 7 + 32 + 4 && std::memcmp(reply + got - 4, fcsText, 2) == 0 &&
               std::memcmp(reply + 7 + 18, sidText, 2) == 0 && std::memcmp(reply + 7 + 24, "0000", 4) == 0;
    }

private:
    int m_fd = -1;
    unsigned char m_sid = 0;
};

class DriverReader : public Reader {
public:
    explicit DriverReader(PFN_drvCreateDriverInstance create) {
        void* object = nullptr;
        if (create(nullptr, &object) != 1 || object == nullptr) {
            std::fprintf(stderr, "serial_read_bench: cannot create a driver instance\n");
            std::exit(1);
        }
        m_instance = static_cast<IIODriverInstance*>(object);
        RefPtr<CIOGlobals> globals = RefPtr<CIOGlobals>::Adopt(CIOGlobals::Create(nullptr));
        CConfigData config(globals.Get());
        config.SetString("IO.Type", "Serial");
        config.SetNumber("IO.Serial.Port", 7);
        config.SetNumber("IO.Serial.Baudrate", 9600);
        config.SetNumber("IO.Serial.DataBits", 7);
        config.SetNumber("IO.Serial.Parity", 2);
        config.SetNumber("IO.Serial.StopBits", 2);
        config.SetString("Fins.AddressList.0", "0.0.0");
        config.SetNumber("Fins.AddressListSize", 1);
        config.SetNumber("IO.TimeoutMs", 1000);
        config.SetBool("IO.Log.Enable", 0);
        HValueRef settings = HValueRef::Create();
        config.Save(settings.Get());
        m_instance->SetSettingsHandle(settings.Get());
        if (FAILED(m_instance->StartComm(0, 0, 0, 0))) {
            std::fprintf(stderr, "serial_read_bench: the driver did not start\n");
            std::exit(1);
        }
        RefPtr<IIOParseTag> parser = QueryAs<IIOParseTag>(m_instance);
        TagDefinition definition{};
        definition.type = HV_VALUE;
        definition.n2 = 111;  // unsigned word of DM
        definition.n3 = 100;
        if (!parser || FAILED(parser->Validate(nullptr, nullptr, &definition))) {
            std::fprintf(stderr, "serial_read_bench: the driver refused the tag\n");
            std::exit(1);
        }
    }
    ~DriverReader() override {
        m_instance->StopComm(0, 0, 0, 0);
        m_instance->Release();
    }
    bool ReadOnce() override {
        HValueRef value = HValueRef::Create();
        IORequest r{};
        r.version = 6;
        r.service = IO_SERVICE_READ_VALUE;
        r.count = 1;
        r.blockSize = 1;
        r.n2 = 111;
        r.n3 = 100;
        r.flags = IO_REQUEST_FLAG_VALIDATED;
        r.value = value.Get();
        return SUCCEEDED(m_instance->IO(&r, value.Get()));
    }

private:
    IIODriverInstance* m_instance = nullptr;
};

void Print(const Result& r) {
    std::printf("%-26s median %8.1f us   p99 %8.1f us   %8.0f reads/s   CPU %6.1f us/read%s\n", r.name, r.medianUs,
                r.p99Us, r.readsPerSecond, r.cpuUsPerRead, r.failures ? "   (failures!)" : "");
    if (r.failures) std::printf("%-26s %u reads failed\n", "", r.failures);
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t reads = 5000;
    if (argc > 1) {
        char* end = nullptr;
        unsigned long n = std::strtoul(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || n == 0 || n > 1000000) {
            std::fprintf(stderr, "usage: serial_read_bench [READS]   (1 to 1000000, default 5000)\n");
            return 2;
        }
        reads = static_cast<uint32_t>(n);
    }
    char dir[] = "/tmp/serial_read_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("serial_read_bench: mkdtemp");
        return 1;
    }
    const std::string link = std::string(dir) + "/plc.link";
    const std::string machine = std::string(dir) + "/machine.conf";
    std::ofstream(machine) << "[Software\\Brennic Software\\Lumox\\Ports]\nCOM7=" << link << "\n";
    setenv("LUMOX_MACHINE_CONFIG", machine.c_str(), 1);

    void* module = dlopen(HALVORN_BIN_DIR "/libhalvorn.so", RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "serial_read_bench: %s\n", dlerror());
        return 1;
    }
    auto create = reinterpret_cast<PFN_drvCreateDriverInstance>(dlsym(module, "drvCreateDriverInstance"));
    if (create == nullptr) {
        std::fprintf(stderr, "serial_read_bench: drvCreateDriverInstance missing\n");
        return 1;
    }

    finsim::Server server;
    std::string error;
    if (!server.Start(finsim::ServerOptions{}, &error)) {
        std::fprintf(stderr, "serial_read_bench: %s\n", error.c_str());
        return 1;
    }
    finsim::SerialLine line(server);
    finsim::SerialLineOptions options;
    options.link = link;
    if (!line.Start(options, &error)) {
        std::fprintf(stderr, "serial_read_bench: %s\n", error.c_str());
        return 1;
    }
    Result a, b;
    {
        // The plain client opens first: the driver's open does not lock it out.
        PlainClient plain(link.c_str());
        if (!plain.Ok()) {
            std::fprintf(stderr, "serial_read_bench: cannot open %s\n", link.c_str());
            return 1;
        }
        DriverReader driver(create);
        Reader* readers[] = {&plain, &driver};
        for (Reader* r : readers) r->Step(200, false);
        const uint32_t round = 200;
        for (uint32_t done = 0; done < reads; done += round) {
            uint32_t n = std::min(round, reads - done);
            for (Reader* r : readers) r->Step(n, true);
        }
        a = plain.Summary("(a) plain C client");
        b = driver.Summary("(b) driver, logging off");
    }
    line.Stop();
    server.Stop();
    std::printf("%u one-word DM reads each, Host Link on a pseudo-terminal\n", reads);
    Print(a);
    Print(b);
    std::printf("b/a median %.2f  p99 %.2f  reads/s a/b %.2f  (target <= 1.3)\n", b.medianUs / a.medianUs,
                b.p99Us / a.p99Us, a.readsPerSecond / b.readsPerSecond);
    std::remove(machine.c_str());
    rmdir(dir);
    return (a.failures || b.failures) ? 1 : 0;
}

// Configuration writes while the driver is ONLINE and reads run through the
// simulator: single-parameter tags, IO.SetConfigurationParameters (refused
// ONLINE) and the LOG / LOGFILE status change the protocol host's copy of the
// configuration that the request path reads. Run under ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "sim/frontends.h"
#include "tests/e2e/e2e_support.h"

using e2e::Session;
using e2e::Transport;

namespace {

IORequest ParameterRequest(uint16_t service, int16_t n4, const wchar_t* name, HVALUE value, HVALUE status) {
    IORequest r = testing_support::MakeRequest(service, -1, 0, 0, n4);
    r.value = value;
    r.status = status;
    r.flags = IO_REQUEST_FLAG_VALIDATED;
    r.stringParam = name;
    return r;
}

class ParametersConcurrency : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        ASSERT_TRUE(module.Loaded()) << module.Error();
        finsim::ServerOptions options;
        if (GetParam() == Transport::Udp)
            options.udp = {"127.0.0.1", 0};
        else
            options.tcp = {"127.0.0.1", 0};
        std::string error;
        ASSERT_TRUE(server.Start(options, &error)) << error;
        port = GetParam() == Transport::Udp ? server.UdpPort() : server.TcpPort();
    }

    e2e::Module module;
    testing_support::TempLog temp;
    finsim::Server server;
    uint16_t port = 0;
};

TEST_P(ParametersConcurrency, ParameterWritesWhileReadsRunThroughTheSimulator) {
    server.Model().WriteWord(0x82, 100, 4321);
    Session session(module, temp, GetParam(), port);
    ASSERT_TRUE(session.Started());
    IIODriverInstance* driver = session.Instance();

    std::atomic<bool> done{false};
    int failures = 0;
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) {
            uint16_t value = 0;
            if (session.ReadDM(100, &value) != S_OK || value != 4321) ++failures;
        }
        done = true;
    });

    int rounds = 0;
    HValueRef status = HValueRef::Create();
    while (!done || rounds < 20) {
        // Single parameters are written ONLINE: new keys are inserted into the copy.
        std::wstring name = L"Test.Concurrency." + std::to_wstring(rounds);
        HValueRef number = HValueRef::Create();
        hvSetU32(number.Get(), static_cast<uint32_t>(rounds));
        IORequest single = ParameterRequest(IO_SERVICE_WRITE_VALUE, 5, name.c_str(), number.Get(), status.Get());
        EXPECT_EQ(driver->IO(&single, number.Get()), S_OK);
        IORequest cv = ParameterRequest(IO_SERVICE_WRITE_VALUE, 5, L"Fins.PlcType", number.Get(), status.Get());
        HValueRef zero = HValueRef::Create();
        hvSetU32(zero.Get(), 0);
        cv.value = zero.Get();
        EXPECT_EQ(driver->IO(&cv, zero.Get()), S_OK);

        // The bulk write is refused ONLINE, as one step with the check.
        HValueRef pairs = HValueRef::Create();
        hvSetType(pairs.Get(), HV_ARRAY | HV_VALUE, 2);
        hvSetElemStr(pairs.Get(), 0, "IO.TimeoutMs");
        hvSetElemU32(pairs.Get(), 1, 300);
        IORequest bulk = ParameterRequest(IO_SERVICE_WRITE_VALUE, 3, nullptr, pairs.Get(), status.Get());
        EXPECT_EQ(driver->IO(&bulk, pairs.Get()), E_FAIL);
        const char* text = nullptr;
        ASSERT_TRUE(hvGetStr(status.Get(), &text));
        EXPECT_STREQ(text, "Cannot set configuration parameters while the driver is ONLINE");

        HValueRef log = HValueRef::Create();
        hvSetI32(log.Get(), 1);
        EXPECT_EQ(driver->SetStatus("LOG", log.Get()), S_OK);
        HValueRef file = HValueRef::Create();
        hvSetStr(file.Get(), session.LogPath().c_str());
        EXPECT_EQ(driver->SetStatus("LOGFILE", file.Get()), S_OK);
        ++rounds;
    }
    reader.join();
    EXPECT_EQ(failures, 0);

    // The last single write is in the copy.
    HValueRef back = HValueRef::Create();
    std::wstring last = L"Test.Concurrency." + std::to_wstring(rounds - 1);
    IORequest read = ParameterRequest(IO_SERVICE_READ_VALUE, 5, last.c_str(), back.Get(), status.Get());
    ASSERT_EQ(driver->IO(&read, back.Get()), S_OK);
    uint32_t n = 0;
    EXPECT_TRUE(hvGetU32(back.Get(), &n));
    EXPECT_EQ(n, static_cast<uint32_t>(rounds - 1));
}

INSTANTIATE_TEST_SUITE_P(Transports, ParametersConcurrency, ::testing::Values(Transport::Udp, Transport::Tcp),
                         [](const auto& info) { return std::string(e2e::Name(info.param)); });

}  // namespace

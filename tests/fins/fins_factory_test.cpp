// The FINS driver instance: defaults of a new configuration, the host it
// creates, a configuration without FINS keys, and hosts built from several
// threads at once over the shared tables.
#include "tests/fins/fins_fixture.h"

#include <atomic>
#include <thread>

#include "fins/fins_tables.h"

using namespace fins_test;
using ::testing::ElementsAre;

namespace {

TEST(FinsFactory, NewConfigurationGetsTheFinsDefaults) {
    testing_support::TempLog log;
    RefPtr<CIOFactory> factory = RefPtr<CIOFactory>::Adopt(CreateFinsFactory(log.Globals()));
    ASSERT_TRUE(factory);
    HValueRef settings = HValueRef::Create();
    ASSERT_EQ(factory->SetSettingsHandle(settings.Get()), S_OK);
    const CConfigData& c = factory->Config();
    EXPECT_EQ(c.GetString("IO.Type"), "Ethernet");
    EXPECT_EQ(c.GetNumber("IO.Serial.Baudrate", 0), 9600u);
    EXPECT_EQ(c.GetNumber("IO.Serial.DataBits", 0), 7u);
    EXPECT_EQ(c.GetNumber("IO.Serial.StopBits", 0), 2u);
    EXPECT_EQ(c.GetNumber("IO.Serial.Parity", 0), 2u);
    EXPECT_EQ(c.GetNumber("IO.Ethernet.MainPort", 0), 9600u);
    EXPECT_EQ(c.GetString("IO.Ethernet.Transport"), "UDP");
    EXPECT_EQ(c.GetNumber("IO.TimeoutMs", 0), 1000u);  // overrides the framework's 2000
#if defined(_WIN32)
    const char* const stated = "C:\\Logs\\FINS_%DATE%.log";
#else
    const char* const stated = "FINS_%DATE%.log";  // in the user's own log folder
#endif
    EXPECT_EQ(c.GetString("IO.Log.Filename"), stated);
    EXPECT_STREQ(kFinsDefaultLogFilename, stated);
    EXPECT_FALSE(c.Contains("Fins.PlcType"));  // FINS keys are never written by default
}

TEST(FinsFactory, CreatesAFinsHostOnTheInstancesConfiguration) {
    testing_support::TempLog log;
    RefPtr<CIOFactory> factory = RefPtr<CIOFactory>::Adopt(CreateFinsFactory(log.Globals()));
    CConfigData c(log.Globals());
    c.SetNumber("Fins.AddressListSize", 1);
    c.SetString("Fins.AddressList.0", "001.002.00");
    HValueRef settings = HValueRef::Create();
    c.Save(settings.Get());
    factory->SetSettingsHandle(settings.Get());
    RefPtr<CIOHost> host = RefPtr<CIOHost>::Adopt(factory->CreateHost(1, 2, 3, 4));
    auto* fins = dynamic_cast<CFINSHost*>(host.Get());
    ASSERT_NE(fins, nullptr);
    ASSERT_EQ(fins->AddressCount(), 1u);
    uint8_t network = 0, node = 0, unit = 9;
    fins::ParseFinsAddress(fins->AddressText(0), &network, &node, &unit);
    EXPECT_EQ(network, 1);
    EXPECT_EQ(node, 2);
    EXPECT_EQ(unit, 0);
}

TEST_F(FinsHostTest, WithoutFinsKeysEveryTagFailsOnN1) {
    Start(kUdp, finsim::PlcFamily::CSCJ, [](CConfigData& c) {
        c.Delete("Fins.PlcType");
        c.Delete("Fins.AddressListSize");
        c.Delete("Fins.AddressList.0");
        c.Delete("Fins.AddressList.1");
    });
    EXPECT_EQ(host->AddressCount(), 0u);
    EXPECT_EQ(host->SourceAddress().network, 0);
    EXPECT_EQ(Read(Request(0, 111, 0, 0)), E_FAIL);
    EXPECT_THAT(log.MessagesIn("DRIVER"), ::testing::Contains("IsValidTag(): ERROR - Parameter N1/B1 is invalid."));
    // No PLC type means CS/CJ: area 44 passes the N2 check.
    log.Mark();
    EXPECT_EQ(Read(Request(0, 144, 0, 0)), E_FAIL);
    EXPECT_THAT(log.MessagesIn("DRIVER"), ElementsAre("IsValidTag(): ERROR - Parameter N1/B1 is invalid."));
}

TEST(FinsTablesConcurrency, HostsBuiltAtOnceShareOneSetOfTables) {
    testing_support::TempLog log;
    RefPtr<CIOFactory> factory = RefPtr<CIOFactory>::Adopt(CreateFinsFactory(log.Globals()));
    CConfigData c(log.Globals());
    c.SetString("IO.Type", "Ethernet");
    c.SetString("IO.Ethernet.Transport", "UDP");
    HValueRef settings = HValueRef::Create();
    c.Save(settings.Get());
    factory->SetSettingsHandle(settings.Get());

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                if (t % 2 == 0) {
                    RefPtr<CIOHost> host = RefPtr<CIOHost>::Adopt(factory->CreateHost(0, 0, 0, 0));
                    if (!host || fins::Prefixes().csCjRead[11].Get(2) != 0x82) ++wrong;
                } else if (fins::GetAreaElementSize(0xDC) != 4 || fins::GetAreaElementSize(0x97) != 2) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(fins::Prefixes().operatingMode[3].Length(), 2u);
}

}  // namespace

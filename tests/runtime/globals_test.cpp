#include "runtime/globals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/io_exception.h"
#include "runtime/service_provider.h"
#include "tests/support/temp_log.h"

namespace {

struct IMarker : IUnknown {
    static constexpr GUID iid{0x0BADF00D, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

protected:
    ~IMarker() = default;
};

// A host object that offers no service provider.
class PlainHost : public CInterfaceImpl<IMarker> {
public:
    explicit PlainHost(bool* destroyed = nullptr) : m_destroyed(destroyed) {}
    ~PlainHost() override {
        if (m_destroyed) *m_destroyed = true;
    }
    uint32_t Refs() const { return RefCountForTesting(); }

private:
    bool* m_destroyed;
};

// A host object that is a service provider.
class ProviderHost : public CIOServiceProvider {
public:
    uint32_t Refs() const { return RefCountForTesting(); }
};

// Holds the globals' creator reference.
struct GlobalsRef {
    explicit GlobalsRef(IUnknown* host) : g(CIOGlobals::Create(host)) {}
    ~GlobalsRef() {
        if (g) g->Release();
    }
    CIOGlobals* g;
};

uint32_t RefsOf(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

TEST(Globals, WithoutHostObjectGetsALoggerAndAPrivateProvider) {
    GlobalsRef a(nullptr);
    GlobalsRef b(nullptr);
    ASSERT_NE(a.g, nullptr);
    EXPECT_TRUE(a.g->IsValid());
    EXPECT_NE(a.g->Logger(), nullptr);
    EXPECT_EQ(a.g->HostObject(), nullptr);
    ASSERT_TRUE(a.g->ServiceProvider());
    EXPECT_FALSE(a.g->ServiceProvider() == b.g->ServiceProvider());
    EXPECT_NE(a.g->Logger(), b.g->Logger());
}

TEST(Globals, InstancesOfOneProviderHostShareItsProvider) {
    auto host = RefPtr<ProviderHost>::Adopt(new ProviderHost());
    {
        GlobalsRef a(host.Get());
        GlobalsRef b(host.Get());
        RefPtr<IIOServiceProvider> pa = a.g->ServiceProvider();
        EXPECT_EQ(pa.Get(), static_cast<IIOServiceProvider*>(host.Get()));
        EXPECT_TRUE(pa == b.g->ServiceProvider());
        EXPECT_EQ(a.g->HostObject(), static_cast<IUnknown*>(static_cast<IIOServiceProvider*>(host.Get())));
    }
    EXPECT_EQ(host->Refs(), 1u);  // host object and provider references both returned
}

TEST(Globals, AHostWithoutProviderIsKeptAndGetsAPrivateOne) {
    bool destroyed = false;
    auto* host = new PlainHost(&destroyed);
    {
        GlobalsRef a(host);
        GlobalsRef b(host);
        EXPECT_EQ(host->Refs(), 3u);
        EXPECT_EQ(a.g->HostObject(), static_cast<IUnknown*>(host));
        ASSERT_TRUE(a.g->ServiceProvider());
        EXPECT_FALSE(a.g->ServiceProvider() == b.g->ServiceProvider());
    }
    EXPECT_EQ(host->Refs(), 1u);
    host->Release();
    EXPECT_TRUE(destroyed);
}

TEST(Globals, APrivateProviderAndItsServicesEndWithTheGlobals) {
    bool serviceGone = false;
    {
        GlobalsRef a(nullptr);
        a.g->ServiceProvider()->RegisterService(IIOThreadPool::iid,
                                                RefPtr<PlainHost>::Adopt(new PlainHost(&serviceGone)).Get());
    }
    EXPECT_TRUE(serviceGone);
}

// A pool standing in for the shared one, counting its clients.
class CountingPool : public CInterfaceImpl<IIOThreadPool> {
public:
    HRESULT HALVORN_COMCALL QueueJob(const wchar_t*, IOJobFunction, void*, bool, IIOJob** job) override {
        if (job) *job = nullptr;
        return E_NOTIMPL;
    }
    HRESULT HALVORN_COMCALL AddClient() override {
        ++clients;
        return S_OK;
    }
    HRESULT HALVORN_COMCALL RemoveClient() override {
        --clients;
        return S_OK;
    }
    uint32_t Refs() const { return RefCountForTesting(); }
    int clients = 1;
};

TEST(Globals, DestructionGivesBackItsUseOfTheSharedPool) {
    auto host = RefPtr<ProviderHost>::Adopt(new ProviderHost());
    auto pool = RefPtr<CountingPool>::Adopt(new CountingPool());
    ASSERT_EQ(host->RegisterService(IIOThreadPool::iid, pool.Get()), S_OK);
    {
        GlobalsRef a(host.Get());
        RefPtr<IIOThreadPool> got;
        ASSERT_EQ(a.g->GetThreadPool(got.Put()), S_OK);
        EXPECT_EQ(got.Get(), static_cast<IIOThreadPool*>(pool.Get()));
        EXPECT_EQ(pool->clients, 2);
    }
    EXPECT_EQ(pool->clients, 1);
    EXPECT_EQ(pool->Refs(), 2u);  // ours and the provider's: the pool stays registered
}

TEST(Globals, TIOApiHoldsOneReferenceForItsLifetime) {
    CIOGlobals* g = CIOGlobals::Create(nullptr);
    ASSERT_NE(g, nullptr);
    {
        CIOApi api(g);
        EXPECT_EQ(RefsOf(g), 2u);
        {
            CIOApi copy(api);
            EXPECT_EQ(RefsOf(g), 3u);
            EXPECT_EQ(copy.Globals(), g);
        }
        EXPECT_EQ(RefsOf(g), 2u);
    }
    EXPECT_EQ(g->Release(), 0u);
}

TEST(Globals, TIOApiWritesThroughTheLogger) {
    testing_support::TempLog log;
    CIOApi api(log.Globals());
    api.Log(LOG_LUMOX, "state %s (%d)", "Connected", 2);
    const uint8_t frame[] = {0xC0, 0x00};
    api.LogData(LOG_RX, frame, 2);
    api.Log(LOG_LUMOX, nullptr);
    EXPECT_THAT(log.Messages(), testing::ElementsAre("state Connected (2)", "RX:  C0 00"));
    EXPECT_THAT(log.Categories(), testing::ElementsAre("LUMOX", "IO"));
}

TEST(Globals, TIOApiWithoutLoggerRaisesEFail) {
    CIOApi api(nullptr);
    const uint8_t b[] = {1};
    auto resultOf = [](auto call) {
        try {
            call();
        } catch (const IOException& e) {
            return e.Result();
        }
        return S_OK;
    };
    EXPECT_EQ(resultOf([&] { api.Log(LOG_DRIVER, "x"); }), E_FAIL);
    EXPECT_EQ(resultOf([&] { api.LogData(LOG_TX, b, 1); }), E_FAIL);
}

}  // namespace

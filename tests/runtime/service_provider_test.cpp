#include "runtime/service_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace {

constexpr GUID kServiceA{0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
constexpr GUID kServiceB{0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBC}};

struct IProbe : IUnknown {
    static constexpr GUID iid{0xA0A0A0A0, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
    virtual int Value() = 0;

protected:
    ~IProbe() = default;
};

// A service object that reports its destruction and may run a call-back then.
class Probe : public CInterfaceImpl<IProbe> {
public:
    explicit Probe(int value, bool* destroyed = nullptr) : m_value(value), m_destroyed(destroyed) {}
    ~Probe() override {
        if (onDestroy) onDestroy();
        if (m_destroyed) *m_destroyed = true;
    }
    int Value() override { return m_value; }
    uint32_t Refs() const { return RefCountForTesting(); }
    std::function<void()> onDestroy;

private:
    int m_value;
    bool* m_destroyed;
};

TEST(ServiceProvider, QueryServiceFindsTheRegisteredObject) {
    RefPtr<IIOServiceProvider> provider = CreateServiceProvider();
    ASSERT_TRUE(provider);
    auto probe = RefPtr<Probe>::Adopt(new Probe(7));
    ASSERT_EQ(provider->RegisterService(kServiceA, probe.Get()), S_OK);
    EXPECT_EQ(probe->Refs(), 2u);

    RefPtr<IUnknown> unknown;
    ASSERT_EQ(provider->QueryService(kServiceA, IID_IUnknown, unknown.PutVoid()), S_OK);
    EXPECT_EQ(unknown.Get(), static_cast<IUnknown*>(probe.Get()));

    RefPtr<IProbe> typed;
    ASSERT_EQ(provider->QueryService(kServiceA, IProbe::iid, typed.PutVoid()), S_OK);
    EXPECT_EQ(typed->Value(), 7);
    EXPECT_EQ(probe->Refs(), 4u);  // ours, the provider's, two answers
}

TEST(ServiceProvider, QueryServiceFailures) {
    RefPtr<IIOServiceProvider> provider = CreateServiceProvider();
    auto probe = RefPtr<Probe>::Adopt(new Probe(1));
    ASSERT_EQ(provider->RegisterService(kServiceA, probe.Get()), S_OK);

    EXPECT_EQ(provider->QueryService(kServiceA, IID_IUnknown, nullptr), E_POINTER);

    void* out = &out;
    EXPECT_EQ(provider->QueryService(kServiceB, IID_IUnknown, &out), E_FAIL);  // differs in the last byte only
    EXPECT_EQ(out, nullptr);

    out = &out;
    EXPECT_EQ(provider->QueryService(kServiceA, IIOServiceProvider::iid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(probe->Refs(), 2u);  // no reference leaked by the failures
}

TEST(ServiceProvider, RegisterTwiceReleasesTheFirstObject) {
    RefPtr<IIOServiceProvider> provider = CreateServiceProvider();
    bool firstGone = false;
    provider->RegisterService(kServiceA, RefPtr<Probe>::Adopt(new Probe(1, &firstGone)).Get());
    EXPECT_FALSE(firstGone);
    auto second = RefPtr<Probe>::Adopt(new Probe(2));
    EXPECT_EQ(provider->RegisterService(kServiceA, second.Get()), S_OK);
    EXPECT_TRUE(firstGone);

    RefPtr<IProbe> found;
    ASSERT_EQ(provider->QueryService(kServiceA, IProbe::iid, found.PutVoid()), S_OK);
    EXPECT_EQ(found->Value(), 2);

    EXPECT_EQ(provider->RegisterService(kServiceA, nullptr), E_POINTER);
    found = nullptr;
    ASSERT_EQ(provider->QueryService(kServiceA, IProbe::iid, found.PutVoid()), S_OK);  // unchanged
}

TEST(ServiceProvider, RevokeRemovesAndReleases) {
    RefPtr<IIOServiceProvider> provider = CreateServiceProvider();
    bool gone = false;
    provider->RegisterService(kServiceA, RefPtr<Probe>::Adopt(new Probe(1, &gone)).Get());
    provider->RegisterService(kServiceB, RefPtr<Probe>::Adopt(new Probe(2)).Get());

    EXPECT_EQ(provider->RevokeService(kServiceA), S_OK);
    EXPECT_TRUE(gone);
    EXPECT_EQ(provider->RevokeService(kServiceA), S_FALSE);
    void* out = nullptr;
    EXPECT_EQ(provider->QueryService(kServiceA, IID_IUnknown, &out), E_FAIL);
    EXPECT_EQ(provider->QueryService(kServiceB, IID_IUnknown, &out), S_OK);
    static_cast<IUnknown*>(out)->Release();
}

TEST(ServiceProvider, DestructionReleasesEveryObject) {
    bool a = false;
    bool b = false;
    {
        RefPtr<IIOServiceProvider> provider = CreateServiceProvider();
        provider->RegisterService(kServiceA, RefPtr<Probe>::Adopt(new Probe(1, &a)).Get());
        provider->RegisterService(kServiceB, RefPtr<Probe>::Adopt(new Probe(2, &b)).Get());
    }
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
}

// A service whose destructor uses the provider: the map is not being changed
// while objects are released.
TEST(ServiceProvider, ADestructorMayCallBackIntoTheProvider) {
    RefPtr<IIOServiceProvider> provider = CreateServiceProvider();
    bool bGone = false;
    auto a = RefPtr<Probe>::Adopt(new Probe(1));
    a->onDestroy = [p = provider.Get()] { EXPECT_EQ(p->RevokeService(kServiceB), S_OK); };
    provider->RegisterService(kServiceA, a.Get());
    provider->RegisterService(kServiceB, RefPtr<Probe>::Adopt(new Probe(2, &bGone)).Get());
    a = nullptr;

    EXPECT_EQ(provider->RevokeService(kServiceA), S_OK);
    EXPECT_TRUE(bGone);

    auto c = RefPtr<Probe>::Adopt(new Probe(3));
    c->onDestroy = [p = provider.Get()] {
        p->RegisterService(kServiceB, RefPtr<Probe>::Adopt(new Probe(4)).Get());
    };
    provider->RegisterService(kServiceA, c.Get());
    c = nullptr;
    provider->RegisterService(kServiceA, RefPtr<Probe>::Adopt(new Probe(5)).Get());  // replaces c
    RefPtr<IProbe> found;
    ASSERT_EQ(provider->QueryService(kServiceB, IProbe::iid, found.PutVoid()), S_OK);
    EXPECT_EQ(found->Value(), 4);
}

// Objects are released after the lock is left: a destructor that waits for
// another thread using the provider does not dead-lock.
TEST(ServiceProviderConcurrency, ReleaseHappensOutsideTheLock) {
    RefPtr<IIOServiceProvider> provider = CreateServiceProvider();
    provider->RegisterService(kServiceB, RefPtr<Probe>::Adopt(new Probe(2)).Get());
    bool otherThreadAnswered = false;
    auto a = RefPtr<Probe>::Adopt(new Probe(1));
    a->onDestroy = [p = provider.Get(), &otherThreadAnswered] {
        auto answer = std::make_shared<std::promise<HRESULT>>();
        std::future<HRESULT> done = answer->get_future();
        std::thread([p, answer] {
            void* out = nullptr;
            HRESULT hr = p->QueryService(kServiceB, IID_IUnknown, &out);
            if (out) static_cast<IUnknown*>(out)->Release();
            answer->set_value(hr);
        }).detach();
        // A bound only so a dead-lock fails the test instead of hanging it.
        if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
            otherThreadAnswered = done.get() == S_OK;
    };
    provider->RegisterService(kServiceA, a.Get());
    a = nullptr;
    EXPECT_EQ(provider->RevokeService(kServiceA), S_OK);
    EXPECT_TRUE(otherThreadAnswered);
}

TEST(ServiceProviderConcurrency, ManyThreadsRegisterQueryAndRevoke) {
    RefPtr<IIOServiceProvider> provider = CreateServiceProvider();
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([p = provider.Get(), t] {
            // Pairs of threads share a key.
            const GUID id{static_cast<uint32_t>(t % 3), 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
            for (int i = 0; i < 500; ++i) {
                p->RegisterService(id, RefPtr<Probe>::Adopt(new Probe(i)).Get());
                RefPtr<IProbe> found;
                if (p->QueryService(id, IProbe::iid, found.PutVoid()) == S_OK) {
                    EXPECT_GE(found->Value(), 0);
                }
                if (i % 7 == 0) p->RevokeService(id);
            }
        });
    }
    for (std::thread& t : threads) t.join();
}

TEST(GuidWordsLess, OrdersByFourUnsignedWordsFirstWordFirst) {
    GuidWordsLess less;
    GUID low{0x00000001, 0, 0, {}};
    GUID high{0x80000000, 0, 0, {}};
    EXPECT_TRUE(less(low, high));  // unsigned: 0x80000000 is the larger
    EXPECT_FALSE(less(high, low));
    const GUID laterWord{0x00000001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    EXPECT_TRUE(less(low, laterWord));
    const GUID lastByteHigh{0x00000001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xFF}};
    EXPECT_TRUE(less(lastByteHigh, high));  // the first word decides
    EXPECT_FALSE(less(low, low));
}

}  // namespace

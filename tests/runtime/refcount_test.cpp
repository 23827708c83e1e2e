#include "runtime/refcount.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct IShape : IUnknown {
    static constexpr GUID iid{0x12345678, 0x9ABC, 0xDEF0, {1, 1, 2, 3, 5, 8, 13, 21}};
    virtual int Sides() = 0;

protected:
    ~IShape() = default;
};

struct IOther : IUnknown {
    static constexpr GUID iid{0x87654321, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

protected:
    ~IOther() = default;
};

int g_destroyed = 0;

class Square : public CInterfaceImpl<IShape> {
public:
    ~Square() override { ++g_destroyed; }
    int Sides() override { return 4; }
    uint32_t Refs() const { return RefCountForTesting(); }
};

class PlainWithIid : public CRefCountClass<PlainWithIid> {
public:
    static constexpr GUID iid = IOther::iid;
    ~PlainWithIid() override { ++g_destroyed; }
};

class PlainWithoutIid : public CRefCountClass<PlainWithoutIid> {
public:
    uint32_t Refs() const { return RefCountForTesting(); }
};

class RefCount : public testing::Test {
protected:
    void SetUp() override { g_destroyed = 0; }
};

struct IThird : IUnknown {
    static constexpr GUID iid{0x87654321, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};
    virtual int Number() = 0;

protected:
    ~IThird() = default;
};

// Two bases, one view sharing the count, and a final-release hook that must
// see the whole object.
class Composite : public CInterfaceImpl<IShape, IOther> {
public:
    explicit Composite(std::vector<std::string>* events) : m_events(events) {}
    ~Composite() override { m_events->push_back("destroyed"); }
    int Sides() override { return 3; }
    uint32_t Refs() const { return RefCountForTesting(); }

protected:
    void FinalRelease() override { m_events->push_back("final release, sides " + std::to_string(Sides())); }
    void* OtherInterface(const GUID& iid) override { return iid == IThird::iid ? &m_third : nullptr; }

private:
    struct Third : CInterfaceView<IThird> {
        using CInterfaceView<IThird>::CInterfaceView;
        int Number() override { return 3; }
    };
    std::vector<std::string>* m_events;
    Third m_third{static_cast<IShape&>(*this)};
};

TEST_F(RefCount, SeveralInterfacesAndViewsShareOneCountAndFinalReleaseRunsFirst) {
    std::vector<std::string> events;
    auto* object = new Composite(&events);
    const struct {
        GUID iid;
        void* expected;
    } cases[] = {
        {IID_IUnknown, static_cast<IShape*>(object)},
        {IShape::iid, static_cast<IShape*>(object)},
        {IOther::iid, static_cast<IOther*>(object)},
    };
    for (const auto& c : cases) {
        void* out = nullptr;
        ASSERT_EQ(object->QueryInterface(c.iid, &out), S_OK);
        EXPECT_EQ(out, c.expected);
    }
    RefPtr<IThird> third = QueryAs<IThird>(static_cast<IShape*>(object));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->Number(), 3);
    EXPECT_EQ(object->Refs(), 5u);
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(GUID{}, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);

    // Releasing through the view and every base counts down the same object.
    third.Reset();
    static_cast<IOther*>(object)->Release();
    static_cast<IShape*>(object)->Release();
    static_cast<IShape*>(object)->Release();
    EXPECT_TRUE(events.empty());
    static_cast<IShape*>(object)->Release();
    EXPECT_EQ(events, (std::vector<std::string>{"final release, sides 3", "destroyed"}));
}

TEST_F(RefCount, InterfaceImplAnswersIUnknownAndItsInterfaceOnly) {
    auto* square = new Square();
    EXPECT_EQ(square->Refs(), 1u);

    void* out = nullptr;
    ASSERT_EQ(square->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<IShape*>(square));
    ASSERT_EQ(square->QueryInterface(IShape::iid, &out), S_OK);
    EXPECT_EQ(static_cast<IShape*>(out)->Sides(), 4);
    EXPECT_EQ(square->Refs(), 3u);

    out = &out;
    EXPECT_EQ(square->QueryInterface(IOther::iid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(square->QueryInterface(IShape::iid, nullptr), E_POINTER);
    EXPECT_EQ(square->Refs(), 3u);

    EXPECT_EQ(square->Release(), 2u);
    EXPECT_EQ(square->Release(), 1u);
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(square->Release(), 0u);
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(RefCount, PlainClassAnswersItsIdentifierWhenItHasOne) {
    auto* with = new PlainWithIid();
    auto* without = new PlainWithoutIid();
    void* out = nullptr;
    EXPECT_EQ(with->QueryInterface(IOther::iid, &out), S_OK);
    static_cast<IUnknown*>(out)->Release();
    EXPECT_EQ(without->QueryInterface(IOther::iid, &out), E_NOINTERFACE);
    EXPECT_EQ(without->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(without->Refs(), 2u);
    static_cast<IUnknown*>(out)->Release();
    without->Release();
    with->Release();
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(RefCount, RefPtrOwnershipVerbs) {
    auto* square = new Square();  // creator's reference
    {
        RefPtr<Square> adopted = RefPtr<Square>::Adopt(square);
        EXPECT_EQ(square->Refs(), 1u);
        RefPtr<Square> shared(square);
        EXPECT_EQ(square->Refs(), 2u);
        RefPtr<IShape> converted = shared;
        EXPECT_EQ(square->Refs(), 3u);
        RefPtr<Square> moved = std::move(shared);
        EXPECT_FALSE(shared);
        EXPECT_EQ(square->Refs(), 3u);

        moved = moved;  // self-assignment keeps the reference
        EXPECT_EQ(square->Refs(), 3u);
        moved = std::move(adopted);
        EXPECT_EQ(square->Refs(), 2u);

        IShape* out = nullptr;
        converted.CopyTo(&out);
        EXPECT_EQ(square->Refs(), 3u);
        converted.CopyTo(nullptr);
        RefPtr<IShape> back = RefPtr<IShape>::Adopt(out);

        Square* detached = moved.Detach();
        EXPECT_FALSE(moved);
        EXPECT_EQ(square->Refs(), 3u);
        moved = RefPtr<Square>::Adopt(detached);

        // Put releases the old object before the slot is filled.
        RefPtr<IShape> slot(square);
        EXPECT_EQ(square->Refs(), 4u);
        IShape** p = slot.Put();
        EXPECT_EQ(*p, nullptr);
        EXPECT_EQ(square->Refs(), 3u);
        EXPECT_EQ(g_destroyed, 0);
    }
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(RefCount, QueryAs) {
    auto square = RefPtr<Square>::Adopt(new Square());
    RefPtr<IShape> shape = QueryAs<IShape>(square.Get());
    ASSERT_TRUE(shape);
    EXPECT_EQ(square->Refs(), 2u);
    EXPECT_FALSE(QueryAs<IOther>(square.Get()));
    EXPECT_FALSE(QueryAs<IShape>(nullptr));
    EXPECT_EQ(square->Refs(), 2u);
}

TEST_F(RefCount, RefPtrEqualityComparesObjects) {
    auto a = RefPtr<Square>::Adopt(new Square());
    auto b = RefPtr<Square>::Adopt(new Square());
    RefPtr<IShape> a2 = a;
    EXPECT_TRUE(a == a2);
    EXPECT_FALSE(a == b);
}

TEST(RefCountConcurrency, CountsStayExactUnderConcurrentAddRefAndRelease) {
    g_destroyed = 0;
    auto* square = new Square();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([square] {
            for (int i = 0; i < 10000; ++i) RefPtr<Square> copy(square);
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(square->Refs(), 1u);
    square->Release();
    EXPECT_EQ(g_destroyed, 1);
}

}  // namespace

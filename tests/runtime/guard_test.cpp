// The guard of interface methods: every exception becomes a result.
#include "runtime/guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "platform/io_exception.h"

namespace {

TEST(Guard, ExceptionsBecomeTheResultTheyStandFor) {
    const struct {
        const char* name;
        std::function<void()> raise;
        HRESULT expected;
    } cases[] = {
        {"framework exception", [] { throw IOException(HRESULT_FROM_SYSTEM(24)); }, HRESULT_FROM_SYSTEM(24)},
        {"out of memory", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY},
        {"anything else", [] { throw std::runtime_error("x"); }, E_UNEXPECTED},
        {"not an exception class", [] { throw 7; }, E_UNEXPECTED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GuardResult([&]() -> HRESULT {
                      c.raise();
                      return S_OK;
                  }),
                  c.expected)
            << c.name;
        EXPECT_EQ(GuardValue(-1, [&] {
                      c.raise();
                      return 1;
                  }),
                  -1)
            << c.name;
    }
    EXPECT_EQ(GuardResult([] { return S_FALSE; }), S_FALSE);
    EXPECT_EQ(GuardValue(-1, [] { return 5; }), 5);
}

}  // namespace

// Random numbers stay within their bound, the full range included.
#include <gtest/gtest.h>

#include <set>

#include "qx/qx_random.h"

namespace {

TEST(RandomTest, ValuesStayWithinTheBound)
{
    std::uint32_t v = 99;
    for (int i = 0; i < 50; ++i) {
        ASSERT_FALSE(qx_failed(qx_Random_Generate(&v, 0)));
        ASSERT_EQ(v, 0u);
    }
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        ASSERT_FALSE(qx_failed(qx_Random_Generate(&v, 5)));
        ASSERT_LE(v, 5u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 6u); // both ends reached
    bool high = false;
    for (int i = 0; i < 200 && !high; ++i) {
        ASSERT_FALSE(qx_failed(qx_Random_Generate(&v, 0xFFFFFFFFu)));
        high = v >= 0x80000000u; // the top bit needs the second draw
    }
    EXPECT_TRUE(high);
}

} // namespace

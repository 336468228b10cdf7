// The pool's rules as both the pool core and the windowed application use
// them: member order, visible copy and the root's reserved names.
#include "pool_rules/vp_pool_rules.h"

#include <gtest/gtest.h>

namespace talvek::pool_rules {
namespace {

TEST(PoolRules, MemberOrderIsThePoolCoresSortOfPriorities)
{
    struct Case {
        std::vector<std::uint32_t> priorities;
        std::vector<std::size_t> order;
    };
    const Case cases[] = {
        {{}, {}},
        {{3, 1, 2}, {1, 2, 0}},
        // Equal priorities: the selection sort's swap moves the first of
        // them behind the second, so definition order is not kept.
        {{1, 1, 0}, {2, 1, 0}},
        {{5, 5}, {0, 1}},
        // The comparison is a signed 32-bit difference.
        {{0x80000002u, 1}, {0, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(member_order(c.priorities), c.order) << ::testing::PrintToString(c.priorities);
}

TEST(PoolRules, VisibleCopyFollowsThePoolsRule)
{
    struct Case {
        const char* what;
        std::vector<Copy> copies;
        std::uint32_t rule;
        std::optional<std::size_t> shown;
    };
    const Case cases[] = {
        {"first: earliest place, whatever the kind",
         {{2, true, 9}, {0, false, 1}, {1, false, 5}},
         kShowFirst,
         1},
        {"first: a file before a folder", {{0, false, 1}, {1, true, 9}}, kShowFirst, 0},
        {"latest: newest file", {{0, false, 100}, {1, false, 200}, {2, false, 150}}, kShowLastModified, 1},
        {"latest: equal times keep the earlier place", {{1, false, 7}, {0, false, 7}}, kShowLastModified, 1},
        {"latest: a folder beats newer files", {{0, false, 900}, {1, true, 1}}, kShowLastModified, 1},
        {"latest: the first folder of several", {{2, true, 5}, {1, true, 1}}, kShowLastModified, 1},
        {"latest: a change time of 0 still counts", {{0, false, 0}}, kShowLastModified, 0},
        {"no copies", {}, kShowFirst, std::nullopt},
        {"unknown rule", {{0, false, 1}}, 3, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(visible_copy(c.copies, c.rule), c.shown) << c.what;
}

TEST(PoolRules, OfferStopsOnceTheChoiceIsFinal)
{
    VisibleCopy latest(kShowLastModified);
    EXPECT_FALSE(latest.offer(0, false, 10));
    EXPECT_TRUE(latest.offer(1, true, 1));
    EXPECT_TRUE(latest.offer(2, false, 99)); // ignored
    EXPECT_EQ(latest.chosen(), 1u);
    EXPECT_TRUE(latest.chosen_is_folder());
}

TEST(PoolRules, RootReservesTheMembersOwnFilesIgnoringCase)
{
    for (const char* name :
         {".VolumeGUID.vpg", ".volumeguid.VPG", ".Spotlight-V100_Talvek", ".VolumeIcon.icns"})
        EXPECT_TRUE(reserved_at_root(name)) << name;
    for (const char* name : {".VolumeGUID.vpg2", "VolumeGUID.vpg", ".Spotlight-V100", ""})
        EXPECT_FALSE(reserved_at_root(name)) << name;
}

} // namespace
} // namespace talvek::pool_rules

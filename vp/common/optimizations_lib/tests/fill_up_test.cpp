// The fill-up policy on small pools.
#include "policy_fixture.h"

namespace {

using namespace vpopt_test;
using VP_OPT::FillUpOptimization;

class FillUpTest : public PolicyTest {};

TEST_F(FillUpTest, OneMemberSchedulesNothing)
{
    Build(1, {{0, "a", 4 * KiB}, {0, "b", 2 * KiB}});
    // The member holds 6 KiB against a limit of 1 KiB, so it has 5 KiB to shed, but there is no
    // later member to take a file. The policy must still report success and leave both files
    // unscheduled.
    Budget(0, 1 * KiB, 6 * KiB);
    ASSERT_EQ(FillUpOptimization(&thread, *image, false), VP_OPT::OPT_SUCCESS);
    for (const auto& [path, file] : Plan())
        EXPECT_EQ(file.status, VP_OPT::PoolContents::STATUS_NOT_SCHEDULED) << path;
}

// In the shedding row member 0 holds 9 KiB against a limit of 2 KiB. "big" (5 KiB) passes over
// member 1, which has 4 KiB of room, and goes to member 2; "mid" (3 KiB) fits member 1. That
// leaves 1 KiB on member 0, within its limit, so "small" stays.
TEST_F(FillUpTest, MembersFillInPriorityOrder)
{
    struct Case {
        const char* name;
        std::vector<PlacedFile> files;
        // limit, used, priority per member
        std::vector<std::array<std::uint64_t, 3>> budgets;
        // Maps each file to a member index, not to a priority. In the last row member 1 has
        // priority 1, so it fills first and pulls "x"; filling in list order would have brought
        // "y" to member 0 instead.
        std::map<std::string, int> expected;
    } cases[] = {
        {"a member at its limit sheds nothing; the next pulls what fits",
         {{0, "a", 4 * KiB}, {1, "b", 2 * KiB}},
         {{4 * KiB, 4 * KiB, 1}, {8 * KiB, 2 * KiB, 2}},
         {{"a", 0}, {"b", 1}}},
        {"shedding gives each file to the first later member with room",
         {{0, "big", 5 * KiB}, {0, "mid", 3 * KiB}, {0, "small", 1 * KiB}},
         {{2 * KiB, 9 * KiB, 1}, {4 * KiB, 0, 2}, {10 * KiB, 0, 3}},
         {{"big", 2}, {"mid", 1}, {"small", 0}}},
        {"a file too large everywhere stays; the walk goes on with smaller ones",
         {{0, "huge", 50 * KiB}, {0, "two", 2 * KiB}},
         {{1 * KiB, 52 * KiB, 1}, {3 * KiB, 0, 2}},
         {{"huge", 0}, {"two", 1}}},
        {"pulling skips a file that does not fit and takes a smaller one",
         {{1, "large", 6 * KiB}, {1, "little", 2 * KiB}},
         {{3 * KiB, 0, 1}, {100 * KiB, 8 * KiB, 2}},
         {{"large", 1}, {"little", 0}}},
        {"priority, not list order, decides who fills first",
         {{0, "x", 2 * KiB}, {1, "y", 2 * KiB}},
         {{100 * KiB, 2 * KiB, 2}, {100 * KiB, 2 * KiB, 1}},
         {{"x", 1}, {"y", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own harness, because schedules and used bytes left by one row would
        // change the headroom of the next.
        PolicyHarness pool;
        pool.Build(static_cast<int>(c.budgets.size()), c.files);
        for (std::size_t i = 0; i < c.budgets.size(); ++i)
            pool.Budget(static_cast<int>(i), c.budgets[i][0], c.budgets[i][1],
                        static_cast<std::uint32_t>(c.budgets[i][2]));
        ASSERT_EQ(FillUpOptimization(&pool.thread, *pool.image, false), VP_OPT::OPT_SUCCESS);
        EXPECT_EQ(pool.Placement(), c.expected);
    }
}

TEST_F(FillUpTest, UntypedOnlyLeavesTypedFilesAlone)
{
    Build(2, {{1, "clip.mov", 2 * KiB}, {1, "notes.txt", 2 * KiB}}, {"mov", ""});
    Budget(0, 100 * KiB, 0, 1);
    Budget(1, 100 * KiB, 4 * KiB, 2);
    // Member 0 has 100 KiB of room, enough for both 2 KiB files, so it is the true flag that keeps
    // "clip.mov" on member 1 while "notes.txt" is pulled.
    ASSERT_EQ(FillUpOptimization(&thread, *image, true), VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(Placement(), (std::map<std::string, int>{{"clip.mov", 1}, {"notes.txt", 0}}));
}

TEST_F(FillUpTest, CancelAtTheNthFileReturnsUserAbortAndKeepsEarlierSchedules)
{
    Build(2, {{1, "a", 4 * KiB}, {1, "b", 3 * KiB}, {1, "c", 2 * KiB}});
    Budget(0, 100 * KiB, 0, 1);
    Budget(1, 100 * KiB, 9 * KiB, 2);
    // The image was built with this same thread, so the count restarts here and covers the
    // policy's own stop tests. With stop_after at 2, two tests let the walk go on and the third
    // stops it: "a" and "b" are scheduled, "c" is not.
    thread.stop_tests = 0;
    thread.stop_after = 2;
    ASSERT_EQ(FillUpOptimization(&thread, *image, false), VP_OPT::OPT_USER_ABORT);
    auto plan = Plan();
    EXPECT_EQ(plan["a"].status, VP_OPT::PoolContents::STATUS_SCHEDULED);
    EXPECT_EQ(plan["a"].policy, VP_OPT::POLICY_FILL_UP);
    EXPECT_EQ(plan["b"].status, VP_OPT::PoolContents::STATUS_SCHEDULED);
    EXPECT_EQ(plan["c"].status, VP_OPT::PoolContents::STATUS_NOT_SCHEDULED);
}

// Thousands of files: nothing left on a later member fits an earlier
// member's headroom, and no member goes over its limit by a move.
TEST_F(FillUpTest, ARealPoolKeepsTheFillUpInvariants)
{
    std::vector<PlacedFile> files;
    // Sizes run from 1 to 64 KiB in scattered order: 7919 is odd, so 64 consecutive numbers give
    // each size once. File 1, for example, has 48 KiB and lies on member 1. The number at the end
    // keeps the paths unique.
    for (int i = 0; i < 3000; ++i)
        files.push_back(
            {i % 3, Cat("d", i % 17, "/f", i), static_cast<std::uint64_t>(1 + (i * 7919) % 64) * KiB});
    Build(3, files);
    std::uint64_t per_member[3] = {};
    for (const PlacedFile& f : files)
        per_member[f.member] += f.size;
    Budget(0, per_member[0] / 2, per_member[0], 1); // over its limit
    Budget(1, per_member[1] * 2, per_member[1], 2);
    Budget(2, per_member[2] * 3, per_member[2], 3);
    ASSERT_EQ(FillUpOptimization(&thread, *image, false), VP_OPT::OPT_SUCCESS);

    // Counted afresh from the plan and compared with Used, which the policy has to keep in step
    // with its schedules; a missed or doubled update shows up as a difference.
    std::uint64_t planned[3] = {};
    auto plan = Plan();
    for (const auto& [path, file] : plan)
        for (int i = 0; i < 3; ++i)
            if (file.current == H(i))
                planned[i] += file.size;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(planned[i], Member(i).Used) << i;
    // Members 1 and 2 start within their limits, so only a move could push them over. Member 0
    // starts over its limit and is left out.
    EXPECT_LE(planned[1], Member(1).Limit);
    EXPECT_LE(planned[2], Member(2).Limit);
    for (const auto& [path, file] : plan) {
        int on = -1;
        for (int i = 0; i < 3; ++i)
            if (file.current == H(i))
                on = i;
        // The priorities follow the list here, so a lower index fills earlier. The comparison is
        // strict: a file exactly as large as an earlier member's headroom would fit and should
        // have been pulled.
        for (int earlier = 0; earlier < on; ++earlier)
            EXPECT_LT(VP_OPT::GetOptimizationFreeSizeOnMember(Member(earlier)), file.size) << path;
    }
}

} // namespace

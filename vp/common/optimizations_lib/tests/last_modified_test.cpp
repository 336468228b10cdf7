// The last-modified policy on small pools.
#include "platform/paths.h"
#include "policy_fixture.h"
#include "vplib/vp_settings.h"

namespace {

using namespace vpopt_test;
using VP_OPT::LastModifiedOptimization;

// The "LAGranularity" setting of the test's private root.
void SetMargin(std::uint32_t minutes)
{
    // The settings folder must exist before the value can be stored. Creating it again is
    // harmless, so a test may set the margin several times.
    std::filesystem::create_directories(talvek::path_of(talvek::PathKind::Settings));
    qx_settings_domain_handle domain = nullptr;
    qx_settings_group_handle group = nullptr;
    ASSERT_TRUE(qx_succeeded(VP::GetDomainAndGroupHandlesForSettings(&domain, &group)));
    EXPECT_TRUE(qx_succeeded(qx_settings_set_UINT32(group, "LAGranularity", minutes)));
    // The group is closed before the domain it was opened with. The value is then read back
    // through the library's own getter, so a setting that was not stored shows here and not as an
    // odd placement later.
    qx_settings_group_close(group);
    qx_settings_domain_close(domain);
    ASSERT_EQ(VP::GetLastAccessTimeGranularitySetting(), minutes);
}

class LastModifiedTest : public PolicyTest {
  protected:
    // Files with modification times: (member, name, size, time).
    void BuildTimed(int member_count,
                    const std::vector<std::tuple<int, std::string, std::uint64_t, std::int64_t>>& files)
    {
        members.Add(service, member_count);
        // Priorities follow the list, so member 0 is the top layer unless a test sets other values
        // through Budget. The files are written before the image is built, because the image takes
        // their times and sizes from disk.
        for (int i = 0; i < member_count; ++i)
            service.members[static_cast<std::size_t>(i)].priority = static_cast<std::uint32_t>(i + 1);
        for (const auto& [member, name, size, time] : files)
            WriteFile(service.members[static_cast<std::size_t>(member)].mount + "/" + name, size, time);
        image = std::make_unique<VP_OPT::PoolImage>(service.pool, service.pool_mount, &thread, service);
    }
};

TEST_F(LastModifiedTest, TheChainMakesOneLayerPerMemberInPriorityOrder)
{
    BuildTimed(2, {{0, "f", 1 * KiB, 1000}});
    // The priorities are reversed against the list, so member 1 becomes the top layer. This tells
    // layers in priority order from layers in list order.
    Budget(0, 100 * KiB, 0, 2);
    Budget(1, 100 * KiB, 0, 1);
    ASSERT_EQ(LastModifiedOptimization(&thread, *image), VP_OPT::OPT_SUCCESS);
    std::vector<VP_OPT::Layer> layers;
    // Called after the policy run, which sets the links between members. The layers are read from
    // these links: member 1 points to member 0, and member 0 ends the chain.
    ASSERT_EQ(VP_OPT::CreateMembersLayers(*image, layers), VP_OPT::OPT_SUCCESS);
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].Members, (std::vector<VP_OPT::PoolMember*>{&Member(1)}));
    EXPECT_EQ(layers[1].Members, (std::vector<VP_OPT::PoolMember*>{&Member(0)}));
    EXPECT_EQ(Member(1).NearLineTarget, H(0));
    EXPECT_EQ(Placement()["f"], 1); // the newest file goes up to the top layer
}

TEST_F(LastModifiedTest, ATargetOnTheLastMemberClosesACycle)
{
    BuildTimed(2, {{0, "f", 1 * KiB, 1000}});
    // By priority the chain runs from member 0 to member 1. A target on the last member leads back
    // to the start, so the policy must refuse before it schedules anything.
    Member(1).NearLineTarget = H(0);
    EXPECT_EQ(LastModifiedOptimization(&thread, *image), VP_OPT::OPT_MEMBER_SETTINGS);
    EXPECT_EQ(Plan()["f"].status, VP_OPT::PoolContents::STATUS_NOT_SCHEDULED);
}

TEST_F(LastModifiedTest, NewFilesStayWhileTheyFitOlderOnesGoDownTheChain)
{
    BuildTimed(2, {{0, "n1", 2 * KiB, 3000}, {0, "n2", 2 * KiB, 2000}, {0, "n3", 2 * KiB, 1000}});
    // Member 0 takes 4 KiB: "n1" and "n2", the newest, fill it exactly, and "n3" no longer fits
    // and goes to member 1. A file that stays is scheduled too, with its own member as the
    // destination.
    Budget(0, 4 * KiB, 0);
    Budget(1, 100 * KiB, 0);
    ASSERT_EQ(LastModifiedOptimization(&thread, *image), VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(Placement(), (std::map<std::string, int>{{"n1", 0}, {"n2", 0}, {"n3", 1}}));
    auto plan = Plan();
    EXPECT_EQ(plan["n1"].status, VP_OPT::PoolContents::STATUS_SCHEDULED); // in place
    EXPECT_EQ(plan["n1"].policy, VP_OPT::POLICY_LAST_MODIFIED);
}

TEST_F(LastModifiedTest, TheMarginKeepsRoomForFilesNearTheBoundary)
{
    // a2 is just older than b1 and lies on A within the margin: with a margin
    // its bytes stay reserved on A and b1 stays on B; without one b1 moves up.
    struct Case {
        std::uint32_t margin;
        int b1_on;
    } cases[] = {{180, 1}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.margin);
        PolicyHarness pool;
        pool.members.Add(pool.service, 2);
        pool.service.members[0].priority = 1;
        pool.service.members[1].priority = 2;
        WriteFile(pool.service.members[0].mount + "/a1", 2 * KiB, 5000);
        WriteFile(pool.service.members[1].mount + "/b1", 1 * KiB, 4000);
        WriteFile(pool.service.members[0].mount + "/a2", 2 * KiB, 3999);
        pool.image = std::make_unique<VP_OPT::PoolImage>(pool.service.pool, pool.service.pool_mount,
                                                         &pool.thread, pool.service);
        // Member 0 takes 4 KiB, and "a1" uses 2 KiB of it. With the margin of 180 minutes "a2",
        // one second older than "b1", reserves the other 2 KiB and nothing is left for "b1".
        // Without a margin "b1" goes up and brings member 0 to 3 KiB.
        pool.Budget(0, 4 * KiB, 0);
        pool.Budget(1, 100 * KiB, 0);
        SetMargin(c.margin);
        ASSERT_EQ(LastModifiedOptimization(&pool.thread, *pool.image), VP_OPT::OPT_SUCCESS);
        EXPECT_EQ(pool.Placement()["b1"], c.b1_on);
        EXPECT_EQ(pool.Placement()["a1"], 0);
    }
}

TEST_F(LastModifiedTest, FilesBeyondEveryLayerAre27)
{
    BuildTimed(2, {{0, "a", 4 * KiB, 2000}, {1, "b", 4 * KiB, 1000}});
    // Each file has 4 KiB and each member takes 3 KiB, so not even the last layer can hold one.
    // The policy reports an error instead of leaving the file out silently.
    Budget(0, 3 * KiB, 0);
    Budget(1, 3 * KiB, 0);
    EXPECT_EQ(LastModifiedOptimization(&thread, *image), VP_OPT::OPT_UNEXPECTED_ERROR);
}

TEST(LastModifiedSelection, WithoutAMarginTheRoomiestCandidateIsTaken)
{
    VP_OPT::PoolMember a, b;
    a.MemberHandle = FakeService::HandleOf(0);
    b.MemberHandle = FakeService::HandleOf(1);
    a.Limit = 10 * KiB;
    b.Limit = 10 * KiB;
    VP_OPT::LastModifiedInfo info;
    // Member a has 1 KiB left and b has 2 KiB, so the 4 KiB file fits neither. With a margin the
    // answer is then no destination; without one b is returned as the roomiest, although the file
    // is too large for it.
    info[a.MemberHandle].AllocatedBytes = 9 * KiB;
    info[b.MemberHandle].AllocatedBytes = 8 * KiB;
    VP_OPT::PoolContents::FileEntry file;
    file.Size = 4 * KiB;
    file.CurrentMember = FakeService::HandleOf(2);
    std::vector<VP_OPT::PoolMember*> candidates{&a, &b};
    EXPECT_EQ(VP_OPT::SelectDestinationFromPossibleDestinations(candidates, file, info, 180), nullptr);
    EXPECT_EQ(VP_OPT::SelectDestinationFromPossibleDestinations(candidates, file, info, 0), &b);
    // The file fills a's last 1 KiB exactly and still counts as fitting. Choosing a keeps the
    // larger gap on b for a larger file.
    file.Size = 1 * KiB; // both fit: the tighter one
    EXPECT_EQ(VP_OPT::SelectDestinationFromPossibleDestinations(candidates, file, info, 180), &a);
    file.CurrentMember = b.MemberHandle; // a candidate it is on keeps it
    EXPECT_EQ(VP_OPT::SelectDestinationFromPossibleDestinations(candidates, file, info, 180), &b);
    // Members of any size: no overflow.
    a.Limit = UINT64_MAX;
    a.Used = 0;
    // The difference is formed from unsigned 64-bit values but returned signed, so a result above
    // the signed range is held at its upper end.
    EXPECT_EQ(VP_OPT::GetMemberUnallocatedSize(a, info, false), INT64_MAX);
    a.Limit = 0;
    a.Used = UINT64_MAX;
    // The 9 KiB allocated on a would alone give -9216. The lowest signed value shows that Used is
    // counted here as well and that the result is held at the lower end.
    EXPECT_EQ(VP_OPT::GetMemberUnallocatedSize(a, info, true), INT64_MIN);
}

TEST_F(LastModifiedTest, CancelReturnsUserAbortAndKeepsEarlierSchedules)
{
    BuildTimed(2, {{0, "n1", 1 * KiB, 3000}, {0, "n2", 1 * KiB, 2000}, {0, "n3", 1 * KiB, 1000}});
    Budget(0, 100 * KiB, 0);
    Budget(1, 100 * KiB, 0);
    thread.stop_tests = 0;
    // Five tests let the run go on and the sixth stops it, before "n3". Planning goes from the
    // newest file to the oldest, so "n1" and "n2" keep their schedules.
    thread.stop_after = 3 + 2; // three files while the layers are measured, then two planned
    ASSERT_EQ(LastModifiedOptimization(&thread, *image), VP_OPT::OPT_USER_ABORT);
    auto plan = Plan();
    EXPECT_EQ(plan["n1"].status, VP_OPT::PoolContents::STATUS_SCHEDULED);
    EXPECT_EQ(plan["n2"].status, VP_OPT::PoolContents::STATUS_SCHEDULED);
    EXPECT_EQ(plan["n3"].status, VP_OPT::PoolContents::STATUS_NOT_SCHEDULED);
}

// Thousands of files: no member over its limit, and every file on a member
// at least as high as any older file's member.
TEST_F(LastModifiedTest, ARealPoolPutsNewerFilesHigher)
{
    std::vector<std::tuple<int, std::string, std::uint64_t, std::int64_t>> files;
    std::uint64_t total = 0;
    for (int i = 0; i < 3000; ++i) {
        std::uint64_t size = static_cast<std::uint64_t>(1 + i % 5) * KiB;
        total += size;
        // 7919 and 3000 share no factor, so each file gets its own day and no two times are equal.
        // The order of age is scattered over the members, which forces files to move both up and
        // down.
        files.emplace_back(i % 3, Cat("f", i), size, 1'600'000'000 + (i * 7919 % 3000) * 86400);
    }
    BuildTimed(3, files);
    Budget(0, total / 4, 0);
    Budget(1, total / 3, 0);
    // The last member could hold the whole pool of 9000 KiB, so the run cannot fail for lack of
    // room. The others take 2250 and 3000 KiB, less than the pool, so all three layers are used.
    Budget(2, total, 0);
    SetMargin(0);
    ASSERT_EQ(LastModifiedOptimization(&thread, *image), VP_OPT::OPT_SUCCESS);
    for (int i = 0; i < 3; ++i)
        EXPECT_LE(Member(i).Used, Member(i).Limit) << i;
    std::map<std::string, std::int64_t> time_of;
    for (const auto& [member, name, size, time] : files)
        time_of[name] = time;
    std::map<int, std::int64_t> newest_on, oldest_on;
    for (const auto& [name, on] : Placement()) {
        std::int64_t t = time_of[name];
        newest_on[on] = std::max(newest_on.count(on) ? newest_on[on] : INT64_MIN, t);
        // The first file on a member needs the extreme start value: a new map entry starts at 0,
        // and the oldest time would then stay 0. The right side is evaluated before the entry on
        // the left is created, so count still reports a new member as absent.
        oldest_on[on] = std::min(oldest_on.count(on) ? oldest_on[on] : INT64_MAX, t);
    }
    // With no margin the layers hold disjoint time ranges, newest first.
    EXPECT_GE(oldest_on[0], newest_on[1]);
    EXPECT_GE(oldest_on[1], newest_on[2]);
}

} // namespace

// The file-type policy on small pools.
#include "policy_fixture.h"

namespace {

using namespace vpopt_test;
using VP_OPT::FileTypeOptimization;

class FileTypeTest : public PolicyTest {};

TEST_F(FileTypeTest, WithoutAffinitiesOnlyUntypedFilesLeaveOverfullMembers)
{
    Build(2, {{0, "a.txt", 4 * KiB}, {0, "b.txt", 2 * KiB}});
    Budget(0, 3 * KiB, 0);
    Budget(1, 10 * KiB, 0);
    ASSERT_EQ(FileTypeOptimization(&thread, *image), VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(Placement(), (std::map<std::string, int>{{"a.txt", 1}, {"b.txt", 0}}));
    EXPECT_EQ(Plan()["a.txt"].policy, VP_OPT::POLICY_FILE_TYPE);
}

TEST_F(FileTypeTest, MembersWithFewerAffinitiesAreServedFirstAndKeepTheirFiles)
{
    // m1 lists mov and mp3, m2 lists mov only: m2 is served first for mov;
    // the mov already on m1 stays there only if m2 has no room left.
    Build(3,
          {{0, "on1.mov", 2 * KiB},
           {1, "on2.mov", 2 * KiB},
           {2, "loose.mov", 3 * KiB / 2},
           {2, "song.mp3", 1 * KiB}},
          {"mov mp3", "mov", ""});
    Budget(0, 100 * KiB, 0);
    Budget(1, 4 * KiB, 0);
    Budget(2, 100 * KiB, 0);
    ASSERT_EQ(FileTypeOptimization(&thread, *image), VP_OPT::OPT_SUCCESS);
    auto placement = Placement();
    EXPECT_EQ(placement["on2.mov"], 1);   // kept where it is (keep before gather)
    EXPECT_EQ(placement["on1.mov"], 1);   // gathered onto m2, served first: it fits
    EXPECT_EQ(placement["loose.mov"], 0); // m2 is full: the next member with the affinity
    EXPECT_EQ(placement["song.mp3"], 0);
    EXPECT_EQ(image->OutOfSpaceAffinityMembers, (std::vector<std::string>{"m2"}));
}

TEST_F(FileTypeTest, TypesListedByFewerMembersAreServedFirst)
{
    // avi is listed by two members, mp3 by one: m1 gives its room to mp3
    // although avi has the lower type ID; avi then stays where it is.
    Build(3, {{2, "a.avi", 2 * KiB}, {2, "s.mp3", 2 * KiB}}, {"avi mp3", "avi", ""});
    Budget(0, 2 * KiB, 0);
    Budget(1, 0, 0);
    Budget(2, 100 * KiB, 0);
    ASSERT_LT(image->Contents->GetTypeIdForExtension("*.avi"),
              image->Contents->GetTypeIdForExtension("*.mp3"));
    ASSERT_EQ(FileTypeOptimization(&thread, *image), VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(Placement(), (std::map<std::string, int>{{"a.avi", 2}, {"s.mp3", 0}}));
}

TEST_F(FileTypeTest, AMemberFullFromTheStartIsNotNamed)
{
    Build(2, {{1, "a.mov", 2 * KiB}}, {"mov", ""});
    Budget(0, 0, 0);
    Budget(1, 100 * KiB, 0);
    ASSERT_EQ(FileTypeOptimization(&thread, *image), VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(Placement()["a.mov"], 1); // the overflow: the first member with room
    EXPECT_TRUE(image->OutOfSpaceAffinityMembers.empty());
}

TEST_F(FileTypeTest, AMemberFillingUpWithAnotherTypesOverflowIsNamed)
{
    // m2 lists mp3 only; the mov files overflow onto it and fill it.
    Build(2, {{0, "a.mov", 3 * KiB}, {0, "b.mov", 3 * KiB}, {0, "c.mov", 3 * KiB}}, {"mov", "mp3"});
    Budget(0, 3 * KiB, 0);
    Budget(1, 4 * KiB, 0);
    EXPECT_EQ(FileTypeOptimization(&thread, *image), VP_OPT::OPT_NOT_ENOUGH_SPACE);
    auto names = image->OutOfSpaceAffinityMembers;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(FileTypeTest, AMemberLeftOverItsLimitWithOnlyTypedFilesIs11)
{
    Build(2, {{0, "a.mov", 8 * KiB}}, {"mov", ""});
    Budget(0, 4 * KiB, 0);
    Budget(1, 4 * KiB, 0);
    EXPECT_EQ(FileTypeOptimization(&thread, *image), VP_OPT::OPT_NOT_ENOUGH_SPACE);
    EXPECT_EQ(Plan()["a.mov"].status, VP_OPT::PoolContents::STATUS_NOT_SCHEDULED);
}

TEST_F(FileTypeTest, CancelReturnsUserAbortAndKeepsEarlierSchedules)
{
    Build(2, {{1, "a.mov", 3 * KiB}, {1, "b.mov", 2 * KiB}, {1, "c.mov", 1 * KiB}}, {"mov", ""});
    Budget(0, 100 * KiB, 0);
    Budget(1, 100 * KiB, 0);
    thread.stop_tests = 0;
    // One test while the type list is built, three in the keep pass (no file
    // is on m1), then the gather pass: its first file goes, the second stops.
    thread.stop_after = 5;
    ASSERT_EQ(FileTypeOptimization(&thread, *image), VP_OPT::OPT_USER_ABORT);
    auto plan = Plan();
    EXPECT_EQ(plan["a.mov"].status, VP_OPT::PoolContents::STATUS_SCHEDULED);
    EXPECT_EQ(plan["a.mov"].current, H(0));
    EXPECT_EQ(plan["b.mov"].status, VP_OPT::PoolContents::STATUS_NOT_SCHEDULED);
    EXPECT_EQ(plan["c.mov"].status, VP_OPT::PoolContents::STATUS_NOT_SCHEDULED);
}

// Thousands of files: a typed file lies on a member with its affinity while
// one has room, and no member ends over its limit.
TEST_F(FileTypeTest, ARealPoolPutsTypedFilesOnTheirMembers)
{
    const char* types[] = {"mov", "mp3", "jpg", "txt"};
    std::vector<PlacedFile> files;
    for (int i = 0; i < 3000; ++i)
        files.push_back({i % 3, Cat("d", i % 11, "/f", i, ".", types[i % 4]),
                         static_cast<std::uint64_t>(1 + i % 13) * KiB});
    Build(3, files, {"mov", "mp3 jpg", ""});
    for (int i = 0; i < 3; ++i)
        Budget(i, 1ULL << 30, 0);
    ASSERT_EQ(FileTypeOptimization(&thread, *image), VP_OPT::OPT_SUCCESS);
    auto placement = Placement();
    for (const PlacedFile& f : files) {
        int on = placement[f.path];
        if (f.path.ends_with(".mov"))
            EXPECT_EQ(on, 0) << f.path;
        else if (f.path.ends_with(".mp3") || f.path.ends_with(".jpg"))
            EXPECT_EQ(on, 1) << f.path;
        else
            EXPECT_EQ(on, f.member) << f.path;
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_LE(Member(i).Used, Member(i).Limit);
}

} // namespace

// The pool image read from a scripted service over tmpfs members.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "vpopt/vpopt_pool_image.h"

namespace {

using VP_OPT::ConstructionError;
using VP_OPT::PoolImage;
using namespace vpopt_test;

// Fixture for PoolImage, which reads the pool's settings and also builds the index of its files.
// Settings, files and failures are therefore put in place before an image is constructed.
class PoolImageTest : public ::testing::Test {
  protected:
    // Gives the code a construction ends with, so that failures can be compared in a table. The
    // image itself is dropped; a test that wants to look at it builds another.
    VP_OPT::OptimizeReturnCode BuildError()
    {
        try {
            PoolImage image(service.pool, service.pool_mount, &thread, service);
        } catch (const ConstructionError& error) {
            return error.GetCode();
        }
        return VP_OPT::OPT_SUCCESS;
    }
    Members members;
    FakeService service;
    ThreadDouble thread;
};

TEST_F(PoolImageTest, MembersCarryTheirSettingsSizesAndLimits)
{
    // The mount option fixes the member at 1048576 bytes, which makes the sizes below exact.
    members.Add(service, 2, "size=1m");
    service.members[0].optimization_limit = 90;
    service.members[0].priority = 2;
    service.members[0].affinity = "mp3";
    service.members[1].optimization_limit = 0;
    service.members[1].affinity = "MOV mp3";
    // Written as real data, because free space must really shrink by 40960 bytes.
    WriteData(service.members[0].mount + "/song.mp3", 4096 * 10);
    PoolImage image(service.pool, service.pool_mount, &thread, service);

    EXPECT_EQ(image.PoolName, "Pool");
    EXPECT_EQ(image.PoolMountPoint, service.pool_mount);
    ASSERT_EQ(image.Members.size(), 2u);
    const VP_OPT::PoolMember& first = image.Members[0];
    EXPECT_EQ(first.MemberHandle, FakeService::HandleOf(0));
    EXPECT_EQ(first.Name, "m1");
    EXPECT_EQ(first.MountPath, service.members[0].mount);
    EXPECT_EQ(first.Priority, 2u);
    EXPECT_EQ(first.TotalBytes, 1024u * 1024u);
    EXPECT_EQ(first.FreeBytes, 1024u * 1024u - 4096u * 10);
    EXPECT_EQ(first.Used, 4096u * 10);
    // 1048576 x 90 / 100 = 943718.4, rounded down to 943718 bytes.
    EXPECT_EQ(first.Limit, 1024u * 1024u * 90 / 100);
    // mp3 has ID 2 although the first member names nothing else: the types of all members are
    // numbered together, and mov comes first.
    EXPECT_EQ(first.AffinityTypes, (std::set<std::uint64_t>{2}));
    EXPECT_EQ(image.Members[1].AffinityTypes, (std::set<std::uint64_t>{1, 2}));
    // A limit of 0 percent is kept as 0 bytes and not read as "no limit".
    EXPECT_EQ(image.Members[1].Limit, 0u);
    EXPECT_TRUE(image.OutOfSpaceAffinityMembers.empty());

    VP_OPT::PoolMember copy;
    // Assignment must carry the set of types and the computed limit along, not just the plain
    // settings.
    copy = first;
    EXPECT_EQ(copy.AffinityTypes, first.AffinityTypes);
    EXPECT_EQ(copy.Limit, first.Limit);
}

TEST_F(PoolImageTest, ANetworkShareCountsItsFilesAndFreeSpaceOnly)
{
    members.Add(service, 1, "size=1m");
    service.members[0].type = VP_OPT::kNetworkShareMemberType;
    // The file's length is far above the 1 MiB of the mount, so a figure taken from the file
    // system cannot be mistaken for the sum of the files.
    WriteFile(service.members[0].mount + "/big", 10ULL << 30); // sparse: takes no space
    PoolImage image(service.pool, service.pool_mount, &thread, service);
    const VP_OPT::PoolMember& share = image.Members[0];
    // For this type the total is the files' sizes plus the free space, here 10 GiB and what is
    // left of the 1 MiB.
    EXPECT_EQ(share.TotalBytes, (10ULL << 30) + share.FreeBytes);
    EXPECT_EQ(share.Used, 10ULL << 30);
}

TEST_F(PoolImageTest, AMemberWithoutFreeSpaceFiguresHasZeroSizes)
{
    members.Add(service, 1);
    WriteFile(service.members[0].mount + "/f", 1);
    // Added to the service directly, without a mount, so its path does not exist. The image must
    // still be built and keep the member, with sizes of 0.
    FakeMember offline;
    offline.mount = members.Root().join("not-mounted");
    offline.name = "gone";
    service.members.push_back(offline);
    PoolImage image(service.pool, service.pool_mount, &thread, service);
    ASSERT_EQ(image.Members.size(), 2u);
    const VP_OPT::PoolMember& gone = image.Members[1];
    EXPECT_EQ(gone.TotalBytes, 0u);
    EXPECT_EQ(gone.FreeBytes, 0u);
    EXPECT_EQ(gone.Limit, 0u);
    EXPECT_EQ(gone.Used, 0u);
}

// Multiplying first would overflow for large totals, and floating point would lose digits. The
// expected value of the fourth case takes quotient and remainder by 100 apart: 2^60 + 1 leaves 77,
// and 77 x 99 / 100 adds 76. Above 100 percent the result stops at UINT64_MAX.
TEST(PercentOf, IsExactForEverySize)
{
    struct Case {
        std::uint64_t total;
        std::uint32_t percent;
        std::uint64_t expected;
    } cases[] = {
        {1000, 90, 900},
        {1000, 0, 0},
        {UINT64_MAX, 100, UINT64_MAX},
        {(1ULL << 60) + 1, 99, ((1ULL << 60) + 1) / 100 * 99 + ((1ULL << 60) + 1) % 100 * 99 / 100},
        {UINT64_MAX, 200, UINT64_MAX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VP_OPT::PercentOf(c.total, c.percent), c.expected) << c.total << " " << c.percent;
}

// The same numbers are used for both strategies, except that 0 is valid as the secondary one,
// where it means no policy, and an error as the primary one.
TEST_F(PoolImageTest, StrategiesMapToPolicies)
{
    members.Add(service, 1);
    struct Case {
        std::uint32_t strategy, secondary;
        VP_OPT::OptimizeReturnCode code;
        VP_OPT::PolicyType primary, second;
    } cases[] = {
        {1, 0, VP_OPT::OPT_SUCCESS, VP_OPT::POLICY_HARMONIZE, VP_OPT::POLICY_NONE},
        {2, 1, VP_OPT::OPT_SUCCESS, VP_OPT::POLICY_FILL_UP, VP_OPT::POLICY_HARMONIZE},
        {3, 2, VP_OPT::OPT_SUCCESS, VP_OPT::POLICY_FILE_TYPE, VP_OPT::POLICY_FILL_UP},
        {4, 4, VP_OPT::OPT_SUCCESS, VP_OPT::POLICY_LAST_MODIFIED, VP_OPT::POLICY_LAST_MODIFIED},
        {5, 0, VP_OPT::OPT_POOL_SETTINGS, {}, {}},
        {0, 0, VP_OPT::OPT_POOL_SETTINGS, {}, {}},
        {2, 9, VP_OPT::OPT_POOL_SETTINGS, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.strategy << "/" << c.secondary);
        service.strategy = c.strategy;
        service.secondary = c.secondary;
        ASSERT_EQ(BuildError(), c.code);
        // A construction that throws leaves no image whose policies could be compared.
        if (c.code != VP_OPT::OPT_SUCCESS)
            continue;
        PoolImage image(service.pool, service.pool_mount, &thread, service);
        EXPECT_EQ(image.PrimaryPolicy, c.primary);
        EXPECT_EQ(image.SecondaryPolicy, c.second);
    }
}

TEST_F(PoolImageTest, FailingServiceCallsGive27)
{
    members.Add(service, 1);
    for (const char* call : {"GetPoolName", "GetPoolStrategy", "GetPoolSecondaryStrategy", "GetVolumeName",
                             "GetVolumeType", "GetVolumePriority", "GetVolumeSoftLimit",
                             "GetVolumeOptimizationLimit", "GetVolumeNearLineTarget", "GetVolumeAffinity"}) {
        SCOPED_TRACE(call);
        // Replaces the call of the round before, so each failure is seen alone.
        service.failing = {call};
        EXPECT_EQ(BuildError(), VP_OPT::OPT_UNEXPECTED_ERROR);
    }
    // An affinity that changed since the index read it names an unknown type.
    service.failing.clear();
    service.affinity_reads.clear();
    // The index knows no type flac, so the image finds no ID for it and has to give up instead of
    // leaving the type out.
    service.second_affinity[service.members[0].mount] = "flac";
    EXPECT_EQ(BuildError(), VP_OPT::OPT_UNEXPECTED_ERROR);
    // The index's own codes pass through.
    service.second_affinity.clear();
    thread.stop_after = 0;
    WriteFile(service.members[0].mount + "/f", 1);
    // The abort comes from the index inside the image and must not be turned into the general
    // error code.
    EXPECT_EQ(BuildError(), VP_OPT::OPT_USER_ABORT);
}

} // namespace

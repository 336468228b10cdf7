// The harmonize policy on small pools.
#include "policy_fixture.h"

namespace {

using namespace vpopt_test;
using VP_OPT::HarmonizationBlock;
using VP_OPT::HarmonizeOptimization;

class HarmonizeTest : public PolicyTest {};

TEST_F(HarmonizeTest, RootFilesAreBlocksOfTheirOwnAndEveryFileIsScheduled)
{
    Build(2, {{0, "a", 4 * KiB}, {1, "b", 2 * KiB}, {1, "c", 1 * KiB}});
    Budget(0, 100 * KiB, 4 * KiB);
    Budget(1, 100 * KiB, 3 * KiB);
    // This list only shows how the files are grouped. The policy run below gets the image and not
    // the list, so checking the blocks first does not feed into its result.
    VP_OPT::HarmonizationBlocks blocks;
    ASSERT_EQ(VP_OPT::InitializeHarmonizedBlocksList(&thread, *image, false, blocks), VP_OPT::OPT_SUCCESS);
    ASSERT_EQ(blocks.size(), 3u);
    for (const auto& block : blocks)
        EXPECT_EQ(block->Kind, HarmonizationBlock::KIND_FILE);

    ASSERT_EQ(HarmonizeOptimization(&thread, *image, false), VP_OPT::OPT_SUCCESS);
    for (const auto& [path, file] : Plan()) {
        EXPECT_EQ(file.status, VP_OPT::PoolContents::STATUS_SCHEDULED) << path;
        EXPECT_EQ(file.policy, VP_OPT::POLICY_HARMONIZE) << path;
        EXPECT_EQ(file.current, file.source) << path; // each stays where it is
    }
    // The count covers files that still have to move. All three files are scheduled, but for the
    // member they are already on, so it is 0.
    std::uint64_t count = 0;
    ASSERT_EQ(image->Contents->GetScheduledFilesCount(count), VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(count, 0u);
}

TEST_F(HarmonizeTest, AnEmptyPoolSchedulesNothing)
{
    Build(2, {});
    EXPECT_EQ(HarmonizeOptimization(&thread, *image, false), VP_OPT::OPT_SUCCESS);
    EXPECT_TRUE(Plan().empty());
}

TEST_F(HarmonizeTest, FoldersAtOnePercentKeepTheirFilesAndLargerOnesAreCut)
{
    // Total 100 KiB: the threshold is 1 KiB.
    Build(1, {{0, "big", 97 * KiB}, {0, "small/a", 1 * KiB}, {0, "over/b", 1 * KiB}, {0, "over/c", 1 * KiB}});
    // "small" has exactly 1 KiB, which still counts as within the threshold, so it stays one block
    // without children. "over" has 2 KiB and is cut into its two files. "big" lies in the root and
    // is a file block whatever its size.
    VP_OPT::HarmonizationBlocks blocks;
    ASSERT_EQ(VP_OPT::InitializeHarmonizedBlocksList(&thread, *image, false, blocks), VP_OPT::OPT_SUCCESS);
    // Holds bare pointers into the blocks, which stay owned by the list above; the map must not
    // outlive it.
    std::map<std::string, const HarmonizationBlock*> by_name;
    for (const auto& block : blocks)
        by_name[block->Name] = block.get();
    // Three names, not five: "over/b" and "over/c" are reached as children of "over" and do not
    // appear in the list itself.
    ASSERT_EQ(by_name.size(), 3u);
    EXPECT_EQ(by_name["big"]->Kind, HarmonizationBlock::KIND_FILE);
    EXPECT_EQ(by_name["small"]->Kind, HarmonizationBlock::KIND_FOLDER);
    EXPECT_TRUE(by_name["small"]->Children.empty());
    EXPECT_EQ(by_name["over"]->Kind, HarmonizationBlock::KIND_SPLIT_FOLDER);
    EXPECT_EQ(by_name["over"]->Children.size(), 2u);
    EXPECT_EQ(by_name["over"]->TotalBytes, 2 * KiB);
    // Both files lie directly in "over", so its own bytes equal its total of 2 KiB.
    EXPECT_EQ(by_name["over"]->OwnBytes, 2 * KiB);
}

TEST(MembersCmp, BytesThenProjectedFreeThenHeadroom)
{
    VP_OPT::PoolMember a, b;
    a.MemberHandle = FakeService::HandleOf(0);
    b.MemberHandle = FakeService::HandleOf(1);
    HarmonizationBlock block;
    // Signed, because a member's projected free space can drop below zero.
    std::map<VP_MEMBER_HANDLE, std::int64_t> free;
    struct Case {
        const char* name;
        std::uint64_t on_a, on_b;
        std::int64_t free_a, free_b;
        std::uint64_t room_a, room_b;
        // In the rows decided by bytes or by projected free space, a later key favours the other
        // member, so a wrong order of keys is caught. In the first row a wins with 5 against 4
        // bytes although b has 100 more in both other keys. In the last row both results are
        // false, as a strict ordering for sorting requires.
        bool a_first, b_first;
    } cases[] = {
        {"more of the block's bytes", 5, 4, 0, 100, 0, 100, true, false},
        {"equal bytes: more projected free", 5, 5, 10, 9, 0, 100, true, false},
        {"negative projected free", 5, 5, -10, -9, 100, 0, false, true},
        {"equal projected free: more headroom", 5, 5, 7, 7, 3, 4, false, true},
        {"all equal: neither first", 5, 5, 7, 7, 4, 4, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        block.BytesByMember = {{a.MemberHandle, c.on_a}, {b.MemberHandle, c.on_b}};
        free = {{a.MemberHandle, c.free_a}, {b.MemberHandle, c.free_b}};
        // Used is left alone on both members, so the limits alone set the difference in headroom.
        a.Limit = c.room_a;
        b.Limit = c.room_b;
        VP_OPT::MembersCmp cmp(block, free);
        EXPECT_EQ(cmp(&a, &b), c.a_first);
        EXPECT_EQ(cmp(&b, &a), c.b_first);
    }
}

TEST_F(HarmonizeTest, ABlockThatFitsNowhereIsSplitAtItsMostEvenCut)
{
    // The folder has 11 KiB and each member offers 8 KiB, so it cannot be placed whole. Cutting it
    // into 6 and 5 KiB lets "dir/x/f" stay on member 0, which then has 2 KiB left, too little for
    // "dir/y/g"; that part goes to member 1.
    Build(2, {{0, "dir/x/f", 6 * KiB}, {0, "dir/y/g", 5 * KiB}});
    Budget(0, 8 * KiB, 0);
    Budget(1, 8 * KiB, 0);
    ASSERT_EQ(HarmonizeOptimization(&thread, *image, false), VP_OPT::OPT_SUCCESS);
    auto placement = Placement();
    EXPECT_NE(placement["dir/x/f"], placement["dir/y/g"]);
    EXPECT_EQ(placement["dir/x/f"], 0); // the larger part keeps the member that held it
}

TEST_F(HarmonizeTest, NothingLeftToSplitIs18)
{
    // Each file has 9 KiB and each member takes 8 KiB. A single file cannot be divided further, so
    // the search has to give up with an error and not overfill a member.
    Build(2, {{0, "a", 9 * KiB}, {1, "b", 9 * KiB}});
    Budget(0, 8 * KiB, 0);
    Budget(1, 8 * KiB, 0);
    EXPECT_EQ(HarmonizeOptimization(&thread, *image, false), VP_OPT::OPT_NOT_POSSIBLE);
}

TEST_F(HarmonizeTest, AHopelessSearchEndsAtOnce)
{
    // Fourteen blocks that together exceed the members' room: without the
    // cut the search would try every assignment (3^14) before each split.
    std::vector<PlacedFile> files;
    for (int i = 0; i < 14; ++i)
        files.push_back({i % 3, Cat("f", i), 4 * KiB});
    Build(3, files);
    // Fourteen files of 4 KiB make 56 KiB, while three members of 18 KiB take 54 KiB. Comparing
    // the sums already shows that no assignment can work.
    for (int i = 0; i < 3; ++i)
        Budget(i, 18 * KiB, 0);
    thread.stop_tests = 0;
    EXPECT_EQ(HarmonizeOptimization(&thread, *image, false), VP_OPT::OPT_NOT_POSSIBLE);
    // The number of stop tests stands for the work done, which makes the bound independent of the
    // machine's speed. Trying every assignment would mean 4,782,969 of them.
    EXPECT_LT(thread.stop_tests, 100);
}

TEST_F(HarmonizeTest, CancelReturnsUserAbortAndKeepsEarlierSchedules)
{
    Build(2, {{0, "a/f1", 1 * KiB}, {0, "a/f2", 1 * KiB}, {1, "b/g", 1 * KiB}});
    thread.stop_tests = 0;
    // Far more tests than three small files need, so this first run finishes and stop_tests then
    // holds the length of a full run.
    thread.stop_after = 1000; // counted once, then fixed below
    ASSERT_EQ(HarmonizeOptimization(&thread, *image, false), VP_OPT::OPT_SUCCESS);
    long needed = thread.stop_tests;
    // Stop at the last test: every earlier file stays scheduled.
    PolicyHarness pool;
    // A second pool with the same files is needed because the first one is already scheduled.
    // Equal input makes the measured count hold here, so allowing one test fewer stops the run at
    // its last test, with two of the three files scheduled.
    pool.Build(2, {{0, "a/f1", 1 * KiB}, {0, "a/f2", 1 * KiB}, {1, "b/g", 1 * KiB}});
    pool.thread.stop_tests = 0;
    pool.thread.stop_after = needed - 1;
    ASSERT_EQ(HarmonizeOptimization(&pool.thread, *pool.image, false), VP_OPT::OPT_USER_ABORT);
    int scheduled = 0;
    for (const auto& [path, file] : pool.Plan())
        scheduled += file.status == VP_OPT::PoolContents::STATUS_SCHEDULED;
    EXPECT_EQ(scheduled, 2);
}

// With ample room every top-level folder lands whole on the member that held
// most of it, and no member goes over its limit.
TEST_F(HarmonizeTest, ARealPoolKeepsFoldersWhole)
{
    std::vector<PlacedFile> files;
    for (int i = 0; i < 3000; ++i) {
        int folder = i % 20;
        // About one file in seven of each folder lies on the neighbouring member. Folder 4 belongs
        // to member 1, where file 4 lies, but file 84 has a number divisible by 7 and lies on
        // member 2. The policy has to bring such strays back.
        int member = (i % 7 == 0) ? (folder + 1) % 3 : folder % 3; // most of a folder on one member
        files.push_back({member, Cat("top", folder, "/sub", i % 5, "/f", i),
                         static_cast<std::uint64_t>(1 + i % 9) * KiB});
    }
    Build(3, files);
    // All files together have less than 15 MiB, so 1 GiB per member never forces a split. A top
    // folder holds about a twentieth of the pool, well above the one percent at which blocks are
    // cut, and still has to end up on one member.
    for (int i = 0; i < 3; ++i)
        Budget(i, 1ULL << 30, 0);
    ASSERT_EQ(HarmonizeOptimization(&thread, *image, false), VP_OPT::OPT_SUCCESS);
    std::map<std::string, std::set<int>> members_of;
    std::map<std::string, std::map<int, std::uint64_t>> held;
    auto placement = Placement();
    for (const PlacedFile& f : files) {
        std::string top = f.path.substr(0, f.path.find('/'));
        members_of[top].insert(placement[f.path]);
        // Adds up where the bytes lay before the run, using the member from the input and not the
        // planned one. The largest sum names the member the folder must land on.
        held[top][f.member] += f.size;
    }
    for (const auto& [top, on] : members_of) {
        ASSERT_EQ(on.size(), 1u) << top;
        int most = std::max_element(held[top].begin(), held[top].end(), [](auto& x, auto& y) {
                       return x.second < y.second;
                   })->first;
        EXPECT_EQ(*on.begin(), most) << top;
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_LE(Member(i).Used, Member(i).Limit);
}

} // namespace

// The move execution on tmpfs members: passes, order, statuses, the full
// destination rule, cancel and members gone offline.
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include "policy_fixture.h"
#include "vpopt/vpopt_move_execution.h"

namespace {

using namespace vpopt_test;
using VP_OPT::PoolContents;
namespace fs = std::filesystem;

// A test builds the pool, plans files with Schedule, executes the plan with Run and reads the
// results with Status. Schedule writes the plan directly, so no policy has a say in where the
// files go.
class MoveExecutionTest : public ::testing::Test, public PolicyHarness {
  protected:
    // Plans the file at `path` (below the root) for member `index`.
    void Schedule(const std::string& path, int index)
    {
        PoolContents& contents = *image->Contents;
        PoolContents::FileEntry entry;
        // Entries can only be reached by walking the index, so this searches for the matching pool
        // path. It returns straight after the change, so the walk never continues over an index
        // that was altered under it. A path that is not indexed fails the test.
        for (auto r = contents.GetFirstFile(entry, PoolContents::SORT_MOD_TIME_DESCENDING);
             r == VP_OPT::OPT_SUCCESS; r = contents.GetNextFile(entry))
            if (contents.GetFileFullPath(entry) == Pool(path)) {
                ASSERT_EQ(
                    contents.MoveFileToMember(entry, H(index), VP_OPT::POLICY_FILL_UP, nullptr, nullptr),
                    VP_OPT::OPT_SUCCESS);
                return;
            }
        FAIL() << "not indexed: " << path;
    }
    // The path as seen through the pool. The service double uses this form for its list of moves
    // and its prepared results, while On gives the place on one member's own mount.
    std::string Pool(const std::string& path) const { return service.pool_mount + "/" + path; }
    std::string On(int index, const std::string& path) const
    {
        return service.members[static_cast<std::size_t>(index)].mount + "/" + path;
    }
    // The file's status, whichever walk lists it (failures are "unoptimized").
    std::int32_t Status(const std::string& path)
    {
        PoolContents& contents = *image->Contents;
        PoolContents::FileEntry entry;
        // Files whose move failed are found by this walk. All others are looked up in the plan,
        // where a path that is not listed throws instead of passing for a status.
        for (auto r = contents.GetFirstUnoptimizedFile(entry); r == VP_OPT::OPT_SUCCESS;
             r = contents.GetNextUnoptimizedFile(entry))
            if (contents.GetFileFullPath(entry) == Pool(path))
                return entry.Status;
        return Plan().at(path).status;
    }
    VP_OPT::OptimizeReturnCode Run() { return VP_OPT::MoveFilesAccordingToImage(&thread, *image); }
    // Member 0 as usual, member 1 a tmpfs of 1 MiB named "tiny".
    void AddRoomyAndTinyMembers()
    {
        // The image is not built here: the tests write their files first and then create it, since
        // it indexes what lies on the members at that time.
        members.Add(service, 1);
        FakeMember tiny;
        tiny.mount = members.Tmpfs(members.Root().join("tiny"), "size=1m");
        tiny.name = "tiny";
        service.members.push_back(tiny);
    }
};

TEST_F(MoveExecutionTest, MovesEachFileToItsMemberLargestFirstAndRecordsIt)
{
    Build(3, {{0, "d/small", 1 * KiB},
              {0, "d/big", 40 * KiB},
              {0, "mid", 8 * KiB},
              {1, "stays", 2 * KiB},
              {2, "e/other", 4 * KiB}});
    Schedule("d/small", 1);
    Schedule("d/big", 1);
    Schedule("mid", 1);
    // This file needs no copy but must still end as moved. It therefore appears in the status
    // check below and not in the list of moves.
    Schedule("stays", 1); // planned for the member it is on
    Schedule("e/other", 0);
    ASSERT_EQ(Run(), VP_OPT::OPT_SUCCESS);

    for (const char* path : {"d/small", "d/big", "mid", "stays"}) {
        EXPECT_TRUE(fs::exists(On(1, path))) << path;
        EXPECT_FALSE(fs::exists(On(0, path))) << path;
        EXPECT_EQ(Status(path), PoolContents::STATUS_MOVED) << path;
    }
    EXPECT_TRUE(fs::exists(On(0, "e/other")));
    EXPECT_FALSE(fs::exists(On(2, "e/other")));
    EXPECT_EQ(fs::file_size(On(1, "d/big")), 40 * KiB);
    // The file already on its member is never copied; each destination's
    // files go largest first.
    std::vector<std::string> to_member_1;
    // "e/other" goes to a different member, and its place among the other moves is not fixed. It
    // is left out so that only the order within one destination is compared: 40, 8, then 1 KiB.
    for (const std::string& path : service.moved)
        if (path != Pool("e/other"))
            to_member_1.push_back(path);
    EXPECT_EQ(to_member_1, (std::vector<std::string>{Pool("d/big"), Pool("mid"), Pool("d/small")}));
    EXPECT_EQ(service.moved.size(), 4u);
    EXPECT_EQ(thread.stages, std::vector<int>{2});
}

TEST_F(MoveExecutionTest, EachFailureLeavesItsStatusAndTheRunGoesOn)
{
    struct Case {
        const char* path;
        qx_result result;
        std::int32_t status;
    } cases[] = {
        {"denied", qx_error(QX_CODE_ACCESS_DENIED), PoolContents::STATUS_ACCESS_DENIED},
        {"attrs", qx_error(QX_CODE_ATTRIBUTES_NOT_PRESERVED), PoolContents::STATUS_SECURITY_NOT_SET},
        {"in_use", qx_error(QX_CODE_SHARING_VIOLATION), PoolContents::STATUS_IN_USE},
        {"other", qx_errno_failure(EIO), PoolContents::STATUS_MOVE_FAILED},
        {"errno_code_126", qx_errno_failure(126), PoolContents::STATUS_MOVE_FAILED},
    };
    // "fine" is smaller than the failing files. Moves go largest first, so it comes after all the
    // failures and proves that none of them ended the run.
    std::vector<PlacedFile> files{{0, "fine", 1 * KiB}};
    for (const Case& c : cases)
        files.push_back({0, c.path, 2 * KiB});
    Build(2, files);
    Schedule("fine", 1);
    for (const Case& c : cases) {
        Schedule(c.path, 1);
        // The prepared result is returned for this pool path in place of a real copy. The run as a
        // whole still reports success; the failure shows only in the file's own status.
        service.move_results[Pool(c.path)] = c.result;
    }
    ASSERT_EQ(Run(), VP_OPT::OPT_SUCCESS);
    for (const Case& c : cases)
        EXPECT_EQ(Status(c.path), c.status) << c.path;
    EXPECT_EQ(Status("fine"), PoolContents::STATUS_MOVED);
}

TEST_F(MoveExecutionTest, AnItemThatAppearedAtTheDestinationIsNeverReplaced)
{
    Build(2, {{0, "f", 4 * KiB}});
    Schedule("f", 1);
    {
        // Written after the image was built, so the plan knows nothing of it and only the move can
        // notice it. The enclosing block closes the stream, which puts the text on disk before the
        // run starts.
        std::ofstream(On(1, "f")) << "someone else's";
    }
    ASSERT_EQ(Run(), VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(Status("f"), PoolContents::STATUS_MOVE_FAILED);
    EXPECT_EQ(fs::file_size(On(0, "f")), 4 * KiB);
    std::ifstream in(On(1, "f"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "someone else's");
}

TEST_F(MoveExecutionTest, AFullDestinationAfterProgressRetriesInTheNextPass)
{
    Build(2, {{0, "big", 8 * KiB}, {0, "small", 1 * KiB}});
    Schedule("big", 1);
    Schedule("small", 1);
    // The result stays in place for each attempt. In the first pass "big" has already moved, so
    // the full destination leaves "small" scheduled; in the second pass "small" comes first,
    // nothing has made progress, and the failure becomes final.
    service.move_results[Pool("small")] = qx_error(QX_CODE_NO_SPACE);
    ASSERT_EQ(Run(), VP_OPT::OPT_SUCCESS);
    // Left scheduled after progress, then as a pass's first file it fails for good.
    EXPECT_EQ(service.moved, (std::vector<std::string>{Pool("big"), Pool("small"), Pool("small")}));
    EXPECT_EQ(Status("big"), PoolContents::STATUS_MOVED);
    EXPECT_EQ(Status("small"), PoolContents::STATUS_MOVE_FAILED);
}

TEST_F(MoveExecutionTest, APassWithoutRoomAnywhereEndsIncomplete)
{
    AddRoomyAndTinyMembers();
    // The file has 4 MiB and the destination 1 MiB in all, so it can never fit. "little" would
    // fit, but it comes later in the walk for that member and is not tried.
    WriteFile(On(0, "huge"), 4096 * KiB);
    WriteFile(On(0, "little"), 4 * KiB);
    image = std::make_unique<VP_OPT::PoolImage>(service.pool, service.pool_mount, &thread, service);
    Schedule("huge", 1);
    Schedule("little", 1);
    EXPECT_EQ(Run(), VP_OPT::OPT_MOVES_INCOMPLETE);
    // The largest file blocks the member's walk: nothing was tried.
    EXPECT_TRUE(service.moved.empty());
    // Both files keep their schedule and get no failure status, since no move was attempted.
    EXPECT_EQ(Status("huge"), PoolContents::STATUS_SCHEDULED);
    EXPECT_EQ(Status("little"), PoolContents::STATUS_SCHEDULED);
}

TEST_F(MoveExecutionTest, AFileTooLargeForNowWaitsUntilAnotherMemberMadeRoom)
{
    // A swap: the tiny member's file must leave before the other can come.
    AddRoomyAndTinyMembers();
    // With 600 KiB taken, the 1 MiB member has at most 424 KiB free, too little for the 700 KiB
    // file. Once "leaving" has gone to member 0 there is room, so "coming" succeeds after it and
    // the result is complete.
    WriteData(On(1, "leaving"), 600 * KiB);
    WriteData(On(0, "coming"), 700 * KiB);
    image = std::make_unique<VP_OPT::PoolImage>(service.pool, service.pool_mount, &thread, service);
    Schedule("leaving", 0);
    Schedule("coming", 1);
    ASSERT_EQ(Run(), VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(service.moved, (std::vector<std::string>{Pool("leaving"), Pool("coming")}));
    EXPECT_EQ(fs::file_size(On(0, "leaving")), 600 * KiB);
    EXPECT_EQ(fs::file_size(On(1, "coming")), 700 * KiB);
}

TEST_F(MoveExecutionTest, ACancelInsideTheCopyMarksTheFileAndStops)
{
    Build(2, {{0, "first", 64 * KiB}, {0, "second", 1 * KiB}});
    Schedule("first", 1);
    Schedule("second", 1);
    // Go on before the pass and before the file; stop in the copy's call-back.
    thread.stop_after = thread.stop_tests + 2;
    EXPECT_EQ(Run(), VP_OPT::OPT_USER_ABORT);
    EXPECT_EQ(service.moved, std::vector<std::string>{Pool("first")});
    EXPECT_EQ(Status("first"), PoolContents::STATUS_CANCELLED);
    EXPECT_EQ(Status("second"), PoolContents::STATUS_SCHEDULED);
    // The source must be complete and the destination must not keep a partial copy, so a cancelled
    // file exists exactly once.
    EXPECT_EQ(fs::file_size(On(0, "first")), 64 * KiB);
    EXPECT_FALSE(fs::exists(On(1, "first")));
}

TEST_F(MoveExecutionTest, AStopBeforeAFileEndsTheRun)
{
    Build(2, {{0, "f", 1 * KiB}});
    Schedule("f", 1);
    // The first stop test already ends the run, so no copy is started.
    thread.stop_after = 0;
    EXPECT_EQ(Run(), VP_OPT::OPT_USER_ABORT);
    EXPECT_TRUE(service.moved.empty());
}

TEST_F(MoveExecutionTest, AnOfflineDestinationNeverGetsFilesInItsBareFolder)
{
    Build(2, {{0, "f", 1 * KiB}});
    Schedule("f", 1);
    // A lazy unmount works even while the mount is in use and leaves the mount folder behind on
    // the file system below it. A write there would succeed and put the file outside the member,
    // so the run has to notice that the folder is no longer a mount.
    ASSERT_EQ(::umount2(service.members[1].mount.c_str(), MNT_DETACH), 0);
    EXPECT_EQ(Run(), VP_OPT::OPT_MOVES_INCOMPLETE);
    EXPECT_TRUE(service.moved.empty());
    EXPECT_FALSE(fs::exists(On(1, "f")));
    // The file stays scheduled, and the run reports incomplete moves.
    EXPECT_EQ(Status("f"), PoolContents::STATUS_SCHEDULED);
}

TEST_F(MoveExecutionTest, AnOfflineSourceFailsOnlyItsFile)
{
    Build(3, {{0, "gone", 1 * KiB}, {2, "here", 1 * KiB}});
    Schedule("gone", 1);
    Schedule("here", 1);
    // Here the source is missing, not the destination. The file cannot be read and fails by
    // itself, so the run still counts as a success and "here" reaches member 1.
    ASSERT_EQ(::umount2(service.members[0].mount.c_str(), MNT_DETACH), 0);
    EXPECT_EQ(Run(), VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(Status("gone"), PoolContents::STATUS_MOVE_FAILED);
    EXPECT_EQ(Status("here"), PoolContents::STATUS_MOVED);
    EXPECT_TRUE(fs::exists(On(1, "here")));
}

TEST_F(MoveExecutionTest, ACopyLeftUnderItsTemporaryNameIsNeverIndexed)
{
    // The second file has the name of a copy in progress, with the prefix and sixteen hexadecimal
    // digits. Indexing it would let a policy plan a half-written file as if it were user data.
    Build(2, {{0, "d/real", 1 * KiB}, {1, "d/.talvek-copy-0123456789abcdef", 1 * KiB}});
    const auto plan = Plan();
    EXPECT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan.count("d/real"), 1u);
}

TEST_F(MoveExecutionTest, MembersSortByFreshFreeSpaceWithUnreadableLast)
{
    members.Add(service, 1, "size=8m");
    // The middle member is the largest, so the expected order differs from the list order. Members
    // a and c have the same size, and the 1 MiB written to c puts it behind a.
    members.Add(service, 1, "size=32m");
    members.Add(service, 1, "size=8m");
    std::vector<VP_OPT::PoolMember> list(4);
    const char* names[] = {"a", "b", "c", "unreadable"};
    for (std::size_t i = 0; i < 3; ++i) {
        list[i].MountPath = service.members[i].mount;
        list[i].Name = names[i];
    }
    list[3].MountPath = members.Root().join("no/such/member");
    list[3].Name = names[3];
    list[3].FreeBytes = UINT64_MAX; // stale: must be re-read
    // Wrong on purpose as well: sorting by this value would put a behind c instead of second.
    list[0].FreeBytes = 0;
    WriteData(service.members[2].mount + "/taken", 1024 * 1024);
    VP_OPT::SortMembersForMoves(list);
    std::vector<std::string> order;
    for (const auto& member : list)
        order.push_back(member.Name);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c", "unreadable"}));
    // The outdated maximum is replaced by 0, which is what puts a member that cannot be read last
    // and keeps it from looking like the best destination.
    EXPECT_EQ(list[3].FreeBytes, 0u);
    EXPECT_TRUE(VP_OPT::IsMountedFileSystemRoot(service.members[0].mount));
    EXPECT_FALSE(VP_OPT::IsMountedFileSystemRoot(members.Root().join("Volumes")));
}

} // namespace

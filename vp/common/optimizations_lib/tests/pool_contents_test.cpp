// The pool contents index built from real tmpfs members.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "engine_fixture.h"
#include "vpopt/vpopt_pool_contents.h"
#include "vpopt_mod_time.h"

namespace {

using VP_OPT::ConstructionError;
using VP_OPT::PoolContents;
using namespace vpopt_test;
using FileEntry = PoolContents::FileEntry;
using DirEntry = PoolContents::DirEntry;

// Fixture for tests that write real files on the members and then read them back through an index.
// PoolContents does its walk in the constructor, so a test sets up members, settings and files
// first and calls Build or BuildError last. What is changed afterwards shows up in the next index
// built, not in one that exists.
class PoolContentsTest : public ::testing::Test {
  protected:
    // An empty below_pool indexes the whole pool. Each call makes a new index from the service's
    // present state, which lets a test change settings and build a second index beside the first.
    std::unique_ptr<PoolContents> Build(const std::string& below_pool = "")
    {
        return std::make_unique<PoolContents>(service.pool, service.pool_mount + below_pool, &thread,
                                              service);
    }
    // The constructor reports failure by throwing, so this turns the exception into its code for
    // plain comparisons. Exceptions of another type pass through and fail the test. The index is
    // gone before the return, which the descriptor checks further down rely on.
    VP_OPT::OptimizeReturnCode BuildError(const std::string& root)
    {
        try {
            PoolContents contents(service.pool, root, &thread, service);
        } catch (const ConstructionError& error) {
            return error.GetCode();
        }
        return VP_OPT::OPT_SUCCESS;
    }
    // Gives the path on the member's own mount, not below the pool mount, so a test decides which
    // member holds a file. The index counts from 0 and `relative` has no leading slash.
    std::string M(int index, const std::string& relative) const
    {
        return service.members[static_cast<std::size_t>(index)].mount + "/" + relative;
    }
    // Works from the number alone and does not look at the service, so it can also name a member
    // that was not added, as H(5) does in the sums test.
    static VP_MEMBER_HANDLE H(int index) { return FakeService::HandleOf(static_cast<std::size_t>(index)); }

    // Every file of the index by full path.
    static std::map<std::string, FileEntry> FilesByPath(PoolContents& contents)
    {
        // Two walks are merged, one over the files by time and one over the unoptimized ones. The
        // path is the key, so a file that both walks return is held once, with the entry from the
        // second walk.
        std::map<std::string, FileEntry> files;
        FileEntry entry;
        for (auto r = contents.GetFirstFile(entry, PoolContents::SORT_MOD_TIME_DESCENDING);
             r == VP_OPT::OPT_SUCCESS; r = contents.GetNextFile(entry))
            files[contents.GetFileFullPath(entry)] = entry;
        for (auto r = contents.GetFirstUnoptimizedFile(entry); r == VP_OPT::OPT_SUCCESS;
             r = contents.GetNextUnoptimizedFile(entry))
            files[contents.GetFileFullPath(entry)] = entry;
        return files;
    }

    // Members are destroyed in reverse order of declaration: the thread goes first, then the
    // service, and the mounts last.
    Members members;
    FakeService service;
    ThreadDouble thread;
};

// Folder b exists on both members and must appear once, while a exists on the second member alone.
// Folder IDs start at 1 and file IDs at 0.
TEST_F(PoolContentsTest, FoldersAreTheUnionAndIdsFollowTheWalkInNameOrder)
{
    members.Add(service, 2);
    WriteFile(M(0, "b/x"), 10);
    WriteFile(M(1, "b/y"), 20);
    WriteFile(M(1, "a/c/z"), 30);
    WriteFile(M(0, "top"), 5);
    auto contents = Build();
    const std::string root = service.pool_mount + "/";

    // Pre-order by name: root 1, a 2, a/c 3, b 4.
    std::vector<std::pair<std::uint64_t, std::string>> expected = {
        {1, root}, {2, root + "a/"}, {3, root + "a/c/"}, {4, root + "b/"}};
    for (const auto& [id, path] : expected)
        EXPECT_EQ(contents->GetDirFullPath(id), path);
    // One past the last folder: an unknown ID gives an empty path instead of an error.
    EXPECT_EQ(contents->GetDirFullPath(5), "");

    // File IDs in the order of insertion: root's files, then a/c, then b.
    std::vector<std::string> by_id;
    for (std::uint64_t id = 0; id < 4; ++id)
        by_id.push_back(contents->GetFileFullPath(id));
    EXPECT_EQ(by_id, (std::vector<std::string>{root + "top", root + "a/c/z", root + "b/x", root + "b/y"}));

    auto files = FilesByPath(*contents);
    // Before a move, source and current member are the same, so one is read from each file.
    EXPECT_EQ(files[root + "b/x"].SourceMember, H(0));
    EXPECT_EQ(files[root + "b/y"].CurrentMember, H(1));
    // 10 + 20 + 30 + 5 = 65: the total adds the real sizes, not the sizes rounded up to the
    // cluster unit that the entries carry.
    EXPECT_EQ(contents->GetTotalSizeOfAllFiles(), 65u);

    DirEntry dir;
    std::vector<std::string> subdirs;
    // Lists direct children: a/c is below a and so must not appear here.
    for (auto r = contents->GetFirstSubdirInDir(1, dir); r == VP_OPT::OPT_SUCCESS;
         r = contents->GetNextSubdirInDir(dir))
        subdirs.push_back(dir.Name);
    EXPECT_EQ(subdirs, (std::vector<std::string>{"a", "b"}));
    ASSERT_NE(contents->GetPoolDirTree(), nullptr);
    // The root node's name is the full pool path with its slash at the end, while the nodes below
    // it carry a single component such as "a".
    EXPECT_EQ(contents->GetPoolDirTree()->Name, root);
    EXPECT_EQ(contents->GetPoolDirTree()->Children.size(), 2u);
}

// Two kinds of clash are kept apart: the same file on two members is ambiguous, while a name that
// is a file on one member and a folder on the other is not.
TEST_F(PoolContentsTest, AmbiguousFilesAndFolderFileClashes)
{
    members.Add(service, 2);
    WriteFile(M(0, "d/same"), 100);
    WriteFile(M(1, "d/same"), 300);
    WriteFile(M(0, "clash/inner"), 1);
    WriteFile(M(1, "clash"), 7);
    auto contents = Build();
    const std::string root = service.pool_mount + "/";

    auto files = FilesByPath(*contents);
    const FileEntry& same = files[root + "d/same"];
    EXPECT_EQ(same.Status, PoolContents::STATUS_AMBIGUOUS);
    // With copies on two members, no single one can be named, so both handles are null. Code that
    // uses them has to look at the status first.
    EXPECT_EQ(same.SourceMember, nullptr);
    EXPECT_EQ(same.CurrentMember, nullptr);
    EXPECT_EQ(same.Size, 512u); // the first member's size, rounded
    // The distribution keeps the real size of each copy, 100 and 300, although the entry shows one
    // rounded size.
    EXPECT_EQ(contents->GetAmbiguousFilesDistribution(),
              (std::map<VP_MEMBER_HANDLE, std::uint64_t>{{H(0), 100}, {H(1), 300}}));
    // The first member's size counted once.
    EXPECT_EQ(contents->GetTotalSizeOfAllFiles(), 100u + 1u + 7u);

    // The file "clash" and the folder "clash" both stay in the index, so the file inside the
    // folder is still reachable by its path.
    EXPECT_EQ(files.count(root + "clash"), 1u);
    EXPECT_EQ(files.count(root + "clash/inner"), 1u);
    std::uint64_t count = 0;
    ASSERT_EQ(contents->GetUnoptimizedFilesCount(count), VP_OPT::OPT_SUCCESS);
    // d/same is the one unoptimized file; neither of the clash files counts.
    EXPECT_EQ(count, 1u);
}

TEST_F(PoolContentsTest, SizesRoundUpToTheLargestClusterSaturating)
{
    members.Add(service, 2);
    // The larger of the two units, 4096, applies to the files of both members. File "one" has 1
    // byte on the member with 1024, and still gets 4096.
    service.members[0].cluster = 1024;
    service.members[1].cluster = 4096;
    WriteFile(M(0, "one"), 1);
    WriteFile(M(0, "zero"), 0);
    WriteFile(M(1, "exact"), 8192);
    auto contents = Build();
    auto files = FilesByPath(*contents);
    const std::string root = service.pool_mount + "/";
    EXPECT_EQ(files[root + "one"].Size, 4096u);
    EXPECT_EQ(files[root + "zero"].Size, 0u);
    EXPECT_EQ(files[root + "exact"].Size, 8192u);
    // The next multiple of 4096 would be 2^64, which does not fit, so the result stops at
    // UINT64_MAX instead of wrapping to 0.
    EXPECT_EQ(contents->RoundFileSizeUpToClusterSize(UINT64_MAX - 5), UINT64_MAX);
    // 2^53 + 1 has no exact double. Arithmetic in floating point would lose the 1, see a multiple
    // of 4096 and return 2^53; integer arithmetic gives 2^53 + 4096.
    EXPECT_EQ(contents->RoundFileSizeUpToClusterSize((1ULL << 53) + 1), (1ULL << 53) + 4096);

    service.members[1].cluster = 0; // unreadable: 512 stays the unit if nothing larger
    service.members[0].cluster = 0;
    auto plain = Build();
    EXPECT_EQ(plain->GetLargestClusterSize(), 512u);
    EXPECT_EQ(FilesByPath(*plain)[root + "one"].Size, 512u);
}

// The types of all members form one list without duplicates, and a file's type comes from that
// list whichever member it is on.
TEST_F(PoolContentsTest, TypeIdsFromEveryMembersAffinity)
{
    members.Add(service, 2);
    // The two lists cover upper case, a leading dot, and comma, blank and semicolon as separators.
    // "MOV" and ".mov" are one type with ID 1, and mp4 gets 2.
    service.members[0].affinity = "MOV, mp4";
    service.members[1].affinity = ".mov;bad.ext.x";
    WriteFile(M(0, "Clip.MOV"), 1);
    WriteFile(M(0, "movie.mp4"), 1);
    WriteFile(M(1, "noext"), 1);
    WriteFile(M(1, "a.mov.txt"), 1);
    auto contents = Build();
    EXPECT_EQ(contents->GetTypeIdForExtension("*.mov"), 1u);
    EXPECT_EQ(contents->GetTypeIdForExtension("*.MP4"), 2u);
    EXPECT_EQ(contents->GetTypeIdForExtension("*.txt"), 0u);
    EXPECT_EQ(contents->GetExtensionForTypeId(2), "*.mp4");
    // ID 3 is not in use, which shows that the second ".mov" made no new type and that "bad.ext.x"
    // was not taken as one.
    EXPECT_EQ(contents->GetExtensionForTypeId(3), "");
    auto files = FilesByPath(*contents);
    const std::string root = service.pool_mount + "/";
    EXPECT_EQ(files[root + "Clip.MOV"].TypeID, 1u);
    EXPECT_EQ(files[root + "movie.mp4"].TypeID, 2u);
    EXPECT_EQ(files[root + "noext"].TypeID, 0u);
    // The last extension decides: a.mov.txt is a txt file, a type that no member names, and 0
    // stands for no type.
    EXPECT_EQ(files[root + "a.mov.txt"].TypeID, 0u);
}

// A root has to be a real folder below the pool mount, reached without links or dot components.
// Each other form must be refused before the walk begins.
TEST_F(PoolContentsTest, RootsThatAreNotPlainFoldersBelowTheMountGive26AndWalkNothing)
{
    members.Add(service, 2);
    WriteFile(M(0, "real/f"), 1);
    ASSERT_EQ(::symlink("real", M(0, "link").c_str()), 0);
    ASSERT_EQ(::symlink(M(0, "real").c_str(), M(1, "abs").c_str()), 0);
    const std::string& pool = service.pool_mount;
    // The last case begins with the pool path as text, but "x" continues the component, so a bare
    // string prefix test would accept it.
    struct Case {
        const char* name;
        std::string root;
    } cases[] = {
        {"missing everywhere", pool + "/nothing"},
        {"a link on a member", pool + "/link"},
        {"an absolute link", pool + "/abs"},
        {"a link as a middle component", pool + "/link/."},
        {"dot dot", pool + "/real/../real"},
        {"dot", pool + "/./real"},
        {"outside the mount point", members.Root().join("m1/real")},
        {"a prefix that is not a whole component", pool + "x/real"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set back for each root, so that the check below speaks of this root alone.
        thread.items = 0;
        EXPECT_EQ(BuildError(c.root), VP_OPT::OPT_INEXISTANT_ROOT);
        EXPECT_EQ(thread.items, 0);
    }
    // The plain folder on the same members is accepted, so the refusals come from the form of the
    // roots and not from the setup.
    EXPECT_EQ(BuildError(pool + "/real"), VP_OPT::OPT_SUCCESS);
}

// A link is listed as a file with its own size and is not followed, and a file system mounted
// inside a member is left out.
TEST_F(PoolContentsTest, LinksAreFilesAndOtherFileSystemsAreNotEntered)
{
    members.Add(service, 1);
    WriteFile(M(0, "dir/inside"), 3);
    ASSERT_EQ(::symlink("dir", M(0, "dirlink").c_str()), 0);
    ASSERT_EQ(::symlink("/etc", M(0, "escape").c_str()), 0);
    std::filesystem::create_directories(M(0, "nested"));
    // The mount has to come before the write. In the other order the file would land on the
    // member's own file system and be hidden by the mount.
    members.Tmpfs(M(0, "nested"));
    WriteFile(M(0, "nested/foreign"), 9);
    auto contents = Build();
    auto files = FilesByPath(*contents);
    const std::string root = service.pool_mount + "/";
    // count is asked before operator[], because [] would add an empty entry for a missing path and
    // distort the size check below.
    EXPECT_EQ(files.count(root + "dirlink"), 1u);
    EXPECT_EQ(files[root + "dirlink"].Size, 512u); // its own size (3 bytes), rounded
    EXPECT_EQ(files.count(root + "escape"), 1u);
    EXPECT_EQ(files.count(root + "dirlink/inside"), 0u);
    EXPECT_EQ(files.count(root + "nested/foreign"), 0u);
    // dir/inside, dirlink and escape.
    EXPECT_EQ(files.size(), 3u);
    DirEntry dir;
    ASSERT_EQ(contents->GetFirstSubdirInDir(1, dir), VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(dir.Name, "dir");
    // "nested" is missing from the folders too, not just its content.
    EXPECT_EQ(contents->GetNextSubdirInDir(dir), VP_OPT::OPT_NO_MORE_ENTRIES);
}

// File names on Linux are bytes, so the index must neither convert nor normalize them.
TEST_F(PoolContentsTest, NamesRoundTripAsBytes)
{
    members.Add(service, 1);
    const std::string newline = "two\nlines";
    const std::string invalid = std::string("bad\xff\xfe") + "name";
    const std::string latin = "caf\xc3\xa9";
    WriteFile(M(0, invalid + "/" + newline), 1);
    WriteFile(M(0, latin), 1);
    WriteFile(M(0, std::string("caf\xe9")), 1); // the same name in Latin-1 bytes: another name
    auto contents = Build();
    auto files = FilesByPath(*contents);
    const std::string root = service.pool_mount + "/";
    // The two spellings of the accented name differ as bytes. If invalid bytes were replaced or
    // names converted, entries could merge or paths no longer match.
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(files.count(root + invalid + "/" + newline), 1u);
    EXPECT_EQ(files.count(root + latin), 1u);
    EXPECT_EQ(files.count(root + std::string("caf\xe9")), 1u);
    // Name is the last component alone, with its line break unchanged.
    EXPECT_EQ(files[root + invalid + "/" + newline].Name, newline);
}

TEST_F(PoolContentsTest, ModificationTimesAreUtcAndUnreadableOnesAreOldest)
{
    members.Add(service, 1);
    // 2026-11-01 05:30 and 06:30 UTC lie on both sides of a fall-back hour
    // in local time; in UTC they keep their order.
    WriteFile(M(0, "earlier"), 1, 1793511000);
    // 3600 seconds after "earlier".
    WriteFile(M(0, "later"), 1, 1793514600);
    WriteFile(M(0, "ancient"), 1, -62167219200LL - 86400); // before year 0: not storable
    auto contents = Build();
    FileEntry entry;
    std::vector<std::pair<std::string, std::int64_t>> order;
    for (auto r = contents->GetFirstFile(entry, PoolContents::SORT_MOD_TIME_DESCENDING);
         r == VP_OPT::OPT_SUCCESS; r = contents->GetNextFile(entry))
        order.emplace_back(entry.Name, entry.ModTime);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], (std::pair<std::string, std::int64_t>{"later", 1793514600}));
    EXPECT_EQ(order[1], (std::pair<std::string, std::int64_t>{"earlier", 1793511000}));
    // The time that cannot be stored is replaced by the oldest value, so the file stays in the
    // index and comes last in descending order.
    EXPECT_EQ(order[2], (std::pair<std::string, std::int64_t>{"ancient", PoolContents::kOldestModTime}));

    // 19 characters for the date and time and one for the terminating zero.
    char text[20];
    VP_OPT::ModTimeToText(1793514600, text);
    EXPECT_STREQ(text, "2026-11-01 06:30:00");
    for (const char* unreadable : {"0000-00-00 00:00:00", "2026-13-01 00:00:00", "garbage", ""})
        EXPECT_EQ(VP_OPT::ModTimeFromText(unreadable), PoolContents::kOldestModTime) << unreadable;
}

// Moving a row during a walk over its member changes the data the walk selects by. Each file must
// still come up exactly once.
TEST_F(PoolContentsTest, AWalkKeepsItsRowsWhileTheyAreRepointed)
{
    members.Add(service, 2);
    for (int i = 0; i < 500; ++i)
        WriteFile(M(0, Cat("f", i)), static_cast<std::uint64_t>(i) * 512);
    auto contents = Build();
    FileEntry entry;
    std::set<std::uint64_t> seen;
    // The files have 0, 512, ... 499 x 512 bytes, together 124750 x 512 = 63872000. These are
    // multiples of 512, so rounding changes none of them.
    std::uint64_t added = 0, left = 500ULL * 499 / 2 * 512;
    int rows = 0;
    for (auto r = contents->GetFirstFileOnMember(H(0), entry, PoolContents::SORT_SIZE_DESCENDING, 0);
         r == VP_OPT::OPT_SUCCESS; r = contents->GetNextFileOnMember(entry)) {
        ++rows;
        seen.insert(entry.ID);
        // Every other row moves away, every other one is re-pointed where it is.
        VP_MEMBER_HANDLE target = rows % 2 ? H(1) : H(0);
        bool away = target == H(1);
        // The move adds the file's size to the first counter and takes it from the second. A file
        // that stays passes null for both, which leaves the counters alone.
        ASSERT_EQ(contents->MoveFileToMember(entry, target, VP_OPT::POLICY_FILL_UP, away ? &added : nullptr,
                                             away ? &left : nullptr),
                  VP_OPT::OPT_SUCCESS);
    }
    EXPECT_EQ(rows, 500);
    // As many IDs as rows: none came twice, and so none was left out.
    EXPECT_EQ(seen.size(), 500u);
    EXPECT_EQ(added + left, 500ULL * 499 / 2 * 512);

    // Scheduled counts leave out files scheduled where they already are.
    std::uint64_t count = 0, bytes = 0;
    ASSERT_EQ(contents->GetScheduledFilesCount(count), VP_OPT::OPT_SUCCESS);
    // Rows 1, 3, ... 499 went to the second member, which makes 250.
    EXPECT_EQ(count, 250u);
    ASSERT_EQ(contents->MarkFilesScheduledForSourceMemberAsMoved(), VP_OPT::OPT_SUCCESS);
    ASSERT_EQ(contents->GetMovedFilesCount(count), VP_OPT::OPT_SUCCESS);
    // The 250 files marked as moved never left their member. The count leaves them out, while the
    // walk below still returns them.
    EXPECT_EQ(count, 0u);
    int moved_rows = 0;
    for (auto r = contents->GetFirstMovedFile(entry); r == VP_OPT::OPT_SUCCESS;
         r = contents->GetNextMovedFile(entry))
        ++moved_rows;
    EXPECT_EQ(moved_rows, 250);
    ASSERT_EQ(contents->GetScheduledFilesSize(bytes), VP_OPT::OPT_SUCCESS);
    std::uint64_t on_second = 0;
    ASSERT_EQ(contents->GetTotalSizeOfAllFilesOnMember(H(1), on_second), VP_OPT::OPT_SUCCESS);
    // The second member started empty, so its total is exactly what was scheduled to it: the
    // odd-numbered files, 62500 x 512 = 32000000 bytes.
    EXPECT_EQ(bytes, on_second);
    EXPECT_EQ(bytes, added);
}

TEST_F(PoolContentsTest, CountersSaturateAndAnUnofferedSortOrderLeavesTheCursor)
{
    members.Add(service, 2);
    WriteFile(M(0, "a"), 1024);
    WriteFile(M(0, "b"), 512);
    auto contents = Build();
    FileEntry entry;
    ASSERT_EQ(contents->GetFirstFileOnMember(H(0), entry, PoolContents::SORT_SIZE_DESCENDING, 0),
              VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(entry.Name, "a");
    // The refused calls get an entry of their own, so `entry` still marks the place in the walk.
    FileEntry untouched;
    EXPECT_EQ(contents->GetFirstFileOnMember(H(0), untouched, PoolContents::SORT_SIZE_ASCENDING, 0),
              VP_OPT::OPT_NOT_IMPLEMENTED);
    // The orders on offer differ by walk: descending size works for the files on a member but not
    // here.
    EXPECT_EQ(contents->GetFirstFile(untouched, PoolContents::SORT_SIZE_DESCENDING),
              VP_OPT::OPT_NOT_IMPLEMENTED);
    EXPECT_EQ(contents->GetFirstFileScheduledForMember(H(0), untouched, PoolContents::SORT_SIZE_ASCENDING),
              VP_OPT::OPT_NOT_IMPLEMENTED);
    // The walk goes on to b as if the refused calls in between had not been made.
    ASSERT_EQ(contents->GetNextFileOnMember(entry), VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(entry.Name, "b");
    EXPECT_EQ(contents->GetNextFileOnMember(entry), VP_OPT::OPT_NO_MORE_ENTRIES);

    // Even the smaller file has 512 bytes, so adding it would pass UINT64_MAX and taking it from
    // 100 would go below 0. Both counters must stop at their ends.
    std::uint64_t full = UINT64_MAX - 100, small = 100;
    ASSERT_EQ(contents->MoveFileToMember(entry, H(1), VP_OPT::POLICY_HARMONIZE, &full, &small),
              VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(full, UINT64_MAX);
    EXPECT_EQ(small, 0u);
    FileEntry moved;
    // Reads the stored row again, since `entry` is the caller's copy from before the move.
    ASSERT_EQ(contents->GetFileByID(entry.ID, moved), VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(moved.CurrentMember, H(1));
    // The source stays where the file really is; a move re-points the current member only.
    EXPECT_EQ(moved.SourceMember, H(0));
    EXPECT_EQ(moved.Status, PoolContents::STATUS_SCHEDULED);
    EXPECT_EQ(moved.MovedByPolicy, VP_OPT::POLICY_HARMONIZE);
    EXPECT_EQ(contents->GetFileByID(99, moved), VP_OPT::OPT_NO_MORE_ENTRIES);
    EXPECT_EQ(contents->GetFileFullPath(99), "");
}

TEST_F(PoolContentsTest, SumsByMemberTypeAndStatus)
{
    members.Add(service, 2);
    service.members[0].affinity = "mov";
    WriteFile(M(0, "a.mov"), 1024);
    WriteFile(M(0, "b.mov"), 2048);
    WriteFile(M(0, "c.txt"), 512);
    WriteFile(M(1, "d.txt"), 512);
    WriteFile(M(1, "e.mov"), 512);
    auto contents = Build();
    struct Row {
        const char* name;
        // A pointer to member function lets one loop run the different sums over the same files.
        VP_OPT::OptimizeReturnCode (PoolContents::*sum)(VP_MEMBER_HANDLE, std::uint64_t&);
        int member;
        std::uint64_t expected;
    } rows[] = {
        {"all on m1", &PoolContents::GetTotalSizeOfAllFilesOnMember, 0, 3584},
        {"optimized on m1", &PoolContents::GetSizeOfOptimizedFilesOnMember, 0, 3584},
        {"affinity on m1", &PoolContents::GetSizeOfOptimizedAffinityFilesOnMember, 0, 3072},
        {"non-affinity on m1", &PoolContents::GetSizeOfOptimizedNonAffinityFilesOnMember, 0, 512},
        {"affinity on m2", &PoolContents::GetSizeOfOptimizedAffinityFilesOnMember, 1, 512},
        {"nothing on an unknown member", &PoolContents::GetTotalSizeOfAllFilesOnMember, 5, 0},
    };
    for (const Row& row : rows) {
        // Starts at 1, so an expected 0 proves that the call wrote its result.
        std::uint64_t value = 1;
        ASSERT_EQ((contents.get()->*row.sum)(H(row.member), value), VP_OPT::OPT_SUCCESS) << row.name;
        EXPECT_EQ(value, row.expected) << row.name;
    }
    std::uint64_t bytes = 0, count = 0;
    ASSERT_EQ(contents->GetInfoForFilesOfType(1, bytes, count), VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(count, 3u);
    // 1024 + 2048 + 512 over both members. That it equals the sum of all files on m1 is chance.
    EXPECT_EQ(bytes, 3584u);

    FileEntry entry;
    ASSERT_EQ(contents->GetFirstNonScheduledFileOfType(1, entry, PoolContents::SORT_SIZE_ASCENDING),
              VP_OPT::OPT_SUCCESS);
    // The smallest typed file is e.mov on m2, so the status change below affects m2's sums.
    EXPECT_EQ(entry.Size, 512u);
    ASSERT_EQ(contents->SetFileStatus(entry, PoolContents::STATUS_IN_USE), VP_OPT::OPT_SUCCESS);
    ASSERT_EQ(contents->GetSizeOfOptimizedAffinityFilesOnMember(H(1), bytes), VP_OPT::OPT_SUCCESS);
    // A file in use no longer counts as optimized, and e.mov was the only affinity file on m2.
    EXPECT_EQ(bytes, 0u);
    ASSERT_EQ(contents->GetTotalSizeOfAllFilesOnMember(H(1), bytes), VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(bytes, 1024u); // every status counts here

    // Untyped only skips typed rows, also the first.
    std::vector<std::string> untyped;
    for (auto r = contents->GetFirstFileInDir(1, entry, PoolContents::TRAVERSE_UNTYPED_ONLY);
         r == VP_OPT::OPT_SUCCESS; r = contents->GetNextFileInDir(entry))
        untyped.push_back(entry.Name);
    // Sorted because the order of this walk is not what is tested.
    std::sort(untyped.begin(), untyped.end());
    EXPECT_EQ(untyped, (std::vector<std::string>{"c.txt", "d.txt"}));
}

TEST_F(PoolContentsTest, CancelDuringConstructionThrowsUserAbortAndLeavesNothingOpen)
{
    members.Add(service, 2);
    // Spreads 20 files over both members and the folders d0 to d2, so that a stop can fall into
    // different stages of the work.
    for (int i = 0; i < 20; ++i)
        WriteFile(M(i % 2, Cat("d", i % 3, "/f", i)), 1);
    // The count before the first build is the measure: a constructor that throws must have closed
    // what it opened, as no destructor of the index runs.
    int before = OpenDescriptors();
    for (long stop_after : {0L, 5L, 25L}) {
        SCOPED_TRACE(stop_after);
        thread.stop_after = stop_after;
        // The count of stop tests would otherwise carry over from the build before.
        thread.stop_tests = 0;
        EXPECT_EQ(BuildError(service.pool_mount), VP_OPT::OPT_USER_ABORT);
        EXPECT_EQ(OpenDescriptors(), before);
    }
    // -1 turns the stop off; the full build must leave no descriptor open either.
    thread.stop_after = -1;
    EXPECT_EQ(BuildError(service.pool_mount), VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(thread.last_item, "Initializing analysis...");
}

TEST_F(PoolContentsTest, FailingServiceCallsGive27)
{
    members.Add(service, 2);
    WriteFile(M(0, "f"), 1);
    struct Case {
        const char* call;
        int walk_failure_after;
    } cases[] = {{"GetVolumeFromPool", 1},
                 {"GetVolumeFromPool", 0},
                 {"GetPoolMountPoint", 0},
                 {"GetVolumeMountPoint", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Assigning replaces the set, so one call fails at a time.
        service.failing = {c.call};
        service.walk_failure_after = c.walk_failure_after;
        EXPECT_EQ(BuildError(service.pool_mount), VP_OPT::OPT_UNEXPECTED_ERROR);
    }
    // Unreadable affinities and cluster sizes are not failures.
    service.failing = {"GetVolumeAffinity", "GetVolumeClusterSize"};
    EXPECT_EQ(BuildError(service.pool_mount), VP_OPT::OPT_SUCCESS);
}

// A chain of 1000 folders must be walked, and its path put together again, without using stack for
// each level.
TEST_F(PoolContentsTest, DeepTreesNeedNoRecursion)
{
    members.Add(service, 1);
    std::string path;
    for (int i = 0; i < 1000; ++i)
        path += "d/";
    WriteFile(M(0, path + "leaf"), 1);
    auto contents = Build();
    // The leaf is the only file and so has ID 0; its path is built from the names of 1000 parent
    // folders.
    std::string full = contents->GetFileFullPath(0);
    EXPECT_EQ(full, service.pool_mount + "/" + path + "leaf");
}

} // namespace

// The folder clean-up on tmpfs members: empty copies go to the copy with
// files, an empty folder keeps one copy where the policy wants it, and
// every change runs under the driver's lock.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>

#include "policy_fixture.h"
#include "vpopt/vpopt_folder_cleanup.h"

namespace {

using namespace vpopt_test;
namespace fs = std::filesystem;

// Kept apart from the test fixture so that a loop over cases can make a new pool for each. The
// order of calls is Pool, then folders and files, then Build, then CleanUp, since the folders are
// created below mounts that Pool sets up.
struct FolderPool {
    // Three members with priorities 1, 2, 3 in list order; `strategy` as the
    // service gives it (1 harmonize, 2 fill-up).
    void Pool(std::uint32_t strategy)
    {
        members.Add(service, 3);
        service.strategy = strategy;
        for (std::size_t i = 0; i < service.members.size(); ++i)
            service.members[i].priority = static_cast<std::uint32_t>(i + 1);
    }
    // The image records the folders as they are at this moment. A folder removed from a member
    // afterwards is still known to the image, which is how a folder gone everywhere is staged.
    void Build()
    {
        image = std::make_unique<VP_OPT::PoolImage>(service.pool, service.pool_mount, &thread, service);
    }
    std::string On(int index, const std::string& path) const
    {
        return service.members[static_cast<std::size_t>(index)].mount + "/" + path;
    }
    void Folder(int index, const std::string& path, mode_t mode = 0755)
    {
        // The mode is set by a separate chmod because create_directories takes no mode and is
        // subject to the umask. Only the last folder gets it: "d/empty/deeper" with 0700 leaves
        // "d/empty" at the default.
        fs::create_directories(On(index, path));
        ::chmod(On(index, path).c_str(), mode);
    }
    std::vector<int> Holders(const std::string& path) const
    {
        // The indexes are collected in ascending order, so the result compares directly with a
        // literal list such as {0, 1, 2}.
        std::vector<int> holders;
        for (int i = 0; i < static_cast<int>(service.members.size()); ++i)
            if (fs::is_directory(On(i, path)))
                holders.push_back(i);
        return holders;
    }
    static mode_t Mode(const std::string& path)
    {
        // Zeroed first, so a path that cannot be read gives mode 0 and fails the comparison
        // instead of returning stray data. The mask drops the file type bits and keeps the
        // permissions with setuid, setgid and sticky.
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }
    VP_OPT::OptimizeReturnCode CleanUp() { return VP_OPT::DeleteEmptyDirectories(&thread, *image); }

    // Destruction runs in reverse order: the image goes first, while the thread and the service it
    // was built with still exist, and the mounted members go last.
    Members members;
    FakeService service;
    ThreadDouble thread;
    std::unique_ptr<VP_OPT::PoolImage> image;
};

class FolderCleanupTest : public ::testing::Test, public FolderPool {};

TEST_F(FolderCleanupTest, EmptyCopiesJoinTheCopyWithFilesKeepingTheirAttributes)
{
    Pool(2);
    // Under strategy 2 an empty folder belongs on member 0, but this file ties "d" to member 1.
    // The copies on members 0 and 2 must therefore join member 1, against the order of priority.
    WriteFile(On(1, "d/file"), 1024);
    Folder(0, "d/empty/deeper", 0700);
    // Stores four bytes without a terminating zero. The assertion ends the test here if the file
    // system refuses user attributes, before the clean-up could be blamed for losing them.
    ASSERT_EQ(::setxattr(On(0, "d/empty").c_str(), "user.tag", "kept", 4, 0), 0);
    Folder(2, "d/other", 0750);
    Build();
    ASSERT_EQ(CleanUp(), VP_OPT::OPT_SUCCESS);

    EXPECT_EQ(Holders("d"), std::vector<int>{1});
    EXPECT_EQ(Holders("d/empty/deeper"), std::vector<int>{1});
    EXPECT_EQ(Holders("d/other"), std::vector<int>{1});
    EXPECT_TRUE(fs::exists(On(1, "d/file")));
    EXPECT_EQ(Mode(On(1, "d/empty/deeper")), 0700u);
    EXPECT_EQ(Mode(On(1, "d/other")), 0750u);
    // Zero-filled and longer than the attribute, so the four bytes read back form a terminated
    // string for the comparison.
    char value[8] = {};
    EXPECT_EQ(::getxattr(On(1, "d/empty").c_str(), "user.tag", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    // Every removal ran under the lock of its own pool path.
    const std::string deeper = service.pool_mount + "/d/empty/deeper";
    const std::vector<std::string> locked{"lock " + deeper, "revalidate " + deeper, "unlock " + deeper};
    // The search wants the three log lines next to each other and in this order, so a lock taken
    // for another path between them, or a missing revalidation, fails the test.
    EXPECT_NE(std::search(service.driver_log.begin(), service.driver_log.end(), locked.begin(), locked.end()),
              service.driver_log.end());
    // The members' own roots stay.
    for (const FakeMember& member : service.members)
        EXPECT_TRUE(fs::is_directory(member.mount));
}

TEST_F(FolderCleanupTest, AFolderEmptyEverywhereKeepsOneCopyWhereThePolicyWantsIt)
{
    struct Case {
        const char* name;
        std::uint32_t strategy;
        std::vector<int> before;
        std::vector<int> after;
    } cases[] = {
        {"fill-up: on the highest-priority member", 2, {1, 2}, {0}},
        {"fill-up: a copy already there stays alone", 2, {0, 2}, {0}},
        {"harmonize: the highest-priority member that had it", 1, {1, 2}, {1}},
        {"last-modified is fill-up-like", 4, {2}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FolderPool pool;
        pool.Pool(c.strategy);
        // Mode 0710 is unlikely as a default, so it shows that the surviving copy took over the
        // attributes. In the first row that copy is newly made on member 0, which had no "e"
        // before.
        for (int index : c.before)
            pool.Folder(index, "e", 0710);
        pool.Build();
        ASSERT_EQ(pool.CleanUp(), VP_OPT::OPT_SUCCESS);
        EXPECT_EQ(pool.Holders("e"), c.after);
        EXPECT_EQ(FolderPool::Mode(pool.On(c.after[0], "e")), 0710u);
    }
}

TEST_F(FolderCleanupTest, CopiesHoldingOnlyEmptySubfoldersBecomeOne)
{
    struct Case {
        const char* name;
        std::uint32_t strategy;
        int target;
    } cases[] = {
        {"fill-up: on the highest-priority member, made there", 2, 0},
        {"harmonize: on the highest-priority member that had it", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FolderPool pool;
        pool.Pool(c.strategy);
        // Neither copy of "p" is empty in itself, yet no copy holds a file. The whole tree has to
        // gather on one member: under harmonize "p/b/c", which was only on member 2, follows "p"
        // to member 1.
        pool.Folder(1, "p/a");
        pool.Folder(2, "p/b/c");
        pool.Build();
        ASSERT_EQ(pool.CleanUp(), VP_OPT::OPT_SUCCESS);
        EXPECT_EQ(pool.Holders("p"), std::vector<int>{c.target});
        EXPECT_EQ(pool.Holders("p/a"), std::vector<int>{c.target});
        EXPECT_EQ(pool.Holders("p/b/c"), std::vector<int>{c.target});
    }
}

TEST_F(FolderCleanupTest, AFolderGoneEverywhereInAHarmonizePoolIsMadeOnEveryMember)
{
    Pool(1);
    Folder(1, "gone");
    Build();
    // Removed after Build, so the image still lists the folder although no member has it any more.
    // Strategy 1 then makes it on all three members, including 0 and 2, which never held it.
    fs::remove(On(1, "gone"));
    ASSERT_EQ(CleanUp(), VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(Holders("gone"), (std::vector<int>{0, 1, 2}));
}

TEST_F(FolderCleanupTest, AFolderTheDriverWillNotLockStaysWhereItIs)
{
    Pool(2);
    Folder(1, "busy");
    Folder(2, "busy");
    Build();
    // Refused locks are named by the pool path, not by a member's path. The copy on member 0 is
    // created before the removals ask for the lock, so after the refusal all three members hold
    // the folder.
    service.refused_locks.insert(service.pool_mount + "/busy");
    EXPECT_EQ(CleanUp(), VP_OPT::OPT_FOLDER_NOT_LOCKABLE);
    EXPECT_EQ(Holders("busy"), (std::vector<int>{0, 1, 2}));
    // The created copy stands in; nothing was removed and no lock is left.
    for (const std::string& line : service.driver_log)
        EXPECT_EQ(line.rfind("lock ", 0), std::string::npos) << line;
}

TEST_F(FolderCleanupTest, AStopBeforeAFolderEndsTheCleanUp)
{
    Pool(2);
    Folder(1, "a");
    Build();
    // Zero allows no stop test to pass, so the first one ends the run. Without the stop, strategy
    // 2 would have taken the folder to member 0.
    thread.stop_after = 0;
    EXPECT_EQ(CleanUp(), VP_OPT::OPT_USER_ABORT);
    EXPECT_EQ(Holders("a"), std::vector<int>{1});
}

} // namespace

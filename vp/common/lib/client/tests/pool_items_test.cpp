// The pool item operations against bodies that play a small service: one
// pool, members on folders of the test's root, and a driver that records its
// lock, unlock, revalidate and event calls.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "vplib/vp_driver_lock.h"
#include "vplib/vp_pool_items.h"
#include "vplib/vp_pool_members.h"

namespace talvek::vplib::client::test {
namespace {

namespace fs = std::filesystem;

qx_char* copy(const std::string& s)
{
    void* m = nullptr;
    qx_memory_allocate(&m, s.size() + 1);
    std::memcpy(m, s.c_str(), s.size() + 1);
    return static_cast<qx_char*>(m);
}

void* const kPool = reinterpret_cast<void*>(16);
// Members start at 32, above the pool's 16, so no member has the same value as the pool: member(0)
// is 32 and member(1) is 48.
void* member(int n)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(32 + 16 * n));
}
// Inverse of member(): 48 gives (48 - 32) / 16 = 1. It holds for handles made by member(); null or
// the pool's handle would give a wrong index.
int index_of(VP_MEMBER_HANDLE m)
{
    return static_cast<int>((reinterpret_cast<std::uintptr_t>(m) - 32) / 16);
}

// The service: the pool's mount point, members 0..n-1 with mount points
// ("" offline) and GUIDs of one repeated byte (0xB0 + n), and the driver.
struct Service {
    // Guards the static state below, which the bodies and the test both use. The mutex is not
    // recursive, so a body that holds the guard must not call log() or locked().
    static inline std::mutex mutex;
    static inline std::string pool_mount;
    static inline std::vector<std::string> member_mounts;
    static inline std::vector<std::string> calls; // "lock <path>", "revalidate <rel>", ...
    static inline std::set<std::string> refused;  // paths whose lock is refused
    // Paths locked at the moment. A second lock of a path in this set is answered as busy, and an
    // unlock of a path outside it is an error.
    static inline std::set<std::string> held;

    // Starts a new scene, also in the middle of a test. It clears the refusals too, so refuse()
    // has to come after it, and it forgets held locks without an unlock being recorded.
    static void reset(const std::string& pool, std::vector<std::string> members)
    {
        std::lock_guard guard(mutex);
        pool_mount = pool;
        member_mounts = std::move(members);
        calls.clear();
        refused.clear();
        held.clear();
    }
    // Replaces the whole set instead of adding to it, so refuse({}) lifts every refusal.
    static void refuse(std::set<std::string> paths)
    {
        std::lock_guard guard(mutex);
        refused = std::move(paths);
    }
    // Returns a copy made under the guard, so the test can go through it while calls may still be
    // recorded.
    static std::vector<std::string> log()
    {
        std::lock_guard guard(mutex);
        return calls;
    }
    static std::set<std::string> locked()
    {
        std::lock_guard guard(mutex);
        return held;
    }
    static void install(vp_service_bodies& b)
    {
        // An empty mount point goes out as a null text with a success: "not mounted" is an answer
        // and not an error. Members report being offline in the same way.
        b.GetPoolMountPoint = [](VP_POOL_HANDLE, qx_char** out) {
            std::lock_guard guard(mutex);
            *out = pool_mount.empty() ? nullptr : copy(pool_mount);
            return qx_success(0);
        };
        b.GetPoolGUID = [](VP_POOL_HANDLE, QXGUID* out) {
            std::memset(out, 0xA1, sizeof *out);
            return qx_success(0);
        };
        b.GetMemberMountPoint = [](VP_MEMBER_HANDLE m, qx_char** out) {
            std::lock_guard guard(mutex);
            const std::string& mount = member_mounts.at(index_of(m));
            *out = mount.empty() ? nullptr : copy(mount);
            return qx_success(0);
        };
        b.GetMemberGUID = [](VP_MEMBER_HANDLE m, QXGUID* out) {
            std::memset(out, 0xB0 + index_of(m), sizeof *out);
            return qx_success(0);
        };
        b.GetMemberParentPool = [](VP_MEMBER_HANDLE, VP_POOL_HANDLE* out) {
            *out = static_cast<VP_POOL_HANDLE>(kPool);
            return qx_success(0);
        };
        // The cursor is the member read last: null gives member(0), and member(0) gives member(1).
        // After the last one the answer is null with a success.
        b.GetMemberFromPool = [](VP_POOL_HANDLE, VP_MEMBER_HANDLE cursor, VP_MEMBER_HANDLE* next) {
            std::lock_guard guard(mutex);
            const std::size_t at = cursor == nullptr ? 0 : index_of(cursor) + 1;
            *next = at < member_mounts.size() ? static_cast<VP_MEMBER_HANDLE>(member(static_cast<int>(at)))
                                              : nullptr;
            return qx_success(0);
        };
        // The call is recorded before it is decided, so refused locks show in the log as well. The
        // order inside the condition matters: for a refused path the insert is not reached, and
        // the path does not end up among the held ones.
        b.LockFileInDriver = [](const qx_char* path) {
            std::lock_guard guard(mutex);
            calls.push_back(std::string("lock ") + path);
            if (refused.count(path) != 0 || !held.insert(path).second)
                return qx_error(QX_CODE_BUSY);
            return qx_success(0);
        };
        b.UnlockFileInDriver = [](const qx_char* path) {
            std::lock_guard guard(mutex);
            calls.push_back(std::string("unlock ") + path);
            return held.erase(path) != 0 ? qx_success(0) : qx_error(QX_CODE_DOES_NOT_EXIST);
        };
        // The first byte of the GUID tells whether the right pool was sent, 0xA1 being what
        // GetPoolGUID hands out. Any other value adds a note to the entry, and a comparison with
        // the expected log then fails.
        b.RevalidateFileInDriver = [](const qx_char* path, const QXGUID* pool) {
            std::lock_guard guard(mutex);
            calls.push_back(std::string("revalidate ") + path +
                            (pool->bytes[0] == 0xA1 ? "" : " (wrong pool)"));
            return qx_success(0);
        };
        b.GenerateFSEventForFile = [](const qx_char* path, std::int32_t event) {
            std::lock_guard guard(mutex);
            calls.push_back("event " + std::to_string(event) + " " + path);
            return qx_success(0);
        };
    }
};

class PoolItems : public ClientTest {
  protected:
    // The pool's mount point is an ordinary folder, separate from m1 and m2. A file written to a
    // member does not appear in the pool by itself, nor does one moved between members vanish from
    // it; tests that need both write both.
    void SetUp() override
    {
        ClientTest::SetUp();
        Service::install(bodies_);
        pool_ = root_.path() + "/Volumes/Media";
        m1_ = root_.path() + "/m1";
        m2_ = root_.path() + "/m2";
        // The support folder holds the records of moves in progress.
        for (const auto& d : {pool_, m1_, m2_, root_.path() + "/var/lib/talvek"})
            fs::create_directories(d);
        Service::reset(pool_, {m1_, m2_});
    }
    static void write(const std::string& path, const std::string& text)
    {
        fs::create_directories(fs::path(path).parent_path());
        // The stream is a temporary, closed at the end of the statement, so the text is on disk
        // before the next call looks at it.
        std::ofstream(path) << text;
    }

    std::string pool_, m1_, m2_;
};

// ---- Mapping ----

// One mapping in either direction.
struct MapCase {
    const char* name;
    bool to_native;         // pool path to native path, or back
    const char* pool_mount; // below the root; "" not mounted
    const char* member_mount;
    const char* from; // below the root
    const char* to;   // below the root; null: refused
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it, it
// would fall back to the raw bytes of the struct.
void PrintTo(const MapCase& c, std::ostream* os)
{
    *os << c.name;
}

class Mapping : public PoolItems, public ::testing::WithParamInterface<MapCase> {};

TEST_P(Mapping, IsByWholeComponents)
{
    const MapCase& c = GetParam();
    const std::string r = root_.path();
    // Replaces the two-member service of SetUp by one member, member(0). An empty mount point must
    // stay empty to mean "offline" or "not mounted"; with the root put in front it would become a
    // real folder.
    Service::reset(*c.pool_mount ? r + c.pool_mount : "", {*c.member_mount ? r + c.member_mount : ""});
    wxString out = "untouched";
    const wxString from = wxString::FromUTF8(r + c.from);
    const bool ok = c.to_native ? VP::svc_ConvertVirtualPathToNative(from, kPool, member(0), out)
                                : VP::svc_ConvertNativePathToVirtual(from, kPool, member(0), out);
    // A refusal has to leave the caller's text alone as well as answer false, which the preset
    // "untouched" makes visible.
    if (c.to == nullptr) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(out, "untouched");
    } else {
        ASSERT_TRUE(ok);
        EXPECT_EQ(out.utf8_string(), r + c.to);
    }
}

constexpr bool kToNative = true;
constexpr bool kToPool = false;
// In "Plain" the mount point /Volumes/Media is taken off /Volumes/Media/a/b.txt and the rest,
// a/b.txt, is put under /m1. /Volumes/Media2/x starts with the same characters, but its component
// is Media2, so it is refused, as /m10/a is for the member /m1. Paths with "." or ".." components
// are refused, not resolved. The last argument turns each case's name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, Mapping,
    ::testing::Values(
        MapCase{"Plain", kToNative, "/Volumes/Media", "/m1", "/Volumes/Media/a/b.txt", "/m1/a/b.txt"},
        MapCase{"MountPointWithFinalSlash", kToNative, "/Volumes/Media/", "/m1", "/Volumes/Media/a", "/m1/a"},
        MapCase{"TheMountPointItself", kToNative, "/Volumes/Media", "/m1", "/Volumes/Media", "/m1/"},
        MapCase{"APoolWhoseNameStartsTheSame", kToNative, "/Volumes/Media", "/m1", "/Volumes/Media2/x",
                nullptr},
        MapCase{"DotDotOutOfTheMember", kToNative, "/Volumes/Media", "/m1", "/Volumes/Media/a/../../x",
                nullptr},
        MapCase{"Dot", kToNative, "/Volumes/Media", "/m1", "/Volumes/Media/./x", nullptr},
        MapCase{"OfflineMember", kToNative, "/Volumes/Media", "", "/Volumes/Media/x", nullptr},
        MapCase{"PoolNotMounted", kToNative, "", "/m1", "/Volumes/Media/x", nullptr},
        MapCase{"BackPlain", kToPool, "/Volumes/Media", "/m1", "/m1/a/b.txt", "/Volumes/Media/a/b.txt"},
        MapCase{"BackMemberWithFinalSlash", kToPool, "/Volumes/Media", "/m1/", "/m1/a", "/Volumes/Media/a"},
        MapCase{"BackAMemberWhoseNameStartsTheSame", kToPool, "/Volumes/Media", "/m1", "/m10/a", nullptr},
        MapCase{"BackDotDot", kToPool, "/Volumes/Media", "/m1", "/m1/../m2/a", nullptr},
        MapCase{"BackOfflineMemberClaimsNothing", kToPool, "/Volumes/Media", "", "/m1/a", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Where an item is ----

TEST_F(PoolItems, PresenceOnAMember)
{
    write(m1_ + "/docs/a.txt", "a");
    // The link's target does not exist, yet "dangling" must count as present: the entry itself is
    // looked for, not what it points to.
    fs::create_symlink("missing", m1_ + "/dangling");
    struct Row {
        const char* name;
        bool present;
    };
    for (const Row& row :
         {Row{"docs/a.txt", true}, Row{"docs", true}, Row{"dangling", true}, Row{"docs/b.txt", false}}) {
        SCOPED_TRACE(row.name);
        // Starts as the opposite of the expected answer, so a call that leaves the output
        // unwritten fails the row.
        bool present = !row.present;
        ASSERT_TRUE(VP::svc_IsItemOnVolume(member(0), pool_ + "/" + row.name, present, nullptr, nullptr));
        EXPECT_EQ(present, row.present);
    }
    // Named after the member's own GUID: present without a look.
    bool present = false;
    // The GUID of member(1) consists of 0xB0 + 1 = 0xB1 bytes. The file is not created on either
    // member, so a true for member(1) can come from the name alone, while member(0) finds nothing.
    const std::string own = "{B1B1B1B1-B1B1B1B1-B1B1B1B1-B1B1B1B1} data.vpg";
    ASSERT_TRUE(VP::svc_IsItemOnVolume(member(1), pool_ + "/" + own, present, nullptr, nullptr));
    EXPECT_TRUE(present);
    ASSERT_TRUE(VP::svc_IsItemOnVolume(member(0), pool_ + "/" + own, present, nullptr, kPool));
    EXPECT_FALSE(present) << "another member's GUID is looked up as a name";
}

TEST_F(PoolItems, TheMemberOfAnItemIsTheOnlyOnlineHolder)
{
    // The third member is offline. The searches below must pass over it and still succeed.
    Service::reset(pool_, {m1_, m2_, ""});
    write(m1_ + "/only.txt", "1");
    write(m1_ + "/both.txt", "1");
    write(m2_ + "/both.txt", "2");
    void* found = reinterpret_cast<void*>(1);
    ASSERT_TRUE(VP::svc_GetVolumeForItem(kPool, pool_ + "/only.txt", &found));
    EXPECT_EQ(found, member(0));
    // Two holders give null with a true answer, just as no holder does below. A caller cannot tell
    // the two apart from the handle, and must not read null as "does not exist".
    ASSERT_TRUE(VP::svc_GetVolumeForItem(kPool, pool_ + "/both.txt", &found));
    EXPECT_EQ(found, nullptr);
    ASSERT_TRUE(VP::svc_GetVolumeForItem(kPool, pool_ + "/none.txt", &found));
    EXPECT_EQ(found, nullptr);
    EXPECT_FALSE(VP::svc_GetVolumeForItem(kPool, pool_ + "/only.txt", nullptr));
    EXPECT_EQ(lines_with("Null pointer passed as an output handle"), 1);
}

TEST_F(PoolItems, FolderStatsOfOneMembersCopy)
{
    write(m1_ + "/docs/a.txt", "abc");
    write(m1_ + "/docs/sub/b.txt", "de");
    write(m2_ + "/docs/c.txt", "ignored");
    unsigned long long files = 9, folders = 9, bytes = 9;
    ASSERT_TRUE(VP::svc_GetFolderStatsForVolume(kPool, member(0), pool_ + "/docs", &files, &folders, &bytes,
                                                nullptr, nullptr));
    // Two files, a.txt and sub/b.txt, with 3 + 2 = 5 bytes. The one folder is sub: docs itself is
    // not counted, and neither is c.txt on the other member.
    EXPECT_EQ(files, 2u);
    EXPECT_EQ(folders, 1u);
    EXPECT_EQ(bytes, 5u);
    EXPECT_FALSE(VP::svc_GetFolderStatsForVolume(kPool, member(0), pool_ + "/../docs", &files, &folders,
                                                 &bytes, nullptr, nullptr));
}

// ---- The driver ----

TEST_F(PoolItems, RevalidationSendsThePoolRelativePathInsideItsOwnLock)
{
    const std::string file = pool_ + "/docs/a.txt";
    // The final false says that the caller does not hold the lock, so the call takes and gives
    // back its own. The driver is locked by full path but revalidated by the path below the mount
    // point, docs/a.txt.
    ASSERT_TRUE(VP::svc_RevalidateFileInDriver(file, kPool, false));
    EXPECT_EQ(Service::log(),
              (std::vector<std::string>{"lock " + file, "revalidate docs/a.txt", "unlock " + file}));

    // The mount point itself has no path below it to send, with or without a final slash. The
    // reset removes the entries of the first call, so the empty log shows that the refusal comes
    // before the lock.
    for (const std::string& root : {pool_, pool_ + "/"}) {
        Service::reset(pool_, {m1_, m2_});
        EXPECT_FALSE(VP::svc_RevalidateFileInDriver(root, kPool, false));
        EXPECT_TRUE(Service::log().empty());
    }
    EXPECT_EQ(lines_with("Root's path passed for revalidation?"), 2);
    // A neighbouring folder whose name starts the same and a path with ".." are refused too, even
    // when the caller says that it holds the lock. The log is still the one emptied in the loop.
    EXPECT_FALSE(VP::svc_RevalidateFileInDriver(pool_ + "2/a.txt", kPool, true));
    EXPECT_FALSE(VP::svc_RevalidateFileInDriver(pool_ + "/a/../../etc", kPool, true));
    EXPECT_TRUE(Service::log().empty());
}

TEST_F(PoolItems, AnEventForAPathThatCannotBeLockedIsNotSent)
{
    const std::string file = pool_ + "/a.txt";
    Service::refuse({file});
    EXPECT_FALSE(VP::svc_GenerateFSEventForFile(file, VP::FS_EVENT_DELETED, false));
    // The refused lock is the single entry: without the lock no event goes out, and there is
    // nothing to unlock.
    EXPECT_EQ(Service::log(), std::vector<std::string>{"lock " + file});
    EXPECT_EQ(lines_with("prior to generating event 1"), 1);

    Service::reset(pool_, {m1_, m2_});
    ASSERT_TRUE(VP::svc_GenerateFSEventForFile(file, VP::FS_EVENT_CONTENT_CHANGED, true));
    EXPECT_EQ(Service::log(), std::vector<std::string>{"event 4 " + file}) << "the caller holds the lock";
}

// A package in the pool (here a plain folder plays the mounted pool) and on
// member 1.
class PackageTree : public PoolItems {
  protected:
    void SetUp() override
    {
        PoolItems::SetUp();
        // The same tree goes to the pool, whose paths are locked and announced, and to member 1,
        // from which the files are moved. It has four paths: the package, Pictures, and a file in
        // each.
        for (const std::string& base : {pool_, m1_}) {
            write(base + "/docs/Doc.rtfd/TXT.rtf", "text");
            write(base + "/docs/Doc.rtfd/Pictures/p.png", "png");
        }
        package_ = pool_ + "/docs/Doc.rtfd";
    }
    // Each folder after everything in it.
    void expect_folder_after_contents(const std::vector<std::string>& order)
    {
        // A path that is missing from the list gets the index order.size(), which fails at least
        // one of the checks below, so a gap is noticed as well as a wrong order.
        auto at = [&](const std::string& p) {
            return std::find(order.begin(), order.end(), p) - order.begin();
        };
        EXPECT_LT(at(package_ + "/Pictures/p.png"), at(package_ + "/Pictures"));
        EXPECT_LT(at(package_ + "/Pictures"), at(package_));
        EXPECT_LT(at(package_ + "/TXT.rtf"), at(package_));
        EXPECT_EQ(at(package_), static_cast<long>(order.size()) - 1);
    }
    std::string package_;
};

TEST_F(PackageTree, IsLockedFolderAfterContentsAndWhollyUnlocked)
{
    wxArrayString locked;
    ASSERT_TRUE(VP::svc_LockEntireDirInDriver(package_, locked));
    std::vector<std::string> order;
    for (const auto& p : locked)
        order.push_back(p.utf8_string());
    // The four are p.png, Pictures, TXT.rtf and the package folder. The parent folder docs is not
    // part of the tree and is not locked.
    ASSERT_EQ(order.size(), 4u);
    expect_folder_after_contents(order);
    EXPECT_EQ(Service::locked().size(), 4u);
    EXPECT_TRUE(VP::svc_UnlockEntireDirInDriver(locked));
    EXPECT_TRUE(Service::locked().empty());
}

TEST_F(PackageTree, OneRefusalAtAnyDepthLeavesNothingLocked)
{
    // A file deep down, a folder in the middle and the package itself. The package comes last in
    // the locking order, so its refusal finds the three other paths already held, and they must
    // all be given back.
    for (const std::string& refused : {package_ + "/Pictures/p.png", package_ + "/Pictures", package_}) {
        SCOPED_TRACE(refused);
        // The reset has to come first, since it also clears the refusals.
        Service::reset(pool_, {m1_, m2_});
        Service::refuse({refused});
        wxArrayString locked;
        EXPECT_FALSE(VP::svc_LockEntireDirInDriver(package_, locked));
        EXPECT_TRUE(locked.empty());
        EXPECT_TRUE(Service::locked().empty());
    }
}

// A scoped lock keeps what it held before a refused tree, and gives
// everything back when it goes.
TEST_F(PackageTree, AScopedLockKeepsItsPathsThroughARefusedTree)
{
    const std::string file = pool_ + "/docs/other.txt";
    {
        VP::DriverLock lock(file);
        ASSERT_TRUE(lock.Held());
        Service::refuse({package_ + "/Pictures"});
        // The refused tree takes back what it had locked itself, but not the file that the object
        // held before.
        EXPECT_FALSE(lock.LockTree(package_));
        EXPECT_EQ(Service::locked(), std::set<std::string>{file});
        Service::refuse({});
        ASSERT_TRUE(lock.LockTree(package_));
        // The file and the four paths of the package make 5.
        EXPECT_EQ(lock.Paths().size(), 5u);
        EXPECT_EQ(Service::locked().size(), 5u);
        lock.Release();
        EXPECT_TRUE(Service::locked().empty());
        EXPECT_FALSE(lock.Held());
        // A released lock can be used again. This one is left to the destructor, and the check
        // after the scope shows that it was given back.
        ASSERT_TRUE(lock.LockFile(file));
    }
    EXPECT_TRUE(Service::locked().empty());
}

TEST_F(PackageTree, MovesLockedAndIsAnnouncedPathByPath)
{
    unsigned result = 1;
    ASSERT_TRUE(VP::svc_MoveFileToAnotherVolumeInPool(package_, kPool, member(0), member(1), 0, result,
                                                      nullptr, nullptr))
        << std::hex << result << log();
    EXPECT_TRUE(qx_succeeded(result));
    EXPECT_FALSE(fs::exists(m1_ + "/docs/Doc.rtfd"));
    EXPECT_TRUE(fs::exists(m2_ + "/docs/Doc.rtfd/Pictures/p.png"));

    // Locks, then per locked path revalidate and event 4; the folder the
    // move made on member 2 is announced too; then the unlocks.
    const std::vector<std::string> log = Service::log();
    // The 20 entries are 4 locks, 4 times revalidate and event, 4 for the folder docs, and 4
    // unlocks.
    ASSERT_EQ(log.size(), 20u);
    std::vector<std::string> order;
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(log[i].rfind("lock ", 0), 0u) << log[i];
        order.push_back(log[i].substr(5));
    }
    expect_folder_after_contents(order);
    // For i = 3 these are the entries 10 and 11 and the unlock at 19. The unlocks come in the same
    // order as the locks, and after the last event. The + 1 takes off the slash behind the mount
    // point.
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string relative = order[i].substr(pool_.size() + 1);
        EXPECT_EQ(log[4 + 2 * i], "revalidate " + relative);
        EXPECT_EQ(log[5 + 2 * i], "event 4 " + order[i]);
        EXPECT_EQ(log[16 + i], "unlock " + order[i]);
    }
    // Member 2 had no docs folder before the move. The folder is announced under a lock of its
    // own, in entries 12 to 15, while the package is still locked.
    const std::string folder = pool_ + "/docs";
    EXPECT_EQ(std::vector<std::string>(log.begin() + 12, log.begin() + 16),
              (std::vector<std::string>{"lock " + folder, "revalidate docs", "event 4 " + folder,
                                        "unlock " + folder}));
    EXPECT_TRUE(Service::locked().empty());
}

TEST_F(PackageTree, AFailedMoveIsWhollyUnlockedAndNotAnnounced)
{
    // The destination already has a folder of that name with a file in it, so the move fails after
    // the locks were taken. The source must stay complete, and the log may hold locks and unlocks
    // but no revalidate or event.
    write(m2_ + "/docs/Doc.rtfd/other", "in the way");
    unsigned result = 0;
    EXPECT_FALSE(VP::svc_MoveFileToAnotherVolumeInPool(package_, kPool, member(0), member(1), 0, result,
                                                       nullptr, nullptr));
    EXPECT_TRUE(qx_failed(result));
    EXPECT_TRUE(fs::exists(m1_ + "/docs/Doc.rtfd/Pictures/p.png"));
    EXPECT_TRUE(Service::locked().empty());
    for (const auto& call : Service::log())
        EXPECT_TRUE(call.rfind("lock ", 0) == 0 || call.rfind("unlock ", 0) == 0) << call;
    EXPECT_EQ(lines_with("Attributes preserving move failed"), 1) << log();
}

TEST_F(PackageTree, ARefusedLockStopsTheMoveWithSharingViolation)
{
    Service::refuse({package_ + "/Pictures/p.png"});
    unsigned result = 0;
    EXPECT_FALSE(VP::svc_MoveFileToAnotherVolumeInPool(package_, kPool, member(0), member(1), 0, result,
                                                       nullptr, nullptr));
    EXPECT_TRUE(qx_is_code(result, QX_CODE_SHARING_VIOLATION) && qx_failed(result));
    EXPECT_TRUE(Service::locked().empty());
    EXPECT_TRUE(fs::exists(m1_ + "/docs/Doc.rtfd/TXT.rtf"));
    // Even the parent folder is missing on member 2, so the lock is tried before anything is
    // created there.
    EXPECT_FALSE(fs::exists(m2_ + "/docs"));
}

// The member walk: every member in the service's order; a step the service
// does not answer ends it, said by Failed() with the member read last; a new
// range-for starts again from the first.
TEST_F(PoolItems, TheMemberWalkAndAFailedStep)
{
    VP::PoolMembers members(kPool);
    std::vector<void*> seen;
    for (void* m : members)
        seen.push_back(m);
    EXPECT_EQ(seen, (std::vector<void*>{member(0), member(1)}));
    EXPECT_FALSE(members.Failed());

    // Kept so that it can be put back for the last walk. Clearing the context makes the step after
    // member(0) fail, which ends the loop quietly; Failed() is what tells this from a regular end.
    qx_rpc_parameters* const context = VP::g_hServiceRpcContext;
    seen.clear();
    for (void* m : members) {
        seen.push_back(m);
        VP::g_hServiceRpcContext = nullptr; // the next step fails
    }
    VP::g_hServiceRpcContext = context;
    EXPECT_EQ(seen, std::vector<void*>{member(0)});
    EXPECT_TRUE(members.Failed());
    EXPECT_EQ(members.FailedAfter(), member(0));

    seen.clear();
    // The same object is walked again: it starts from the first member, and the failure of the
    // walk before is forgotten.
    for (void* m : members)
        seen.push_back(m);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_FALSE(members.Failed());
}

TEST_F(PoolItems, AMoveToTheSameMemberMakesNoCall)
{
    write(m1_ + "/a.txt", "a");
    VP::g_hServiceRpcContext = nullptr; // any call would fail
    unsigned result = 1;
    EXPECT_TRUE(VP::svc_MoveFileToAnotherVolumeInPool(pool_ + "/a.txt", kPool, member(0), member(0), 0,
                                                      result, nullptr, nullptr));
    EXPECT_EQ(result, qx_success());
    EXPECT_TRUE(Service::log().empty());
}

TEST_F(PoolItems, AFileMoveAndItsRefusals)
{
    write(m1_ + "/docs/a.txt", "a");
    write(pool_ + "/docs/a.txt", "a");
    const std::string file = pool_ + "/docs/a.txt";
    unsigned result = 0;
    Service::refuse({file});
    EXPECT_FALSE(VP::svc_MoveFileToAnotherVolumeInPool(file, kPool, member(0), member(1), 0, result, nullptr,
                                                       nullptr));
    EXPECT_TRUE(qx_is_code(result, QX_CODE_SHARING_VIOLATION));
    EXPECT_EQ(lines_with("in driver, it will not be moved"), 1);

    // A link in a folder component of the destination would put the file
    // elsewhere: refused before anything is locked.
    const std::string elsewhere = root_.path() + "/elsewhere";
    fs::create_directories(elsewhere);
    // The first attempt was refused at the lock and made no docs folder on member 2, so the link
    // can take that name. The reset below lifts the refusal, which leaves the link as the reason
    // for the next failure.
    fs::create_symlink(elsewhere, m2_ + "/docs");
    Service::reset(pool_, {m1_, m2_});
    EXPECT_FALSE(VP::svc_MoveFileToAnotherVolumeInPool(file, kPool, member(0), member(1), 0, result, nullptr,
                                                       nullptr));
    EXPECT_TRUE(qx_is_code(result, QX_CODE_UNEXPECTED));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(Service::log().empty());

    fs::remove(m2_ + "/docs");
    // With docs already in place the move makes no folder, so the log has just the file's four
    // entries and no announcement of docs.
    fs::create_directories(m2_ + "/docs");
    ASSERT_TRUE(VP::svc_MoveFileToAnotherVolumeInPool(file, kPool, member(0), member(1), 0, result, nullptr,
                                                      nullptr));
    EXPECT_FALSE(fs::exists(m1_ + "/docs/a.txt"));
    EXPECT_TRUE(fs::exists(m2_ + "/docs/a.txt"));
    EXPECT_EQ(Service::log(), (std::vector<std::string>{"lock " + file, "revalidate docs/a.txt",
                                                        "event 4 " + file, "unlock " + file}));
}

} // namespace
} // namespace talvek::vplib::client::test

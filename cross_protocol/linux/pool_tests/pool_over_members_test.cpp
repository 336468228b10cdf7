// The pool core over the real member sink: a pool of three tmpfs members
// driven only through the pool sink, as the file-system front end drives it.
// Files land whole on one member, folders merge, renames, removes and
// attribute changes reach the members, and a member's own answer (a full
// member, a missing object) comes back unchanged.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../tests/member_mounts.h"
#include "cp/qx_cp2vfs.h"
#include "cp/qx_cp_context.h"
#include "cp/qx_cp_posix.h"
#include "cp/qx_cp_records.h"
#include "qx/qx_memory.h"
#include "vpcore/vpcore_descriptor.h"
#include "vpcore/vpcore_registry.h"
#include "vpcore_testing/pool_volume_calls.h"

namespace {

using cp2vfs_test::Mount;
using talvek::vpcore::testing::cp;
namespace fs = std::filesystem;

// Each rename in these tests passes this null handle last and spells the new name out from the
// pool's root, such as docs/b.txt, instead of naming it relative to an open folder.
const qx_cp_handle kNone = qx_g_handle_invalid_value;

// Fills all bytes of the GUID with n, so different numbers give different GUIDs and TearDown can
// rebuild one from its number alone: 1 to 3 for the members, 0xA5 for the pool, 0x77 for the
// machine.
QXGUID numbered(std::uint8_t n)
{
    QXGUID g;
    std::memset(g.bytes, n, sizeof g.bytes);
    return g;
}

// Objects go through the pool sink by the calls of PoolVolumeCalls.
class PoolOverMembers : public ::testing::Test, public talvek::vpcore::testing::PoolVolumeCalls {
  protected:
    // Builds from the bottom up: mounts registered with the member sink, content written straight
    // to them, then the pool sink on top of the member sink, the pool from its descriptor, and
    // last the connection. sink and volume are inherited from PoolVolumeCalls, so its calls work
    // once this has run. A failed ASSERT returns at once and leaves the later steps undone.
    void SetUp() override
    {
        ASSERT_TRUE(qx_succeeded(qx_cp_context_init()));
        ASSERT_TRUE(qx_succeeded(qx_cp2vfs_create_sink(&member_sink)));
        // Member 1 nearly full, member 2 half full, member 3 empty and the
        // largest: new files in the root go to member 3.
        const char* sizes[] = {"size=8m", "size=16m", "size=24m"};
        vpcore_pool_outline outline;
        outline.pool_guid = numbered(0xA5);
        outline.name = "Pool";
        outline.settings.strategy = 1; // harmonize
        // i counts from 0 but members are numbered from 1: members[0] is member 1, with GUID bytes
        // of 1 and priority 1.
        for (std::uint8_t i = 0; i < 3; ++i) {
            members.push_back(Mount::tmpfs(sizes[i]));
            const QXGUID g = numbered(static_cast<std::uint8_t>(i + 1));
            // The same GUID goes to the member sink here and into the pool's outline below; it is
            // what ties an outline entry to its mount.
            ASSERT_TRUE(qx_succeeded(qx_cp2vfs_add_volume(member_sink, g.bytes, members[i]->path().c_str())));
            vpcore_member_outline m;
            m.guid = g;
            m.mount_path = members[i]->path();
            m.priority = i + 1u;
            m.soft_limit = 80;
            outline.members.push_back(m);
        }
        // 7 << 20 is 7 MiB of member 1's 8, and the next line takes 8 MiB of member 2's 16, while
        // member 3 keeps nearly all of its 24. The placement checks below depend on these
        // proportions, so change sizes and fillers together.
        cp2vfs_test::write_file(at(1, "filler"), std::string(7 << 20, 'f'));
        cp2vfs_test::write_file(at(2, "filler"), std::string(8 << 20, 'f'));
        // The folder exists on members 1 and 3 but not on 2, with a different file in each, so a
        // listing of it is complete only if the pool merges both.
        fs::create_directories(at(1, "docs"));
        fs::create_directories(at(3, "docs"));
        cp2vfs_test::write_file(at(1, "docs/old.txt"), "old");
        cp2vfs_test::write_file(at(3, "docs/three.txt"), "three");

        std::vector<std::uint8_t> descriptor;
        ASSERT_FALSE(qx_failed(vpcore_descriptor_build(outline, &descriptor)));
        ASSERT_FALSE(qx_failed(qx_vpcore_create(nullptr, member_sink, nullptr, nullptr, nullptr, &sink)));
        ASSERT_FALSE(qx_failed(qx_vpcore_add_pool(sink, descriptor)));
        const QXGUID machine = numbered(0x77);
        qx_cp_vol_properties* properties = nullptr;
        // The connection fills volume, which the later calls need, and hands out a properties
        // block that the caller has to free. The tests don't use the block, so it is freed at
        // once.
        ASSERT_EQ(
            qx_cp_volume_connect(sink, outline.pool_guid.bytes, nullptr, machine.bytes, &volume, &properties),
            qx_success());
        qx_memory_deallocate(properties);
    }
    // Takes things down in the reverse order: handles and connection, pool, pool sink, the volumes
    // of the member sink, that sink, the context, and the mounts last because everything before
    // them works on their files.
    void TearDown() override
    {
        // googletest runs TearDown even after a fatal failure in SetUp, so the pool sink may never
        // have been created.
        if (sink != nullptr) {
            close_all_and_disconnect();
            const QXGUID g = numbered(0xA5);
            qx_vpcore_remove_pool(sink, &g);
            EXPECT_FALSE(qx_failed(qx_vpcore_destroy(sink)));
        }
        for (std::uint8_t i = 1; i <= 3; ++i) {
            const QXGUID g = numbered(i);
            // int(i) makes the message show a number; a uint8_t would be printed as a character.
            EXPECT_TRUE(qx_succeeded(qx_cp2vfs_remove_volume(member_sink, g.bytes))) << "member " << int(i);
        }
        qx_cp2vfs_destroy_sink(member_sink);
        qx_cp_context_uninit();
        members.clear();
    }

    // Turns a member number from 1 to 3 and a path within the pool into the real path on that
    // mount, so tests can look or act behind the pool's back. Member 0 would index before the
    // vector's start.
    std::string at(int member, const std::string& path) const { return members[member - 1]->at(path); }
    // Asks the mounts directly, not the pool, and returns the member numbers in ascending order.
    // Empty means the name is on no member. symlink_status does not follow links, so a link whose
    // target is missing still counts as present.
    std::vector<int> holders(const std::string& path) const
    {
        std::vector<int> out;
        for (int i = 1; i <= 3; ++i)
            if (fs::exists(fs::symlink_status(at(i, path))))
                out.push_back(i);
        return out;
    }
    // A failed read fails the test.
    std::string read(qx_cp_handle h)
    {
        // This overload hides the base class's read, so a test that expects a read to fail must
        // call PoolVolumeCalls::read itself and look at the result.
        qx_result r = qx_success();
        std::string out = PoolVolumeCalls::read(h, &r);
        // EXPECT rather than ASSERT, because googletest's fatal assertions only work in functions
        // returning void.
        EXPECT_TRUE(qx_succeeded(r));
        return out;
    }
    // The names of a folder, sorted.
    std::vector<std::string> list(const std::string& path)
    {
        std::vector<std::string> names = PoolVolumeCalls::list(path);
        std::sort(names.begin(), names.end());
        return names;
    }

    qx_cp_sink* member_sink = nullptr;
    // Owns the mounts; the entry at index i is member i + 1.
    std::vector<std::unique_ptr<Mount>> members;
};

// Follows one file through create, write, rename and remove, checking after the steps that matter
// which mounts really hold it.
TEST_F(PoolOverMembers, FileLivesOnOneMemberFromCreateToRemove)
{
    ASSERT_EQ(create("r.txt"), qx_success());
    EXPECT_EQ(holders("r.txt"), std::vector<int>{3});
    ASSERT_EQ(create("docs/a.txt"), qx_success());
    // Only the count is pinned here, not the member: docs is already on two of them. The test
    // finds the actual home further down.
    EXPECT_EQ(holders("docs/a.txt").size(), 1u);
    // The existing file is on member 1 only, so the pool has to notice the name wherever it lies
    // and not just on the member it would pick for a new file. The next check shows that no second
    // copy appeared elsewhere.
    EXPECT_TRUE(qx_is_code(create("docs/old.txt"), QX_CODE_ALREADY_EXISTS));
    EXPECT_EQ(holders("docs/old.txt"), std::vector<int>{1});

    qx_cp_handle a = must_open("docs/a.txt");
    ASSERT_EQ(write(a, "hello pool"), qx_success());
    // Writes 4 bytes at offset 6, over "pool" in "hello pool", so the length stays 10 and the
    // result is "hello POOL".
    ASSERT_EQ(write(a, "POOL", 6), qx_success());
    EXPECT_EQ(read(a), "hello POOL");
    const int home = holders("docs/a.txt").front();
    EXPECT_EQ(cp2vfs_test::read_file(at(home, "docs/a.txt")), "hello POOL");

    EXPECT_EQ(list("docs"), (std::vector<std::string>{"a.txt", "old.txt", "three.txt"}));
    const auto root = list("");
    // docs lies on members 1 and 3, yet the merged root must show it once.
    EXPECT_EQ(std::count(root.begin(), root.end(), "docs"), 1);

    // The rename goes through the handle that is still open. The file must stay on its home
    // member: only the name changes, and nothing is copied to another mount.
    ASSERT_EQ(qx_cp_rename(sink, volume, nullptr, cp("docs/b.txt").c_str(), 0, a, kNone), qx_success());
    close(a);
    EXPECT_TRUE(holders("docs/a.txt").empty());
    EXPECT_EQ(holders("docs/b.txt"), std::vector<int>{home});
    qx_cp_handle r = must_open("r.txt");
    // With flags 0 a taken target name is refused instead of replaced, so both files are still
    // there for the removals below.
    EXPECT_TRUE(qx_is_code(qx_cp_rename(sink, volume, nullptr, cp("docs/b.txt").c_str(), 0, r, kNone),
                           QX_CODE_ALREADY_EXISTS));
    close(r);

    // The folder can only be removed once its files are gone from the members that hold it; after
    // that docs has to disappear from all of them, not just from one.
    for (const char* path : {"docs/b.txt", "docs/old.txt", "docs/three.txt", "r.txt"})
        ASSERT_EQ(remove(path), qx_success()) << path;
    ASSERT_EQ(remove("docs"), qx_success());
    EXPECT_TRUE(holders("docs").empty());
}

// A create asked for its object (key 304) hands it back open as asked, with
// the attributes the member read of it on the way (key 305), also where the
// member first had to make the parent folder; an existing name hands back
// nothing.
TEST_F(PoolOverMembers, ACreateHandsBackItsObjectOpenAsAsked)
{
    fs::create_directories(at(1, "proj")); // only on the full member: the new file goes elsewhere
    struct Case {
        const char* path;
        std::uint32_t kind;
        std::uint32_t flags;
        bool lookup_only;
        mode_t format;
    };
    const Case cases[] = {
        {"docs/new.txt", QX_CP_OBJECT_FILE, QX_CP_OPEN_WRITE, false, S_IFREG},
        {"proj/deep.txt", QX_CP_OBJECT_FILE, QX_CP_OPEN_WRITE, false, S_IFREG},
        {"docs/sub", QX_CP_OBJECT_FOLDER, QX_CP_OPEN_READ, true, S_IFDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        qx_cp_context call = nullptr;
        ASSERT_TRUE(qx_succeeded(qx_cp_context_create(&call)));
        // Carries data both ways: flags says how the object is to be opened, and handle is filled
        // in by the create.
        qx_cp_posix_created created;
        created.flags = c.flags;
        qx_cp_posix_seen seen;
        // The context is given the addresses of created and seen, and the answers are read from
        // these same variables after the create, so both must stay alive as long as the context is
        // used.
        ASSERT_TRUE(qx_succeeded(qx_cp_context_set(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_CREATED,
                                                   &created, sizeof created, 0)));
        ASSERT_TRUE(qx_succeeded(
            qx_cp_context_set(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_SEEN, &seen, sizeof seen, 0)));
        if (c.lookup_only) {
            ASSERT_TRUE(
                qx_succeeded(qx_cp_context_set_flag(call, QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_LOOKUP_ONLY)));
        }

        ASSERT_EQ(create(c.path, c.kind, call), qx_success());
        ASSERT_FALSE(qx_cp_handle_is_null(created.handle));
        ASSERT_EQ(holders(c.path).size(), 1u);
        const int home = holders(c.path).front();
        // filled tells whether the record was written at all, so it is checked before the record
        // is decoded.
        ASSERT_TRUE(seen.filled);
        EXPECT_EQ(qx_cp_posix_stat_decode(seen.record).mode & S_IFMT, c.format);
        if (c.kind == QX_CP_OBJECT_FILE) {
            // Open for writing only, as asked: the write lands, a read is refused.
            EXPECT_EQ(write(created.handle, "made open"), qx_success());
            EXPECT_EQ(cp2vfs_test::read_file(at(home, c.path)), "made open");
            // Uses the base class's read with its own result, since the fixture's version would
            // turn the expected refusal into a test failure.
            qx_result r = qx_success();
            PoolVolumeCalls::read(created.handle, &r);
            EXPECT_TRUE(qx_failed(r));
        } else {
            EXPECT_TRUE(list_open(created.handle).empty());
        }
        // The handle handed back belongs to the caller, who closes it like one from an ordinary
        // open.
        EXPECT_TRUE(qx_succeeded(qx_cp_close(sink, volume, nullptr, created.handle)));

        // The same context serves the second create. Without this reset the handle from the first
        // one would still be there and the null check below would fail.
        created.handle = qx_g_handle_invalid_value;
        EXPECT_TRUE(qx_is_code(create(c.path, c.kind, call), QX_CODE_ALREADY_EXISTS));
        EXPECT_TRUE(qx_cp_handle_is_null(created.handle));
        qx_cp_context_destroy(call);
    }
    // Placed off the full member that holds "proj": its folder was made there first.
    ASSERT_EQ(holders("proj/deep.txt").size(), 1u);
    EXPECT_NE(holders("proj/deep.txt").front(), 1);
}

// The folder is on all three mounts but is opened once, through the pool. Each change made through
// that single handle is then looked up on the mounts themselves.
TEST_F(PoolOverMembers, AttributesAndExtendedAttributesReachEveryMemberOfAFolder)
{
    for (int i : {1, 2, 3})
        fs::create_directories(at(i, "shared"));
    qx_cp_handle shared = must_open("shared");
    qx_cp_attr_info info{};
    info.modification_time = 424242;
    info.object_type = QX_CP_OBJECT_FOLDER;
    qx_cp_attr* record = nullptr;
    ASSERT_EQ(qx_cp_attr_allocate(&info, false, &record), qx_success());
    // The mask names the modification time alone, so the zeroed fields of the record are not a
    // request to set anything else.
    EXPECT_EQ(qx_cp_set_attr(sink, volume, nullptr, QX_CP_ATTR_SET_MODIFICATION_TIME, record, shared),
              qx_success());
    qx_memory_deallocate(record);
    for (int i : {1, 2, 3}) {
        struct stat st {};
        ASSERT_EQ(stat(at(i, "shared").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 424242) << "member " << i;
    }

    // The call hands out an allocated table of functions. It is freed at the end of the test,
    // after the last call through it.
    void* table = nullptr;
    ASSERT_EQ(qx_cp_get_extension(sink, QX_CP_EXTENSION_EATTR, &table), qx_success());
    auto* eattr = static_cast<qx_cp_eattr_sink*>(table);
    const std::string blue = "blue";
    // The value travels as an integer address plus a length: "blue" is 4 bytes without a
    // terminating zero, and so getxattr must report 4 on each member.
    ASSERT_EQ(eattr->set_eattr(eattr->context, volume, nullptr, "user.tag", QX_CP_MEMTYPE_KERNEL,
                               reinterpret_cast<std::uint64_t>(blue.data()), shared, blue.size()),
              qx_success());
    for (int i : {1, 2, 3}) {
        char value[8] = {};
        EXPECT_EQ(getxattr(at(i, "shared").c_str(), "user.tag", value, sizeof value), 4) << "member " << i;
    }
    ASSERT_EQ(eattr->remove_eattr(eattr->context, volume, nullptr, "user.tag", shared), qx_success());
    char value[8];
    // getxattr returns a negative number once the attribute is gone.
    EXPECT_LT(getxattr(at(2, "shared").c_str(), "user.tag", value, sizeof value), 0);
    qx_memory_deallocate(table);
}

// Provokes two failures that arise on a member, a full disk and a file deleted outside the pool,
// and checks the code that reaches the caller.
TEST_F(PoolOverMembers, AFullMemberAndAVanishedObjectAnswerAsTheMemberDoes)
{
    ASSERT_EQ(create("big.bin"), qx_success());
    ASSERT_EQ(holders("big.bin"), std::vector<int>{3});
    qx_cp_handle big = must_open("big.bin");
    // 25 MiB is more than the whole 24 MiB of member 3, the largest, so the write cannot fit
    // however little else is stored there.
    EXPECT_TRUE(qx_is_code(write(big, std::string(25 << 20, 'b')), QX_CODE_NO_SPACE))
        << "ENOSPC from the member";
    close(big);

    ASSERT_EQ(create("vanish.txt"), qx_success());
    qx_cp_handle vanish = must_open("vanish.txt");
    ASSERT_EQ(holders("vanish.txt").size(), 1u);
    fs::remove(at(holders("vanish.txt").front(), "vanish.txt")); // as another program would
    qx_cp_attr* rec = nullptr;
    // The handle was opened before the file was deleted; asking through it must report a failure,
    // not attributes remembered from earlier.
    const qx_result r = qx_cp_get_attr(sink, volume, nullptr, &rec, vanish);
    EXPECT_TRUE(qx_failed(r)) << std::hex << r;
    qx_memory_deallocate(rec);
    close(vanish);
    qx_cp_handle gone;
    const qx_result again = open("vanish.txt", &gone);
    EXPECT_TRUE(qx_is_code(again, QX_CODE_DOES_NOT_EXIST)) << std::hex << again;
}

// A folder made on another member to hold a new object (by create or by
// rename) keeps the mode, owner and group the pool shows for that name.
TEST_F(PoolOverMembers, FoldersMadeForANewObjectKeepTheShownModeAndOwner)
{
    struct Shown {
        const char* path;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    // Parents come before their children because mkdir makes one level at a time. The modes and
    // owners all differ, so a folder that took its parent's values or a default would show up.
    const Shown shown[] = {{"proj", 0750, 4321, 8765},
                           {"proj/sub", 0710, 1111, 2222},
                           {"keep", 0700, 77, 78},
                           {"keep/inner", 0751, 0, 99}};
    for (const auto& f : shown) {
        ASSERT_EQ(mkdir(at(1, f.path).c_str(), 0755), 0) << f.path;
        ASSERT_EQ(chown(at(1, f.path).c_str(), f.uid, f.gid), 0);
        // chmod comes last and sets the exact mode, since the mode given to mkdir is cut by the
        // umask.
        ASSERT_EQ(chmod(at(1, f.path).c_str(), f.mode), 0);
    }

    // Member 1 is over its soft limit: both objects land elsewhere.
    ASSERT_EQ(create("proj/sub/file"), qx_success());
    ASSERT_EQ(create("loose.txt"), qx_success());
    const std::vector<int> created = holders("proj/sub/file");
    ASSERT_EQ(created.size(), 1u);
    ASSERT_NE(created.front(), 1);
    const std::vector<int> loose = holders("loose.txt");
    ASSERT_EQ(loose.size(), 1u);
    ASSERT_NE(loose.front(), 1);
    qx_cp_handle h = must_open("loose.txt");
    // keep/inner exists only on member 1 while the file is elsewhere, so the rename has to make
    // both folders on the file's member first. The check on holders below shows that the file
    // itself did not move.
    ASSERT_EQ(qx_cp_rename(sink, volume, nullptr, cp("keep/inner/loose.txt").c_str(), 0, h, kNone),
              qx_success());
    close(h);
    ASSERT_EQ(holders("keep/inner/loose.txt"), loose);

    for (const auto& f : shown) {
        // The proj folders were made where the create put its file, the keep folders where the
        // renamed file lives; these can be different members.
        const int member = std::string(f.path).starts_with("proj") ? created.front() : loose.front();
        struct stat st {};
        ASSERT_EQ(lstat(at(member, f.path).c_str(), &st), 0) << f.path;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << f.path;
        // The mask drops the file type and keeps the permission bits: 040750 & 07777 is 0750.
        EXPECT_EQ(st.st_mode & 07777, f.mode) << f.path;
        EXPECT_EQ(st.st_uid, f.uid) << f.path;
        EXPECT_EQ(st.st_gid, f.gid) << f.path;
    }
}

} // namespace

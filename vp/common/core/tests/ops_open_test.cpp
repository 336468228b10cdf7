// Opening, reading, writing and closing pool objects over 1, 2 and 3
// members; the pool's connect and disconnect; its summed volume attributes.
#include <gtest/gtest.h>

#include <cerrno>

#include "cp/qx_cp_records.h"
#include "ops_fixture.h"
#include "vpcore_revalidate.h"

namespace {

using namespace talvek::vpcore::test::ops;

// Plain fixture for the TEST_F cases. GoogleTest does not let TEST_F and TEST_P share one suite,
// so the parameterised test below has a fixture of its own.
class OpsOpen : public OpsPool {};

// A file that lives on member `on` of an `n`-member pool is found there,
// read, written and closed without touching the other members.
struct Placement {
    std::uint32_t n, on;
};
// GoogleTest finds this by argument-dependent lookup and prints the parameter with it when a test
// fails, so Placement{3, 2} reads "of3on2" instead of a dump of its bytes.
void PrintTo(const Placement& c, std::ostream* out)
{
    *out << "of" << c.n << "on" << c.on;
}
class OpsOpenFile : public OpsPool, public ::testing::WithParamInterface<Placement> {};

TEST_P(OpsOpenFile, IsUsedWhereItLives)
{
    const Placement c = GetParam();
    build(c.n);
    ASSERT_FALSE(qx_failed(members.put_file(member_id(c.on), "docs/a.txt", "hello")));

    vpcore_pool_file* f = open("docs/a.txt");
    ASSERT_NE(f, nullptr) << last;
    // The pool file holds a native file on just the member that has the object, whichever place
    // that member takes in the order.
    EXPECT_EQ(members_of(f), std::vector<std::uint32_t>{c.on});
    EXPECT_EQ(f->flags, VPCORE_POOL_FILE_FILE);
    EXPECT_EQ(f->object_id, id_of("docs/a.txt"));
    EXPECT_EQ(read(f), "hello");
    // Offset 5 is the length of "hello", so the write appends: 5 + 6 bytes give "hello world". The
    // result is checked on the member itself and then through the pool file.
    EXPECT_EQ(write(f, 5, " world"), qx_success());
    EXPECT_EQ(members.file_data(member_id(c.on), "docs/a.txt"), "hello world");
    EXPECT_EQ(read(f), "hello world");
    close(f);
    EXPECT_EQ(members.open_handles(), 0u);
    // Only writes are checked on the other members; whether the open asked them for the name is
    // not looked at.
    for (std::uint32_t m = 1; m <= c.n; ++m) {
        if (m != c.on) {
            EXPECT_TRUE(members.calls(SinkOp::write, member_id(m)).empty());
        }
    }
}

// Covers a pool of one, both places in a pool of two, and the middle and last places in a pool of
// three.
INSTANTIATE_TEST_SUITE_P(MembersAndPlaces, OpsOpenFile,
                         ::testing::Values(Placement{1, 1}, Placement{2, 1}, Placement{2, 2}, Placement{3, 2},
                                           Placement{3, 3}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // suffixes and needs each to be unique, hence "of3on2" and no
                             // separator signs.
                             return "of" + std::to_string(info.param.n) + "on" +
                                    std::to_string(info.param.on);
                         });

TEST_F(OpsOpen, FolderMergesOnlyTheMembersWithAFolder)
{
    build(3);
    members.put_folder(member_id(1), "a");
    // The file sits between the two folders in member order, so the open has to pass over it and
    // still reach member 3.
    members.put_file(member_id(2), "a", "not a folder");
    members.put_folder(member_id(3), "a");

    vpcore_pool_file* a = open("a");
    ASSERT_NE(a, nullptr) << last;
    EXPECT_EQ(members_of(a), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(a->flags, VPCORE_POOL_FILE_FOLDER);

    vpcore_pool_file* root = open("");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(members_of(root), (std::vector<std::uint32_t>{1, 2, 3}));
    // The root carries both flags and the fixed root id, while "a" has the folder flag alone.
    EXPECT_EQ(root->flags, VPCORE_POOL_FILE_ROOT | VPCORE_POOL_FILE_FOLDER);
    EXPECT_EQ(root->object_id, QX_OBJECT_ID_ROOT);

    // A name under a parent, and the parent itself again.
    vpcore_pool_file* child_of_root = open("a", QX_CP_OPEN_READ, root);
    ASSERT_NE(child_of_root, nullptr) << last;
    EXPECT_EQ(child_of_root->object_id, a->object_id);
    EXPECT_EQ(members_of(child_of_root), (std::vector<std::uint32_t>{1, 3}));

    vpcore_pool_file* again = nullptr;
    qx_rwlock_lock_read(pool->pool_lock);
    // A null name with a parent opens the parent itself, so the new pool file must match it in id
    // and flags. The call is made under the pool's read lock.
    EXPECT_EQ(vpcore_open_internal(core, pool, nullptr, a, nullptr, QX_CP_OPEN_READ, &again), qx_success());
    qx_rwlock_unlock_read(pool->pool_lock);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->object_id, a->object_id);
    EXPECT_EQ(again->flags, a->flags);
    close(again);
}

TEST_F(OpsOpen, RefusedOpens)
{
    build(2);
    members.put_file(member_id(2), "f", "x");

    EXPECT_EQ(open("missing"), nullptr);
    // Either code is accepted for a name that no member has.
    EXPECT_TRUE(qx_is_code(last, QX_CODE_DOES_NOT_EXIST) || qx_is_code(last, QX_CODE_ON_NO_MEMBER)) << last;

    // A member that fails for another reason stops the open with its own answer.
    members.inject(member_id(2), SinkOp::open, "f", errno_of(EACCES), 1);
    // The injected failure is used up by this open, so the later open of "f" with a stream name is
    // refused for the stream and not for this.
    EXPECT_EQ(open("f"), nullptr);
    EXPECT_EQ(last, errno_of(EACCES));

    // ".." of the pool's root would lead out of the members.
    vpcore_pool_file* root = open("");
    ASSERT_NE(root, nullptr);
    // Opening the root already opened it on the members. Clearing the log here lets the check
    // below prove that ".." was refused before any member was asked.
    members.clear_calls();
    EXPECT_EQ(open("..", QX_CP_OPEN_READ, root), nullptr);
    EXPECT_TRUE(qx_is_code(last, QX_CODE_INVALID_ARGUMENT)) << last;
    EXPECT_EQ(calls_of(SinkOp::open), std::vector<std::string>{});
    // An open root holds a handle on both members, so it must be closed before the handle count at
    // the end can be 0.
    close(root);

    // A stream on a pool without named streams.
    qx_cp_context call = nullptr;
    ASSERT_EQ(qx_cp_context_create(&call), qx_success());
    ASSERT_EQ(qx_cp_context_set_string(call, QX_CP_STREAM_EXTENSION_CP_CONTEXT_KEY_STREAM_NAME,
                                       QX_CP_RESOURCE_FORK_STREAM_NAME),
              qx_success());
    EXPECT_EQ(open("f", QX_CP_OPEN_READ, nullptr, call), nullptr);
    EXPECT_TRUE(qx_is_code(last, QX_CODE_INVALID_ARGUMENT)) << last;
    qx_cp_context_destroy(call);
    EXPECT_EQ(members.open_handles(), 0u);
}

TEST_F(OpsOpen, NamedStreamOfAFile)
{
    build(3);
    // Turned on after the build, this flag is what lets the stream name through; without it the
    // same kind of open is refused, as in RefusedOpens.
    pool->extension_flags |= QX_CP_EXTENSION_FLAG_STREAM;
    members.put_file(member_id(3), "f", "data");
    members.put_resource_fork(member_id(3), "f", "fork");
    qx_cp_context call = nullptr;
    ASSERT_EQ(qx_cp_context_create(&call), qx_success());
    ASSERT_EQ(qx_cp_context_set_string(call, QX_CP_STREAM_EXTENSION_CP_CONTEXT_KEY_STREAM_NAME,
                                       QX_CP_RESOURCE_FORK_STREAM_NAME),
              qx_success());
    vpcore_pool_file* fork = open("f", QX_CP_OPEN_READ, nullptr, call);
    // The context is needed only for the open itself: the stream is read further down, after the
    // context is gone.
    qx_cp_context_destroy(call);
    ASSERT_NE(fork, nullptr) << last;
    EXPECT_EQ(members_of(fork), std::vector<std::uint32_t>{3});
    EXPECT_NE(fork->flags & VPCORE_POOL_FILE_STREAM, 0u);
    std::uint64_t stream_id = 0;
    // A stream has its own object id, kept in the id map under the file's id and the stream's
    // name, and the pool file must carry that id and not the file's.
    ASSERT_EQ(qx_object_id_map_get_id_by_name(pool->id_map, id_of("f"), QX_CP_RESOURCE_FORK_STREAM_NAME,
                                              &stream_id),
              qx_success());
    EXPECT_EQ(fork->object_id, stream_id);
    EXPECT_EQ(read(fork), "fork");
}

// A pool file whose object vanished from its member answers QX_CODE_STALE to every
// forwarded operation until it is closed.
TEST_F(OpsOpen, StalePoolFileAnswers201)
{
    build(2);
    members.put_file(member_id(2), "f", "x");
    vpcore_pool_file* f = open("f");
    ASSERT_NE(f, nullptr);
    // A remount that drops member 2 by force closes the file's object there.
    vpcore_pool_outline outline;
    // Same pool and settings, but only member 1 is listed. Force is set because "f" is still open
    // on member 2.
    outline.pool_guid = pool_guid();
    outline.name = "Pool";
    outline.settings = pool->settings;
    outline.force = 1;
    outline.members.push_back({guid_of(member_id(1)), "/mnt/m1", 1, VPCORE_MEMBER_TYPE_LOCAL, 0, 90, ""});
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(vpcore_descriptor_build(outline, &bytes), qx_success());
    const QXGUID g = pool_guid();
    ASSERT_EQ(qx_vpcore_set_pool_content(pool_sink, &g, bytes), qx_success());
    // The pool file outlives its native files; having none left is the state in which the calls
    // below answer stale.
    ASSERT_TRUE(f->native_files.empty());

    // The read helper gives an empty string on failure, which an empty file would give too, so the
    // code in `last` is what tells them apart.
    EXPECT_EQ(read(f), "");
    EXPECT_TRUE(qx_is_code(last, QX_CODE_STALE));
    EXPECT_TRUE(qx_is_code(write(f, 0, "x"), QX_CODE_STALE));
    qx_cp_attr* attr = nullptr;
    qx_rwlock_lock_read(pool->pool_lock);
    EXPECT_TRUE(qx_is_code(vpcore_get_attr_internal(core, pool, nullptr, f, &attr), QX_CODE_STALE));
    EXPECT_TRUE(
        qx_is_code(vpcore_set_attr_internal(core, pool, nullptr, f, QX_CP_ATTR_SET_MODIFICATION_TIME, attr),
                   QX_CODE_STALE));
    EXPECT_TRUE(qx_is_code(vpcore_remove_internal(core, pool, nullptr, f), QX_CODE_STALE));
    std::uint32_t count = 10;
    std::uint64_t size = 0;
    void* buffer = nullptr;
    EXPECT_TRUE(
        qx_is_code(vpcore_enumerate_internal(core, pool, nullptr, f, &count, &size, &buffer), QX_CODE_STALE));
    // A failed listing hands out no buffer, so there is nothing to free.
    EXPECT_EQ(buffer, nullptr);
    EXPECT_TRUE(qx_is_code(vpcore_rewind_internal(core, pool, nullptr, f), QX_CODE_STALE));
    qx_rwlock_unlock_read(pool->pool_lock);
}

TEST_F(OpsOpen, WriteOutOfSpaceKeepsItsCodeAndMarksTheMemberFull)
{
    build(2);
    members.put_file(member_id(2), "f", "");
    vpcore_pool_file* f = open("f");
    ASSERT_NE(f, nullptr);
    // Set before the failing write, so that the free space reported below can be recognised as
    // this member's.
    members.set_space(member_id(2), 1000, 123);
    members.inject(member_id(2), SinkOp::write, "f", errno_of(ENOSPC), 1);
    EXPECT_TRUE(qx_is_code(write(f, 0, "data"), QX_CODE_NO_SPACE));

    const QXGUID g = pool_guid();
    const QXGUID m2 = guid_of(member_id(2));
    std::uint64_t free_bytes = 0;
    ASSERT_EQ(vpcore_get_and_reset_volume_disk_full_status(core, &g, &m2, &free_bytes), qx_success());
    // The full mark carries member 2's own free space, the 123 set above.
    EXPECT_EQ(free_bytes, 123u);
}

TEST_F(OpsOpen, AttributesOfThePoolFile)
{
    build(3);
    members.put_folder(member_id(2), "d");
    members.put_folder(member_id(3), "d");
    vpcore_pool_file* d = open("d");
    ASSERT_NE(d, nullptr);

    qx_cp_attr* attr = nullptr;
    qx_rwlock_lock_read(pool->pool_lock);
    ASSERT_EQ(vpcore_get_attr_internal(core, pool, nullptr, d, &attr), qx_success());
    qx_rwlock_unlock_read(pool->pool_lock);
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->object_type, QX_CP_OBJECT_FOLDER);
    // The call log was not cleared after the open, so the one call is the open's. A second would
    // mean that reading the attributes asks every copy instead of the first one.
    EXPECT_EQ(members.calls(SinkOp::get_attr, member_id(3)).size(), 1u) << "only the open asked member 3";

    // Every member gets the change; the first refusal is the answer.
    attr->modification_time = 4242;
    members.clear_calls();
    // The refusal comes from the first member in order, so seeing "m3:d" in the log proves that
    // the walk goes on after a failure.
    members.inject(member_id(2), SinkOp::set_attr, "d", errno_of(EACCES), 1);
    qx_rwlock_lock_read(pool->pool_lock);
    EXPECT_EQ(vpcore_set_attr_internal(core, pool, nullptr, d, QX_CP_ATTR_SET_MODIFICATION_TIME, attr),
              errno_of(EACCES));
    qx_rwlock_unlock_read(pool->pool_lock);
    EXPECT_EQ(calls_of(SinkOp::set_attr), (std::vector<std::string>{"m2:d", "m3:d"}));
    // The change stays on member 3 although the caller got an error: nothing is rolled back.
    EXPECT_EQ(members.times(member_id(3), "d")->modification, 4242u);
    // The record from the get belongs to the caller, who frees it after its last use in the set.
    qx_memory_deallocate(attr);
}

TEST_F(OpsOpen, VolumeAttributesAreSummed)
{
    build(2);
    members.set_space(member_id(1), 100, 10);
    members.set_space(member_id(2), 300, 30);
    qx_cp_vol_attr* attr = nullptr;
    ASSERT_EQ(vpcore_get_vol_attr_internal(core, pool, nullptr, &attr), qx_success());
    std::uint64_t total = 0, free_bytes = 0;
    const qx_char* name = nullptr;
    ASSERT_EQ(qx_cp_vol_attr_decode(attr, attr->record_size, &total, &free_bytes, &name), qx_success());
    // 100 + 300 in total and 10 + 30 free.
    EXPECT_EQ(total, 400u);
    EXPECT_EQ(free_bytes, 40u);
    EXPECT_STREQ(name, "Pool");
    // The record's size follows the name: 49 + 4 characters of "Pool" = 53.
    EXPECT_EQ(attr->record_size, 49u + 4u);
    qx_memory_deallocate(attr);

    members.inject(member_id(2), SinkOp::get_vol_attr, std::nullopt, errno_of(EIO), 1);
    // The old pointer was just freed; resetting it makes the null check below mean that the failed
    // call returned no record.
    attr = nullptr;
    // One failing member fails the whole call; member 1's numbers are not passed off as the
    // pool's.
    EXPECT_EQ(vpcore_get_vol_attr_internal(core, pool, nullptr, &attr), errno_of(EIO));
    EXPECT_EQ(attr, nullptr);

    EXPECT_TRUE(
        qx_is_code(vpcore_set_vol_attr_internal(core, pool, nullptr, 0, nullptr), QX_CODE_ACCESS_DENIED));
}

TEST_F(OpsOpen, ConnectIsAllOrNothing)
{
    build(3);
    EXPECT_TRUE(qx_is_code(connect(), QX_CODE_ALREADY_CONNECTED)) << "already connected";
    // Still one connection each: the refused second connect added none.
    for (std::uint32_t m = 1; m <= 3; ++m)
        EXPECT_EQ(members.connections(member_id(m)), 1u);

    ASSERT_EQ(disconnect(), qx_success());
    for (std::uint32_t m = 1; m <= 3; ++m)
        EXPECT_EQ(members.connections(member_id(m)), 0u);
    EXPECT_EQ(disconnect(), qx_success()) << "not connected: nothing to do";

    // The third member refuses: the first two are let go again.
    members.inject(member_id(3), SinkOp::volume_connect, std::nullopt, errno_of(EIO), 1);
    EXPECT_EQ(connect(), errno_of(EIO));
    EXPECT_FALSE(pool->connected);
    for (std::uint32_t m = 1; m <= 3; ++m)
        EXPECT_EQ(members.connections(member_id(m)), 0u);
    // The rollback also has to clear the stored volumes, not just disconnect them, or the entries
    // would point at connections that are gone.
    for (const auto& e : pool->native_volumes->entries)
        EXPECT_EQ(e.volume, nullptr);

    // The injected refusal was for one call, so the same pool now connects, which shows that the
    // rollback left it usable.
    EXPECT_EQ(connect(), qx_success());
    EXPECT_TRUE(pool->connected);
}

TEST_F(OpsOpen, DisconnectClosesOpenFilesAndEveryMember)
{
    build(3);
    members.put_folder(member_id(1), "d");
    members.put_folder(member_id(3), "d");
    members.put_file(member_id(2), "f", "x");
    // These pool files are left open on purpose, so that closing them falls to the disconnect.
    ASSERT_NE(open("d"), nullptr);
    ASSERT_NE(open("f"), nullptr);
    ASSERT_NE(open(""), nullptr);
    // "d" is open on 2 members, "f" on 1 and the root on 3: 2 + 1 + 3 = 6.
    EXPECT_EQ(members.open_handles(), 6u);

    // The failing member is the middle one, so the walk must go past it to reach member 3.
    members.inject(member_id(2), SinkOp::volume_disconnect, std::nullopt, errno_of(EIO), 1);
    EXPECT_EQ(disconnect(), errno_of(EIO));
    EXPECT_FALSE(pool->connected);
    EXPECT_EQ(pool->open_files, nullptr);
    EXPECT_EQ(members.open_handles(), 0u);
    // Each member was asked once despite the failure. The connection counts below leave out member
    // 2, whose disconnect was the one that failed.
    EXPECT_EQ(members.calls(SinkOp::volume_disconnect).size(), 3u);
    EXPECT_EQ(members.connections(member_id(1)), 0u);
    EXPECT_EQ(members.connections(member_id(3)), 0u);
}

} // namespace

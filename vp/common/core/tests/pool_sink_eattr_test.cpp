// The pool's extended attributes: reads from the first member that holds the
// object, writes to every member, the first failure reported after the walk,
// the `user.` namespace only, and the root's Finder information kept
// invisible on the members while the pool shows it visible.
#include <sys/uio.h>

#include <array>

#include "pool_sink_fixture.h"
#include "qx/qx_uio.h"

namespace {

using namespace talvek::vpcore::test::pool_sink;

// Exercises the pool's extended-attribute table against three in-memory members and compares two
// views: what a caller sees through the table and what each member really stores. The fixture
// builds and connects the pool, fetches the table and puts a folder on all three members. Each
// test then opens a handle through the pool and passes it to the table's calls. Values are
// planted, and failures injected, directly on the members, so a difference between the two views
// comes from the pool itself.
constexpr const char* kFinderInfo = VPCORE_FINDER_INFO_EATTR_NAME;

// 32 bytes of Finder information with `flags` in byte 8.
std::string finder_info(std::uint8_t flags)
{
    // Zero-filled to the full 32 bytes, so two values built with the same flags compare equal as
    // whole strings, embedded NULs included.
    std::string v(32, '\0');
    v[0] = 'T';
    v[8] = char(flags);
    return v;
}

// Owns the table that get_extension hands out: SetUp obtains it once the pool is connected and
// TearDown frees it. The helpers wrap the kernel-memory form of each call; tests of other forms
// call the table directly.
class PoolSinkEattr : public PoolSinkTest {
  protected:
    void SetUp() override
    {
        PoolSinkTest::SetUp();
        build();
        void* table = nullptr;
        ASSERT_EQ(qx_cp_get_extension(sink, QX_CP_EXTENSION_EATTR, &table), qx_success());
        eattr = static_cast<qx_cp_eattr_sink*>(table);
        // With the folder on all three members, a write through one pool handle has three places
        // to land.
        for (std::uint32_t id : {1u, 2u, 3u})
            members.put_folder(member_id(id), "all");
    }
    void TearDown() override
    {
        // The table is freed first, while the sink it came from still exists; the base class then
        // disconnects the pool and stops its core.
        qx_memory_deallocate(eattr);
        PoolSinkTest::TearDown();
    }

    qx_result set(const qx_cp_handle& h, const char* name, const std::string& value)
    {
        return eattr->set_eattr(eattr->context, volume, nullptr, name, QX_CP_MEMTYPE_KERNEL,
                                reinterpret_cast<std::uint64_t>(value.data()), h, value.size());
    }
    // Read into memory the pool allocates.
    qx_result get(const qx_cp_handle& h, const char* name, std::string* out)
    {
        // The address decides the form of the read. Zero, as here, asks the pool to allocate, and
        // the caller must free the result; a nonzero address names the caller's own buffer; a null
        // pointer in place of the address asks for the size alone.
        std::uint64_t value = 0, size = 0;
        qx_result r =
            eattr->get_eattr(eattr->context, volume, nullptr, name, QX_CP_MEMTYPE_KERNEL, &value, h, &size);
        if (value != 0) {
            out->assign(reinterpret_cast<const char*>(value), size);
            qx_memory_deallocate(reinterpret_cast<void*>(value));
        }
        return r;
    }
    qx_result remove_attr(const qx_cp_handle& h, const char* name)
    {
        return eattr->remove_eattr(eattr->context, volume, nullptr, name, h);
    }

    qx_cp_eattr_sink* eattr = nullptr;
};

TEST_F(PoolSinkEattr, RootFinderInfoReadsVisibleInEveryForm)
{
    // Byte 8 is 0x41 on the member for both folders. The root must show 0x01, with bit 0x40
    // cleared, while "all" must show 0x41 unchanged.
    members.put_eattr(member_id(1), "", kFinderInfo, finder_info(0x40 | 0x01));
    members.put_eattr(member_id(1), "all", kFinderInfo, finder_info(0x40 | 0x01));
    qx_cp_handle root = must_open("");

    std::string got;
    ASSERT_EQ(get(root, kFinderInfo, &got), qx_success());
    EXPECT_EQ(got, finder_info(0x01));
    // Into the caller's buffer, and its size alone.
    std::array<char, 64> buffer{};
    std::uint64_t address = reinterpret_cast<std::uint64_t>(buffer.data());
    // Size goes in as the buffer's capacity and comes back as the value's length, here 64 in and
    // 32 out.
    std::uint64_t size = buffer.size();
    ASSERT_EQ(eattr->get_eattr(eattr->context, volume, nullptr, kFinderInfo, QX_CP_MEMTYPE_KERNEL, &address,
                               root, &size),
              qx_success());
    EXPECT_EQ(std::string(buffer.data(), size), finder_info(0x01));
    size = 0;
    ASSERT_EQ(eattr->get_eattr(eattr->context, volume, nullptr, kFinderInfo, QX_CP_MEMTYPE_KERNEL, nullptr,
                               root, &size),
              qx_success());
    EXPECT_EQ(size, 32u);
    // Into a scattered buffer.
    std::array<char, 40> scattered{};
    // The split after 5 bytes puts the flags byte, offset 8, at offset 3 of the second segment, so
    // clearing the bit has to work past the first segment.
    const iovec iov[2] = {{scattered.data(), 5}, {scattered.data() + 5, 35}};
    qx_uio uio;
    qx_uio_init(&uio, iov, 2);
    address = reinterpret_cast<std::uint64_t>(&uio);
    size = scattered.size();
    ASSERT_EQ(eattr->get_eattr(eattr->context, volume, nullptr, kFinderInfo, QX_CP_MEMTYPE_UIO, &address,
                               root, &size),
              qx_success());
    EXPECT_EQ(std::string(scattered.data(), size), finder_info(0x01));
    // A buffer too small is refused, not overrun.
    std::array<char, 8> small{};
    // Eight bytes end just before the flags byte at offset 8, so clearing the bit without checking
    // the length would touch memory past this buffer.
    address = reinterpret_cast<std::uint64_t>(small.data());
    size = small.size();
    EXPECT_TRUE(qx_failed(eattr->get_eattr(eattr->context, volume, nullptr, kFinderInfo, QX_CP_MEMTYPE_KERNEL,
                                           &address, root, &size)));

    // Any other folder shows what its member holds.
    qx_cp_handle all = must_open("all");
    ASSERT_EQ(get(all, kFinderInfo, &got), qx_success());
    EXPECT_EQ(got, finder_info(0x41));
}

TEST_F(PoolSinkEattr, RootFinderInfoIsWrittenInvisibleAndCallersBytesStay)
{
    qx_cp_handle root = must_open("");
    // Covers the bit both absent and present: 0x00 is stored as 0x40 and shown as 0x00, while 0x42
    // is stored as 0x42 and shown as 0x02.
    for (std::uint8_t flags : {std::uint8_t(0x00), std::uint8_t(0x40 | 0x02)}) {
        const std::string caller = finder_info(flags);
        // The call receives a raw address, so const alone would not stop the pool from setting the
        // bit in place. The separate copy reveals such a change.
        const std::string before = caller;
        ASSERT_EQ(set(root, kFinderInfo, caller), qx_success());
        EXPECT_EQ(caller, before);
        for (std::uint32_t id : {1u, 2u, 3u})
            EXPECT_EQ(members.eattr(member_id(id), "", kFinderInfo), finder_info(flags | 0x40))
                << "member " << id;
        std::string shown;
        ASSERT_EQ(get(root, kFinderInfo, &shown), qx_success());
        EXPECT_EQ(shown, finder_info(flags & ~0x40));
    }
    // A value too short to hold the flags passes unchanged (and is not overrun).
    ASSERT_EQ(set(root, kFinderInfo, "abc"), qx_success());
    EXPECT_EQ(members.eattr(member_id(2), "", kFinderInfo), "abc");
    std::string shown;
    ASSERT_EQ(get(root, kFinderInfo, &shown), qx_success());
    EXPECT_EQ(shown, "abc");
}

TEST_F(PoolSinkEattr, OnlyTheUserNamespaceReachesTheMembers)
{
    qx_cp_handle all = must_open("all");
    // Cleared after the open, which may itself call the members, so the empty check below speaks
    // for the refused requests alone.
    members.clear_calls();
    for (const char* name :
         {"security.selinux", "trusted.x", "system.posix_acl_access", "user.", "user", ""}) {
        std::string got;
        EXPECT_EQ(set(all, name, "v"), qx_errno_to_result(EOPNOTSUPP)) << name;
        EXPECT_EQ(get(all, name, &got), qx_errno_to_result(EOPNOTSUPP)) << name;
        EXPECT_EQ(remove_attr(all, name), qx_errno_to_result(EOPNOTSUPP)) << name;
    }
    EXPECT_TRUE(members.calls().empty());

    // The listing hands out the `user.` names only, in each of its forms.
    members.put_eattr(member_id(1), "all", "user.a", "1");
    members.put_eattr(member_id(1), "all", "trusted.b", "2");
    members.put_eattr(member_id(1), "all", "user.c", "3");
    // The length is explicit because the text contains NULs: two names of six characters plus a
    // terminator each make 14 bytes.
    const std::string expected("user.a\0user.c\0", 14);
    std::uint64_t size = 0;
    ASSERT_EQ(eattr->enumerate_eattr(eattr->context, volume, nullptr, nullptr, &size, all), qx_success());
    EXPECT_EQ(size, expected.size());
    std::uint64_t names = 0;
    ASSERT_EQ(eattr->enumerate_eattr(eattr->context, volume, nullptr, &names, &size, all), qx_success());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(names), size), expected);
    qx_memory_deallocate(reinterpret_cast<void*>(names));
    std::array<char, 32> buffer{};
    names = reinterpret_cast<std::uint64_t>(buffer.data());
    size = buffer.size();
    ASSERT_EQ(eattr->enumerate_eattr(eattr->context, volume, nullptr, &names, &size, all), qx_success());
    EXPECT_EQ(std::string(buffer.data(), size), expected);
    // Nothing to list: size 0 and no memory handed out.
    qx_cp_handle root = must_open("");
    // Reset because it still holds the address of the local buffer, which would select the
    // caller's-buffer form instead of allocation.
    names = 0;
    ASSERT_EQ(eattr->enumerate_eattr(eattr->context, volume, nullptr, &names, &size, root), qx_success());
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(names, 0u);
}

TEST_F(PoolSinkEattr, WritesPassAFailingMemberAndReportTheFirstFailure)
{
    qx_cp_handle all = must_open("all");
    // Both failures happen once. Member 2 fails before member 3, so EACCES is the answer, and
    // member 1 keeps the value already written: nothing is rolled back.
    members.inject(member_id(2), SinkOp::set_eattr, "all", qx_errno_to_result(EACCES), 1);
    members.inject(member_id(3), SinkOp::set_eattr, "all", qx_errno_to_result(ENOSPC), 1);
    EXPECT_EQ(set(all, "user.k", "v"), qx_errno_to_result(EACCES));
    EXPECT_EQ(members.eattr(member_id(1), "all", "user.k"), "v");
    EXPECT_FALSE(members.eattr(member_id(2), "all", "user.k").has_value());
    // The member out of space is recorded as full.
    const QXGUID pg = the_pool_guid();
    const QXGUID m3 = guid_of(member_id(3));
    // ENOSPC never reaches the caller here, because EACCES came first, yet it must still be
    // recorded against member 3.
    std::uint64_t free_bytes = VPCORE_NO_DISK_FULL;
    ASSERT_EQ(vpcore_get_and_reset_volume_disk_full_status(pool->core, &pg, &m3, &free_bytes), qx_success());
    EXPECT_NE(free_bytes, VPCORE_NO_DISK_FULL);

    // The injected failures are used up, so this write gives every member the attribute before the
    // removal is tested.
    ASSERT_EQ(set(all, "user.k", "v"), qx_success());
    // Failing the first member shows that the walk goes on: members 2 and 3 still lose the
    // attribute.
    members.inject(member_id(1), SinkOp::remove_eattr, "all", qx_errno_to_result(EROFS), 1);
    EXPECT_EQ(remove_attr(all, "user.k"), qx_errno_to_result(EROFS));
    EXPECT_TRUE(members.eattr(member_id(1), "all", "user.k").has_value());
    EXPECT_FALSE(members.eattr(member_id(2), "all", "user.k").has_value());
    EXPECT_FALSE(members.eattr(member_id(3), "all", "user.k").has_value());
}

TEST_F(PoolSinkEattr, RemoveCountsAMissingAttributeOnlyWhenNoMemberHadIt)
{
    qx_cp_handle all = must_open("all");
    members.put_eattr(member_id(2), "all", "user.only2", "x");
    // Members 1 and 3 lack the attribute, but one successful removal is enough for success. The
    // second removal finds it nowhere and reports that.
    EXPECT_EQ(remove_attr(all, "user.only2"), qx_success());
    EXPECT_FALSE(members.eattr(member_id(2), "all", "user.only2").has_value());
    EXPECT_TRUE(is_code(remove_attr(all, "user.only2"), QX_CODE_NO_ATTRIBUTE));
    std::string got;
    EXPECT_TRUE(is_code(get(all, "user.none", &got), QX_CODE_DOES_NOT_EXIST));
}

TEST_F(PoolSinkEattr, ScatteredValueReachesEveryMemberWhole)
{
    qx_cp_handle all = must_open("all");
    char part1[] = "scat";
    char part2[] = "tered";
    // The lengths leave out the terminators: 4 + 5 = 9, the size passed to the call. All members
    // are served from this one uio, so reading it for one must not leave less for the next.
    const iovec iov[2] = {{part1, 4}, {part2, 5}};
    qx_uio uio;
    qx_uio_init(&uio, iov, 2);
    ASSERT_EQ(eattr->set_eattr(eattr->context, volume, nullptr, "user.s", QX_CP_MEMTYPE_UIO,
                               reinterpret_cast<std::uint64_t>(&uio), all, 9),
              qx_success());
    for (std::uint32_t id : {1u, 2u, 3u})
        EXPECT_EQ(members.eattr(member_id(id), "all", "user.s"), "scattered") << "member " << id;
}

TEST_F(PoolSinkEattr, ObjectOnAMemberThatLeftIsStale)
{
    // Only member 2 holds the file, so once that member leaves, the open handle has no other copy
    // to fall back on.
    members.put_file(member_id(2), "f", "x");
    qx_cp_handle f = must_open("f");
    ASSERT_EQ(set(f, "user.k", "v"), qx_success());
    PoolSetup without2;
    without2.members = {{1}, {3}};
    ASSERT_TRUE(qx_succeeded(remount(without2, 1)));
    std::string got;
    EXPECT_TRUE(is_code(get(f, "user.k", &got), QX_CODE_STALE));
    EXPECT_TRUE(is_code(set(f, "user.k", "w"), QX_CODE_STALE));
    EXPECT_TRUE(is_code(remove_attr(f, "user.k"), QX_CODE_STALE));
    std::uint64_t size = 0;
    EXPECT_TRUE(
        is_code(eattr->enumerate_eattr(eattr->context, volume, nullptr, nullptr, &size, f), QX_CODE_STALE));
    // The member's store outlives its place in the pool, so the old value shows that neither the
    // refused write of "w" nor the refused removal reached it.
    EXPECT_EQ(members.eattr(member_id(2), "f", "user.k"), "v");
}

} // namespace

/*
 * Checks the records the store keeps in memory: their starting values, the cursors that walk them,
 * and the handles and ids that name them. Pools here are built with add_pool and file set to
 * false, so these cases exercise the lists and not the pool files. A walk starts from a null
 * cursor and ends when the cursor comes back null, while the call itself still succeeds. A handle
 * or id of a removed record must find nothing, even after a new record with the same GUID is
 * linked. The fixture starts the store before each case; the last case runs without it because
 * there the start has to fail.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "store_test_support.h"

namespace {

using storetest::guid_of;
using storetest::StoreTest;
using namespace vpstore;

using StoreRecords = StoreTest;

TEST_F(StoreRecords, StartsEmptyWithTheSupportFolderMade)
{
    EXPECT_TRUE(std::filesystem::is_directory(root_.join("var/lib/talvek")));
    VP_POOL_HANDLE pool = nullptr;
    // An empty store is not an error: the call succeeds and the cursor stays null, so callers must
    // test the cursor and not the result.
    EXPECT_TRUE(qx_succeeded(vpd_GetPool(&pool)));
    EXPECT_EQ(pool, nullptr);
    const qx_char* dir = vpd_GetVPDDirectory();
    EXPECT_STREQ(dir, folder_.c_str());
    // Compares pointers, not text: the caller gets the store's own string and must not free it.
    EXPECT_EQ(vpd_GetVPDDirectory(), dir); // the stored string itself
    EXPECT_TRUE(qx_is_code(vpd_SetVPDDirectory(nullptr), QX_CODE_INVALID_ARGUMENT));
    EXPECT_STREQ(vpd_GetVPDDirectory(), folder_.c_str());
}

TEST_F(StoreRecords, NewRecordsCarryTheirCreationValues)
{
    auto pool = AllocatePoolDef();
    EXPECT_EQ(pool->parent_pool_address, 0xFFFFFFFFu);
    EXPECT_EQ(pool->automount, 1);
    EXPECT_EQ(pool->ambiguity_check_status, 1u);
    EXPECT_EQ(pool->strategy, 0u);
    EXPECT_FALSE(pool->name);
    auto member = AllocateMemberDef();
    EXPECT_EQ(member->type, 0u);
    EXPECT_EQ(member->priority, 0u);
    EXPECT_TRUE(qx_guid_is_anonymous(&member->guid));
    EXPECT_TRUE(qx_guid_is_anonymous(&member->near_line_target));
    EXPECT_EQ(member->full, ~0ull);
    // Ids of pools and members do not collide here, though the two kinds of record are allocated
    // separately.
    EXPECT_NE(pool->id, member->id);
}

TEST_F(StoreRecords, CursorsWalkPoolsInLoadOrderAndMembersInFileOrder)
{
    VP_POOL_HANDLE a = add_pool(1, "A", false);
    VP_POOL_HANDLE b = add_pool(2, "B", false);
    VP_MEMBER_HANDLE m1 = add_member(b, 0x31);
    VP_MEMBER_HANDLE m2 = add_member(b, 0x41);

    VP_POOL_HANDLE cursor = nullptr;
    vpd_GetPool(&cursor);
    EXPECT_EQ(cursor, a);
    vpd_GetPool(&cursor);
    EXPECT_EQ(cursor, b);
    vpd_GetPool(&cursor);
    EXPECT_EQ(cursor, nullptr);

    VP_MEMBER_HANDLE m = nullptr;
    EXPECT_TRUE(qx_succeeded(vpd_GetMember(b, &m)));
    EXPECT_EQ(m, m1);
    EXPECT_TRUE(qx_succeeded(vpd_GetMember(b, &m)));
    EXPECT_EQ(m, m2);
    EXPECT_TRUE(qx_succeeded(vpd_GetMember(b, &m)));
    EXPECT_EQ(m, nullptr);
    // The finished walk left m null, so it can start a new walk, here over a pool without members.
    EXPECT_TRUE(qx_succeeded(vpd_GetMember(a, &m)));
    EXPECT_EQ(m, nullptr);

    // A member of another pool is no cursor of this one and stays as it was.
    m = m1;
    EXPECT_TRUE(qx_is_code(vpd_GetMember(a, &m), QX_CODE_INVALID_HANDLE));
    EXPECT_EQ(m, m1);
    EXPECT_TRUE(qx_is_code(vpd_GetMember(a, nullptr), QX_CODE_INVALID_ARGUMENT));
    // The pool handle is checked before the out pointer: with both bad the answer is about the
    // handle, while a good pool with a null pointer gives QX_CODE_INVALID_ARGUMENT.
    EXPECT_TRUE(qx_is_code(vpd_GetMember(nullptr, nullptr), QX_CODE_INVALID_HANDLE));
}

TEST_F(StoreRecords, StaleForeignAndMadeUpHandlesNeverNameARecord)
{
    VP_POOL_HANDLE old_pool = add_pool(1, "old", false);
    VP_MEMBER_HANDLE old_member = add_member(old_pool, 0x31);
    {
        StoreLock lock;
        UnlinkPool(pool_of(old_pool));
    }
    // New records after the removal: the old handles must not name them.
    VP_POOL_HANDLE fresh = add_pool(1, "new", false);
    VP_MEMBER_HANDLE fresh_member = add_member(fresh, 0x31);
    EXPECT_NE(fresh, old_pool);
    EXPECT_NE(fresh_member, old_member);

    // Tries a removed pool, a live member passed as a pool, two invented values and null.
    for (VP_POOL_HANDLE h :
         {old_pool, reinterpret_cast<VP_POOL_HANDLE>(fresh_member), reinterpret_cast<VP_POOL_HANDLE>(0x1234),
          reinterpret_cast<VP_POOL_HANDLE>(~0ull), static_cast<VP_POOL_HANDLE>(nullptr)}) {
        VP_MEMBER_HANDLE m = nullptr;
        EXPECT_TRUE(qx_is_code(vpd_GetMember(h, &m), QX_CODE_INVALID_HANDLE)) << h;
        EXPECT_TRUE(qx_is_code(vpd_WriteVPD(h), QX_CODE_INVALID_HANDLE)) << h;
        VP_POOL_HANDLE cursor = h;
        vpd_GetPool(&cursor);
        // A bad cursor ends the walk instead of restarting it. Null is the exception, since it is
        // the normal start and finds the fresh pool.
        EXPECT_TRUE(cursor == nullptr || h == nullptr) << h;
    }
    EXPECT_EQ(MemberHandleIsValid(old_member, false), nullptr);
    EXPECT_EQ(MemberHandleIsValid(reinterpret_cast<VP_MEMBER_HANDLE>(fresh), false), nullptr);
    EXPECT_NE(MemberHandleIsValid(fresh_member, false), nullptr);
}

TEST_F(StoreRecords, PooledGuidsAndMemberPoolsFollowTheirRecords)
{
    VP_POOL_HANDLE parent = add_pool(1, "parent", false);
    VP_POOL_HANDLE child = add_pool(2, "child", false);
    VP_MEMBER_HANDLE m = add_member(parent, 2, VP_MEMBER_TYPE_POOL);
    // Held to the end of the test while add_pool below takes it again, so the lock must nest on
    // one thread.
    StoreLock lock;
    // The link is the pool record's id, not its GUID. The pool "again" has the same GUID as the
    // unloaded child but another id, so the member does not attach to it.
    member_of(m)->member_pool_id = pool_of(child)->id;
    EXPECT_EQ(MemberPoolOf(member_of(m)), pool_of(child));
    EXPECT_TRUE(PoolMembersListContainsMemberWithGUID(guid_of(2)));
    EXPECT_EQ(GetMemberDefFromPoolDefByGUID(pool_of(parent), guid_of(2)), member_of(m));
    EXPECT_EQ(GetPoolDefByGUID(guid_of(2)), pool_of(child));

    // The member pool unloaded: the member no longer names it, even when a
    // new pool takes its place.
    UnlinkPool(pool_of(child));
    EXPECT_EQ(MemberPoolOf(member_of(m)), nullptr);
    EXPECT_EQ(GetPoolDefByGUID(guid_of(2)), nullptr);
    add_pool(2, "again", false);
    EXPECT_EQ(MemberPoolOf(member_of(m)), nullptr);

    // add_member has already listed this GUID. After this second add, a single removal is still
    // enough to clear it.
    AddMemberToPoolMembersList(guid_of(2));
    RemoveMemberFromPoolMembersList(guid_of(2));
    EXPECT_FALSE(PoolMembersListContainsMemberWithGUID(guid_of(2)));
}

TEST_F(StoreRecords, ClearAndUninitLeaveNothing)
{
    VP_POOL_HANDLE pool = add_pool(1, "A", false);
    add_member(pool, 0x31);
    vpd_Clear();
    VP_POOL_HANDLE cursor = nullptr;
    vpd_GetPool(&cursor);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_FALSE(PoolMembersListContainsMemberWithGUID(guid_of(0x31)));
    // Shutting down twice in a row must do no harm.
    vpd_UninitVPDef();
    vpd_UninitVPDef();
    EXPECT_EQ(vpd_GetVPDDirectory(), nullptr);
    // Shows that the store can start again after a shutdown; TearDown then closes this second run.
    ASSERT_TRUE(qx_succeeded(vpd_InitVPDef(folder_.c_str())));
}

// Plain TEST, since the fixture's SetUp asserts that the start succeeds.
TEST(StoreStart, FailsWithoutAPlaceForThePendingList)
{
    talvek::testing::TempRoot root; // no <root>/var/lib
    EXPECT_TRUE(qx_failed(vpd_InitVPDef("/nonexistent")));
    EXPECT_EQ(vpd_GetVPDDirectory(), nullptr);
}

} // namespace

// The registry of pools: add, find, remove and release, status, destroy, and
// the member order of the tables built from descriptors. No pool here is
// connected, so no member is ever called.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ids_and_paths.h"
#include "vpcore_pool.h"
#include "vpcore_posix.h"
#include "vpcore_registry_internal.h"

namespace {

using talvek::vpcore::test::seeded_guid;

std::vector<std::uint8_t> descriptor(const vpcore_pool_outline& outline)
{
    std::vector<std::uint8_t> d;
    EXPECT_FALSE(qx_failed(vpcore_descriptor_build(outline, &d)));
    return d;
}

vpcore_pool_outline pool_outline(std::uint8_t seed, const char* name,
                                 std::vector<std::uint32_t> priorities = {1, 2})
{
    vpcore_pool_outline s;
    s.pool_guid = seeded_guid(seed);
    s.name = name;
    for (std::size_t i = 0; i < priorities.size(); ++i)
        s.members.push_back({seeded_guid(std::uint8_t(seed + 0x40 + i)), "/m" + std::to_string(i),
                             priorities[i], 1, 0, 0, ""});
    return s;
}

class Registry : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(qx_failed(qx_vpcore_create(nullptr, &members_, nullptr, nullptr, nullptr, &sink_)));
    }
    void TearDown() override
    {
        if (sink_ != nullptr) {
            EXPECT_FALSE(qx_failed(qx_vpcore_destroy(sink_)));
        }
    }
    qx_vpcore_context* core() { return static_cast<qx_vpcore_context*>(sink_->context); }
    qx_result add(const vpcore_pool_outline& outline)
    {
        return qx_vpcore_add_pool(sink_, descriptor(outline));
    }
    vpcore_pool_volume* find(std::uint8_t seed)
    {
        vpcore_pool_volume* pool = nullptr;
        const QXGUID g = seeded_guid(seed);
        return qx_failed(vpcore_find_pool(core(), &g, &pool)) ? nullptr : pool;
    }
    qx_result remove(std::uint8_t seed)
    {
        const QXGUID g = seeded_guid(seed);
        return qx_vpcore_remove_pool(sink_, &g);
    }

    qx_cp_sink members_{}; // never called: no pool here connects
    qx_cp_sink* sink_ = nullptr;
};

TEST_F(Registry, AddFindReleaseRemove)
{
    ASSERT_FALSE(qx_failed(add(pool_outline(1, "One"))));
    ASSERT_FALSE(qx_failed(add(pool_outline(2, "Two"))));

    vpcore_pool_volume* one = find(1);
    ASSERT_NE(one, nullptr);
    EXPECT_STREQ(one->name, "One");
    EXPECT_EQ(one->refs, 1);
    EXPECT_EQ(one->native_volumes->count(), 2u);
    vpcore_release_pool(one);
    EXPECT_EQ(one->refs, 0);
    vpcore_release_pool(one); // never below 0
    EXPECT_EQ(one->refs, 0);

    EXPECT_TRUE(qx_is_code(remove(1), QX_CODE_VOLUME_REMOVED));
    EXPECT_EQ(find(1), nullptr);
    EXPECT_TRUE(qx_is_code(remove(1), QX_CODE_VOLUME_NOT_FOUND));
    vpcore_pool_volume* two = find(2);
    ASSERT_NE(two, nullptr);
    EXPECT_STREQ(two->name, "Two");
    vpcore_release_pool(two);
    EXPECT_TRUE(qx_is_code(remove(2), QX_CODE_VOLUME_REMOVED));
}

TEST_F(Registry, AddOfARegisteredGuidIsRefusedAndChangesNothing)
{
    ASSERT_FALSE(qx_failed(add(pool_outline(1, "Original"))));
    auto again = pool_outline(1, "Impostor", {5});
    const qx_result r = add(again);
    EXPECT_TRUE(qx_failed(r));
    EXPECT_TRUE(qx_is_code(r, QX_CODE_ALREADY_EXISTS));
    vpcore_pool_volume* pool = find(1);
    EXPECT_STREQ(pool->name, "Original");
    EXPECT_EQ(pool->native_volumes->count(), 2u);
    vpcore_release_pool(pool);
    EXPECT_TRUE(qx_is_code(remove(1), QX_CODE_VOLUME_REMOVED));
}

TEST_F(Registry, MalformedDescriptorRegistersNothing)
{
    auto d = descriptor(pool_outline(1, "Bad"));
    d[talvek::vpcore::desc::kTable] = 9; // nine members, offsets outside
    const qx_result r = qx_vpcore_add_pool(sink_, d);
    EXPECT_TRUE(qx_is_code(r, QX_CODE_INVALID_ARGUMENT));
    EXPECT_EQ(find(1), nullptr);
}

TEST_F(Registry, EmptyMemberTableGivesAnEmptyNativeTable)
{
    ASSERT_FALSE(qx_failed(add(pool_outline(1, "Empty", {}))));
    vpcore_pool_volume* pool = find(1);
    ASSERT_NE(pool->native_volumes, nullptr);
    EXPECT_EQ(pool->native_volumes->count(), 0u);
    vpcore_release_pool(pool);
    EXPECT_TRUE(qx_is_code(remove(1), QX_CODE_VOLUME_REMOVED));
}

TEST_F(Registry, ConnectedPoolStaysRegisteredUntilDisconnected)
{
    ASSERT_FALSE(qx_failed(add(pool_outline(1, "Mounted"))));
    vpcore_pool_volume* pool = find(1); // the mount's own hold
    pool->connected = 1;
    EXPECT_TRUE(qx_is_code(remove(1), QX_CODE_BUSY));
    EXPECT_EQ(pool->refs, 1);
    vpcore_pool_volume* again = find(1);
    EXPECT_EQ(again, pool);
    vpcore_release_pool(again);

    std::uint32_t status = 0;
    const QXGUID g = seeded_guid(1);
    EXPECT_FALSE(qx_failed(vpcore_get_pool_status(core(), &g, &status)));
    EXPECT_EQ(status, VPCORE_POOL_CONNECTED);

    pool->connected = 0; // disconnect gives the mount's hold back
    vpcore_release_pool(pool);
    EXPECT_TRUE(qx_is_code(remove(1), QX_CODE_VOLUME_REMOVED));
}

// A kernel call still holding the pool at unmount must not leave it
// registered: the next mount of the same pool has to succeed.
TEST_F(Registry, PoolHeldAtRemoveLeavesTheRegistryAndIsFreedByItsLastHolder)
{
    ASSERT_FALSE(qx_failed(add(pool_outline(1, "Old"))));
    vpcore_pool_volume* held = find(1);
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(qx_is_code(remove(1), QX_CODE_VOLUME_REMOVED));
    EXPECT_EQ(find(1), nullptr);

    // Destroy waits for the removed record too.
    EXPECT_TRUE(qx_is_code(qx_vpcore_destroy(sink_), QX_CODE_BUSY));

    ASSERT_FALSE(qx_failed(add(pool_outline(1, "New"))));
    vpcore_pool_volume* fresh = find(1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, held);
    EXPECT_STREQ(fresh->name, "New");
    EXPECT_STREQ(held->name, "Old"); // still readable by its holder
    vpcore_release_pool(fresh);

    vpcore_release_pool(held); // frees it (ASan reports a leak otherwise)
    EXPECT_TRUE(qx_is_code(remove(1), QX_CODE_VOLUME_REMOVED));
}

TEST_F(Registry, DestroyIsRefusedWhilePoolsRemain)
{
    ASSERT_FALSE(qx_failed(add(pool_outline(1, "Left"))));
    EXPECT_TRUE(qx_is_code(qx_vpcore_destroy(sink_), QX_CODE_BUSY));
    vpcore_pool_volume* p = find(1);
    ASSERT_NE(p, nullptr);
    vpcore_release_pool(p);
    EXPECT_TRUE(qx_is_code(remove(1), QX_CODE_VOLUME_REMOVED));
}

TEST_F(Registry, StatusOfAnUnregisteredPool)
{
    std::uint32_t status = 0;
    const QXGUID g = seeded_guid(9);
    const qx_result r = vpcore_get_pool_status(core(), &g, &status);
    EXPECT_FALSE(qx_failed(r));
    EXPECT_TRUE(qx_is_code(r, QX_CODE_VOLUME_NOT_FOUND));
    EXPECT_EQ(status, VPCORE_POOL_NOT_CONNECTED);
}

TEST_F(Registry, DiskFullRecordStartsClearAndLookupOfUnknownMemberFails)
{
    ASSERT_FALSE(qx_failed(add(pool_outline(1, "P"))));
    const QXGUID pool = seeded_guid(1);
    const QXGUID member = seeded_guid(1 + 0x41);
    std::uint64_t free_bytes = 0;
    EXPECT_FALSE(
        qx_failed(vpcore_get_and_reset_volume_disk_full_status(core(), &pool, &member, &free_bytes)));
    EXPECT_EQ(free_bytes, VPCORE_NO_DISK_FULL);
    const QXGUID stranger = seeded_guid(0xA0);
    EXPECT_TRUE(
        qx_is_code(vpcore_get_and_reset_volume_disk_full_status(core(), &pool, &stranger, &free_bytes),
                   QX_CODE_VOLUME_NOT_FOUND));
    const QXGUID no_pool = seeded_guid(0xB0);
    EXPECT_TRUE(
        qx_is_code(vpcore_get_and_reset_volume_disk_full_status(core(), &no_pool, &member, &free_bytes),
                   QX_CODE_VOLUME_NOT_FOUND));
    EXPECT_TRUE(qx_is_code(remove(1), QX_CODE_VOLUME_REMOVED));
}

// A create holds its pool's lock for reading when it asks for the member
// "posix" table; a find of the same pool meanwhile holds the pool-list mutex
// while it waits for that lock. The table must still be reachable.
TEST_F(Registry, MemberPosixTableIsReachableWhileAFindWaitsForThePoolLock)
{
    ASSERT_FALSE(qx_failed(add(pool_outline(1, "P"))));
    vpcore_pool_volume* pool = find(1);
    ASSERT_NE(pool, nullptr);
    vpcore_release_pool(pool);

    qx_rwlock_lock_read(pool->pool_lock);
    std::thread finder([this] {
        if (vpcore_pool_volume* found = find(1))
            vpcore_release_pool(found);
    });
    // The finder holds the pool-list mutex once it waits for the pool's lock.
    while (pthread_mutex_trylock(&core()->pool_list_mutex.m) == 0) {
        pthread_mutex_unlock(&core()->pool_list_mutex.m);
        std::this_thread::yield();
    }
    auto asked = std::async(std::launch::async, [this] {
        const qx_cp_posix_sink* table = nullptr;
        return vpcore_member_posix_table(core(), &table);
    });
    const bool answered = asked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    qx_rwlock_unlock_read(pool->pool_lock);
    finder.join();
    EXPECT_TRUE(answered) << "the posix table waited for the pool-list mutex";
    // This member sink offers no extensions.
    EXPECT_TRUE(qx_failed(asked.get()));
    EXPECT_TRUE(qx_is_code(remove(1), QX_CODE_VOLUME_REMOVED));
}

TEST_F(Registry, SetContentOfAnUnconnectedPoolReplacesSettingsNameAndMembers)
{
    ASSERT_FALSE(qx_failed(add(pool_outline(1, "Before", {1, 2}))));
    auto next = pool_outline(1, "After", {7, 3, 5});
    next.settings = {3, 2, VPCORE_AMBIGUITY_SHOW_LATEST, 1, 1};
    const QXGUID g = seeded_guid(1);
    ASSERT_FALSE(qx_failed(qx_vpcore_set_pool_content(sink_, &g, descriptor(next))));
    vpcore_pool_volume* pool = find(1);
    EXPECT_STREQ(pool->name, "After");
    EXPECT_EQ(pool->settings, next.settings);
    ASSERT_EQ(pool->native_volumes->count(), 3u);
    EXPECT_EQ(pool->native_volumes->entries[0].priority, 3u);

    // A broken descriptor or one of another pool changes nothing.
    auto bad = descriptor(pool_outline(1, "Broken", {1}));
    bad.resize(bad.size() - 1);
    EXPECT_TRUE(qx_is_code(qx_vpcore_set_pool_content(sink_, &g, bad), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(qx_vpcore_set_pool_content(sink_, &g, descriptor(pool_outline(2, "Other"))),
                           QX_CODE_INVALID_ARGUMENT));
    EXPECT_STREQ(pool->name, "After");
    EXPECT_EQ(pool->native_volumes->count(), 3u);
    vpcore_release_pool(pool);

    const QXGUID none = seeded_guid(5);
    EXPECT_TRUE(qx_is_code(qx_vpcore_set_pool_content(sink_, &none, descriptor(pool_outline(5, "X"))),
                           QX_CODE_VOLUME_NOT_FOUND));
    EXPECT_TRUE(qx_is_code(remove(1), QX_CODE_VOLUME_REMOVED));
}

// Members of equal priority come out in the order the selection sort's swaps
// leave, not in descriptor order; placement and "show first" depend on it.
TEST(NativeVolumeTable, MemberOrderFollowsTheSortIncludingTies)
{
    struct Case {
        std::vector<std::uint32_t> priorities; // descriptor order, members named 0, 1, 2, ...
        std::vector<int> expected;             // table order by member name
    };
    const std::vector<Case> cases = {
        {{3, 1, 2}, {1, 2, 0}},
        {{1, 1, 0}, {2, 1, 0}}, // A, B, C -> C, B, A
        {{1, 1, 1}, {0, 1, 2}}, // no swap at all
        {{2, 1, 1}, {1, 2, 0}}, // 2 swapped behind its equal
        {{0}, {0}},
        {{5, 5, 0, 5}, {2, 1, 0, 3}},
        {{1, 0x80000002u}, {1, 0}}, // a signed difference: 0x80000002 - 1 reads as negative
    };
    for (const auto& c : cases) {
        std::vector<vpcore_member_record_view> members(c.priorities.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            members[i].guid = seeded_guid(std::uint8_t(i));
            members[i].priority = c.priorities[i];
        }
        std::unique_ptr<vpcore_native_volume_table> table;
        ASSERT_FALSE(qx_failed(vpcore_build_native_volumes(members, &table)));
        std::vector<int> got;
        for (const auto& e : table->entries)
            got.push_back(e.guid.bytes[0]);
        EXPECT_EQ(got, c.expected) << "priorities " << ::testing::PrintToString(c.priorities);
        for (const auto& e : table->entries) {
            EXPECT_EQ(e.disk_full, VPCORE_NO_DISK_FULL);
            EXPECT_EQ(e.volume, nullptr);
        }
    }
}

} // namespace

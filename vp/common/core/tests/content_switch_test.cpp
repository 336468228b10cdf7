// Remounting a connected pool with a changed member set: kept members keep
// their connections and open objects, new ones are connected, dropped ones
// disconnected; a refused or failed switch leaves everything as it was.
#include <gtest/gtest.h>

#include "pool_fixture.h"

namespace {

using namespace talvek::vpcore::test;

class ContentSwitch : public PoolOnMembers {
  protected:
    void SetUp() override
    {
        for (std::uint32_t extra : {4u})
            ASSERT_FALSE(qx_failed(members.add_member(member_id(extra))));
        make_pool(3); // members 1, 2, 3 in the pool; 4 waiting
        connect();
    }
    qx_cp_volume_handle handle_of(std::uint64_t member) const
    {
        for (const auto& e : pool->native_volumes->entries)
            if (e.guid.bytes[0] == member)
                return e.volume;
        return nullptr;
    }
};

TEST_F(ContentSwitch, KeepsStayingMembersConnectsNewOnesAndDropsTheRest)
{
    const auto a = handle_of(1), c = handle_of(3);
    pool->native_volumes->entries[0].disk_full = 1234; // recorded on member 1 before the remount
    const std::uint64_t generation = qx_vpcore_get_pool_generation_number(pool);
    members.clear_calls();

    ASSERT_FALSE(qx_failed(remount({1, 3, 4}, 0, "Renamed")));

    EXPECT_EQ(table_members(), (std::vector<std::uint64_t>{1, 3, 4}));
    EXPECT_EQ(handle_of(1), a);
    EXPECT_EQ(handle_of(3), c);
    EXPECT_NE(handle_of(4), nullptr);
    EXPECT_EQ(pool->native_volumes->entries[0].disk_full, 1234u);
    EXPECT_EQ(pool->native_volumes->entries[2].disk_full, VPCORE_NO_DISK_FULL);
    EXPECT_STREQ(pool->name, "Renamed");
    EXPECT_EQ(qx_vpcore_get_pool_generation_number(pool), generation + 1);
    // Only member 4 was connected, only member 2 disconnected.
    ASSERT_EQ(members.calls(SinkOp::volume_connect).size(), 1u);
    EXPECT_EQ(members.calls(SinkOp::volume_connect)[0].member, member_id(4));
    ASSERT_EQ(members.calls(SinkOp::volume_disconnect).size(), 1u);
    EXPECT_EQ(members.calls(SinkOp::volume_disconnect)[0].member, member_id(2));
    EXPECT_EQ(members.connections(member_id(2)), 0u);
    EXPECT_EQ(members.connections(member_id(4)), 1u);
}

TEST_F(ContentSwitch, OpenObjectOnADroppedMemberRefusesTheRemountWithoutForce)
{
    members.put_file(member_id(2), "f", "on two");
    members.put_folder(member_id(1), "d");
    members.put_folder(member_id(2), "d");
    vpcore_pool_file* file = open_file("f");
    vpcore_pool_file* folder = open_file("d");
    ASSERT_NE(file, nullptr);
    ASSERT_NE(folder, nullptr);
    const auto before = table_members();
    const auto* old_table = pool->native_volumes.get();
    const std::uint64_t generation = qx_vpcore_get_pool_generation_number(pool);

    const qx_result r = remount({1, 3, 4}, 0, "Other");
    EXPECT_TRUE(qx_is_code(r, QX_CODE_BUSY)) << std::hex << r;

    // Everything as before: table, name, connections; member 4, connected by
    // the attempt, let go again.
    EXPECT_EQ(pool->native_volumes.get(), old_table);
    EXPECT_EQ(table_members(), before);
    EXPECT_STREQ(pool->name, "Pool");
    EXPECT_EQ(qx_vpcore_get_pool_generation_number(pool), generation);
    for (std::uint64_t m : {1, 2, 3})
        EXPECT_EQ(members.connections(member_id(m)), 1u) << m;
    EXPECT_EQ(members.connections(member_id(4)), 0u);
    // The open file still works on member 2, the folder still spans 1 and 2.
    ASSERT_EQ(file->native_files.size(), 1u);
    EXPECT_EQ(file->native_files[0].volume, &pool->native_volumes->entries[1]);
    qx_cp_attr* attr = nullptr;
    EXPECT_FALSE(qx_failed(qx_cp_get_attr(&table, file->native_files[0].volume->volume, nullptr, &attr,
                                          file->native_files[0].handle)));
    qx_memory_deallocate(attr);
    EXPECT_EQ(folder->native_files.size(), 2u);
}

TEST_F(ContentSwitch, ForcedRemountClosesObjectsOfDroppedMembers)
{
    members.put_file(member_id(2), "f", "on two");
    members.put_file(member_id(3), "g", "on three");
    members.put_folder(member_id(1), "d");
    members.put_folder(member_id(2), "d");
    members.put_folder(member_id(3), "d");
    vpcore_pool_file* on_dropped = open_file("f");
    vpcore_pool_file* kept = open_file("g");
    vpcore_pool_file* folder = open_file("d");
    ASSERT_TRUE(on_dropped && kept && folder);
    folder->listing_cache.entries.resize(1);
    folder->listing_position = 1;
    const std::size_t handles = members.open_handles();

    ASSERT_FALSE(qx_failed(remount({1, 3}, 1)));

    // The file on member 2 is stale; its object there is closed.
    EXPECT_TRUE(on_dropped->native_files.empty());
    // The file on member 3 points at member 3's entry of the new table.
    ASSERT_EQ(kept->native_files.size(), 1u);
    EXPECT_EQ(kept->native_files[0].volume, &pool->native_volumes->entries[1]);
    // The folder lost member 2's object, kept 1 and 3 in order, and its
    // listing starts afresh.
    ASSERT_EQ(folder->native_files.size(), 2u);
    EXPECT_EQ(folder->native_files[0].volume, &pool->native_volumes->entries[0]);
    EXPECT_EQ(folder->native_files[1].volume, &pool->native_volumes->entries[1]);
    EXPECT_TRUE(folder->listing_cache.empty());
    EXPECT_EQ(folder->listing_position, 0u);
    EXPECT_EQ(members.open_handles(), handles - 2);
    EXPECT_EQ(members.connections(member_id(2)), 0u);
}

TEST_F(ContentSwitch, FailedConnectOfANewMemberUndoesTheSwitch)
{
    members.put_file(member_id(2), "f");
    vpcore_pool_file* file = open_file("f");
    ASSERT_NE(file, nullptr);
    const auto* old_table = pool->native_volumes.get();
    members.inject(member_id(4), SinkOp::volume_connect, std::nullopt, qx_error(QX_CODE_IO_ERROR));

    const qx_result r = remount({1, 4}, 1, "Other");
    EXPECT_TRUE(qx_is_code(r, QX_CODE_IO_ERROR)) << std::hex << r;
    EXPECT_EQ(pool->native_volumes.get(), old_table);
    EXPECT_STREQ(pool->name, "Pool");
    for (std::uint64_t m : {1, 2, 3})
        EXPECT_EQ(members.connections(member_id(m)), 1u) << m;
    ASSERT_EQ(file->native_files.size(), 1u); // not closed: the switch never got that far
    EXPECT_EQ(file->native_files[0].volume, &pool->native_volumes->entries[1]);
}

TEST_F(ContentSwitch, PriorityChangeReordersAndRepointsOpenObjects)
{
    members.put_folder(member_id(1), "d");
    members.put_folder(member_id(3), "d");
    vpcore_pool_file* folder = open_file("d");
    ASSERT_NE(folder, nullptr);
    const QXGUID g = pool_guid();
    ASSERT_FALSE(qx_failed(qx_vpcore_set_pool_content(
        pool_sink, &g, descriptor({1, 2, 3}, VPCORE_AMBIGUITY_SHOW_FIRST, "Pool", 0, {3, 2, 1}))));
    EXPECT_EQ(table_members(), (std::vector<std::uint64_t>{3, 2, 1}));
    // Same members, same objects; each native file follows its member's entry.
    ASSERT_EQ(folder->native_files.size(), 2u);
    EXPECT_EQ(member_of(folder->native_files[0]), 1u);
    EXPECT_EQ(folder->native_files[0].volume, &pool->native_volumes->entries[2]);
    EXPECT_EQ(folder->native_files[1].volume, &pool->native_volumes->entries[0]);
}

} // namespace

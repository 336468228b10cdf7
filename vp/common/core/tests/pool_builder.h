// The one way the pool-core suites build a test pool: a pool layout (GUID,
// name, settings, members), its descriptor, and the pool core started on the
// in-memory members and stopped again with the leak checks every suite
// wants. The suites' fixtures add what they drive on top (records reached
// directly, or the pool sink's table only).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ids_and_paths.h"
#include "vpcore/vpcore_descriptor.h"
#include "vpcore/vpcore_registry.h"
#include "vpcore_testing/memory_member_sink.h"

namespace talvek::vpcore::test {

// One member of a test pool; the member sink serves it as member_id(id).
struct MemberLayout {
    MemberLayout(std::uint32_t id_, std::uint32_t soft_limit_ = 90, std::string affinity_ = {},
                 bool case_sensitive_ = true)
        : id(id_), soft_limit(soft_limit_), affinity(std::move(affinity_)), case_sensitive(case_sensitive_)
    {
    }
    std::uint32_t id;
    std::uint32_t soft_limit;
    std::string affinity;
    bool case_sensitive;        // what the member reports at connect
    std::uint32_t flags = 0;    // bit 0: no new files
    std::uint32_t priority = 0; // 0: its position in the layout, from 1
};

struct PoolLayout {
    QXGUID guid{};
    std::string name = "Pool";
    vpcore_pool_settings settings{2, 0, VPCORE_AMBIGUITY_SHOW_FIRST, 0, 0};
    std::vector<MemberLayout> members;
    std::uint32_t force = 0;
    std::uint32_t left_out = 0; // members of the pool the table leaves out (offline)
};

// Members 1..count, in that priority order.
inline std::vector<MemberLayout> members_up_to(std::uint32_t count)
{
    std::vector<MemberLayout> out;
    for (std::uint32_t i = 1; i <= count; ++i)
        out.emplace_back(i);
    return out;
}

// The descriptor of the layout; member n is mounted at "/mnt/m<n>".
inline std::vector<std::uint8_t> pool_descriptor(const PoolLayout& layout)
{
    vpcore_pool_outline outline;
    outline.pool_guid = layout.guid;
    outline.name = layout.name;
    outline.settings = layout.settings;
    outline.force = layout.force;
    outline.left_out = layout.left_out;
    std::uint32_t position = 1;
    for (const auto& m : layout.members) {
        vpcore_member_outline member;
        member.guid = guid_of(talvek::vpcore::testing::member_id(m.id));
        member.mount_path = "/mnt/m" + std::to_string(m.id);
        member.priority = m.priority != 0 ? m.priority : position;
        member.soft_limit = m.soft_limit;
        member.flags = m.flags;
        member.affinity = m.affinity;
        outline.members.push_back(member);
        ++position;
    }
    std::vector<std::uint8_t> bytes;
    EXPECT_FALSE(qx_failed(vpcore_descriptor_build(outline, &bytes)));
    return bytes;
}

// Serves the layout's members (and the `spare` ids, served but not in the
// pool), creates the pool core on the member sink's `table` and adds the pool.
inline void start_pool_core(talvek::vpcore::testing::MemoryMemberSink& members, qx_cp_sink& table,
                            qx_cp_sink** pool_sink, const PoolLayout& layout,
                            const std::vector<std::uint32_t>& spare = {})
{
    for (const auto& m : layout.members) {
        talvek::vpcore::testing::MemberOptions options;
        options.case_sensitive = m.case_sensitive;
        ASSERT_FALSE(qx_failed(members.add_member(talvek::vpcore::testing::member_id(m.id), options)));
    }
    for (auto id : spare)
        ASSERT_FALSE(qx_failed(members.add_member(talvek::vpcore::testing::member_id(id))));
    table = members.table();
    ASSERT_FALSE(qx_failed(qx_vpcore_create(nullptr, &table, nullptr, nullptr, nullptr, pool_sink)));
    ASSERT_FALSE(qx_failed(qx_vpcore_add_pool(*pool_sink, pool_descriptor(layout))));
}

// Removes the pool (no hold may be left) and destroys the pool core; no
// member handle may be left open.
inline void stop_pool_core(const talvek::vpcore::testing::MemoryMemberSink& members, qx_cp_sink* pool_sink,
                           const QXGUID& guid)
{
    EXPECT_TRUE(qx_is_code(qx_vpcore_remove_pool(pool_sink, &guid), QX_CODE_VOLUME_REMOVED))
        << "a hold on the pool was not given back";
    EXPECT_FALSE(qx_failed(qx_vpcore_destroy(pool_sink)));
    EXPECT_EQ(members.open_handles(), 0u) << "member handles leaked";
}

} // namespace talvek::vpcore::test

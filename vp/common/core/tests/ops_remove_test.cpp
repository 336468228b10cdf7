// Removing pool objects: folders on every member, one copy of a file or all
// of its same-named copies, and members that fail on the way.
#include <gtest/gtest.h>

#include <cerrno>

#include "ops_fixture.h"

namespace {

using namespace talvek::vpcore::test::ops;

class OpsRemove : public OpsPool {};

// A folder goes from every member that has it, in member order; a failing
// member stops the walk with its own answer and later members keep theirs.
TEST_F(OpsRemove, FolderFromEveryMember)
{
    struct Case {
        std::uint32_t n;
        std::vector<std::uint32_t> on;
        std::uint32_t failing; // 0: none
        std::vector<std::uint32_t> left;
    };
    const Case cases[] = {
        {1, {1}, 0, {}},           {2, {1, 2}, 0, {}},     {3, {1, 3}, 0, {}},
        {3, {1, 2, 3}, 2, {2, 3}}, {2, {1, 2}, 1, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("members " + std::to_string(c.n) + ", failing " + std::to_string(c.failing));
        build(c.n);
        for (auto m : c.on)
            members.put_folder(member_id(m), "d");
        if (c.failing != 0)
            members.inject(member_id(c.failing), SinkOp::remove, "d", errno_of(EBUSY), 1);
        const qx_result r = remove("d");
        EXPECT_EQ(r, c.failing != 0 ? errno_of(EBUSY) : qx_success());
        EXPECT_EQ(holders("d"), c.left);
        reset_pool();
    }
}

TEST_F(OpsRemove, FileCopies)
{
    struct Case {
        const char* what;
        std::uint32_t delete_all;
        std::uint32_t failing; // member whose remove fails; 0: none
        std::vector<std::uint32_t> left;
        std::vector<std::string> removes;
    };
    // The file is on members 1, 2 and 3; the pool shows member 1's copy.
    const Case cases[] = {
        {"one copy", 0, 0, {2, 3}, {"m1:f"}},
        {"every copy, the shown one last", 1, 0, {}, {"m2:f", "m3:f", "m1:f"}},
        {"a failing copy stops the walk", 1, 3, {1, 3}, {"m2:f", "m3:f"}},
        {"the shown copy fails last", 1, 1, {1}, {"m2:f", "m3:f", "m1:f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PoolSetup setup;
        setup.settings.delete_all_ambiguous = c.delete_all;
        build(setup);
        for (std::uint32_t m = 1; m <= 3; ++m)
            members.put_file(member_id(m), "f", "copy");
        if (c.failing != 0)
            members.inject(member_id(c.failing), SinkOp::remove, "f", errno_of(EROFS), 1);
        vpcore_pool_file* f = open("f");
        ASSERT_NE(f, nullptr);
        members.clear_calls();
        qx_rwlock_lock_read(pool->pool_lock);
        const qx_result r = vpcore_remove_internal(core, pool, nullptr, f);
        qx_rwlock_unlock_read(pool->pool_lock);
        EXPECT_EQ(r, c.failing != 0 ? errno_of(EROFS) : qx_success());
        EXPECT_EQ(calls_of(SinkOp::remove), c.removes);
        EXPECT_EQ(holders("f"), c.left);
        close(f);
        reset_pool();
    }
}

} // namespace

// The merged listing of a pool folder as its pool file hands it out: pages of
// whole records, built once per pool file, rewound without rebuilding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "cp/qx_cp_records.h"
#include "ops_fixture.h"

namespace {

using namespace talvek::vpcore::test::ops;

class OpsListing : public OpsPool {
  protected:
    // One page: the names, and the body's answer in `last`.
    std::vector<std::string> page(vpcore_pool_file* f, std::uint32_t most)
    {
        std::uint32_t count = most;
        std::uint64_t size = 0;
        void* buffer = nullptr;
        qx_rwlock_lock_read(pool->pool_lock);
        last = vpcore_enumerate_internal(core, pool, nullptr, f, &count, &size, &buffer);
        qx_rwlock_unlock_read(pool->pool_lock);
        std::vector<std::string> names;
        std::uint64_t offset = 0;
        qx_cp_attr_info info;
        for (qx_result r; buffer != nullptr;) {
            r = qx_cp_attr_next(buffer, size, &offset, &info);
            if (qx_failed(r) || qx_is_code(r, QX_CODE_NO_MORE_ENTRIES))
                break;
            names.emplace_back(info.name);
        }
        EXPECT_EQ(names.size(), count);
        qx_memory_deallocate(buffer);
        return names;
    }

    qx_result rewind(vpcore_pool_file* f)
    {
        qx_rwlock_lock_read(pool->pool_lock);
        qx_result r = vpcore_rewind_internal(core, pool, nullptr, f);
        qx_rwlock_unlock_read(pool->pool_lock);
        return r;
    }
};

TEST_F(OpsListing, PagesOfTheMergedFolder)
{
    build(3);
    members.put_file(member_id(1), "d/a", "1");
    members.put_file(member_id(1), "d/bb", "1");
    members.put_file(member_id(2), "d", "a file, not part of the folder");
    members.put_file(member_id(3), "d/bb", "3");
    members.put_file(member_id(3), "d/ccc", "3");
    vpcore_pool_file* d = open("d");
    ASSERT_NE(d, nullptr);

    EXPECT_EQ(page(d, 2), (std::vector<std::string>{"a", "bb"}));
    EXPECT_EQ(last, qx_success());
    EXPECT_EQ(page(d, 2), std::vector<std::string>{"ccc"});
    EXPECT_EQ(page(d, 2), std::vector<std::string>{});
    EXPECT_EQ(last, qx_success());
    const std::size_t member_calls = members.calls(SinkOp::enumerate).size();

    // Kept until close: a rewind hands out the same listing again.
    members.put_file(member_id(1), "d/late", "1");
    ASSERT_EQ(rewind(d), qx_success());
    EXPECT_EQ(page(d, 10), (std::vector<std::string>{"a", "bb", "ccc"}));
    EXPECT_EQ(members.calls(SinkOp::enumerate).size(), member_calls);

    // A new pool file lists the folder afresh.
    vpcore_pool_file* again = open("d");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(page(again, 10).size(), 4u);
}

// A folder the pool found on one member, made underneath on the others with
// a name in each: opened again (as a listing opens it), it lists every
// copy's names from its first page.
TEST_F(OpsListing, AFolderOpenedAgainListsCopiesMadeUnderneath)
{
    build(3);
    members.put_file(member_id(2), "d/two", "2");
    vpcore_pool_file* d = open("d", QX_CP_OPEN_READ);
    ASSERT_NE(d, nullptr);
    members.put_file(member_id(1), "d/one", "1");
    members.put_file(member_id(3), "d/three", "3");
    vpcore_pool_file* listing = open("", QX_CP_OPEN_READ, d);
    ASSERT_NE(listing, nullptr) << last;
    std::vector<std::string> names = page(listing, 10);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"one", "three", "two"}));
    EXPECT_EQ(members_of(listing), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST_F(OpsListing, MemberFailureIsReturnedAndTheNextCallTriesAgain)
{
    build(2);
    members.put_file(member_id(1), "d/a", "1");
    members.put_file(member_id(2), "d/b", "2");
    vpcore_pool_file* d = open("d");
    ASSERT_NE(d, nullptr);
    members.inject(member_id(2), SinkOp::enumerate, "d", errno_of(EIO), 1);
    EXPECT_TRUE(page(d, 10).empty());
    EXPECT_EQ(last, errno_of(EIO));
    EXPECT_EQ(page(d, 10), (std::vector<std::string>{"a", "b"}));
}

} // namespace

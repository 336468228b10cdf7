// A pool creation cut short between any two of its calls -- its client gone
// and talvekd killed where it stands -- leaves a pool that loads at the next
// start; and an offline member's cluster size through the real RPC (see
// pool_mount_fixture.h).
#include <csignal>
#include <functional>

#include "pool_mount_fixture.h"

namespace talvek::testing::pool_mount {
namespace {

// Checks that a pool whose creation stops partway is still there, alone and with the settings made
// so far, once talvekd is killed and started again. One test replays the creation with a longer
// run of calls each round, kills the service, then reads the pool back through the helpers here
// and removes it. The other compares the cluster size answer for a present member with that for a
// missing one. Both go through the fixture's ctx_.
class PoolCreateKill : public PoolMountFixture {
  protected:
    // talvekd killed with SIGKILL and started again.
    void kill_and_restart_service()
    {
        ASSERT_TRUE(talvekd_->send(SIGKILL));
        talvekd_->wait();
        stop_service();
        start_service();
    }
    std::vector<VP_POOL_HANDLE> loaded_pools()
    {
        std::vector<VP_POOL_HANDLE> out;
        // The handle is also the cursor: null asks for the first pool, and each answer is passed
        // back to get the next. A failed call ends the list just as its end does.
        for (VP_POOL_HANDLE p = nullptr; qx_succeeded(vp_rpc_GetPool(ctx_, &p)) && p != nullptr;)
            out.push_back(p);
        return out;
    }
    std::string name_of(VP_POOL_HANDLE pool)
    {
        qx_char* raw = nullptr;
        EXPECT_TRUE(qx_succeeded(vp_rpc_GetPoolName(ctx_, pool, &raw)));
        std::string name = raw != nullptr ? raw : "";
        qx_memory_deallocate(raw);
        return name;
    }
    std::uint32_t strategy_of(VP_POOL_HANDLE pool)
    {
        std::uint32_t value = 0;
        EXPECT_TRUE(qx_succeeded(vp_rpc_GetPoolStrategy(ctx_, pool, &value)));
        return value;
    }
    std::vector<std::string> definition_files() const
    {
        std::vector<std::string> names;
        // Every entry counts, whatever its name, so a leftover beside the definition would show up
        // too.
        for (const auto& e :
             std::filesystem::directory_iterator(root_.join("var/lib/talvek/Pool Definitions")))
            names.push_back(e.path().filename().string());
        return names;
    }
};

TEST_F(PoolCreateKill, CutShortAfterEachCallThePoolLoadsAfterARestart)
{
    const std::string location = volumes("Cut");
    // talvekcli's create of a file type pool, call by call after CreatePool.
    const std::function<qx_result(VP_POOL_HANDLE)> calls[] = {
        [&](VP_POOL_HANDLE p) { return vp_rpc_SetPoolName(ctx_, p, "Cut"); },
        [&](VP_POOL_HANDLE p) { return vp_rpc_SetPoolStrategy(ctx_, p, VP_POOL_STRATEGY_FILE_TYPE); },
        [&](VP_POOL_HANDLE p) { return vp_rpc_SetPoolSecondaryStrategy(ctx_, p, VP_POOL_STRATEGY_FILL_UP); },
        [&](VP_POOL_HANDLE p) {
            return vp_rpc_SetPoolAmbiguityResolution(ctx_, p, VP_AMBIGUITY_RESOLUTION_SHOW_LAST_MODIFIED);
        },
        [&](VP_POOL_HANDLE p) {
            return vp_rpc_SetPoolMountPointForCurrentMachine(ctx_, p, location.c_str());
        },
        [&](VP_POOL_HANDLE p) { return vp_rpc_SetPoolAutomountPreferenceForCurrentMachine(ctx_, p, 0); },
    };
    // Seven rounds for six calls: 0 stops right after CreatePool, 6 makes them all.
    for (std::size_t made = 0; made <= std::size(calls); ++made) {
        SCOPED_TRACE("cut after " + std::to_string(made) + " calls after CreatePool");
        VP_POOL_HANDLE pool = nullptr;
        ASSERT_TRUE(qx_succeeded(vp_rpc_CreatePool(ctx_, &pool)));
        for (std::size_t i = 0; i < made; ++i)
            ASSERT_TRUE(qx_succeeded(calls[i](pool))) << i;
        kill_and_restart_service();

        const std::vector<VP_POOL_HANDLE> pools = loaded_pools();
        ASSERT_EQ(pools.size(), 1u);
        // The handle from before the kill is dropped for the one the restarted service lists.
        pool = pools.front();
        if (made >= 1)
            EXPECT_EQ(name_of(pool), "Cut");
        else
            EXPECT_EQ(name_of(pool).rfind("New pool ", 0), 0u) << name_of(pool);
        // With made at 1 only the name was set, so the strategy is still the default.
        EXPECT_EQ(strategy_of(pool), made >= 2 ? VP_POOL_STRATEGY_FILE_TYPE : VP_POOL_STRATEGY_HARMONIZE);
        EXPECT_EQ(definition_files().size(), 1u);
        // The next round expects exactly one pool, so this one must go first.
        ASSERT_TRUE(qx_succeeded(vp_rpc_RemovePool(ctx_, &pool)));
    }
}

TEST_F(PoolCreateKill, ClusterSizeOfAnOfflineMemberIsNotOnline)
{
    VP_POOL_HANDLE pool = make_pool("Media", 1);
    const QXGUID gone = {
        {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f}};
    VP_MEMBER_HANDLE offline = nullptr, online = nullptr;
    ASSERT_TRUE(qx_succeeded(vp_rpc_AddMissingVolumeToPool(ctx_, pool, &gone, 1, &offline)));
    // Starting from null yields the first member listed, which must be the real one for the size
    // check to pass.
    ASSERT_TRUE(qx_succeeded(vp_rpc_GetMemberFromPool(ctx_, pool, &online)));
    std::uint32_t cluster = 0;
    EXPECT_TRUE(qx_succeeded(vp_rpc_GetMemberClusterSize(ctx_, online, &cluster)));
    EXPECT_GT(cluster, 0u);
    const qx_result r = vp_rpc_GetMemberClusterSize(ctx_, offline, &cluster);
    // Failing is not enough: the code must say that the member is not online.
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_NOT_ONLINE)) << std::hex << r;
}

} // namespace
} // namespace talvek::testing::pool_mount

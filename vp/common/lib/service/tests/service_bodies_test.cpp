// The service's bodies behind the RPC stubs, called through the proxies
// over loopback TCP.
#include <gtest/gtest.h>

#include "loopback.h"
#include "rpc_runtime.h"
#include "service_test_support.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_service_bodies.h"

namespace {

using namespace talvek::service::test;

// Each test talks to its own server on a free loopback port. The server runs in the test's
// process, so pools made directly through store_ are the ones the RPC calls see.
class ServiceBodies : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(runtime_.started());
        bodies_ = vp_GetServiceBodies();
        port_ = talvek::testing::net::free_port();
        ASSERT_TRUE(qx_succeeded(InitRPCServer(port_, &bodies_, volpool_g_service_stubs, 0, &server_)));
        ASSERT_TRUE(qx_succeeded(qx_rpc_enable_mport(VP_RPC_MPORT)));
        // TearDown runs even when an ASSERT ends SetUp early, so this flag records that the mport
        // was really enabled and has to be disabled.
        enabled_ = true;
        ASSERT_TRUE(qx_succeeded(RpcCreateContext(talvek::testing::net::kLoopback, port_, 10000, &context_)));
    }
    void TearDown() override
    {
        RpcCloseContext(context_);
        if (enabled_)
            qx_rpc_disable_mport(VP_RPC_MPORT);
        if (server_ != nullptr)
            UninitRPCServer(server_);
    }
    std::string pool_name(VP_POOL_HANDLE pool)
    {
        qx_char* name = nullptr;
        EXPECT_TRUE(qx_succeeded(vp_rpc_GetPoolName(context_, pool, &name)));
        // The reply's text belongs to the caller: it is copied out before it is freed, and a null
        // name reads as empty.
        std::string out = name != nullptr ? name : "";
        qx_memory_deallocate(name);
        return out;
    }

    talvek::testing::RpcRuntime runtime_{"VP_SERVICE_TEST_LOG"};
    // Members are destroyed after TearDown, so the store closes only once the server has been
    // taken down.
    StoreFixture store_;
    vp_service_bodies bodies_;
    std::uint16_t port_ = 0;
    qx_rpc_server_handle server_ = nullptr;
    qx_rpc_parameters* context_ = nullptr;
    bool enabled_ = false;
};

TEST_F(ServiceBodies, PoolsAreReadAndRenamedThroughTheStubs)
{
    // The declarators are initialized left to right, so `first` is the older pool, and the walk
    // below expects that order.
    const VP_POOL_HANDLE first = store_.pool(), second = store_.pool();
    ASSERT_TRUE(qx_succeeded(vp_rpc_SetPoolName(context_, first, "Media")));
    EXPECT_EQ(pool_name(first), "Media");
    EXPECT_TRUE(qx_is_code(vp_rpc_SetPoolName(context_, second, "Media"), QX_CODE_POOL_NAME_EXISTS));

    // The cursor of GetPool walks both pools and ends with null.
    std::vector<VP_POOL_HANDLE> seen;
    VP_POOL_HANDLE cursor = nullptr;
    // The limit of four ends the loop if the cursor never becomes null; the comparison below then
    // fails instead of the test hanging.
    do {
        ASSERT_TRUE(qx_succeeded(vp_rpc_GetPool(context_, &cursor)));
        if (cursor != nullptr)
            seen.push_back(cursor);
    } while (cursor != nullptr && seen.size() < 4);
    EXPECT_EQ(seen, (std::vector<VP_POOL_HANDLE>{first, second}));
}

TEST_F(ServiceBodies, StoreOwnedTextsReachTheCallerAsCopies)
{
    const VP_POOL_HANDLE pool = store_.pool();
    ASSERT_TRUE(
        qx_succeeded(vp_rpc_SetPoolAmbiguityCheckStatusForCurrentMachine(context_, pool, 2, "/tmp/r.txt")));
    // If the body handed out the store's own text, freeing it in the first round would spoil what
    // the second round reads.
    for (int round = 0; round < 2; ++round) { // the stub frees each reply's text
        std::uint32_t status = 0;
        qx_char* report = nullptr;
        ASSERT_TRUE(qx_succeeded(
            vp_rpc_GetPoolAmbiguityCheckStatusForCurrentMachine(context_, pool, &status, &report)));
        EXPECT_EQ(status, 2u);
        EXPECT_STREQ(report, "/tmp/r.txt");
        qx_memory_deallocate(report);
    }
}

TEST_F(ServiceBodies, OperationsWithoutABodyAnswerNotImplemented)
{
    const VP_POOL_HANDLE pool = store_.pool();
    EXPECT_TRUE(qx_is_code(vp_rpc_MountPool(context_, pool, 0), QX_CODE_NOT_IMPLEMENTED));
    EXPECT_TRUE(qx_is_code(vp_rpc_UpdateDependenciesForService(context_, "x", 1), QX_CODE_NOT_IMPLEMENTED));
}

} // namespace

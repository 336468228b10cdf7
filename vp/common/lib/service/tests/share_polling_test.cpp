#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "service_test_support.h"
#include "vplib/vp_share_connections.h"
#include "vplib/vp_share_polling.h"
#include "vplib/vp_stored_credentials.h"

namespace {

using namespace talvek::service::test;
using namespace std::chrono_literals;

class SharePolling : public ::testing::Test {
  protected:
    void SetUp() override
    {
        context_.stop = &stop_;
        context_.exit_mutex = &exit_;
        context_.pass_mutex = &pass_;
    }
    void TearDown() override
    {
        stop_ = 1;
        if (thread_.joinable())
            thread_.join();
    }
    void start()
    {
        thread_ = std::thread(vp_NetworkSharePollingThreadProc, &context_);
        // The thread holds the exit mutex while it runs.
        while (exit_.try_lock()) {
            exit_.unlock();
            std::this_thread::sleep_for(1ms);
        }
    }

    StoreFixture store_;
    std::atomic<std::uint32_t> stop_{0};
    std::mutex exit_;
    std::recursive_mutex pass_;
    VP_SHARE_POLLING_THREAD_CONTEXT context_;
    std::thread thread_;
};

TEST_F(SharePolling, StopEndsTheThreadWithinOnePassAndTheSleep)
{
    start();
    std::this_thread::sleep_for(50ms); // into the sleep after the first pass
    const auto asked = std::chrono::steady_clock::now();
    stop_ = 1;
    // The host waits for the end by taking the exit mutex.
    std::lock_guard guard(exit_);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);
    thread_.join();
}

TEST_F(SharePolling, DisableWaitsForAPassInProgressAndStopsLaterPasses)
{
    start();
    std::unique_lock pass(pass_); // a pass in progress
    auto disabled = std::async(std::launch::async, [] { vp_NetworkSharePollingThreadProcTempDisable(); });
    EXPECT_EQ(disabled.wait_for(100ms), std::future_status::timeout);
    pass.unlock();
    disabled.get();
    EXPECT_EQ(context_.disabled, 1u);
    vp_NetworkSharePollingThreadProcTempEnable();
    EXPECT_EQ(context_.disabled, 0u);

    // After the stop flag, suspending does nothing.
    stop_ = 1;
    thread_.join();
    vp_NetworkSharePollingThreadProcTempDisable();
    EXPECT_EQ(context_.disabled, 0u);
}

// Every share member is connected with the stored credentials of its
// server; with nobody at the console the connection is only recorded.
TEST_F(SharePolling, ConnectingAllSharesUsesEachServersStoredCredentials)
{
    const VP_POOL_HANDLE pool = StoreFixture::pool();
    const VP_MEMBER_HANDLE known = StoreFixture::member(pool, 0x40);
    const VP_MEMBER_HANDLE unknown = StoreFixture::member(pool, 0x50);
    StoreFixture::member(pool, 0x60); // no suggested path: not a share
    ASSERT_TRUE(qx_succeeded(vpd_SetMemberSuggestedPath(known, "smb://srv/share")));
    ASSERT_TRUE(qx_succeeded(vpd_SetMemberSuggestedPath(unknown, "smb://other/share")));
    ASSERT_TRUE(qx_succeeded(vp_StoreNetworkShareCredentials("smb://srv/share", "ann", "pw")));
    ASSERT_TRUE(qx_succeeded(vp_InitNetworkShareConnectionsList()));

    // The server without stored credentials is the failure that comes back.
    EXPECT_TRUE(qx_is_code(vp_ConnectToAllNetworkShares(), QX_CODE_GENERIC));
    EXPECT_TRUE(talvek::service::connection_is_listed("smb://srv/share"));
    EXPECT_FALSE(talvek::service::connection_is_listed("smb://other/share"));
    vp_UninitNetworkShareConnectionsList();
}

} // namespace

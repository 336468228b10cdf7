#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <sys/mount.h>
#include <thread>
#include <vector>

#include "fake_share_daemon.h"
#include "private_mounts.h"
#include "service_test_support.h"
#include "vplib/vp_kova_calls.h"
#include "vplib/vp_network_paths.h"
#include "vplib/vp_pool_operations.h"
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

// The share's mount point: the mount table shows the bind mount there as the
// cifs share "//srv/share".
std::string g_share_point;
bool share_as_cifs(std::vector<talvek::MountEntry>* mounts)
{
    if (!talvek::read_mountinfo(mounts))
        return false;
    for (talvek::MountEntry& m : *mounts)
        if (m.mount_point == g_share_point) {
            m.fs_type = "cifs";
            m.source = "//srv/share";
        }
    return true;
}

// The number of online members of the pool at each remount.
std::mutex g_remounts_lock;
std::vector<std::uint32_t> g_remounts;
qx_result record_remount(VP_POOL_HANDLE pool)
{
    std::uint32_t online = 0;
    (void)vpd_GetNumberOfOnlineMembers(pool, &online);
    std::lock_guard guard(g_remounts_lock);
    g_remounts.push_back(online);
    return qx_success();
}
std::vector<std::uint32_t> remounts()
{
    std::lock_guard guard(g_remounts_lock);
    return g_remounts;
}

// A mounted pool's share member whose server goes away: polling reports it
// gone and remounts the pool without it; while the daemon refuses the stored
// password it stays away; once the daemon mounts it again polling binds it
// and remounts the pool with it.
TEST_F(SharePolling, AShareThatGoesAndReturnsRemountsItsPoolWithoutThenWithIt)
{
    // Mounts made here stay in this test's own namespace.
    ASSERT_TRUE(talvek::testing::enter_private_mount_namespace()) << std::strerror(errno);
    const std::string root = std::getenv("TALVEK_ROOT");
    const std::string data = root + "/server/share";
    g_share_point = root + "/Volumes/share";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(g_share_point);
    std::filesystem::create_directories(root + "/run/talvek");
    std::filesystem::create_directories(root + "/run/systemd/seats");
    write_file(root + "/run/systemd/seats/seat0", "IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=1000\n");
    const auto mount_share = [&] {
        return ::mount(data.c_str(), g_share_point.c_str(), nullptr, MS_BIND, nullptr);
    };
    ASSERT_EQ(mount_share(), 0) << std::strerror(errno);
    talvek::service::set_mount_table_reader(share_as_cifs);
    SharesEverywhere environment;
    environment.share = g_share_point;
    vpstore::SetVolumeEnvironment(&environment);

    const VP_POOL_HANDLE pool = StoreFixture::pool();
    VP_MEMBER_HANDLE member = nullptr;
    ASSERT_TRUE(qx_succeeded(
        vpd_AddVolumeToPool(pool, g_share_point.c_str(), nullptr, VP_MEMBER_TYPE_NETWORK, &member)));
    ASSERT_TRUE(qx_succeeded(vpd_UpdatePoolInfoForMember(member)));
    ASSERT_TRUE(qx_succeeded(vpd_SetMemberSuggestedPath(member, "smb://srv/share")));
    ASSERT_TRUE(qx_succeeded(vp_StoreNetworkShareCredentials("smb://srv/share", "ann", "pw")));
    ASSERT_TRUE(qx_succeeded(vp_InitNetworkShareConnectionsList()));
    talvek::service::set_pool_status_query([](const QXGUID&, std::uint32_t* status) {
        *status = VP_POOL_MOUNTED;
        return qx_success();
    });
    talvek::service::set_pool_remount_function(record_remount);
    talvek::service::set_share_polling_interval_ms(20);
    std::atomic<bool> server_back{false};
    FakeDaemon daemon;
    daemon.serve_each([&](const FakeDaemon::Request&) {
        if (!server_back)
            return talvek::tools::kShareMountAuthenticationFailed;
        return mount_share() == 0 ? 0 : -1;
    });

    start();
    ASSERT_EQ(::umount2(g_share_point.c_str(), MNT_DETACH), 0);
    EXPECT_TRUE(eventually([] { return !remounts().empty(); }));
    EXPECT_EQ(remounts(), std::vector<std::uint32_t>{0u}) << "remounted without the share";
    EXPECT_TRUE(eventually([&] { return daemon.requests() >= 2; })) << "refused, asked again";

    server_back = true;
    EXPECT_TRUE(eventually([] { return remounts().size() >= 2; }));
    EXPECT_EQ(remounts(), (std::vector<std::uint32_t>{0u, 1u})) << "remounted with the share";
    const FakeDaemon::Request asked = daemon.last();
    EXPECT_EQ(asked.share, "smb://srv/share");
    EXPECT_EQ(asked.user, "ann");
    EXPECT_EQ(asked.uid, 1000);
    EXPECT_EQ(asked.hide, 0);

    stop_ = 1;
    thread_.join();
    ::umount2(g_share_point.c_str(), MNT_DETACH);
    vp_UninitNetworkShareConnectionsList();
    talvek::service::set_mount_table_reader(nullptr);
    vpstore::SetVolumeEnvironment(nullptr);
    talvek::service::set_pool_status_query(nullptr);
    talvek::service::set_pool_remount_function(nullptr);
    talvek::service::set_share_polling_interval_ms(2000);
}

} // namespace

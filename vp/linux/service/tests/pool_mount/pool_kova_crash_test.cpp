// kova killed under a mounted pool (kill -9, a crash): writers get an error,
// and once kova runs again (the test plays the unit that restarts it) the
// service clears the dead mount and mounts the pool again by itself.
#include <sys/statfs.h>

#include <atomic>

#include "pool_mount_fixture.h"

namespace talvek::testing::pool_mount {
namespace {

class PoolKovaCrash : public PoolMountFixture {
  protected:
    void restart_kova()
    {
        kova_ = std::make_unique<Process>(KOVA_PROGRAM);
        ASSERT_TRUE(eventually([] {
            struct stat st {};
            return stat(talvek::path_of(talvek::PathKind::Run, "talvek_fs.lpc").c_str(), &st) == 0;
        }));
    }
    // The pool's mount answers and is kova's (a live FUSE mount). The mount is
    // looked up by the id of what the path reaches, so a dead mount detached
    // between a read of the table and the statfs is not taken for a live one.
    static bool serves(const std::string& point)
    {
        struct statfs fs {};
        talvek::MountEntry m;
        return statfs(point.c_str(), &fs) == 0 && talvek::mount_of_path(point.c_str(), &m) &&
               m.mount_point == point && m.fs_type == "fuse.kova";
    }
    // With requests over io_uring the connection ends a moment after kova
    // (the kernel ends kova's rings first), and calls in that moment fail
    // with ECONNABORTED: callers wait for ENOTCONN.
    static bool dead(const std::string& point)
    {
        struct statfs fs {};
        return statfs(point.c_str(), &fs) != 0 && errno == ENOTCONN;
    }
    // Files written on the members before the crash, read back whole.
    void expect_member_files_whole() const
    {
        EXPECT_EQ(read_text(members_[0] + "/kept0.txt") + read_text(members_[1] + "/kept0.txt"), "kept 0");
    }
};

TEST_F(PoolKovaCrash, AKilledKovaIsClearedAndThePoolMountedAgainWithoutACommand)
{
    VP_POOL_HANDLE pool = make_pool("Crash", 2);
    std::ofstream(members_[0] + "/kept0.txt") << "kept 0";
    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool, 0))) << user_log();
    const std::string point = volumes("Crash");
    ASSERT_EQ(read_text(point + "/kept0.txt"), "kept 0");

    // A writer that goes on until the pool fails it.
    const std::atomic<bool> never{false};
    std::atomic<int> written{0};
    auto writer =
        std::async(std::launch::async, [&] { return write_files_until(point, 50, never, written); });
    ASSERT_TRUE(eventually([&] { return written.load() > 20; }));
    ASSERT_TRUE(kova_->send(SIGKILL));
    kova_->wait();
    // The writer sees an error, never a hang.
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(writer.get(), 0);
    EXPECT_TRUE(eventually([&] { return dead(point); }));

    ASSERT_NO_FATAL_FAILURE(restart_kova());
    ASSERT_TRUE(eventually([&] { return serves(point); }, std::chrono::seconds(60))) << user_log();
    EXPECT_EQ(read_text(point + "/kept0.txt"), "kept 0");
    EXPECT_NE(
        user_log().find("Pool Crash stopped answering: the pool file system (kova) ended. Its mount at " +
                        point + " was cleared."),
        std::string::npos)
        << user_log();
    EXPECT_EQ(disk_count(), 1u); // the dead mount's disk was freed, the new mount has its own
    expect_member_files_whole();
    ASSERT_TRUE(qx_succeeded(vp_rpc_UmountPool(ctx_, pool, 0))) << user_log();
    EXPECT_EQ(disk_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(point));
}

// The service is not there when kova ends: the next one clears the dead mount
// at its start; a dismount of a dead mount clears it too, and succeeds.
TEST_F(PoolKovaCrash, ADeadMountFoundAtStartIsClearedAndADismountClearsOneToo)
{
    VP_POOL_HANDLE pool = make_pool("Crash", 2);
    std::ofstream(members_[0] + "/kept0.txt") << "kept 0";
    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool, 0))) << user_log();
    const std::string point = volumes("Crash");
    stop_service();
    ASSERT_TRUE(kova_->send(SIGKILL));
    kova_->wait();
    ASSERT_TRUE(eventually([&] { return dead(point); }));
    ASSERT_NO_FATAL_FAILURE(restart_kova());
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_TRUE(eventually([&] { return serves(point); }, std::chrono::seconds(60))) << user_log();
    EXPECT_EQ(read_text(point + "/kept0.txt"), "kept 0");

    // Killed again, with the service there: the dismount finds the dead
    // mount before the watch does, or the watch has mounted the pool again;
    // either way it ends unmounted.
    pool = nullptr;
    ASSERT_TRUE(qx_succeeded(vp_rpc_GetPool(ctx_, &pool)));
    ASSERT_TRUE(kova_->send(SIGKILL));
    kova_->wait();
    ASSERT_NO_FATAL_FAILURE(restart_kova());
    ASSERT_TRUE(eventually([&] {
        const qx_result r = vp_rpc_UmountPool(ctx_, pool, 0);
        return qx_succeeded(r) && !dead(point);
    }));
    std::vector<talvek::MountEntry> mounts;
    ASSERT_TRUE(talvek::read_mountinfo(&mounts));
    EXPECT_EQ(find_mount(mounts, point), nullptr);
    EXPECT_EQ(disk_count(), 0u);
    expect_member_files_whole();
}

// The recovery's mounts fail (the mount helper refuses) and are tried again;
// a pool the user dismounts meanwhile stays dismounted, the other one is
// mounted once a try succeeds.
TEST_F(PoolKovaCrash, APoolDismountedWhileItsRecoveryRetriesStaysDismounted)
{
    VP_POOL_HANDLE gone = make_pool("Gone", 1);
    VP_POOL_HANDLE back = make_pool("Back", 0);
    add_member(back, 1);
    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, gone, 0))) << user_log();
    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, back, 0))) << user_log();
    set_helper("32");
    ASSERT_TRUE(kova_->send(SIGKILL));
    kova_->wait();
    ASSERT_NO_FATAL_FAILURE(restart_kova());
    ASSERT_TRUE(
        eventually([&] { return user_log().find("Pool Gone will be mounted again in") != std::string::npos; },
                   std::chrono::seconds(60)))
        << user_log();
    ASSERT_TRUE(qx_succeeded(vp_rpc_UmountPool(ctx_, gone, 0))) << user_log();
    const std::size_t dismounted = user_log().size();

    // Both pools' tries were due together, and the recovery tries its pools
    // in the store's order: by the time Back serves, Gone's turn has passed.
    // Back's next try may be up to half a minute away.
    set_helper("");
    ASSERT_TRUE(eventually([&] { return serves(volumes("Back")); }, std::chrono::seconds(120))) << user_log();
    const std::string after = user_log().substr(dismounted);
    EXPECT_EQ(after.find("Mounting pool Gone again"), std::string::npos) << after;
    EXPECT_EQ(after.find("Pool Gone mounted successfully."), std::string::npos) << after;
    std::uint64_t total = 0, used = 0;
    std::uint32_t status = ~0u;
    ASSERT_TRUE(qx_succeeded(vp_rpc_GetPoolStats(ctx_, gone, &total, &used, &status)));
    EXPECT_EQ(status, VP_POOL_NOT_MOUNTED);
    EXPECT_FALSE(serves(volumes("Gone")));
    EXPECT_EQ(disk_count(), 1u); // Back's: failed tries leave no disk
    ASSERT_TRUE(qx_succeeded(vp_rpc_UmountPool(ctx_, back, 0))) << user_log();
}

} // namespace
} // namespace talvek::testing::pool_mount

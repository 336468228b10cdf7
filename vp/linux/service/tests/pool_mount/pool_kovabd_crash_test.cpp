// kovabd killed under a mounted pool (kill -9, a crash): once it runs again
// (the test plays the unit that restarts it) the pool keeps its placeholder
// disk under the same name, so the service still finds the pool of the disk,
// remounts, dismounts and mounts it, also after a restart of its own; a
// writer in the pool never notices.
#include <sys/statfs.h>

#include <atomic>

#include "child_program.h"
#include "pool_mount_fixture.h"

namespace talvek::testing::pool_mount {
namespace {

class PoolKovabdCrash : public PoolMountFixture {
  protected:
    void crash_kovabd()
    {
        ASSERT_TRUE(kovabd_->send(SIGKILL));
        kovabd_->wait();
        // Its node stays behind; the new one's marks that it serves.
        ASSERT_EQ(unlink(talvek::path_of(talvek::PathKind::Run, "talvek_kovabd.lpc").c_str()), 0);
        kovabd_ = std::make_unique<Process>(KOVABD_PROGRAM);
        ASSERT_TRUE(eventually([] {
            struct stat st {};
            return stat(talvek::path_of(talvek::PathKind::Run, "talvek_kovabd.lpc").c_str(), &st) == 0;
        }));
    }
    // The source of the fuse.kova mount at `point` ("/dev/kovabdN"), empty
    // when there is none.
    static std::string source_at(const std::string& point)
    {
        std::vector<talvek::MountEntry> mounts;
        if (!talvek::read_mountinfo(&mounts))
            return {};
        const talvek::MountEntry* m = find_mount(mounts, point);
        return m != nullptr && m->fs_type == "fuse.kova" ? m->source : std::string();
    }
    static bool serves(const std::string& point)
    {
        struct statfs fs {};
        return statfs(point.c_str(), &fs) == 0 && !source_at(point).empty();
    }
    ProgramRun cli(std::vector<std::string> args) const
    {
        args.insert(args.begin(), TALVEKCLI_PROGRAM);
        return run_program(args, root_.path(), std::chrono::seconds(120));
    }
};

TEST_F(PoolKovabdCrash, AMountedPoolKeepsItsDiskAcrossACrashOfKovabd)
{
    VP_POOL_HANDLE pool = make_pool("Crash", 2);
    std::ofstream(members_[0] + "/kept.txt") << "kept";
    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool, 0))) << user_log();
    const std::string point = volumes("Crash");
    const std::string disk = source_at(point);
    ASSERT_EQ(disk.rfind("/dev/kovabd", 0), 0u) << disk;

    // A writer in the pool goes on through the crash and the restart.
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    auto writer = std::async(std::launch::async, [&] { return write_files_until(point, 20, stop, written); });
    ASSERT_TRUE(eventually([&] { return written.load() > 10; }));
    ASSERT_NO_FATAL_FAILURE(crash_kovabd());
    const int before = written.load();
    EXPECT_TRUE(eventually([&] { return written.load() > before + 10; }));
    stop = true;
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(writer.get(), 0);

    // The disk is back under its name: the pool of the disk (what the mount
    // helper asks) and a remount find it; another pool's disk gets another name.
    EXPECT_EQ(disk_count(), 1u);
    VP_POOL_HANDLE found = nullptr;
    ASSERT_TRUE(qx_succeeded(vp_rpc_GetPoolByBSDName(ctx_, disk.substr(5).c_str(), &found)));
    EXPECT_EQ(found, pool);
    EXPECT_TRUE(qx_succeeded(vp_rpc_UpdatePoolPropertiesInDriver(ctx_, pool, 0))) << user_log();
    VP_POOL_HANDLE second = nullptr;
    ASSERT_TRUE(qx_succeeded(vp_rpc_CreatePool(ctx_, &second)));
    ASSERT_TRUE(qx_succeeded(vp_rpc_SetPoolName(ctx_, second, "Second")));
    add_member(second, 2);
    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, second, 0))) << user_log();
    EXPECT_NE(source_at(volumes("Second")), disk);
    EXPECT_EQ(source_at(point), disk);

    // A restart of the service finds the pool mounted where it is; it
    // dismounts, mounts and reports it as ever.
    stop_service();
    ASSERT_NO_FATAL_FAILURE(start_service());
    ProgramRun info = cli({"/poolinfo", "Crash"});
    EXPECT_NE(info.out.find("Current mount location:   " + point + "\n"), std::string::npos)
        << info.out << info.err;
    ProgramRun run = cli({"/dismount", "Crash"});
    ASSERT_EQ(run.status, 0) << run.out << run.err << user_log();
    EXPECT_TRUE(source_at(point).empty());
    EXPECT_FALSE(std::filesystem::exists(point));
    EXPECT_EQ(disk_count(), 1u);
    run = cli({"/mount", "Crash"});
    ASSERT_EQ(run.status, 0) << run.out << run.err << user_log();
    ASSERT_TRUE(serves(point));
    EXPECT_EQ(read_text(point + "/kept.txt"), "kept");
    info = cli({"/poolinfo", "Crash"});
    EXPECT_NE(info.out.find("Current mount location:   " + point + "\n"), std::string::npos) << info.out;
    for (const char* name : {"Crash", "Second"}) {
        run = cli({"/dismount", name});
        EXPECT_EQ(run.status, 0) << name << run.out << run.err << user_log();
    }
    EXPECT_EQ(disk_count(), 0u);
    EXPECT_EQ(read_text(members_[0] + "/kept.txt") + read_text(members_[1] + "/kept.txt"), "kept");
    // The service had nothing to do for the pool: no line about it.
    EXPECT_EQ(user_log().find("stopped answering"), std::string::npos) << user_log();
}

} // namespace
} // namespace talvek::testing::pool_mount

// Members coming and going under a running talvekd: its volume watcher
// remounts the pool without a member that left and with one that came back
// (asking the window application to show it),
// unmounts it when the last member is gone and automounts it once its members
// are back (see pool_mount_fixture.h).
#include "pool_mount_fixture.h"
#include "vplib/vp_pool_operations.h"

namespace talvek::testing::pool_mount {
namespace {

// A member's tmpfs, kept alive off the mount table while it is detached: a
// clone of its mount, made while it is mounted, is attached again in its
// place. Closing a clone that was never attached again lets the tmpfs go.
class DetachedMember {
  public:
    explicit DetachedMember(std::string path) : path_(std::move(path)) {}
    ~DetachedMember()
    {
        if (clone_ >= 0)
            close(clone_);
    }
    DetachedMember(const DetachedMember&) = delete;
    DetachedMember& operator=(const DetachedMember&) = delete;

    bool detach()
    {
        clone_ = open_tree(AT_FDCWD, path_.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
        return clone_ >= 0 && umount2(path_.c_str(), MNT_DETACH) == 0;
    }
    bool attach()
    {
        const bool moved = move_mount(clone_, "", AT_FDCWD, path_.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0;
        close(clone_);
        clone_ = -1;
        return moved;
    }

  private:
    std::string path_;
    int clone_ = -1;
};

class PoolVolumeEvents : public PoolMountFixture {
  protected:
    std::uint32_t status(VP_POOL_HANDLE pool)
    {
        std::uint64_t total = 0, used = 0;
        std::uint32_t status = ~0u;
        EXPECT_TRUE(qx_succeeded(vp_rpc_GetPoolStats(ctx_, pool, &total, &used, &status)));
        return status;
    }
    std::uint32_t online(VP_POOL_HANDLE pool)
    {
        std::uint32_t count = ~0u;
        EXPECT_TRUE(qx_succeeded(vp_rpc_GetNumberOfOnlineMembersInPool(ctx_, pool, &count)));
        return count;
    }
    bool kova_mounted_at(const std::string& point)
    {
        std::vector<talvek::MountEntry> mounts;
        if (!talvek::read_mountinfo(&mounts))
            return false;
        const talvek::MountEntry* found = find_mount(mounts, point);
        return found != nullptr && found->fs_type == "fuse.kova";
    }
    // Mounted with `members` online, and a file of each member's own seen
    // through the pool exactly when that member is in it.
    bool mounted_with(VP_POOL_HANDLE pool, std::uint32_t members, bool second_in)
    {
        const std::string point = volumes("Events");
        return status(pool) == VP_POOL_MOUNTED && online(pool) == members && kova_mounted_at(point) &&
               std::filesystem::exists(point + "/a.txt") &&
               std::filesystem::exists(point + "/b.txt") == second_in;
    }
};

TEST_F(PoolVolumeEvents, MembersLeavingAndComingBackRemountUnmountAndAutomountThePool)
{
    ASSERT_NO_FATAL_FAILURE(start_fake_gui());
    VP_POOL_HANDLE pool = make_pool("Events", 2);
    std::ofstream(members_[0] + "/a.txt") << "a";
    std::ofstream(members_[1] + "/b.txt") << "b";
    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool, 0)));
    ASSERT_TRUE(mounted_with(pool, 2, true));
    refreshes();
    std::int32_t automount = -1;
    ASSERT_TRUE(qx_succeeded(vp_rpc_GetPoolAutomountPreferenceForCurrentMachine(ctx_, pool, &automount)));
    ASSERT_EQ(automount, 1);

    // The second member's tmpfs detached: the pool stays, without it. Kova
    // still holds the detached root, so b.txt goes only with the new table.
    DetachedMember second(members_[1]);
    ASSERT_TRUE(second.detach()) << strerror(errno);
    EXPECT_TRUE(eventually([&] { return mounted_with(pool, 1, false); })) << user_log();
    const std::string gone =
        "Member " + members_[1] + " of pool Events went missing; the pool goes on without it.";
    EXPECT_NE(user_log().find(gone), std::string::npos) << user_log();
    // The window application shows the member's new state without waiting for F5.
    int refreshed = 0;
    EXPECT_TRUE(eventually([&] { return (refreshed += refreshes()) > 0; }))
        << "no refresh for the lost member";

    // Mounted again: the pool takes it back.
    ASSERT_TRUE(second.attach()) << strerror(errno);
    EXPECT_TRUE(eventually([&] { return mounted_with(pool, 2, true); })) << user_log();
    EXPECT_TRUE(eventually([&] {
        return user_log().find("Member " + members_[1] +
                               " of pool Events is back; the pool uses it again.") != std::string::npos;
    })) << user_log();
    refreshed = 0;
    EXPECT_TRUE(eventually([&] { return (refreshed += refreshes()) > 0; }))
        << "no refresh for the member back";

    // Both gone, the first one last: the pool is unmounted, its disk
    // destroyed, and it still wants to be mounted.
    DetachedMember first(members_[0]);
    ASSERT_TRUE(second.detach()) << strerror(errno);
    EXPECT_TRUE(eventually([&] { return mounted_with(pool, 1, false); })) << user_log();
    ASSERT_TRUE(first.detach()) << strerror(errno);
    // The pool reads as unmounted once kova lets go, a moment before the
    // service destroys the disk.
    EXPECT_TRUE(eventually([&] {
        return status(pool) == VP_POOL_NOT_MOUNTED && online(pool) == 0 &&
               !kova_mounted_at(volumes("Events")) && disk_count() == 0;
    })) << user_log();
    EXPECT_TRUE(qx_succeeded(vp_rpc_GetPoolAutomountPreferenceForCurrentMachine(ctx_, pool, &automount)));
    EXPECT_EQ(automount, 1);

    // Its members back: the pool mounts itself once both are online.
    ASSERT_TRUE(first.attach()) << strerror(errno);
    ASSERT_TRUE(second.attach()) << strerror(errno);
    EXPECT_TRUE(eventually([&] { return mounted_with(pool, 2, true); })) << user_log();
    EXPECT_EQ(disk_count(), 1u);
    EXPECT_EQ(read_text(volumes("Events") + "/b.txt"), "b");
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(eventually([&] { return talvek::service::mount_has_hide_option(members_[i].c_str()); }))
            << members_[i];
}

} // namespace
} // namespace talvek::testing::pool_mount

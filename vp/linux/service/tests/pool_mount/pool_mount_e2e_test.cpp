// Pools mounted end to end through talvekd's RPC (see pool_mount_fixture.h).
#include <sys/statfs.h>

#include <sstream>

#include "pool_mount_fixture.h"

namespace talvek::testing::pool_mount {
namespace {

class PoolMountEndToEnd : public PoolMountFixture {};

// The user log without the monitor thread's lines about members' limits,
// which come at the monitor's own time.
std::string without_member_limits(const std::string& log)
{
    std::string kept;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find("has reached its soft limit.") == std::string::npos &&
            line.find(" is full.") == std::string::npos)
            kept += line + "\n";
    return kept;
}

TEST_F(PoolMountEndToEnd, MountUnmountMountAgainAndRemountWithAThirdMember)
{
    VP_POOL_HANDLE pool = make_pool("Media", 2);
    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool, 0)));
    const std::string point = volumes("Media");

    std::vector<talvek::MountEntry> mounts;
    ASSERT_TRUE(talvek::read_mountinfo(&mounts));
    const talvek::MountEntry* pool_mount = find_mount(mounts, point);
    ASSERT_NE(pool_mount, nullptr);
    EXPECT_EQ(pool_mount->fs_type, "fuse.kova");
    EXPECT_EQ(pool_mount->source, "/dev/kovabd0");
    EXPECT_EQ(disk_count(), 1u);
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(talvek::service::mount_has_hide_option(members_[i].c_str())) << members_[i];
    EXPECT_NE(user_log().find("Pool Media mounted successfully."), std::string::npos) << user_log();
    // A file made on the pool lives whole on one member.
    {
        std::ofstream out(point + "/a.txt");
        out << "hello";
        out.close();
        EXPECT_TRUE(out.good()) << strerror(errno);
    }
    EXPECT_EQ(read_text(point + "/a.txt"), "hello");
    EXPECT_NE(std::filesystem::exists(members_[0] + "/a.txt"),
              std::filesystem::exists(members_[1] + "/a.txt"));
    // Mounting it again is refused without a user-log line.
    const std::string log_before = user_log();
    EXPECT_TRUE(qx_is_code(vp_rpc_MountPool(ctx_, pool, 0), QX_CODE_POOL_IS_MOUNTED));
    EXPECT_EQ(without_member_limits(user_log()), without_member_limits(log_before));

    ASSERT_TRUE(qx_succeeded(vp_rpc_UmountPool(ctx_, pool, 0)));
    EXPECT_EQ(disk_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(point));
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(talvek::service::mount_has_hide_option(members_[i].c_str())) << members_[i];
    std::int32_t automount = -1;
    EXPECT_TRUE(qx_succeeded(vp_rpc_GetPoolAutomountPreferenceForCurrentMachine(ctx_, pool, &automount)));
    EXPECT_EQ(automount, 0);
    EXPECT_NE(user_log().find("Pool Media dismounted successfully."), std::string::npos);
    EXPECT_TRUE(qx_is_code(vp_rpc_UmountPool(ctx_, pool, 0), QX_CODE_POOL_NOT_MOUNTED));

    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool, 0)));
    EXPECT_EQ(read_text(point + "/a.txt"), "hello");
    add_member(pool, 2);
    EXPECT_TRUE(qx_succeeded(vp_rpc_UpdatePoolPropertiesInDriver(ctx_, pool, 0)));
    std::uint32_t online = 0;
    EXPECT_TRUE(qx_succeeded(vp_rpc_GetNumberOfOnlineMembersInPool(ctx_, pool, &online)));
    EXPECT_EQ(online, 3u);
    EXPECT_EQ(read_text(point + "/a.txt"), "hello");
    ASSERT_TRUE(qx_succeeded(vp_rpc_UmountPool(ctx_, pool, 1)));
    EXPECT_TRUE(qx_succeeded(vp_rpc_GetPoolAutomountPreferenceForCurrentMachine(ctx_, pool, &automount)));
    EXPECT_EQ(automount, 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(talvek::service::mount_has_hide_option(members_[i].c_str())) << members_[i];
}

TEST_F(PoolMountEndToEnd, RefusalsWithTheirCodesAndUserLogLines)
{
    VP_POOL_HANDLE empty = make_pool("Empty", 0);
    EXPECT_TRUE(qx_is_code(vp_rpc_MountPool(ctx_, empty, 0), QX_CODE_POOL_EMPTY));
    EXPECT_NE(user_log().find("Pool Empty failed to mount. Error code <0x"), std::string::npos);
    EXPECT_NE(user_log().find("Talvek does not mount empty pools."), std::string::npos) << user_log();

    // One member present, one gone: refused only when asked to.
    VP_POOL_HANDLE half = make_pool("Half", 2);
    ASSERT_EQ(umount2(members_[1].c_str(), MNT_DETACH), 0);
    EXPECT_TRUE(qx_is_code(vp_rpc_MountPool(ctx_, half, VP_MOUNT_REFUSE_SOME_MISSING), QX_CODE_NOT_ONLINE));
    EXPECT_NE(user_log().find("Some of the members of the pool are missing."), std::string::npos);
    EXPECT_EQ(disk_count(), 0u);
    ASSERT_EQ(umount2(members_[0].c_str(), MNT_DETACH), 0);
    EXPECT_TRUE(
        qx_is_code(vp_rpc_MountPool(ctx_, half, VP_MOUNT_REFUSE_ALL_MISSING), QX_CODE_ALL_MEMBERS_MISSING));
    EXPECT_NE(user_log().find("All of the pool members are missing."), std::string::npos);
    EXPECT_EQ(disk_count(), 0u);
}

TEST_F(PoolMountEndToEnd, BusyPoolsStayMounted)
{
    VP_POOL_HANDLE pool = make_pool("Busy", 2);
    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool, 0)));
    const struct {
        std::uint32_t status;
        std::uint32_t code;
    } cases[] = {{VP_POOL_BUSY_OPTIMIZING, QX_CODE_POOL_OPTIMIZING},
                 {VP_POOL_BUSY_RELEASING_MEMBER, QX_CODE_POOL_RELEASING}};
    for (const auto& c : cases) {
        ASSERT_TRUE(qx_succeeded(vp_rpc_PoolBusyListAdd(ctx_, pool, c.status)));
        EXPECT_TRUE(qx_is_code(vp_rpc_UmountPool(ctx_, pool, 0), c.code)) << c.status;
        EXPECT_TRUE(qx_succeeded(vp_rpc_PoolBusyListRemove(ctx_, pool)));
        EXPECT_EQ(disk_count(), 1u);
    }
    EXPECT_TRUE(qx_succeeded(vp_rpc_UmountPool(ctx_, pool, 0)));
}

// A file held open on the pool refuses a plain dismount as busy. The user
// log tells of a failure only when the pool stays mounted: a caller that
// asks its user before forcing (the window application) gets no line for
// the refusal it asks about, a plain caller (talvekcli) gets one, and the
// forced dismount that follows writes only its success.
TEST_F(PoolMountEndToEnd, OnlyARefusalThatLeavesThePoolMountedIsLoggedAsAFailure)
{
    VP_POOL_HANDLE pool = make_pool("Held", 2);
    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool, 0)));
    std::ofstream(volumes("Held") + "/held.txt") << "open";
    const int held = open((volumes("Held") + "/held.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const auto failures = [&] {
        std::size_t count = 0;
        const std::string log = user_log();
        for (std::size_t at = 0;
             (at = log.find("Pool Held failed to dismount successfully. Error code 0x8202008D.", at)) !=
             std::string::npos;
             ++at)
            ++count;
        return count;
    };
    EXPECT_TRUE(qx_is_code(vp_rpc_UmountPool(ctx_, pool, VP_UNMOUNT_CALLER_ASKS), QX_CODE_BUSY));
    EXPECT_EQ(failures(), 0u) << user_log();
    EXPECT_TRUE(qx_is_code(vp_rpc_UmountPool(ctx_, pool, 0), QX_CODE_BUSY));
    EXPECT_EQ(failures(), 1u) << user_log();
    EXPECT_EQ(disk_count(), 1u) << "still mounted";
    EXPECT_TRUE(qx_succeeded(vp_rpc_UmountPool(ctx_, pool, VP_UNMOUNT_CALLER_ASKS | VP_UNMOUNT_FORCED)));
    close(held);
    EXPECT_EQ(failures(), 1u) << user_log();
    EXPECT_NE(user_log().find("Pool Held dismounted successfully."), std::string::npos) << user_log();
    EXPECT_EQ(disk_count(), 0u);
}

// A dead fuse.kova mount elsewhere that shows the pool's disk name (left by
// a disk server that numbered its disks anew, or another service's pool) is
// not the pool's: a dismount still finds the live pool busy, then dismounts
// it, and leaves the other mount alone.
TEST_F(PoolMountEndToEnd, ADeadMountWithThePoolsDiskNameElsewhereIsNotThePools)
{
    VP_POOL_HANDLE pool = make_pool("Live", 2);
    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool, 0)));
    std::vector<talvek::MountEntry> mounts;
    ASSERT_TRUE(talvek::read_mountinfo(&mounts));
    const talvek::MountEntry* live = find_mount(mounts, volumes("Live"));
    ASSERT_NE(live, nullptr);
    // A FUSE mount whose server never answered: its connection ends with the
    // descriptor, and every call answers ENOTCONN.
    const std::string other = root_.join("other");
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fuse, 0) << strerror(errno);
    const std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
    ASSERT_EQ(mount(live->source.c_str(), other.c_str(), "fuse.kova", MS_NOSUID | MS_NODEV, options.c_str()),
              0)
        << strerror(errno);
    close(fuse);
    struct statfs fs {};
    ASSERT_NE(statfs(other.c_str(), &fs), 0);
    ASSERT_EQ(errno, ENOTCONN);

    ASSERT_TRUE(qx_succeeded(vp_rpc_PoolBusyListAdd(ctx_, pool, VP_POOL_BUSY_OPTIMIZING)));
    EXPECT_TRUE(qx_is_code(vp_rpc_UmountPool(ctx_, pool, 0), QX_CODE_POOL_OPTIMIZING));
    EXPECT_EQ(disk_count(), 1u);
    EXPECT_TRUE(qx_succeeded(vp_rpc_PoolBusyListRemove(ctx_, pool)));
    EXPECT_TRUE(qx_succeeded(vp_rpc_UmountPool(ctx_, pool, 0))) << user_log();
    EXPECT_EQ(disk_count(), 0u);
    ASSERT_TRUE(talvek::read_mountinfo(&mounts));
    EXPECT_EQ(find_mount(mounts, volumes("Live")), nullptr);
    EXPECT_NE(find_mount(mounts, other), nullptr);
    EXPECT_EQ(user_log().find("stopped answering"), std::string::npos) << user_log();
}

// Another mount of the pool's disk (a bind of its mount point) that goes
// away is not the pool's dismount: the pool keeps its mount point and its
// members stay hidden. The pool's own mount unmounted by someone else is:
// its members are shown and its mount point forgotten.
TEST_F(PoolMountEndToEnd, OnlyThePoolsOwnMountGoingIsItsDismount)
{
    VP_POOL_HANDLE pool = make_pool("Bound", 2);
    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool, 0)));
    const std::string point = volumes("Bound");
    const std::string bound = root_.join("bound");
    ASSERT_EQ(mkdir(bound.c_str(), 0755), 0);
    ASSERT_EQ(mount(point.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    const auto service_log = [&] { return read_text(root_.join("var/log/talvekd.log")); };
    ASSERT_TRUE(
        eventually([&] { return service_log().find("-> '" + bound + "' appeared") != std::string::npos; }));
    ASSERT_EQ(umount2(bound.c_str(), 0), 0) << strerror(errno);
    ASSERT_TRUE(eventually(
        [&] { return service_log().find("-> '" + bound + "' disappeared") != std::string::npos; }));
    const auto members_shown = [&] {
        return !talvek::service::mount_has_hide_option(members_[0].c_str()) &&
               !talvek::service::mount_has_hide_option(members_[1].c_str());
    };
    const auto recorded_point = [&] {
        qx_char* recorded = nullptr;
        if (qx_failed(vp_rpc_GetPoolMountPoint(ctx_, pool, &recorded)))
            return std::string("<failed>");
        const std::string text = recorded != nullptr ? recorded : "<not set>";
        qx_memory_deallocate(recorded);
        return text;
    };
    // What the service does with it runs on a thread of its own: a member
    // shown within a second would be the fault.
    EXPECT_FALSE(eventually(
        [&] {
            return !talvek::service::mount_has_hide_option(members_[0].c_str()) ||
                   !talvek::service::mount_has_hide_option(members_[1].c_str());
        },
        std::chrono::seconds(1)));
    EXPECT_EQ(recorded_point(), point);

    ASSERT_EQ(umount2(point.c_str(), MNT_DETACH), 0) << strerror(errno);
    EXPECT_TRUE(eventually(members_shown)) << user_log();
    EXPECT_TRUE(eventually([&] { return recorded_point() == "<not set>"; })) << recorded_point();
}

TEST_F(PoolMountEndToEnd, HelperStatusesLeaveNoDiskBehind)
{
    VP_POOL_HANDLE pool = make_pool("Statuses", 2);
    const struct {
        const char* status;
        qx_result expected;
    } cases[] = {
        {"16", qx_errno_failure(EBUSY)},
        {"22", qx_errno_failure(EINVAL)},
        {"80", qx_error(QX_CODE_WRONG_CREDENTIALS)},
        {"5", qx_error(QX_CODE_UNEXPECTED)},
    };
    for (const auto& c : cases) {
        set_helper(c.status);
        const qx_result r = vp_rpc_MountPool(ctx_, pool, 0);
        EXPECT_EQ(qx_result_space_of(r), qx_result_space_of(c.expected)) << c.status;
        EXPECT_EQ(qx_result_code(r), qx_result_code(c.expected)) << c.status;
        EXPECT_EQ(disk_count(), 0u) << c.status;
        EXPECT_FALSE(std::filesystem::exists(volumes("Statuses"))) << c.status;
    }
    set_helper("");
    EXPECT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool, 0)));
}

TEST_F(PoolMountEndToEnd, TwoMountsAtOnceMountOnce)
{
    VP_POOL_HANDLE pool = make_pool("Twice", 2);
    auto mount_once = [&] {
        qx_rpc_parameters* ctx = nullptr;
        if (qx_failed(RpcCreateContext(0x7F000001u, talvek::port_of(talvek::kServicePort),
                                       VP_SERVICE_RPC_TIMEOUT_MS, &ctx)))
            return qx_error(QX_CODE_GENERIC);
        const qx_result r = vp_rpc_MountPool(ctx, pool, 0);
        RpcCloseContext(ctx);
        return r;
    };
    auto first = std::async(std::launch::async, mount_once);
    auto second = std::async(std::launch::async, mount_once);
    const qx_result a = first.get(), b = second.get();
    EXPECT_NE(qx_succeeded(a), qx_succeeded(b)) << std::hex << a << " " << b;
    EXPECT_TRUE(qx_is_code(qx_succeeded(a) ? b : a, QX_CODE_POOL_IS_MOUNTED));
    EXPECT_EQ(disk_count(), 1u);
    std::vector<talvek::MountEntry> mounts;
    ASSERT_TRUE(talvek::read_mountinfo(&mounts));
    EXPECT_NE(find_mount(mounts, volumes("Twice")), nullptr);
}

TEST_F(PoolMountEndToEnd, AfterARestartTheServiceUnmountsAtTheDisksMount)
{
    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, make_pool("Kept", 2), 0)));
    // A bind of the pool's mount point, made after it, shows the same disk:
    // the pool's mount is the disk's first.
    const std::string bound = root_.join("bound");
    ASSERT_EQ(mkdir(bound.c_str(), 0755), 0);
    ASSERT_EQ(mount(volumes("Kept").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    // kova keeps serving the pool; the new service knows no mount point of it.
    stop_service();
    start_service();
    // Once the new service has loaded the pool and found its members.
    VP_POOL_HANDLE pool = nullptr;
    ASSERT_TRUE(eventually([&] {
        pool = nullptr;
        std::uint32_t online = 0;
        vp_rpc_GetPool(ctx_, &pool);
        return pool != nullptr && qx_succeeded(vp_rpc_GetNumberOfOnlineMembersInPool(ctx_, pool, &online)) &&
               online == 2;
    }));
    // Its mount point is read back from the mount the new service found.
    qx_char* recorded = nullptr;
    ASSERT_TRUE(qx_succeeded(vp_rpc_GetPoolMountPoint(ctx_, pool, &recorded)));
    EXPECT_EQ(std::string(recorded != nullptr ? recorded : "<not set>"), volumes("Kept"));
    qx_memory_deallocate(recorded);
    ASSERT_EQ(umount2(bound.c_str(), 0), 0) << strerror(errno);
    ASSERT_TRUE(qx_succeeded(vp_rpc_UmountPool(ctx_, pool, 0)));
    EXPECT_EQ(disk_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(volumes("Kept")));
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(talvek::service::mount_has_hide_option(members_[i].c_str())) << members_[i];
}

TEST_F(PoolMountEndToEnd, ADisownedMemberIsRemovedBeforeTheMount)
{
    VP_POOL_HANDLE pool = make_pool("Shared", 2);
    // The second member's identity now names another pool (bytes 16-31).
    const std::string identity = members_[1] + "/.VolumeGUID.vpg";
    std::string bytes = read_text(identity);
    ASSERT_GE(bytes.size(), 32u);
    bytes[16] = static_cast<char>(bytes[16] ^ 0x5A);
    std::ofstream(identity, std::ios::binary | std::ios::trunc) << bytes;

    const qx_result r = vp_rpc_MountPool(ctx_, pool, 0);
    EXPECT_TRUE(qx_succeeded(r) && qx_is_code(r, QX_CODE_MOUNTED_WITHOUT_DISOWNED)) << std::hex << r;
    std::uint32_t count = 0;
    EXPECT_TRUE(qx_succeeded(vp_rpc_GetNumberOfMembersInPool(ctx_, pool, &count)));
    EXPECT_EQ(count, 1u);
    EXPECT_NE(user_log().find("has been added to another pool on another machine."), std::string::npos)
        << user_log();
    EXPECT_TRUE(qx_succeeded(vp_rpc_UmountPool(ctx_, pool, 0)));
}

TEST_F(PoolMountEndToEnd, EveryMemberMissingWithFlagsZeroStillTriesTheMount)
{
    VP_POOL_HANDLE pool = make_pool("Gone", 2);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(umount2(members_[i].c_str(), MNT_DETACH), 0);
    // Not refused by the checks: mount(8) ran and the pool file system
    // turned down a pool without a present member.
    const qx_result r = vp_rpc_MountPool(ctx_, pool, 0);
    EXPECT_EQ(qx_result_space_of(r), QX_SPACE_ERRNO) << std::hex << r;
    EXPECT_NE(user_log().find("Pool Gone failed to mount. Error code <0x"), std::string::npos);
    EXPECT_EQ(disk_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(volumes("Gone")));
}

} // namespace
} // namespace talvek::testing::pool_mount

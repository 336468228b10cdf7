// Mounting pools through kova's control socket: a real FUSE mount that
// serves at once, requests that do not hold together mount nothing,
// unmounts (busy, forced, by SIGTERM) leave no mount and free the members,
// and remounts change the members.
#include <fcntl.h>

#include "child_process.h"
#include "kova_fixture.h"
#include "plain_user.h"
#include "qx/qx_le.h"

namespace talvek::kova::test {
namespace {

TEST_F(KovaProcess, AMountIsAFuseKovaMountWithItsSourceServingAtOnce)
{
    Member& a = member(8);
    Member& b = member(16);
    const std::string point = mount_point();
    ASSERT_EQ(send(outline({&a, &b}), point, KOVA_MOUNT_OPERATION_MOUNT, "disk,one"), 0u);
    const auto line = mount_line(point);
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find(" - fuse.kova disk,one "), std::string::npos) << *line;
    struct stat st {};
    ASSERT_EQ(stat(point.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_ino, 2u) << "the root is object 2";
    EXPECT_EQ(total_bytes(point), 24u << 20) << "the pool's size is its members' sizes";
}

TEST_F(KovaProcess, APoolReportsItsMembersFileSlots)
{
    Member& a = member(8, "nr_inodes=1000");
    Member& b = member(8, "nr_inodes=3000");
    for (int i = 0; i < 10; ++i)
        std::ofstream(b.at("f" + std::to_string(i)));
    const std::string point = mount_point();
    ASSERT_EQ(send(outline({&a, &b}), point), 0u);
    struct statvfs pool {};
    struct statvfs one {};
    struct statvfs two {};
    ASSERT_EQ(statvfs(point.c_str(), &pool), 0);
    ASSERT_EQ(statvfs(a.path().c_str(), &one), 0);
    ASSERT_EQ(statvfs(b.path().c_str(), &two), 0);
    EXPECT_EQ(pool.f_files, 4000u);
    EXPECT_EQ(pool.f_ffree, one.f_ffree + two.f_ffree);
    EXPECT_EQ(pool.f_favail, pool.f_ffree);
    EXPECT_LT(pool.f_ffree, pool.f_files) << "the files made use slots";

    // A file made through the pool takes a slot on its member.
    std::ofstream(point + "/new.txt") << "x";
    ASSERT_EQ(statvfs(point.c_str(), &pool), 0);
    ASSERT_EQ(statvfs(a.path().c_str(), &one), 0);
    ASSERT_EQ(statvfs(b.path().c_str(), &two), 0);
    EXPECT_EQ(pool.f_ffree, one.f_ffree + two.f_ffree);
}

struct BadRequest {
    const char* name;
    void (*spoil)(std::vector<std::uint8_t>& bytes);
};
void PrintTo(const BadRequest& c, std::ostream* os)
{
    *os << c.name;
}

// Offsets in an encoded request: 16-byte header, 36-byte argument block,
// source "members\0", the descriptor, the mount point.
constexpr std::size_t kArgs = 16;
constexpr std::size_t kSource = kArgs + 36;
constexpr std::size_t kDescriptor = kSource + 8;

const BadRequest kBadRequests[] = {
    {"Version2", [](auto& b) { qx_put_le32(b.data(), 2); }},
    {"UnknownOperation", [](auto& b) { qx_put_le32(b.data() + 4, 3); }},
    {"UnknownFlag", [](auto& b) { qx_put_le32(b.data() + 8, 2); }},
    {"SizeAboveTheCap", [](auto& b) { qx_put_le32(b.data() + 12, 2u << 20); }},
    {"SizeShorterThanSent", [](auto& b) { qx_put_le32(b.data() + 12, qx_get_le32(b.data() + 12) - 1); }},
    {"Truncated", [](auto& b) { b.resize(b.size() - 3); }},
    {"HeaderOnly", [](auto& b) { b.resize(16); }},
    {"SourceAddressNeitherZeroNorOne", [](auto& b) { qx_put_le64(b.data() + kArgs, 0x5a); }},
    {"DescriptorAddressNotZero", [](auto& b) { qx_put_le64(b.data() + kArgs + 28, 0xf5); }},
    {"SourceWithoutItsNul", [](auto& b) { std::memset(b.data() + kSource, 'x', b.size() - kSource); }},
    {"DescriptorPastTheEnd", [](auto& b) { qx_put_le32(b.data() + kArgs + 24, 1u << 19); }},
    {"GuidsDisagree", [](auto& b) { b[kArgs + 8] ^= 0xFF; }},
    {"MountPointWithoutItsNul", [](auto& b) { b.back() = 'x'; }},
    {"MountPointWithANulInside", [](auto& b) { b[b.size() - 3] = 0; }},
    {"RelativeMountPoint",
     [](auto& b) {
         const std::size_t descriptor = qx_get_le32(b.data() + kArgs + 24);
         b[kDescriptor + descriptor] = 'V';
     }},
};

class MalformedRequests : public KovaProcess, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(MalformedRequests, MountNothing)
{
    Member& a = member(8);
    const std::string point = mount_point();
    kova_mount_request request;
    ASSERT_FALSE(qx_failed(
        testing::pool_request(outline({&a}), point, "members", KOVA_MOUNT_OPERATION_MOUNT, &request)));
    std::vector<std::uint8_t> bytes;
    ASSERT_FALSE(qx_failed(kova_mount_request_encode(request, &bytes)));
    GetParam().spoil(bytes);
    std::uint32_t error = 0;
    ASSERT_FALSE(qx_failed(testing::send_raw(bytes, &error)));
    EXPECT_EQ(error, static_cast<std::uint32_t>(EINVAL));
    EXPECT_FALSE(mount_line(point).has_value());
    // kova is still there and mounts the request as it should be.
    EXPECT_EQ(send(outline({&a}), point), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedRequests, ::testing::ValuesIn(kBadRequests),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KovaProcess, ANonRootPeerMountsNothing)
{
    Member& a = member(8);
    const std::string point = mount_point();
    kova_mount_request request;
    ASSERT_FALSE(qx_failed(
        testing::pool_request(outline({&a}), point, "members", KOVA_MOUNT_OPERATION_MOUNT, &request)));
    std::vector<std::uint8_t> bytes;
    ASSERT_FALSE(qx_failed(kova_mount_request_encode(request, &bytes)));
    // The run folder is open to others, so only kova's own check stands in the way.
    for (const std::string& folder :
         {root_->path(), root_->join("run"), talvek::path_of(talvek::PathKind::Run)})
        chmod(folder.c_str(), 0755);
    chmod(talvek::path_of(talvek::PathKind::Run, KOVA_MOUNT_SOCKET_NAME).c_str(), 0666);
    EXPECT_EQ(talvek::testing::run_as_plain_user([&] {
                  std::uint32_t error = 0;
                  const qx_result r = testing::send_raw(bytes, &error);
                  return qx_failed(r) ? 2 : (error == EPERM ? 0 : 1);
              }),
              0);
    EXPECT_FALSE(mount_line(point).has_value());
}

TEST_F(KovaProcess, MountPointsAndMembersInsideAPoolAreRefused)
{
    Member& a = member(8);
    const std::string point = mount_point();
    ASSERT_EQ(send(outline({&a}), point), 0u);
    vpcore_pool_outline second = outline({&a}, 7);
    second.pool_guid = numbered(0x5A);
    EXPECT_EQ(send(second, point + "/inner"), static_cast<std::uint32_t>(EINVAL));
    second.members[0].mount_path = point + "/member";
    EXPECT_EQ(send(second, mount_point("Other")), static_cast<std::uint32_t>(EINVAL));
    EXPECT_EQ(own_mounts().size(), 1u);
}

TEST_F(KovaProcess, AnUnmountOfABusyPoolFailsAndAForcedOneFreesTheMembers)
{
    Member& a = member(8);
    Member& b = member(8);
    const std::string point = mount_point();
    std::ofstream(b.at("open.txt")) << "held";
    ASSERT_EQ(send(outline({&a, &b}), point), 0u);
    const int fd = open((point + "/open.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    EXPECT_NE(umount2(point.c_str(), 0), 0);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(mount_line(point).has_value());
    ASSERT_EQ(umount2(point.c_str(), MNT_FORCE | MNT_DETACH), 0);
    close(fd);
    EXPECT_FALSE(mount_line(point).has_value());
    EXPECT_TRUE(eventually([&] { return a.release() && b.release(); })) << "kova still holds a member";
}

TEST_F(KovaProcess, SigtermUnmountsEveryPoolAndExitsZero)
{
    Member& a = member(8);
    Member& b = member(8);
    const std::string first = mount_point("One");
    const std::string second = mount_point("Two");
    ASSERT_EQ(send(outline({&a}), first), 0u);
    vpcore_pool_outline other = outline({&b}, 2);
    other.pool_guid = numbered(0x5A);
    ASSERT_EQ(send(other, second), 0u);
    std::ofstream(a.at("open.txt")) << "held";
    const int fd = open((first + "/open.txt").c_str(), O_RDWR); // a busy pool
    ASSERT_GE(fd, 0);
    const auto status = stop(SIGTERM);
    close(fd);
    ASSERT_TRUE(status.has_value()) << "kova did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_TRUE(own_mounts().empty());
    EXPECT_TRUE(a.release());
    EXPECT_TRUE(b.release());
}

TEST_F(KovaProcess, SigtermEndsAPoolUnmountedHereThatAnotherNamespaceStillHolds)
{
    Member& a = member(8);
    const std::string point = mount_point();
    ASSERT_EQ(send(outline({&a}), point), 0u);
    // A process in a mount namespace of its own, made while the pool is
    // mounted, holds a copy of the mount: a plain unmount here leaves the
    // pool's session serving that copy.
    talvek::testing::ChildProcess holder("/usr/bin/unshare", root_->join("holder.log"),
                                         {"--mount", "--propagation", "private", "sleep", "600"});
    ASSERT_TRUE(holder.started());
    const std::string comm = "/proc/" + std::to_string(holder.pid()) + "/comm";
    ASSERT_TRUE(eventually([&] {
        std::string name;
        std::getline(std::ifstream(comm), name);
        return name == "sleep";
    }));
    ASSERT_EQ(umount2(point.c_str(), 0), 0) << errno;
    const auto status = stop(SIGTERM);
    holder.stop();
    ASSERT_TRUE(status.has_value()) << "kova did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_TRUE(eventually([&] { return a.release(); })) << "kova still holds the member";
}

// A test beside this one that makes a mount namespace of its own while the
// pool is mounted keeps no copy of it: a plain unmount here still ends the
// pool's session, and kova lets the member go.
TEST_F(KovaProcess, APlainUnmountEndsAPoolThatATestBesideCopiedIntoItsNamespace)
{
    Member& a = member(8);
    const std::string point = mount_point();
    ASSERT_EQ(send(outline({&a}), point), 0u);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t beside = fork();
    ASSERT_GE(beside, 0);
    if (beside == 0) {
        // Another test's program, not this one's child.
        unsetenv(talvek::testing::kPrivateMountNamespaceVariable);
        const char entered = talvek::testing::enter_private_mount_namespace() ? 1 : 0;
        if (write(ready[1], &entered, 1) == 1)
            pause();
        _exit(0);
    }
    close(ready[1]);
    char entered = 0;
    EXPECT_EQ(read(ready[0], &entered, 1), 1);
    close(ready[0]);
    EXPECT_EQ(entered, 1);
    EXPECT_EQ(umount2(point.c_str(), 0), 0) << errno;
    EXPECT_TRUE(eventually([&] { return a.release(); })) << "the pool's session outlived its unmount";
    kill(beside, SIGKILL);
    waitpid(beside, nullptr, 0);
}

// The pool has members A and C; a remount asks for A and B. The pool's root
// folder is open on C, so without the descriptor's force flag the pool core
// refuses (EBUSY): B is made known and dropped again, C stays. With force
// the content switches: B serves, C is let go.
TEST_F(KovaProcess, ARemountAddsAndDropsMembers)
{
    Member& a = member(8);
    Member& b = member(16);
    Member& c = member(32);
    const std::string point = mount_point();
    vpcore_pool_outline o = outline({&a, &c});
    ASSERT_EQ(send(o, point), 0u);
    EXPECT_EQ(total_bytes(point), 40u << 20);
    o.members[1].guid = numbered(9);
    o.members[1].mount_path = b.path();
    EXPECT_EQ(send(o, point, KOVA_MOUNT_OPERATION_REMOUNT), static_cast<std::uint32_t>(EBUSY));
    EXPECT_EQ(total_bytes(point), 40u << 20);
    EXPECT_TRUE(eventually([&] { return b.release(); })) << "the refused member was kept";
    EXPECT_FALSE(c.release());

    Member& b2 = member(16);
    o.members[1].mount_path = b2.path();
    o.force = 1;
    ASSERT_EQ(send(o, point, KOVA_MOUNT_OPERATION_REMOUNT), 0u);
    EXPECT_EQ(total_bytes(point), 24u << 20);
    EXPECT_TRUE(eventually([&] { return c.release(); })) << "the dropped member is still held";
    // A remount naming another pool's GUID at this mount point changes nothing.
    vpcore_pool_outline stranger = o;
    stranger.pool_guid = numbered(0x5A);
    EXPECT_EQ(send(stranger, point, KOVA_MOUNT_OPERATION_REMOUNT), static_cast<std::uint32_t>(EINVAL));
    EXPECT_EQ(total_bytes(point), 24u << 20);
}

TEST_F(KovaProcess, AFailingRemountAnswersItsErrorAndKeepsTheMembers)
{
    Member& a = member(8);
    Member& c = member(32);
    const std::string point = mount_point();
    vpcore_pool_outline o = outline({&a, &c});
    ASSERT_EQ(send(o, point), 0u);
    vpcore_pool_outline bad = o;
    bad.members[1].guid = numbered(9);
    bad.members[1].mount_path = member(8).path() + "/missing"; // the member sink cannot add it
    EXPECT_NE(send(bad, point, KOVA_MOUNT_OPERATION_REMOUNT), 0u);
    EXPECT_EQ(total_bytes(point), 40u << 20);
    EXPECT_FALSE(c.release()) << "a member of the old content was dropped";
}

// After a remount the nodes are checked: a file gone from its member is
// dropped from the kernel's caches at once, not when its entry expires.
TEST_F(KovaProcess, ARemountDropsNodesWhoseObjectIsGone)
{
    Member& a = member(8);
    std::ofstream(a.at("gone.txt")) << "soon gone";
    const std::string point = mount_point();
    const vpcore_pool_outline o = outline({&a});
    ASSERT_EQ(send(o, point), 0u);
    struct stat st {};
    ASSERT_EQ(stat((point + "/gone.txt").c_str(), &st), 0);
    ASSERT_EQ(unlink(a.at("gone.txt").c_str()), 0);
    ASSERT_EQ(send(o, point, KOVA_MOUNT_OPERATION_REMOUNT), 0u);
    EXPECT_NE(stat((point + "/gone.txt").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
} // namespace talvek::kova::test

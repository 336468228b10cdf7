#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/mountinfo_watch.h"

namespace {

using talvek::MountChange;
using Kind = MountChange::Kind;

TEST(MountinfoWatch, DiffByMountId)
{
    const auto before = talvek::parse_mountinfo("20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                                "30 20 0:40 / /mnt/a rw - tmpfs a rw\n"
                                                "31 20 0:41 / /mnt/b rw - tmpfs b rw\n"
                                                "32 20 0:42 / /mnt/c rw - tmpfs c rw\n");
    // b gone, c moved, d new; a mount at b's old place with a new id is new.
    const auto after = talvek::parse_mountinfo("20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                               "30 20 0:40 / /mnt/a rw - tmpfs a rw\n"
                                               "32 20 0:42 / /mnt/c2 rw - tmpfs c rw\n"
                                               "33 20 0:43 / /mnt/b rw - tmpfs d rw\n");
    const auto changes = talvek::diff_mount_tables(before, after);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].kind, Kind::moved);
    EXPECT_EQ(changes[0].entry.mount_point, "/mnt/c2");
    EXPECT_EQ(changes[0].former_mount_point, "/mnt/c");
    EXPECT_EQ(changes[1].kind, Kind::appeared);
    EXPECT_EQ(changes[1].entry.source, "d");
    EXPECT_EQ(changes[2].kind, Kind::disappeared);
    EXPECT_EQ(changes[2].entry.source, "b");
    EXPECT_EQ(changes[2].entry.mount_point, "/mnt/b");

    EXPECT_TRUE(talvek::diff_mount_tables(after, after).empty());
    EXPECT_EQ(talvek::diff_mount_tables({}, after).size(), after.size()) << "from nothing, all appear";
}

TEST(MountinfoWatch, RealMountsWakeTheWaiterAndStopEndsIt)
{
    // Mounts made here stay in this test's own namespace.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    std::string folder = (std::filesystem::temp_directory_path() / "talvek-watch-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);

    talvek::MountTableWatch watch;
    ASSERT_TRUE(watch.open("/proc/self/mountinfo"));
    std::vector<talvek::MountEntry> baseline, now;
    ASSERT_TRUE(watch.read(&baseline));

    ASSERT_EQ(mount("watched", folder.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    ASSERT_EQ(watch.wait(), talvek::MountTableWatch::Wake::changed);
    ASSERT_TRUE(watch.read(&now));
    auto changes = talvek::diff_mount_tables(baseline, now);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, Kind::appeared);
    EXPECT_EQ(changes[0].entry.mount_point, folder);
    EXPECT_EQ(changes[0].entry.source, "watched");

    ASSERT_EQ(umount2(folder.c_str(), 0), 0);
    ASSERT_EQ(watch.wait(), talvek::MountTableWatch::Wake::changed);
    baseline = now;
    ASSERT_TRUE(watch.read(&now));
    changes = talvek::diff_mount_tables(baseline, now);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, Kind::disappeared);

    watch.stop();
    EXPECT_EQ(watch.wait(), talvek::MountTableWatch::Wake::stopped);
    rmdir(folder.c_str());

    talvek::MountTableWatch missing;
    EXPECT_FALSE(missing.open("/proc/self/no-such-table"));
}

} // namespace

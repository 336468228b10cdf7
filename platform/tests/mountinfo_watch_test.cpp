/*
 * Checks how two readings of the mount table are turned into changes, and how a waiter learns that
 * a new reading is due. The first tests compare fixed texts, where ids, devices and order are
 * under control. The later ones make real tmpfs mounts: one follows the cycle of read, wait, read
 * again and compare, the other compares two readings with an unmount and a mount between them. The
 * reader keeps the last table itself and passes it as the older side of the next comparison.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/mountinfo_watch.h"
#include "private_mounts.h"

namespace {

using talvek::MountChange;
using Kind = MountChange::Kind;

// Entries are paired by mount id, not by path. Id 31 at /mnt/b is gone and id 33 at /mnt/b is new,
// although the path is the same, while id 32 at another path is one move. The unchanged ids 20 and
// 30 give nothing.
TEST(MountinfoWatch, DiffByMountId)
{
    const auto before = talvek::parse_mountinfo("20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                                "30 20 0:40 / /mnt/a rw - tmpfs a rw\n"
                                                "31 20 0:41 / /mnt/b rw - tmpfs b rw\n"
                                                "32 20 0:42 / /mnt/c rw - tmpfs c rw\n");
    // b gone, c moved, d new; a mount at b's old place with a new id is new,
    // and b's going comes first, so that a reader keeping volumes by path
    // ends with the path present.
    const auto after = talvek::parse_mountinfo("20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                               "30 20 0:40 / /mnt/a rw - tmpfs a rw\n"
                                               "32 20 0:42 / /mnt/c2 rw - tmpfs c rw\n"
                                               "33 20 0:43 / /mnt/b rw - tmpfs d rw\n");
    const auto changes = talvek::diff_mount_tables(before, after);
    ASSERT_EQ(changes.size(), 3u);
    // The order is part of the contract: going, then moving, then coming. A reader that handled
    // the new /mnt/b before the old one's going would end up without that path.
    EXPECT_EQ(changes[0].kind, Kind::disappeared);
    EXPECT_EQ(changes[0].entry.source, "b");
    EXPECT_EQ(changes[0].entry.mount_point, "/mnt/b");
    EXPECT_EQ(changes[1].kind, Kind::moved);
    EXPECT_EQ(changes[1].entry.mount_point, "/mnt/c2");
    EXPECT_EQ(changes[1].former_mount_point, "/mnt/c");
    EXPECT_EQ(changes[2].kind, Kind::appeared);
    EXPECT_EQ(changes[2].entry.source, "d");

    // A table compared with itself gives no change, so a needless wake-up costs the reader nothing
    // but the reading.
    EXPECT_TRUE(talvek::diff_mount_tables(after, after).empty());
    EXPECT_EQ(talvek::diff_mount_tables({}, after).size(), after.size()) << "from nothing, all appear";
}

// Mount ids are handed out again once freed: the same id on another file
// system is a mount gone and another come, the gone one first.
TEST(MountinfoWatch, AnIdHandedOutAgainIsAMountGoneAndOneCome)
{
    const auto before = talvek::parse_mountinfo("20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                                "30 20 0:40 / /mnt/a rw - tmpfs a rw\n"
                                                "31 20 8:17 / /media/disk rw - ext4 /dev/sdb1 rw\n");
    struct Case {
        const char* what;
        // The line that takes the place of id 31. The last case changes the root field alone, from
        // / to /sub, which shows that the same id, device and mount point are not enough to call
        // it the same mount.
        const char* line31;
    } cases[] = {
        {"another device", "31 20 0:44 / /media/other rw - tmpfs t rw\n"},
        {"another device at the same place", "31 20 8:33 / /media/disk rw - ext4 /dev/sdc1 rw\n"},
        {"another folder of the same file system", "31 20 8:17 /sub /media/disk rw - ext4 /dev/sdb1 rw\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto after = talvek::parse_mountinfo(std::string("20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                                               "30 20 0:40 / /mnt/a rw - tmpfs a rw\n") +
                                                   c.line31);
        const auto changes = talvek::diff_mount_tables(before, after);
        ASSERT_EQ(changes.size(), 2u);
        EXPECT_EQ(changes[0].kind, Kind::disappeared);
        // The going must carry the old entry, with its old source and place, since the new table
        // no longer holds them.
        EXPECT_EQ(changes[0].entry.source, "/dev/sdb1");
        EXPECT_EQ(changes[0].entry.mount_point, "/media/disk");
        EXPECT_EQ(changes[1].kind, Kind::appeared);
        EXPECT_EQ(changes[1].entry.mount_id, 31);
        EXPECT_EQ(changes[1].entry.device, after[2].device);
    }
    // The same file system at another place keeps its id: moved.
    const auto moved = talvek::diff_mount_tables(
        before, talvek::parse_mountinfo("20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                        "30 20 0:40 / /mnt/a rw - tmpfs a rw\n"
                                        "31 20 8:17 / /media/elsewhere ro - ext4 /dev/sdb1 rw\n"));
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].kind, Kind::moved);
}

TEST(MountinfoWatch, RealMountsWakeTheWaiterAndStopEndsIt)
{
    // Mounts made here stay in this test's own namespace.
    ASSERT_TRUE(talvek::testing::enter_private_mount_namespace()) << std::strerror(errno);
    std::string folder = (std::filesystem::temp_directory_path() / "talvek-watch-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);

    talvek::MountTableWatch watch;
    ASSERT_TRUE(watch.open("/proc/self/mountinfo"));
    std::vector<talvek::MountEntry> baseline, now;
    // The baseline is read before the mount is made, so the comparison after the wake-up holds
    // that mount alone.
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
    // The last reading becomes the older side; comparing with the first baseline would show
    // nothing, as the mount has come and gone since.
    baseline = now;
    ASSERT_TRUE(watch.read(&now));
    changes = talvek::diff_mount_tables(baseline, now);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, Kind::disappeared);

    // The stop comes before the wait and must still end it, so a stop made between two waits is
    // not lost.
    watch.stop();
    EXPECT_EQ(watch.wait(), talvek::MountTableWatch::Wake::stopped);
    rmdir(folder.c_str());

    talvek::MountTableWatch missing;
    EXPECT_FALSE(missing.open("/proc/self/no-such-table"));
}

// An unmount and a mount read at once: the kernel mostly gives the new mount
// the id it just freed; either way the first mount is seen to go.
TEST(MountinfoWatch, AMountReplacedBetweenTwoReadingsIsSeenToGo)
{
    ASSERT_TRUE(talvek::testing::enter_private_mount_namespace()) << std::strerror(errno);
    std::string first = (std::filesystem::temp_directory_path() / "talvek-first-XXXXXX").string();
    std::string second = (std::filesystem::temp_directory_path() / "talvek-second-XXXXXX").string();
    ASSERT_NE(mkdtemp(first.data()), nullptr);
    ASSERT_NE(mkdtemp(second.data()), nullptr);
    ASSERT_EQ(mount("first", first.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    std::vector<talvek::MountEntry> before, after;
    // No reading is taken between the unmount and the second mount, so the comparison sees both
    // steps at once, possibly under a single id.
    ASSERT_TRUE(talvek::read_mountinfo(&before));
    ASSERT_EQ(umount2(first.c_str(), 0), 0);
    ASSERT_EQ(mount("second", second.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    ASSERT_TRUE(talvek::read_mountinfo(&after));
    const auto changes = talvek::diff_mount_tables(before, after);
    // Looks for a change by kind and place, not by position, because the test doesn't depend on
    // which id the kernel chose.
    const auto has = [&](Kind kind, const std::string& point) {
        return std::any_of(changes.begin(), changes.end(), [&](const MountChange& c) {
            return c.kind == kind && c.entry.mount_point == point;
        });
    };
    EXPECT_TRUE(has(Kind::disappeared, first));
    EXPECT_TRUE(has(Kind::appeared, second));
    // Matching by id alone would report a reused id as the first mount moved to the second folder,
    // and the first mount's going would be missed.
    EXPECT_FALSE(std::any_of(changes.begin(), changes.end(),
                             [](const MountChange& c) { return c.kind == Kind::moved; }));
    umount2(second.c_str(), 0);
    rmdir(first.c_str());
    rmdir(second.c_str());
}

} // namespace

/*
 * Checks the parsing of mountinfo text and the lookups made on the parsed entries. A fixed text
 * covers escapes, optional fields, stacked mounts and a broken line, and the tests share it, so
 * that entry positions and ids in one test depend on the same lines as in another. Two further
 * tests read the running system's own table, where just a few facts can be relied on.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/mountinfo.h"

namespace {

// The order of lines matters, since a later mount lies on top of an earlier one: 35 covers 32 at
// the same place. Entries are picked by index below, so a line added in the middle shifts the
// expectations.
const char kText[] = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
                     "31 22 0:27 / /media/u/My\\040Disk rw,nosuid master:5 - vfat /dev/sdb1 rw,fmask=0022\n"
                     "32 22 0:50 / /mnt/share rw,relatime - cifs //srv/Media\\040Files rw,vers=3.1.1\n"
                     "33 22 0:51 / /mnt/ro ro,relatime - nfs4 srv:/export rw\n"
                     "34 32 0:52 /sub /mnt/share/inner rw - tmpfs tmpfs rw\n"
                     "35 22 0:53 / /mnt/share rw - tmpfs tmpfs rw\n"
                     "garbage line\n"
                     "36 22 0:54 / /odd\\134name\\011tab rw - smb3 //x/y rw\n";

TEST(MountInfo, FieldsAndEscapesFromGoldenText)
{
    const auto entries = talvek::parse_mountinfo(kText);
    // Eight lines give seven entries: the garbage line is dropped without ending the parse, so id
    // 36 is found at index 6.
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries[0].mount_point, "/");
    EXPECT_EQ(entries[0].fs_type, "ext4");
    EXPECT_EQ(entries[1].mount_point, "/media/u/My Disk");
    EXPECT_EQ(entries[1].parent_id, 22);
    EXPECT_EQ(entries[1].fs_type, "vfat"); // after an optional field
    EXPECT_EQ(entries[2].source, "//srv/Media Files");
    EXPECT_EQ(entries[4].root, "/sub");
    // Escapes are three octal digits: \134 is a backslash and \011 a tab.
    EXPECT_EQ(entries[6].mount_point, "/odd\\name\ttab");
    EXPECT_FALSE(entries[2].read_only());
    EXPECT_TRUE(entries[3].read_only());
    EXPECT_FALSE(entries[0].read_only()); // "errors=remount-ro" is a super option
}

// The deepest mount point that is a whole-component prefix wins, so "/media/u/My Diskette" falls
// back to "/" although the text of "/media/u/My Disk" begins it. Among equal mount points the
// later line wins.
TEST(MountInfo, MountHoldingAPath)
{
    const auto entries = talvek::parse_mountinfo(kText);
    struct Case {
        const char* path;
        const char* mount_point;
        const char* type;
    } cases[] = {{"/media/u/My Disk", "/media/u/My Disk", "vfat"},
                 {"/media/u/My Disk/a/b", "/media/u/My Disk", "vfat"},
                 {"/media/u/My Diskette", "/", "ext4"},
                 {"/mnt/share", "/mnt/share", "tmpfs"}, // the mount on top
                 {"/mnt/share/inner/x", "/mnt/share/inner", "tmpfs"},
                 {"/etc", "/", "ext4"}};
    for (const Case& c : cases) {
        const talvek::MountEntry* e = talvek::mount_holding(entries, c.path);
        ASSERT_NE(e, nullptr) << c.path;
        EXPECT_EQ(e->mount_point, c.mount_point) << c.path;
        EXPECT_EQ(e->fs_type, c.type) << c.path;
    }
    EXPECT_EQ(talvek::mount_holding({}, "/x"), nullptr);
}

TEST(MountInfo, ThisProcessHasARoot)
{
    std::vector<talvek::MountEntry> entries;
    ASSERT_TRUE(talvek::read_mountinfo(&entries));
    ASSERT_NE(talvek::mount_holding(entries, "/"), nullptr);
}

} // namespace

namespace {

// Coverage is asked by index, not by mount id: index 2 is id 32, index 4 is id 34 and index 5 is
// id 35.
TEST(MountInfo, ByIdAndCoveredByALaterMount)
{
    const auto entries = talvek::parse_mountinfo(kText);
    ASSERT_NE(talvek::mount_with_id(entries, 33), nullptr);
    EXPECT_EQ(talvek::mount_with_id(entries, 33)->source, "srv:/export");
    EXPECT_EQ(talvek::mount_with_id(entries, 99), nullptr);
    struct Case {
        std::size_t index;
        bool covered;
    } cases[] = {
        {0, false},            // "/" with later mounts below it
        {1, false}, {2, true}, // /mnt/share, mounted over by 35
        {4, true},             // /mnt/share/inner, hidden by the later mount on /mnt/share
        {5, false},            // the one on top
        {6, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(talvek::mount_is_covered(entries, c.index), c.covered) << entries[c.index].mount_point;
}

TEST(MountInfo, MountOfAPathIsTheMountThatHoldsIt)
{
    talvek::MountEntry entry;
    ASSERT_TRUE(talvek::mount_of_path("/proc/self", &entry));
    EXPECT_EQ(entry.fs_type, "proc");
    EXPECT_FALSE(talvek::mount_of_path("/no/such/path/here", &entry));
    EXPECT_EQ(errno, ENOENT);

    // Never-reused ids, where the kernel has them: one a mount, none for no path.
    EXPECT_EQ(talvek::unique_mount_id("/no/such/path/here"), 0u);
    const std::uint64_t proc = talvek::unique_mount_id("/proc/self");
    // Zero for a path that exists means that the kernel offers no such ids, so the comparisons are
    // left out rather than failed.
    if (proc != 0) {
        EXPECT_EQ(talvek::unique_mount_id("/proc"), proc);
        EXPECT_NE(talvek::unique_mount_id("/"), proc);
    }
}

} // namespace

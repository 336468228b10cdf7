/*
 * Tests how mounted volumes are chosen, typed, named and packed into a table. Five of the tests
 * feed hand-written mountinfo text through record_of or enum_of, with real folders where statvfs
 * has to answer; the remaining one makes real tmpfs and loop mounts and goes through
 * qx_vp_EnumVolumes and qx_vp_GetVolumeInfo. Two tests swap the statvfs function that the
 * enumeration calls. That setting outlives a test, so it must be put back before an assertion can
 * end the test early.
 */
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "qx/qx_le.h"
#include "qx/qx_memory.h"
#include "service_test_support.h"
#include "temp_root.h"
#include "vplib/vp_volumes.h"

namespace {

using namespace talvek::service::test;
namespace fs = std::filesystem;

// Expects exactly one entry from the line. The check is EXPECT because ASSERT returns without a
// value and works only in void functions, so the empty test is still needed to keep entries[0]
// from being read when there is none.
vp_statfs record_of(const std::string& line)
{
    const auto entries = talvek::parse_mountinfo(line + "\n");
    EXPECT_EQ(entries.size(), 1u) << line;
    vp_statfs record;
    if (!entries.empty())
        record.mount = entries[0];
    return record;
}

TEST(VolumeRules, SelectionAndType)
{
    const std::string tmp = fs::temp_directory_path().string();
    struct Case {
        const char* name;
        // Fields run as in /proc/self/mountinfo: id, parent, device, root, mount point, mount
        // options, a dash, then type, source and superblock options. In the read-only case only
        // the mount options say ro; the superblock still says rw.
        std::string line;
        // A bit mask. 11 is 8 + 2 + 1, so it lacks the 4 that selects the root and the 16 that
        // selects the pool, while cifs passes with it through the 8.
        std::uint32_t flags;
        bool selected;
        std::uint32_t type;
    } cases[] = {
        {"ext4 data disk", "40 1 8:2 / /media/u/Data rw - ext4 /dev/sdb1 rw", 11, true, 1},
        {"ext4 read-only", "40 1 8:2 / /media/u/Data ro - ext4 /dev/sdb1 rw", 11, false, 1},
        {"root not with 11", "1 0 8:1 / / rw - ext4 /dev/sda1 rw", 11, false, 1},
        {"root with 4", "1 0 8:1 / / rw - ext4 /dev/sda1 rw", 4, true, 1},
        {"cifs with 8", "41 1 0:50 / /mnt/s rw - cifs //srv/s rw", 8, true, 2},
        {"cifs with 11", "41 1 0:50 / /mnt/s rw - cifs //srv/s rw", 11, true, 2},
        {"cifs not with 1", "41 1 0:50 / /mnt/s rw - cifs //srv/s rw", 1, false, 2},
        {"nfs4 share", "42 1 0:51 / /mnt/n rw - nfs4 srv:/x rw", 8, true, 2},
        {"afs never", "43 1 0:52 / /afs rw - afs AFS rw", 0xFFFFFFFF, false, 2},
        {"pool only with 16", "44 1 0:53 / /Volumes/P rw - fuse.kova kovabd0 rw", 11, false, 6},
        {"pool with 16", "44 1 0:53 / /Volumes/P rw - fuse.kova kovabd0 rw", 16, true, 6},
        {"vordafs not local", "45 1 0:54 / /mnt/q rw - vordafs q rw", 1, false, 4},
        {"other fuse", "46 1 0:55 / /mnt/f rw - fuse.sshfs h:/ rw", 11, false, 1},
        {"pseudo", "47 1 0:56 / /mnt/p rw - proc proc rw", 11, false, 1},
        {"boot folder", "48 1 8:3 / /boot/efi rw - vfat /dev/sda2 rw", 11, false, 1},
        {"run folder", "49 1 0:57 / /run/user/0 rw - tmpfs tmpfs rw", 11, false, 1},
        {"removable media", "50 1 8:17 / /run/media/u/Stick rw - vfat /dev/sdc1 rw", 11, true, 1},
        {"temporary folder", "51 1 0:58 / " + tmp + " rw - tmpfs tmpfs rw", 11, false, 1},
        {"below the temporary folder", "52 1 0:59 / " + tmp + "/v rw - tmpfs tmpfs rw", 11, true, 1},
    };
    for (const Case& c : cases) {
        // The type is checked for unselected mounts too, because it must not depend on the flags.
        const vp_statfs record = record_of(c.line);
        EXPECT_EQ(vp_is_volume_ok(record, c.flags), c.selected) << c.name;
        EXPECT_EQ(vp_get_volume_type(record), c.type) << c.name;
    }
}

class Volumes : public ::testing::Test {
  protected:
    talvek::testing::TempRoot root_{{"vol"}};
    std::string dir(const std::string& name)
    {
        const std::string path = root_.join("vol/" + name);
        fs::create_directories(path);
        return path;
    }
};

struct TableDeleter {
    void operator()(QX_VP_VOLUMES_INFO_TABLE* t) const { qx_memory_deallocate(t); }
};
using Table = std::unique_ptr<QX_VP_VOLUMES_INFO_TABLE, TableDeleter>;

Table enum_of(const std::string& text, std::uint32_t flags)
{
    QX_VP_VOLUMES_INFO_TABLE* raw = nullptr;
    // A failure does not stop here, so the returned Table may be null.
    EXPECT_TRUE(qx_succeeded(vp_enum_volumes_of(talvek::parse_mountinfo(text), &raw, flags)));
    return Table(raw);
}

std::uint32_t count_of(const QX_VP_VOLUMES_INFO_TABLE* t)
{
    return qx_get_le32(reinterpret_cast<const std::uint8_t*>(t));
}

TEST_F(Volumes, TableLeavesOutBindsCoveredAndSystemMounts)
{
    // Real folders stand for the mount points so statvfs answers.
    const std::string a = dir("a"), b = dir("b"), c = dir("c"), d = dir("d");
    // Two of the seven mounts remain under 11: the root needs 4, 61 has the root /sub, 62 lies
    // beneath 63 at the same path, 64 is proc and 65 is read-only. That leaves 60 and 63, in this
    // order.
    const std::string text =
        "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "60 1 8:2 / " +
        a + " rw - ext4 /dev/sdb1 rw\n" + "61 1 8:2 /sub " + b + " rw - ext4 /dev/sdb1 rw\n" + // bound folder
        "62 1 0:40 / " + c + " rw - tmpfs tmpfs rw\n" + // covered by 63
        "63 1 0:41 / " + c + " rw - xfs /dev/sdc1 rw\n" + "64 1 0:42 / /proc rw - proc proc rw\n" +
        "65 1 0:43 / " + d + " ro - ext4 /dev/sdd1 rw\n";
    const Table t = enum_of(text, 11);
    ASSERT_EQ(count_of(t.get()), 2u);
    EXPECT_STREQ(t->entries[0].mount_path, a.c_str());
    EXPECT_STREQ(t->entries[0].displayed_name, "a");
    EXPECT_STREQ(t->entries[1].mount_path, c.c_str());
    // The fields are read by their byte offsets inside the entry, so a field that moves fails the
    // test even if the struct still compiles.
    const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(&t->entries[1]);
    struct statvfs st {};
    ASSERT_EQ(statvfs(c.c_str(), &st), 0);
    // f_blocks counts units of f_frsize, so the product is the size in bytes.
    EXPECT_EQ(qx_get_le64(bytes + 1288), std::uint64_t{st.f_frsize} * st.f_blocks);
    EXPECT_EQ(qx_get_le32(bytes + 1296), 1u);
    EXPECT_EQ(t->entries[1].device_name[0], '\0');
}

TEST_F(Volumes, TableSizes)
{
    // Even an empty table has room for one entry: 8 bytes of header and 1304 for the entry make
    // 1312.
    const Table empty = enum_of("64 1 0:42 / /proc rw - proc proc rw\n", 11);
    EXPECT_EQ(count_of(empty.get()), 0u);
    QX_VP_VOLUMES_INFO_TABLE* copy = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_vp_CopyVolumeTable(&copy, empty.get()))); // copies 1312 bytes
    qx_memory_deallocate(copy);

    // Three mounts at three folders; the last is third at byte 2616.
    const std::string text = "70 1 0:44 / " + dir("x") + " rw - ext4 /dev/sde1 rw\n" + "71 1 0:45 / " +
                             dir("y") + " rw - ext4 /dev/sdf1 rw\n" + "72 1 0:46 / " + dir("z") +
                             " rw - ext4 /dev/sdg1 rw\n";
    const Table three = enum_of(text, 1);
    ASSERT_EQ(count_of(three.get()), 3u);
    const char* base = reinterpret_cast<const char*>(three.get());
    // The third entry starts at 8 + 2 * 1304 = 2616, with its mount path first. The whole table
    // takes 8 + 3 * 1304 = 3920 bytes, the length compared below.
    EXPECT_STREQ(base + 2616, dir("z").c_str());
    ASSERT_TRUE(qx_succeeded(qx_vp_CopyVolumeTable(&copy, three.get())));
    EXPECT_EQ(std::memcmp(copy, three.get(), 3920), 0);
    qx_memory_deallocate(copy);
}

TEST_F(Volumes, RealTmpfsAndLoopMounts)
{
    Mount rw(root_.join("vol/Scratch"), "size=2m");
    Mount ext4(root_.join("vol/e"), root_.join("e.img"), "Data Disk", false);
    Mount ext4_ro(root_.join("vol/r"), root_.join("r.img"), "Old", true);

    QX_VP_VOLUMES_INFO_TABLE* raw = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_vp_EnumVolumes(nullptr, &raw, 11)));
    const Table t(raw);
    std::map<std::string, std::string> names;
    for (std::uint32_t i = 0; i < count_of(t.get()); ++i)
        names[t->entries[i].mount_path] = t->entries[i].displayed_name;
    // The tmpfs goes by the last part of its path, while the ext4 image goes by its label and not
    // by its folder e.
    EXPECT_EQ(names[rw.path()], "Scratch");
    EXPECT_EQ(names[ext4.path()], "Data Disk");
    EXPECT_EQ(names.count(ext4_ro.path()), 0u) << "read-only volumes are never offered";

    QX_VP_VOLUME_INFO info;
    // A trailing slash is accepted, and the path in the answer comes without it.
    ASSERT_TRUE(qx_succeeded(qx_vp_GetVolumeInfo(nullptr, (ext4.path() + "/").c_str(), &info)));
    EXPECT_STREQ(info.mount_path, ext4.path().c_str());
    EXPECT_STREQ(info.displayed_name, "Data Disk");
    EXPECT_EQ(info.volume_type, 1u);
    EXPECT_GT(info.total_bytes, 4u * 1024 * 1024);
    // A folder inside a volume is not a volume: the lookup finds the mount point alone.
    fs::create_directories(ext4.path() + "/Folder");
    EXPECT_TRUE(qx_is_code(qx_vp_GetVolumeInfo(nullptr, (ext4.path() + "/Folder").c_str(), &info),
                           QX_CODE_VOLUME_NOT_FOUND));
    EXPECT_TRUE(qx_is_code(qx_vp_GetVolumeInfo(nullptr, nullptr, &info), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_failed(qx_vp_GetVolumeInfo(nullptr, root_.join("vol/none").c_str(), &info)));
}

std::atomic<bool> g_release{false};
int hanging_statvfs(const char* path, struct statvfs* out)
{
    // Holds a path with /hang in it until g_release is set, looking again every 5 ms; other paths
    // go straight to the real call.
    if (std::strstr(path, "/hang") != nullptr)
        while (!g_release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ::statvfs(path, out);
}

TEST_F(Volumes, AShareThatHangsIsLeftOut)
{
    const std::string hang = dir("hang"), ok = dir("ok");
    talvek::service::set_statvfs_function(hanging_statvfs);
    talvek::service::set_share_statvfs_limit_ms(100);
    const auto started = std::chrono::steady_clock::now();
    const Table t = enum_of("80 1 0:60 / " + hang + " rw - cifs //gone/s rw\n" + "81 1 0:61 / " + ok +
                                " rw - nfs srv:/x rw\n",
                            8);
    const auto took = std::chrono::steady_clock::now() - started;
    // The blocked call outlives the 100 ms limit. It has to be released and given time to end, 50
    // ms against its 5 ms poll, before the function is put back and the test's folders go.
    g_release = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the left-behind call ends
    // Both settings are restored ahead of the first ASSERT, which would otherwise leave the test
    // and pass them on to later ones.
    talvek::service::set_statvfs_function(nullptr);
    talvek::service::set_share_statvfs_limit_ms(2000);
    ASSERT_EQ(count_of(t.get()), 1u);
    EXPECT_STREQ(t->entries[0].mount_path, ok.c_str());
    EXPECT_STREQ(t->entries[0].displayed_name, "ok");
    EXPECT_LT(took, std::chrono::seconds(2));
}

// A mount that goes between its statfs and the reading of its name is passed
// over; the other volumes are still listed.
int statvfs_then_gone(const char* path, struct statvfs* out)
{
    const int rc = ::statvfs(path, out);
    // The real call has already succeeded, so the caller goes on with a path that no longer
    // exists.
    if (std::strstr(path, "/going") != nullptr)
        fs::remove(path);
    return rc;
}

TEST_F(Volumes, AVolumeGoneWhileListedIsLeftOut)
{
    const std::string going = dir("going"), stays = dir("stays");
    talvek::service::set_statvfs_function(statvfs_then_gone);
    const Table t = enum_of("90 1 0:70 / " + going + " rw - ext4 /dev/sdh1 rw\n" + "91 1 0:71 / " + stays +
                                " rw - ext4 /dev/sdi1 rw\n",
                            11);
    talvek::service::set_statvfs_function(nullptr);
    // A null table would mean that one lost mount had failed the whole enumeration.
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(count_of(t.get()), 1u);
    EXPECT_STREQ(t->entries[0].mount_path, stays.c_str());
    EXPECT_STREQ(t->entries[0].displayed_name, "stays");
}

} // namespace

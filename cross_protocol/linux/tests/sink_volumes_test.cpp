// Member volumes of the sink on tmpfs members and file system images.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>

#include "qx/qx_init.h"
#include "sink_fixture.h"

namespace {

using namespace cp2vfs_test;

using SinkVolumes = SinkTest;

// Exercises the life of a member volume in the sink: added under a guid, connected, queried,
// disconnected and removed. Removal works only once the last connection is gone, and an added
// member keeps its mount busy, so tests that clean up themselves disconnect first, then remove,
// then let the mount go. The fixture keeps a list of connections, from which such tests take out
// what they closed. The last test stands apart from the fixture and starts the library itself to
// see the limit on open files raised.
TEST_F(SinkVolumes, AddRemoveConnectAndDisconnectAnswerTheirCodes)
{
    Mount& m = tmpfs();
    const Guid id = guid(1);
    EXPECT_TRUE(qx_is_code(qx_cp2vfs_remove_volume(sink, id.data()), QX_CODE_VOLUME_NOT_FOUND));
    // A failed add must not leave the id taken: the same id is added with a good path next.
    EXPECT_TRUE(qx_is_code(qx_cp2vfs_add_volume(sink, id.data(), (m.path() + "/nowhere").c_str()),
                           QX_CODE_DOES_NOT_EXIST));
    ASSERT_TRUE(qx_succeeded(qx_cp2vfs_add_volume(sink, id.data(), m.path().c_str())));

    const Guid other = guid(2);
    const Guid machine = guid(99);
    qx_cp_volume_handle v = nullptr;
    qx_cp_vol_properties* props = nullptr;
    EXPECT_TRUE(qx_is_code(qx_cp_volume_connect(sink, other.data(), nullptr, machine.data(), &v, &props),
                           QX_CODE_VOLUME_NOT_FOUND));

    std::uint32_t flags = 0;
    std::string type;
    v = connect_only(id, &flags, &type);
    EXPECT_EQ(type, "tmpfs");
    EXPECT_EQ(flags, QX_CP_VOL_CASE_SENSITIVE | QX_CP_VOL_CASE_PRESERVING);
    connect_only(id); // a second pool on the same member

    // Connections are counted: two are open here, so removal is refused at two and again at one,
    // and succeeds at zero. Both are given back through v, as the second connect's handle is not
    // kept.
    EXPECT_TRUE(qx_is_code(qx_cp2vfs_remove_volume(sink, id.data()), QX_CODE_UNEXPECTED));
    EXPECT_TRUE(qx_succeeded(qx_cp_volume_disconnect(sink, v, nullptr)));
    EXPECT_TRUE(qx_is_code(qx_cp2vfs_remove_volume(sink, id.data()), QX_CODE_UNEXPECTED))
        << "one connection left";
    EXPECT_TRUE(qx_succeeded(qx_cp_volume_disconnect(sink, v, nullptr)));
    EXPECT_TRUE(qx_succeeded(qx_cp2vfs_remove_volume(sink, id.data())));
    // Both connections were closed by hand, so the fixture's list must not keep them.
    connected.clear();
}

TEST_F(SinkVolumes, AnAddedMemberCannotBeUnmounted)
{
    Mount& m = tmpfs();
    const Guid id = guid(1);
    ASSERT_TRUE(qx_succeeded(qx_cp2vfs_add_volume(sink, id.data(), m.path().c_str())));
    // Adding alone holds the mount, as no connection has been made here.
    EXPECT_EQ(m.umount(), EBUSY);
    ASSERT_TRUE(qx_succeeded(qx_cp2vfs_remove_volume(sink, id.data())));
    EXPECT_EQ(m.umount(), 0);
}

TEST_F(SinkVolumes, ExtensionsFollowTheMembersFileSystem)
{
    Mount& m = tmpfs();
    const Guid id = guid(1);
    ASSERT_TRUE(qx_succeeded(qx_cp2vfs_add_volume(sink, id.data(), m.path().c_str())));
    qx_cp_volume_handle v = connect_only(id);
    // A known extension that the member lacks and a made-up name get the same code, so a caller
    // cannot tell them apart.
    for (const char* name : {"mac", "stream", "nonsense"})
        EXPECT_TRUE(qx_is_code(qx_cp_volume_check_extension(sink, v, name), QX_CODE_GENERIC)) << name;
    for (const char* name : {"eattr", "symlink"})
        EXPECT_TRUE(qx_succeeded(qx_cp_volume_check_extension(sink, v, name))) << name;

    void* table = nullptr;
    EXPECT_TRUE(qx_is_code(qx_cp_get_extension(sink, "mac", &table), QX_CODE_GENERIC));
    ASSERT_TRUE(qx_succeeded(qx_cp_get_extension(sink, "eattr", &table)));
    EXPECT_NE(static_cast<qx_cp_eattr_sink*>(table)->get_eattr, nullptr);
    qx_memory_deallocate(table);
}

TEST_F(SinkVolumes, ReadOnlyRemountGivesFlag4)
{
    Mount& m = tmpfs();
    // The remount comes before connect because the flags are handed out when connecting.
    ASSERT_EQ(m.remount(true), 0);
    std::uint32_t flags = 0;
    connect(m, 1, &flags);
    EXPECT_EQ(flags, QX_CP_VOL_CASE_SENSITIVE | QX_CP_VOL_CASE_PRESERVING | QX_CP_VOL_READ_ONLY);
    ASSERT_EQ(m.remount(false), 0);
}

TEST_F(SinkVolumes, ImagesReportTheirTypesFlags)
{
    struct Case {
        const char* type;
        std::vector<std::string> mkfs;
        std::uint32_t flags;
        bool symlinks;
        // Rows that leave the size out get 64, which works only while this member stays last.
        int megabytes = 64;
    };
    // The expected flags are plain sums of bits: ext4 and xfs give 1 | 2 | 8 = 11, btrfs 3, and
    // the two FAT types only 2.
    const Case cases[] = {
        {"ext4", {"mkfs.ext4", "-q", "-F", "-L", "extlabel"}, 1 | 2 | 8, true},
        {"vfat", {"mkfs.vfat", "-n", "FATLABEL"}, 2, false},
        {"exfat", {"mkfs.exfat", "-L", "EXLABEL"}, 2, false},
        {"xfs", {"mkfs.xfs", "-q", "-f"}, 1 | 2 | 8, true, 320},
        {"btrfs", {"mkfs.btrfs", "-q", "-f"}, 1 | 2, true, 128},
    };
    // Moves on only after a type that mounted, so skipped types use up no id.
    std::uint8_t n = 1;
    for (const Case& c : cases) {
        auto m = Mount::image(c.type, c.mkfs, c.megabytes);
        if (!m) { // the test kernel may be built without the type
            std::printf("skipped %s: no %s or no kernel support\n", c.type, c.mkfs.front().c_str());
            continue;
        }
        std::uint32_t flags = 0;
        std::string type;
        qx_cp_volume_handle v = connect(*m, n, &flags, &type);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(flags, c.flags) << c.type;
        EXPECT_EQ(qx_succeeded(qx_cp_volume_check_extension(sink, v, "symlink")), c.symlinks) << c.type;
        // The order matters: a connected volume cannot be removed, and a member still added would
        // keep the image busy when m is destroyed at the end of this pass.
        EXPECT_TRUE(qx_succeeded(qx_cp_volume_disconnect(sink, v, nullptr)));
        EXPECT_TRUE(qx_succeeded(qx_cp2vfs_remove_volume(sink, guid(n).data())));
        connected.clear();
        ++n;
    }
}

TEST_F(SinkVolumes, VolumeAttributesAndLabels)
{
    Mount& m = tmpfs();
    qx_cp_volume_handle v = connect(m, 1);
    // Fill a little so free and total differ.
    write_file(m.at("blob"), std::string(1 << 20, 'x'));
    qx_cp_vol_attr* record = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_cp_get_vol_attr(sink, v, nullptr, &record)));
    std::uint64_t total = 0, free = 0;
    const qx_char* name = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_cp_vol_attr_decode(record, record->record_size, &total, &free, &name)));
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(m.path().c_str(), &vfs), 0);
    EXPECT_EQ(total, vfs.f_frsize * vfs.f_blocks);
    // Free space is compared with f_bavail, the blocks open to unprivileged users, which can be
    // fewer than f_bfree. Both counts are in units of f_frsize.
    EXPECT_EQ(free, vfs.f_frsize * vfs.f_bavail);
    EXPECT_EQ(std::string(name), "volume"); // tmpfs has no label: the path's last component

    // A fourth argument of 2 is out of range and has its own code. With 0 the call gets further
    // but still fails, for want of a label to set.
    EXPECT_TRUE(qx_is_code(qx_cp_set_vol_attr(sink, v, nullptr, 2, record), QX_CODE_OUT_OF_RANGE));
    EXPECT_TRUE(qx_failed(qx_cp_set_vol_attr(sink, v, nullptr, 0, record))) << "tmpfs keeps no label";
    qx_memory_deallocate(record);

    auto image = Mount::image("ext4", {"mkfs.ext4", "-q", "-F", "-L", "before"}, 32);
    ASSERT_TRUE(image);
    qx_cp_volume_handle e = connect(*image, 2);
    ASSERT_TRUE(qx_succeeded(qx_cp_get_vol_attr(sink, e, nullptr, &record)));
    ASSERT_TRUE(qx_succeeded(qx_cp_vol_attr_decode(record, record->record_size, &total, &free, &name)));
    EXPECT_EQ(std::string(name), "before");
    qx_memory_deallocate(record);
    // Only the name matters in this record, so both sizes are 0. The previous record is released
    // first because the pointer is reused.
    ASSERT_TRUE(qx_succeeded(qx_cp_vol_attr_allocate(0, 0, "after", &record)));
    EXPECT_TRUE(qx_succeeded(qx_cp_set_vol_attr(sink, e, nullptr, 1, record)));
    qx_memory_deallocate(record);
    ASSERT_TRUE(qx_succeeded(qx_cp_get_vol_attr(sink, e, nullptr, &record)));
    ASSERT_TRUE(qx_succeeded(qx_cp_vol_attr_decode(record, record->record_size, &total, &free, &name)));
    EXPECT_EQ(std::string(name), "after");
    qx_memory_deallocate(record);
    // The image is a local and is destroyed before the fixture's teardown, so its volume has to be
    // let go here. Only the newest connection leaves the list; the tmpfs one stays for the
    // fixture.
    qx_cp_volume_disconnect(sink, e, nullptr);
    qx_cp2vfs_remove_volume(sink, guid(2).data());
    connected.pop_back();
}

} // namespace

namespace {

TEST(Cp2vfsModule, StartsAfterItsDependenciesAndAllowsEveryOpenFileTheSystemLets)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    // Lowers the soft limit so that a raise can be seen: a hard limit of 4096 gives 256, while one
    // of 100 stays 100 because soft may not exceed hard.
    limit.rlim_cur = limit.rlim_max > 256 ? 256 : limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    // Registers the module, so it has to come before qx_init, which starts it and raises the soft
    // limit to the hard one.
    ASSERT_TRUE(qx_succeeded(qx_cp2vfs_use()));
    ASSERT_TRUE(qx_succeeded(qx_init()));
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
    qx_cleanup();
    // The limit belongs to the whole process, so later tests would otherwise run with the changed
    // one.
    setrlimit(RLIMIT_NOFILE, &saved);
}

} // namespace

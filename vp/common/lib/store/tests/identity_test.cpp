/*
 * Checks the identity file kept at the root of a volume: its exact bytes, how each length is read,
 * and when it is replaced or refused. It also covers the list of members waiting for removal of
 * their pool information and the test for network paths. The identity tests run on real mounts,
 * mostly small tmpfs volumes made by the fixture, because ownership, read-only state and lack of
 * space have to come from the kernel. They need root for mounting and changing owners.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "plain_user.h"
#include "store_test_support.h"

namespace {

using namespace storetest;
using namespace vpstore;
namespace fs = std::filesystem;

// Members of this class are destroyed before those of StoreTest, so the mount objects go while
// root_, which holds their mount points, still exists.
class Identity : public StoreTest {
  protected:
    // Each call adds a mount that lasts until the test ends. The options go to tmpfs and let a
    // test choose the size and the mode of the volume's root.
    std::string volume(const std::string& name, const std::string& options = "size=1m")
    {
        mounts_.push_back(std::make_unique<TmpfsMount>(root_.join("vol/" + name), options));
        return mounts_.back()->path();
    }
    std::string id_path(const std::string& v) { return v + "/.VolumeGUID.vpg"; }
    FakeEnvironment env_;
    std::vector<std::unique_ptr<TmpfsMount>> mounts_;
};

TEST_F(Identity, WrittenExactlyAtomicallyAndOwnedByUs)
{
    const std::string v = volume("a");
    // An old file of another owner with a wide-open mode.
    write_file(id_path(v), "old");
    // Owner and mode are made wrong on purpose. Overwriting the old file in place would keep both,
    // so the checks for 0644 and owner 0 below pass only if the file was replaced or both were set
    // again.
    ASSERT_EQ(chown(id_path(v).c_str(), 1000, 1000), 0);
    ASSERT_EQ(chmod(id_path(v).c_str(), 0666), 0);
    const QXGUID vol = guid_of(1), pool = guid_of(0x21);
    const std::uint32_t address = 0xC0A80001;
    ASSERT_TRUE(qx_succeeded(WriteContentsToVolumeGuidFile(v.c_str(), vol, pool, "Pool \xc3\xa9", address)));
    EXPECT_EQ(read_file(id_path(v)), identity_bytes(vol, &pool, "Pool \xc3\xa9", &address));
    struct stat st;
    ASSERT_EQ(stat(id_path(v).c_str(), &st), 0);
    // The mask keeps the permission bits together with setuid, setgid and sticky, so a stray
    // special bit would fail too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    // A pool without a name is recorded with the empty name: n = 1.
    ASSERT_TRUE(qx_succeeded(WriteContentsToVolumeGuidFile(v.c_str(), vol, pool, nullptr, address)));
    // 16 bytes for each GUID, 4 for n, 1 for the terminator and 4 for the address make 41.
    EXPECT_EQ(read_file(id_path(v)).size(), 41u);
    ASSERT_TRUE(qx_succeeded(RemovePoolInfoFromGUIDFile(v.c_str())));
    EXPECT_EQ(read_file(id_path(v)), identity_bytes(vol));
    // Leftovers of an interrupted write go at the next write.
    write_file(v + "/..VolumeGUID.vpg.tmp-1-1", "junk");
    // There is no pool information left to remove, yet the call still clears the leftover.
    ASSERT_TRUE(qx_succeeded(RemovePoolInfoFromGUIDFile(v.c_str())));
    // The iterator skips "." and ".." but counts hidden files, so 1 means that just the identity
    // file remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(v), fs::directory_iterator()), 1);
}

// The layout is the volume GUID at 0, the pool GUID at 16, n at 32, the name with its terminator
// at 36 and the address at 36 + n. A file may end after any whole part; the parts present are then
// filled and the answer is that the rest does not exist. Any other length is damage and fills
// nothing.
TEST_F(Identity, SizeTable)
{
    const std::string v = volume("a");
    const QXGUID vol = guid_of(1), pool = guid_of(0x21);
    const std::uint32_t address = 0x0A000001;
    const std::string full = identity_bytes(vol, &pool, "P", &address); // 42 bytes, n = 2
    std::string zero_n = full;
    // n is 2 and stored low byte first, so clearing this byte makes it 0, which leaves no room
    // even for the terminator.
    zero_n[32] = 0;
    std::string unterminated = full;
    // The name starts at 36 with "P", so its terminator is at 37. The length still fits, and only
    // the check of the name can notice the change.
    unterminated[37] = 'x';
    struct Case {
        const char* what;
        std::string bytes;
        std::uint32_t code; // of reading all four parts
        bool fail;
        int filled; // parts filled before the answer
    } cases[] = {
        {"empty", "", QX_CODE_DOES_NOT_EXIST, true, 0},
        {"1 byte", "x", QX_CODE_INVALID_DEFINITION, true, 0},
        {"15 bytes", full.substr(0, 15), QX_CODE_INVALID_DEFINITION, true, 0},
        {"16 bytes", full.substr(0, 16), QX_CODE_DOES_NOT_EXIST, true, 1},
        {"20 bytes", full.substr(0, 20), QX_CODE_INVALID_DEFINITION, true, 0},
        {"32 bytes", full.substr(0, 32), QX_CODE_DOES_NOT_EXIST, true, 2},
        {"34 bytes", full.substr(0, 34), QX_CODE_INVALID_DEFINITION, true, 0},
        {"n + 36", full.substr(0, 38), QX_CODE_DOES_NOT_EXIST, true, 3},
        {"n + 40", full, 0, false, 4},
        {"n + 41", full + "x", QX_CODE_INVALID_DEFINITION, true, 0},
        {"n = 0", zero_n, QX_CODE_INVALID_DEFINITION, true, 0},
        {"name not terminated", unterminated, QX_CODE_INVALID_DEFINITION, true, 2},
    };
    // One volume serves all rows, as each row overwrites the file completely.
    for (const Case& c : cases) {
        write_file(id_path(v), c.bytes);
        QXGUID got_vol, got_pool;
        qx_char* name = nullptr;
        // A start value that no row expects, so an address the reader did not set cannot pass for
        // a right one.
        std::uint32_t got_address = 7;
        const qx_result r =
            ReadContentsFromVolumeGuidFile(v.c_str(), &got_vol, &got_pool, &name, &got_address, true);
        EXPECT_EQ(qx_failed(r), c.fail) << c.what;
        EXPECT_TRUE(qx_is_code(r, c.code)) << c.what << std::hex << " " << r;
        if (c.filled >= 1) {
            EXPECT_TRUE(qx_guid_equal(&got_vol, &vol)) << c.what;
        } else if (c.code == QX_CODE_DOES_NOT_EXIST) {
            // Only the empty file gets here: no part was found, and the volume GUID must be null
            // instead of left unset.
            EXPECT_TRUE(qx_guid_is_null(&got_vol)) << c.what;
        }
        if (c.filled >= 2) {
            EXPECT_TRUE(qx_guid_equal(&got_pool, &pool)) << c.what;
        }
        if (c.filled >= 3) {
            EXPECT_STREQ(name, "P") << c.what;
        }
        if (c.filled == 3) {
            // A file that ends before the address reports it as all ones.
            EXPECT_EQ(got_address, 0xFFFFFFFFu) << c.what;
        }
        if (c.filled == 4) {
            EXPECT_EQ(got_address, address) << c.what;
        }
        qx_memory_deallocate(name);
        // The name without a terminator is refused when read, but both GUIDs were already
        // delivered (filled is 2), so the status check does not count that file as damaged.
        const bool damaged = c.code == QX_CODE_INVALID_DEFINITION && c.filled == 0;
        EXPECT_TRUE(qx_is_code(vpd_GetStatusOfGuidFileOnVolume(v.c_str()),
                               damaged ? QX_CODE_INVALID_DEFINITION : QX_CODE_RECHECKED))
            << c.what;
    }
}

// Separates two questions: whether the file is there, which an empty one answers with yes, and
// whether it holds a GUID, which makes GetVolumeGUID write a new one.
TEST_F(Identity, EmptyOrShortFileGetsANewIdentity)
{
    const std::string v = volume("a");
    write_file(id_path(v), "");
    EXPECT_TRUE(qx_is_code(VolumeHasGUID(v.c_str(), false), QX_CODE_YES));
    QXGUID g;
    ASSERT_TRUE(qx_succeeded(GetVolumeGUID(&g, v.c_str())));
    EXPECT_FALSE(qx_guid_is_null(&g));
    EXPECT_EQ(read_file(id_path(v)), identity_bytes(g));
    QXGUID again;
    // The second call must return the stored GUID; making another one each time would give the
    // volume a changing identity.
    ASSERT_TRUE(qx_succeeded(GetVolumeGUID(&again, v.c_str())));
    EXPECT_TRUE(qx_guid_equal(&g, &again)); // kept for good
    EXPECT_TRUE(qx_is_code(VolumeHasGUID(volume("b").c_str(), false), QX_CODE_DOES_NOT_EXIST));
    // A missing folder gets its own answer, distinct from a volume that is there without an
    // identity file.
    EXPECT_TRUE(qx_is_code(VolumeHasGUID(root_.join("nowhere").c_str(), false), QX_CODE_NOT_ONLINE));
}

// Puts something other than a small regular file at the identity path. A fifo would block a plain
// open for reading, since nobody writes to it, and the big file starts with a valid identity, so a
// reader that looked only at the start would accept it.
TEST_F(Identity, LinksFifosFoldersAndBigFilesAreDamagedNeverFollowed)
{
    const std::string outside = root_.join("outside.bin");
    const QXGUID other = guid_of(0x77);
    // The link's target is a valid identity, so following the link would succeed and return this
    // GUID.
    write_file(outside, identity_bytes(other));
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        bool replaceable;
    } cases[] = {
        {"link", [&](const std::string& p) { fs::create_symlink(outside, p); }, true},
        {"fifo", [&](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, true},
        {"folder", [&](const std::string& p) { fs::create_directory(p); }, false},
        {"big",
         [&](const std::string& p) { write_file(p, identity_bytes(other) + std::string(64 * 1024, 'x')); },
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Every case gets a fresh volume, v0 to v3, so what one leaves behind cannot affect the
        // next.
        const std::string v = volume("v" + std::to_string(n++));
        c.make(id_path(v));
        EXPECT_TRUE(qx_is_code(VolumeHasGUID(v.c_str(), false), QX_CODE_YES)) << c.what;
        QXGUID g;
        EXPECT_TRUE(
            qx_is_code(ReadContentsFromVolumeGuidFile(v.c_str(), &g, nullptr, nullptr, nullptr, false),
                       QX_CODE_INVALID_DEFINITION))
            << c.what;
        EXPECT_TRUE(qx_is_code(vpd_GetStatusOfGuidFileOnVolume(v.c_str()), QX_CODE_INVALID_DEFINITION))
            << c.what;
        // Renaming a file over the link, the fifo or the big file replaces it, but a folder cannot
        // be replaced by a file, so there the call must fail.
        EXPECT_EQ(qx_succeeded(GetVolumeGUID(&g, v.c_str())), c.replaceable) << c.what;
        if (c.replaceable) {
            EXPECT_FALSE(qx_guid_equal(&g, &other)) << c.what;
            // symlink_status looks at the entry itself; a plain status call would follow a link
            // that was left in place and report its target.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(id_path(v)))) << c.what;
        }
        // Writing through the link would have changed this file.
        EXPECT_EQ(read_file(outside), identity_bytes(other)) << c.what;
    }
}

TEST_F(Identity, RefusedForOthersAndOnReadOnlyVolumes)
{
    const std::string v = volume("a");
    write_file(id_path(v), identity_bytes(guid_of(1)));
    // Only root may read the file now, so the plain user is denied already at reading.
    ASSERT_EQ(chmod(id_path(v).c_str(), 0600), 0);
    // A tmpfs root is writable by everyone unless told otherwise. With 0755 the plain user can
    // look into the volume but cannot create the identity file.
    const std::string empty = volume("b", "size=1m,mode=0755");
    // The private root is 0700; others must reach the volumes.
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    // The checks report through bits 1, 2 and 4 of the returned value, so a status of 6 means that
    // the second and the third failed.
    const int status = talvek::testing::run_as_plain_user([&] {
        QXGUID g;
        int bad = 0;
        bad |= qx_is_code(VolumeHasGUID(v.c_str(), false), QX_CODE_ACCESS_DENIED) ? 0 : 1;
        bad |= qx_is_code(GetVolumeGUID(&g, v.c_str()), QX_CODE_ACCESS_DENIED) ? 0 : 2;
        bad |= qx_is_code(GetVolumeGUID(&g, empty.c_str()), QX_CODE_ACCESS_DENIED) ? 0 : 4;
        return bad;
    });
    EXPECT_EQ(status, 0);

    const std::string ro = volume("ro");
    // Root passes permission checks, but a read-only mount stops root as well. A remount ignores
    // the source and the type, hence the null pointers.
    ASSERT_EQ(mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    QXGUID g;
    EXPECT_TRUE(qx_is_code(GetVolumeGUID(&g, ro.c_str()), QX_CODE_ACCESS_DENIED));
    EXPECT_TRUE(qx_is_code(WriteContentsToVolumeGuidFile(ro.c_str(), guid_of(1), guid_of(2), "P", 1),
                           QX_CODE_ACCESS_DENIED));
    // A full volume.
    const std::string full = volume("full", "size=4k");
    // The volume holds a single block of 4096 bytes and this file takes it, so no room is left for
    // the identity's data.
    write_file(full + "/filler", std::string(4096, 'x'));
    EXPECT_TRUE(qx_is_code(WriteContentsToVolumeGuidFile(full.c_str(), guid_of(1), guid_of(2), "P", 1),
                           QX_CODE_NO_SPACE));
}

TEST_F(Identity, OnLoopMountedImages)
{
    // Removable media are usually vfat; where this kernel has no vfat the
    // image is ext2, which still runs the loop-device path.
    const std::string kernel_types = read_file("/proc/filesystems");
    struct Image {
        const char* type;
        std::vector<std::string> mkfs;
    } images[] = {{"vfat", {"mkfs.vfat", "-n", "STICK"}}, {"ext2", {"mkfs.ext4", "-q", "-t", "ext2", "-F"}}};
    int tried = 0;
    for (const Image& img : images) {
        // A line in this list ends with a tab, the type and a line feed. Matching all three finds
        // whole names only, so a type whose name merely contains this one does not count.
        if (kernel_types.find(std::string("\t") + img.type + "\n") == std::string::npos)
            continue;
        ++tried;
        const std::string image = root_.join(std::string(img.type) + ".img");
        {
            // Writing one byte at offset 4194303 gives a file of 4 MiB without writing the rest.
            // The stream closes at the end of the block, before mkfs opens the image.
            std::ofstream out(image, std::ios::binary);
            out.seekp(4 * 1024 * 1024 - 1);
            out.put('\0');
        }
        std::vector<std::string> mkfs = img.mkfs;
        mkfs.push_back(image);
        ASSERT_EQ(run_command(mkfs), 0) << img.type;
        const std::string v = root_.join(std::string("vol/") + img.type);
        fs::create_directories(v);
        ASSERT_EQ(run_command({"mount", "-o", "loop", image, v}), 0) << img.type;
        const QXGUID vol = guid_of(1), pool = guid_of(0x21);
        const std::uint32_t address = 0x0A000001;
        // The results are gathered first and checked after the unmount. This mount is not in
        // mounts_, so an assertion that returned early from here would leave it behind.
        const qx_result w = WriteContentsToVolumeGuidFile(v.c_str(), vol, pool, "Pool", address);
        const std::string bytes = read_file(id_path(v));
        const qx_result cut = RemovePoolInfoFromGUIDFile(v.c_str());
        const std::string cut_bytes = read_file(id_path(v));
        run_command({"umount", v});
        EXPECT_TRUE(qx_succeeded(w)) << img.type;
        EXPECT_EQ(bytes, identity_bytes(vol, &pool, "Pool", &address)) << img.type;
        EXPECT_TRUE(qx_succeeded(cut)) << img.type;
        EXPECT_EQ(cut_bytes, identity_bytes(vol)) << img.type;
    }
    // Without this the test would pass on a kernel that has neither type, having checked nothing.
    EXPECT_GT(tried, 0);
}

TEST_F(Identity, PendingListSurvivesACrashAndLosesEveryCopy)
{
    const std::string path = root_.join("var/lib/talvek/PendingRemoval.bin");
    const QXGUID a = guid_of(1), b = guid_of(0x41);
    EXPECT_TRUE(qx_is_code(MemberIsPendingPoolInfoRemoval(a, true), QX_CODE_NO)); // no file
    ASSERT_TRUE(qx_succeeded(AppendGuidToPendingList(a)));
    ASSERT_TRUE(qx_succeeded(AppendGuidToPendingList(b)));
    const std::string two = read_file(path);
    // Adding a GUID twice is reported, and the file must keep its bytes.
    EXPECT_TRUE(qx_is_code(AppendGuidToPendingList(a), QX_CODE_ALREADY_MARKED));
    EXPECT_EQ(read_file(path), two);
    // A crash midway through the next write leaves only a temporary.
    write_file(root_.join("var/lib/talvek/.PendingRemoval.bin.tmp-9-9"), two.substr(0, 7));
    // The list itself is complete, so the temporary with 7 bytes must not affect the answer.
    EXPECT_TRUE(qx_is_code(MemberIsPendingPoolInfoRemoval(b, false), QX_CODE_YES));
    // Every copy goes.
    write_file(path, two + std::string(reinterpret_cast<const char*>(a.bytes), 16));
    ASSERT_TRUE(qx_succeeded(RemoveGuidFromPendingPoolInfoRemovalMembersFile(a)));
    EXPECT_EQ(read_file(path), std::string(reinterpret_cast<const char*>(b.bytes), 16));
    EXPECT_EQ(std::distance(fs::directory_iterator(root_.join("var/lib/talvek")), fs::directory_iterator()),
              2);
    // The list is a plain row of 16-byte GUIDs, so 17 bytes cannot be whole entries, and the
    // question gets an error instead of a no.
    write_file(path, std::string(17, 'x'));
    EXPECT_TRUE(qx_is_code(MemberIsPendingPoolInfoRemoval(a, false), QX_CODE_CORRUPTED));
}

TEST(NetworkVolumes, UrlsAndLocalMounts)
{
    EXPECT_TRUE(qx_is_code(vp_PathIsANetworkVolume("smb://server/share"), QX_CODE_YES));
    EXPECT_TRUE(qx_is_code(vp_PathIsANetworkVolume("nfs://server/export"), QX_CODE_YES));
    // The colon is followed by a single slash, so this is not a URL, although it looks like an NFS
    // source.
    EXPECT_TRUE(qx_is_code(vp_PathIsANetworkVolume("server:/export"), QX_CODE_NO));
    EXPECT_TRUE(qx_is_code(vp_PathIsANetworkVolume("/"), QX_CODE_NO));
    // A mount of its own, but its type is not a network file system.
    EXPECT_TRUE(qx_is_code(vp_PathIsANetworkVolume("/proc"), QX_CODE_NO));
    const qx_result r = vp_PathIsANetworkVolume("/nonexistent/talvek");
    EXPECT_TRUE(qx_failed(r));
    // The error keeps its errno space, so the code has to be compared with ENOENT and not with a
    // QX code.
    EXPECT_EQ(qx_result_space_of(r), QX_SPACE_ERRNO);
    EXPECT_EQ(qx_result_code(r), static_cast<std::uint32_t>(ENOENT));
}

} // namespace

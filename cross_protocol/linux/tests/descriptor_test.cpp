// The descriptor layer on a real tmpfs member: names stay beneath the
// member, the access asked is the access given, and remove and rename act
// only on the object the descriptor holds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "cp/qx_xkpi_fd.h"
#include "member_mounts.h"

namespace {

using cp2vfs_test::Mount;
namespace fs = std::filesystem;

// Drives the descriptor calls over a small tree on a fresh tmpfs and checks each effect a second
// time through ordinary paths on the mount. Opens start from the root descriptor or from a folder
// opened beneath it, and what they return is then read, renamed, removed or duplicated. The calls
// return 0 or an errno value directly and put other answers in output arguments. Tests also change
// files behind an open descriptor, to see whether it still acts on the object it was opened for.
class Descriptors : public ::testing::Test {
  protected:
    void SetUp() override
    {
        member = Mount::tmpfs();
        fs::create_directories(member->at("dir/sub"));
        cp2vfs_test::write_file(member->at("dir/file"), "hello");
        cp2vfs_test::write_file(member->at("file"), "top");
        // create_symlink takes the target first. The four links cover different ways out of a
        // path: to a neighbour, upwards by a relative target, to the system's root, and through
        // /proc.
        fs::create_symlink("file", member->at("link"));
        fs::create_symlink("..", member->at("dir/up"));
        fs::create_symlink("/", member->at("abs"));
        fs::create_symlink("/proc/self/root", member->at("proc"));
        ASSERT_EQ(qx_xkpi_fd_open_root(member->path().c_str(), &root), 0);
    }
    void TearDown() override
    {
        // The descriptor is closed before the mount goes, since an open file keeps a file system
        // busy.
        qx_xkpi_fd_close(&root);
        member.reset();
    }

    // Opens relative to the member's root. The output comes before the two rarely used arguments
    // so that these can have defaults.
    int open(const char* path, int flags, qx_xkpi_fd* out, bool lookup_only = false,
             const qx_xkpi_create* create = nullptr)
    {
        return qx_xkpi_fd_open(&root, path, flags, create, lookup_only, out);
    }

    std::unique_ptr<Mount> member;
    qx_xkpi_fd root;
};

TEST_F(Descriptors, OpensStayBeneathTheMember)
{
    // A file beside the member's mount point, which escapes would reach.
    cp2vfs_test::write_file(member->path() + "/../outside", "secret");
    // type is looked at only when error is 0, so the failing rows leave it 0.
    struct Case {
        const char* path;
        int flags;
        bool lookup_only;
        int error;
        mode_t type;
    };
    // The error tells which rule stopped a path: EXDEV for climbing above the member, ELOOP for a
    // link before the last name, EINVAL for a path that ends in "..". In "dir/../../outside" the
    // first ".." only returns to the root and the second one leaves it. The file outside really
    // exists, so ENOENT cannot hide a missing check.
    const Case cases[] = {
        {"missing", O_RDONLY, false, ENOENT, 0},
        {"dir/file", O_RDONLY, false, 0, S_IFREG},
        {"dir", O_RDWR, false, 0, S_IFDIR},    // folders open for reading only
        {"link", O_RDONLY, false, 0, S_IFLNK}, // the link itself, not "file"
        {"link", O_RDONLY, true, 0, S_IFLNK},
        {"../outside", O_RDONLY, false, EXDEV, 0},
        {"dir/../../outside", O_RDONLY, false, EXDEV, 0},
        {"dir/up/file", O_RDONLY, false, ELOOP, 0}, // relative link on the way
        {"abs/etc/passwd", O_RDONLY, false, ELOOP, 0},
        {"proc/etc/passwd", O_RDONLY, false, ELOOP, 0},
        {"dir/..", O_RDONLY, false, EINVAL, 0},
        {"file", O_CREAT | O_EXCL | O_RDWR, false, EEXIST, 0},
        {"file", O_CREAT | O_RDWR, false, 0, S_IFREG}, // without O_EXCL the existing one
        {"../escape", O_CREAT | O_EXCL | O_RDWR, false, EXDEV, 0},
    };
    for (const Case& c : cases) {
        qx_xkpi_fd fd;
        const int error = open(c.path, c.flags, &fd, c.lookup_only);
        EXPECT_EQ(error, c.error) << c.path;
        if (error == 0) {
            EXPECT_EQ(fd.type, c.type) << c.path;
            EXPECT_EQ(qx_xkpi_fd_close(&fd), 0);
        }
    }
    // The create that was refused must not have left a file beside the mount either.
    EXPECT_FALSE(fs::exists(member->path() + "/../escape"));
    EXPECT_EQ(cp2vfs_test::read_file(member->at("file")), "top"); // O_CREAT alone did not truncate
    // This file lies on the file system that holds the mount point, so it does not vanish with the
    // tmpfs.
    fs::remove(member->path() + "/../outside");
}

TEST_F(Descriptors, OpensWithTheAccessAskedAlsoOnAReadOnlyMember)
{
    ASSERT_EQ(member->remount(true), 0);
    struct Case {
        int flags;
        int error;
    };
    // On the read-only mount both ways of opening for writing must fail with EROFS, while reading
    // still works.
    for (const Case& c : {Case{O_RDONLY, 0}, Case{O_WRONLY, EROFS}, Case{O_RDWR, EROFS}}) {
        qx_xkpi_fd fd;
        ASSERT_EQ(open("dir/file", c.flags, &fd), c.error) << c.flags;
        if (c.error != 0)
            continue;
        EXPECT_EQ(fcntl(fd.file->fd, F_GETFL) & O_ACCMODE, c.flags); // never widened to read-write
        char data[8] = {};
        iovec v{data, sizeof data};
        qx_uio uio;
        qx_uio_init(&uio, &v, 1);
        std::uint64_t done = 0;
        // Asks for 8 bytes of a 5-byte file: a short read is no error, the call returns 0 and done
        // says 5.
        EXPECT_EQ(qx_xkpi_fd_io(&fd, &uio, 0, false, sizeof data, &done), 0);
        EXPECT_EQ(std::string(data, done), "hello");
        qx_xkpi_fd_close(&fd);
    }
    qx_xkpi_fd fd;
    EXPECT_EQ(open("dir/file", O_RDONLY, &fd, true), 0) << "lookup needs no access";
    qx_xkpi_fd_close(&fd);
    EXPECT_EQ(member->remount(false), 0);
}

TEST_F(Descriptors, LookupOnlyFilesHoldNoOpenFileAndNoticeAnotherObjectUnderTheName)
{
    qx_xkpi_fd folder;
    ASSERT_EQ(open("dir", O_RDONLY, &folder, true), 0);
    // Counted after the folder is open, so its own open file is already included and the 500 opens
    // below must add nothing.
    const int before = cp2vfs_test::open_files();
    std::vector<qx_xkpi_fd> many(500);
    for (int i = 0; i < 500; ++i) {
        const std::string name = "f" + std::to_string(i);
        cp2vfs_test::write_file(member->at("dir/" + name), "x");
        ASSERT_EQ(qx_xkpi_fd_open(&folder, name.c_str(), O_RDONLY, nullptr, true, &many[i]), 0);
    }
    // They share their folder's open file and hold none of their own.
    EXPECT_EQ(cp2vfs_test::open_files(), before);
    struct statx st {};
    EXPECT_EQ(qx_xkpi_fd_getattr(&many[7], &st), 0);
    EXPECT_EQ(st.stx_size, 1u);

    // Another object under the same name is not this one.
    fs::remove(member->at("dir/f7"));
    cp2vfs_test::write_file(member->at("dir/f7"), "other");
    // The path still resolves, but to a different file, so the old descriptor must answer ENOENT
    // rather than describe the newcomer.
    EXPECT_EQ(qx_xkpi_fd_getattr(&many[7], &st), ENOENT);
    std::uint32_t gone = 0;
    // The return value only says that the question could be answered; the answer itself is in
    // gone. The neighbour f8 was not touched and must still count as present.
    EXPECT_EQ(qx_xkpi_fd_is_gone(&many[7], &gone), 0);
    EXPECT_EQ(gone, 1u);
    EXPECT_EQ(qx_xkpi_fd_is_gone(&many[8], &gone), 0);
    EXPECT_EQ(gone, 0u);
    for (auto& fd : many)
        qx_xkpi_fd_close(&fd);
    qx_xkpi_fd_close(&folder);
}

TEST_F(Descriptors, RemoveAndRenameRecheckTheNameFirst)
{
    // The same rule must hold for a descriptor with its own open file and for one that was only
    // looked up.
    for (bool lookup_only : {false, true}) {
        cp2vfs_test::write_file(member->at("a"), "data");
        qx_xkpi_fd fd;
        ASSERT_EQ(open("a", O_RDONLY, &fd, lookup_only), 0);
        fs::rename(member->at("a"), member->at("b")); // behind the descriptor
        cp2vfs_test::write_file(member->at("a"), "newcomer");
        // The held object is now called "b", and "a" is someone else's file. Acting by the
        // remembered name would delete or move the newcomer, so both calls refuse, and the checks
        // below find both files intact.
        EXPECT_EQ(qx_xkpi_fd_remove(&fd), ENOENT);
        EXPECT_EQ(qx_xkpi_fd_rename(&fd, &root, "c", false), ENOENT);
        EXPECT_EQ(cp2vfs_test::read_file(member->at("a")), "newcomer");
        EXPECT_EQ(cp2vfs_test::read_file(member->at("b")), "data");
        EXPECT_FALSE(fs::exists(member->at("c")));
        qx_xkpi_fd_close(&fd);
        // Clears both names so that the second round starts from the same state.
        fs::remove(member->at("a"));
        fs::remove(member->at("b"));
    }
}

TEST_F(Descriptors, RenameFollowsTheObjectAndNoReplaceKeepsTheTarget)
{
    qx_xkpi_fd folder;
    ASSERT_EQ(open("dir", O_RDONLY, &folder), 0);
    qx_xkpi_fd child;
    // Opened by name beneath the folder descriptor, not from the root; the folder's own rename
    // further down depends on this.
    ASSERT_EQ(qx_xkpi_fd_open(&folder, "file", O_RDONLY, nullptr, true, &child), 0);

    cp2vfs_test::write_file(member->at("taken"), "keep");
    qx_xkpi_fd file;
    ASSERT_EQ(open("file", O_RDWR, &file), 0);
    // The last argument true means an existing target is kept: the call fails with EEXIST and
    // "taken" still reads "keep".
    EXPECT_EQ(qx_xkpi_fd_rename(&file, &root, "taken", true), EEXIST);
    EXPECT_EQ(cp2vfs_test::read_file(member->at("taken")), "keep");
    // After the move the descriptor must know its new folder and name, because the next rename and
    // the remove start from them without reopening the file.
    EXPECT_EQ(qx_xkpi_fd_rename(&file, &root, "dir/sub/moved", true), 0);
    EXPECT_EQ(file.name, "moved");
    EXPECT_EQ(qx_xkpi_fd_rename(&file, &root, "taken", false), 0); // replacing is allowed when asked
    EXPECT_EQ(cp2vfs_test::read_file(member->at("taken")), "top");
    // Removes the object under its latest name, "taken", two renames after it was opened as
    // "file".
    EXPECT_EQ(qx_xkpi_fd_remove(&file), 0);
    EXPECT_FALSE(fs::exists(member->at("taken")));

    // A folder moved as a whole keeps its children reachable.
    EXPECT_EQ(qx_xkpi_fd_rename(&folder, &root, "renamed", true), 0);
    struct statx st {};
    EXPECT_EQ(qx_xkpi_fd_getattr(&child, &st), 0);
    EXPECT_EQ(st.stx_size, 5u);
    // A rename target may not climb out of the member any more than an open may, and after the
    // refusal the folder is still in place.
    EXPECT_EQ(qx_xkpi_fd_rename(&folder, &root, "../away", false), EXDEV);
    EXPECT_TRUE(fs::exists(member->at("renamed/file")));

    qx_xkpi_fd_close(&child);
    qx_xkpi_fd_close(&folder);
    qx_xkpi_fd_close(&file);
}

TEST_F(Descriptors, IoOverManyBuffersMovesTheRequestOn)
{
    const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    cp2vfs_test::write_file(member->at("long"), text);
    qx_xkpi_fd fd;
    ASSERT_EQ(open("long", O_RDONLY, &fd), 0);
    char bytes[40] = {};
    std::vector<iovec> iov;
    // One buffer per byte gives 40 buffers, matching the 40 characters of the text.
    for (char& b : bytes)
        iov.push_back(iovec{&b, 1});
    qx_uio uio;
    qx_uio_init(&uio, iov.data(), static_cast<std::uint32_t>(iov.size()));
    std::uint64_t done = 0;
    // Reads 30 bytes from offset 2, that is "c" to "z" (24 letters) and then "012345". With one
    // byte in each buffer, 30 buffers are used up: index becomes 30 and 40 - 30 = 10 bytes remain
    // in resid.
    ASSERT_EQ(qx_xkpi_fd_io(&fd, &uio, 2, false, 30, &done), 0); // more buffers than kept on the stack
    EXPECT_EQ(done, 30u);
    EXPECT_EQ(std::string(bytes, 30), text.substr(2, 30));
    EXPECT_EQ(uio.index, 30u);
    EXPECT_EQ(uio.resid, 10u);
    qx_xkpi_fd_close(&fd);
}

TEST_F(Descriptors, TheRootCannotBeRemovedOrRenamed)
{
    // The root is the starting point of the other descriptors, so both calls refuse it with EBUSY
    // and the tree stays as it was.
    EXPECT_EQ(qx_xkpi_fd_remove(&root), EBUSY);
    EXPECT_EQ(qx_xkpi_fd_rename(&root, &root, "x", false), EBUSY);
    EXPECT_TRUE(fs::exists(member->at("file")));
}

TEST_F(Descriptors, CreateAppliesModeAndOwnerAndDuplicatesTakeTheirOwnAccess)
{
    qx_xkpi_create create;
    // The mode carries the file type as well as the permissions; S_IFDIR is what makes this open
    // create a folder instead of a file.
    create.mode = S_IFDIR | 0750;
    create.set_owner = true;
    create.uid = 1234;
    create.gid = 4321;
    qx_xkpi_fd folder;
    ASSERT_EQ(open("made", O_CREAT | O_EXCL, &folder, false, &create), 0);
    struct stat st {};
    ASSERT_EQ(::stat(member->at("made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u); // exactly, whatever the umask
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);

    // Resets the whole struct, so the folder's owner settings do not carry over to the link.
    create = {};
    create.mode = S_IFLNK;
    // The target is only stored as text. It climbs out of the member, but nothing follows it here,
    // and it must be read back unchanged.
    create.link_target = "../../anywhere";
    qx_xkpi_fd link;
    ASSERT_EQ(qx_xkpi_fd_open(&folder, "ln", O_CREAT | O_EXCL, &create, true, &link), 0);
    char text[4096];
    std::uint64_t length = 0;
    EXPECT_EQ(qx_xkpi_fd_readlink(&link, text, sizeof text, &length), 0);
    // The length comes back separately, so the string is built from it and not from a terminating
    // zero.
    EXPECT_EQ(std::string(text, length), "../../anywhere");

    qx_xkpi_fd file;
    ASSERT_EQ(open("file", O_RDONLY, &file), 0);
    qx_xkpi_fd copy;
    // A duplicate is for an object that already exists, so a request to create one is refused.
    EXPECT_EQ(qx_xkpi_fd_duplicate(&file, O_CREAT, false, &copy), EINVAL);
    // A read-only descriptor yields a write-only copy. A plain dup could not do that, because it
    // shares the open file and its access mode; here the copy has an open file of its own.
    ASSERT_EQ(qx_xkpi_fd_duplicate(&file, O_WRONLY, false, &copy), 0);
    EXPECT_EQ(fcntl(copy.file->fd, F_GETFL) & O_ACCMODE, O_WRONLY);
    EXPECT_NE(copy.file->fd, file.file->fd);
    for (qx_xkpi_fd* fd : {&copy, &file, &link, &folder})
        EXPECT_EQ(qx_xkpi_fd_close(fd), 0);
}

// A file found lookup-only is opened by its name when asked for: the open
// reaches that object only, never one put under its name since.
TEST_F(Descriptors, AnOpenOfAFileFoundByNameReachesThatObjectOnly)
{
    // fifo matters only when replace is set. The error belongs to the duplicate call, not to the
    // first lookup.
    struct Case {
        const char* what;
        int flags;
        bool replace; // with a FIFO
        bool fifo;
        int error;
    };
    const Case cases[] = {
        {"unchanged, for writing", O_WRONLY, false, false, 0},
        {"unchanged, truncating", O_RDWR | O_TRUNC, false, false, 0},
        {"replaced by a file", O_WRONLY, true, false, ENOENT},
        {"replaced by a file, truncating", O_WRONLY | O_TRUNC, true, false, ENOENT},
        {"replaced by a FIFO", O_WRONLY, true, true, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cp2vfs_test::write_file(member->at("dir/named"), "first");
        qx_xkpi_fd found;
        ASSERT_EQ(open("dir/named", O_RDONLY, &found, true), 0);
        if (c.replace) {
            fs::remove(member->at("dir/named"));
            if (c.fifo)
                ASSERT_EQ(::mkfifo(member->at("dir/named").c_str(), 0644), 0);
            else
                cp2vfs_test::write_file(member->at("dir/named"), "second");
        }
        qx_xkpi_fd opened;
        EXPECT_EQ(qx_xkpi_fd_duplicate(&found, c.flags, false, &opened), c.error);
        if (c.error == 0) {
            EXPECT_EQ(fcntl(opened.file->fd, F_GETFL) & O_ACCMODE, c.flags & O_ACCMODE);
            // "first" is 5 bytes long: O_TRUNC must empty the file, and without it the open must
            // leave the content alone.
            EXPECT_EQ(fs::file_size(member->at("dir/named")), (c.flags & O_TRUNC) ? 0u : 5u);
            EXPECT_EQ(qx_xkpi_fd_close(&opened), 0);
        } else if (!c.fifo) {
            // "second" is 6 bytes long. A truncating open that reached the wrong file would have
            // left 0, even if it reported ENOENT afterwards. The FIFO is left out because it has
            // no file size to ask for.
            EXPECT_EQ(fs::file_size(member->at("dir/named")), 6u); // the other file untouched
        }
        EXPECT_EQ(qx_xkpi_fd_close(&found), 0);
        // Frees the name, so that the next case starts with a new regular file.
        fs::remove(member->at("dir/named"));
    }
}

} // namespace

// Object operations of the member sink on a tmpfs member.
#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "cp/qx_cp_posix.h"
#include "cp/qx_xkpi_fd.h"
#include "qx/qx_uio.h"
#include "sink_fixture.h"

namespace {

using namespace cp2vfs_test;
namespace fs = std::filesystem;

using SinkObjects = MemberTest;

// Takes the sink's object calls through opening, creating, reading, writing, renaming, removing
// and attributes, and checks the results on the tmpfs member itself by path. A handle goes on
// working after its object is renamed, and turns stale once no name leads to the object. fd_of
// looks behind a handle at the sink's own descriptor record, so it fits only handles that this
// sink made. Changing owners and the file system user id takes root privileges.
qx_xkpi_fd* fd_of(qx_cp_handle h)
{
    return static_cast<qx_xkpi_fd*>(h.object);
}

TEST_F(SinkObjects, OpenRulesAndCodes)
{
    fs::create_directories(member->at("dir"));
    write_file(member->at("dir/file"), "data");

    struct Case {
        std::uint32_t flags;
        int access;
    };
    for (const Case c : {Case{1, O_RDONLY}, Case{2, O_WRONLY}, Case{3, O_RDWR}}) {
        // The path is "dir", the separator byte 1 and "file". The literal is split so that "f" is
        // not read as a digit of the hex escape; "dir\x01missing" below needs no split, as "m" is
        // no hex digit.
        qx_cp_handle h = must_open("dir\x01"
                                   "file",
                                   kNull, c.flags);
        // F_GETFL returns other flags too, so the mask leaves only the access mode. It is read
        // from the descriptor that the sink opened, which shows that 1 reads, 2 writes and 3 does
        // both.
        EXPECT_EQ(fcntl(fd_of(h)->file->fd, F_GETFL) & O_ACCMODE, c.access) << c.flags;
        close(h);
    }
    qx_cp_handle h;
    // Flags of 0 ask for neither reading nor writing and are refused, though the file exists.
    EXPECT_TRUE(qx_is_code(open("dir\x01"
                                "file",
                                &h, kNull, 0),
                           QX_CODE_OUT_OF_RANGE));
    EXPECT_TRUE(qx_is_code(open("dir\x01missing", &h), QX_CODE_DOES_NOT_EXIST));
    EXPECT_TRUE(qx_is_code(open("..\x01"
                                "etc",
                                &h),
                           QX_CODE_INVALID_ARGUMENT)); // ".." never reaches the member

    // The path names a file that exists and the context asks for its resource fork, so ENODATA
    // speaks of the missing stream and not of the file.
    qx_cp_context stream = context();
    qx_cp_context_set_string(stream, QX_CP_STREAM_EXTENSION_CP_CONTEXT_KEY_STREAM_NAME,
                             QX_CP_RESOURCE_FORK_STREAM_NAME);
    EXPECT_EQ(open("dir\x01"
                   "file",
                   &h, kNull, 3, stream),
              qx_errno_to_result(ENODATA));

    // The root, a child by parent and name, and a second handle on the parent.
    qx_cp_handle root = must_open(nullptr);
    qx_cp_attr_info info{};
    // Starting at "?" shows that the call itself writes the empty name of the root.
    std::string name = "?";
    ASSERT_TRUE(qx_succeeded(attr(root, &info, &name)));
    EXPECT_EQ(name, "");
    EXPECT_EQ(info.object_type, QX_CP_OBJECT_FOLDER);
    qx_cp_handle dir = must_open("dir", root);
    qx_cp_context lookup = context();
    qx_cp_context_set_flag(lookup, QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_LOOKUP_ONLY);
    qx_cp_handle file = must_open("file", dir, QX_CP_OPEN_READ, lookup);
    EXPECT_FALSE(fd_of(file)->file) << "a looked-up file holds no open file";
    ASSERT_TRUE(qx_succeeded(attr(file, &info, &name)));
    EXPECT_EQ(name, "file");
    // Attributes need no open file: these are the 4 bytes of "data".
    EXPECT_EQ(info.data_size, 4u);
    qx_cp_handle again = must_open(nullptr, dir);
    ASSERT_TRUE(qx_succeeded(attr(again, &info, &name)));
    EXPECT_EQ(name, "dir");
    for (qx_cp_handle x : {again, file, dir, root})
        close(x);
}

TEST_F(SinkObjects, CreateAndItsCodes)
{
    // The known content shows that the refused create neither emptied nor replaced the file.
    write_file(member->at("exists"), "keep");
    EXPECT_TRUE(qx_is_code(qx_cp_create(sink, volume, nullptr, "exists", QX_CP_OBJECT_FILE, kNull),
                           QX_CODE_ALREADY_EXISTS));
    EXPECT_EQ(read_file(member->at("exists")), "keep");
    // A link needs its target in the context; with no context the create is refused, and the name
    // stays free for the link made below.
    EXPECT_TRUE(qx_is_code(qx_cp_create(sink, volume, nullptr, "link", QX_CP_OBJECT_SYMLINK, kNull),
                           QX_CODE_INVALID_ARGUMENT));
    // Kind 4 is refused, and the check on "odd" below shows that nothing was left on the member.
    EXPECT_TRUE(qx_is_code(qx_cp_create(sink, volume, nullptr, "odd", 4, kNull), QX_CODE_UNEXPECTED));
    EXPECT_TRUE(qx_is_code(qx_cp_create(sink, volume, nullptr, "no\x01where", QX_CP_OBJECT_FILE, kNull),
                           QX_CODE_DOES_NOT_EXIST));
    EXPECT_FALSE(fs::exists(member->at("odd")));

    // A link whose text is longer than the old 1024-byte limit survives whole.
    const std::string target = std::string(3000, 'a') + "/end";
    qx_cp_context ctx = context();
    // The target goes in by address and length, 3000 + 4 = 3004 bytes, with no terminator counted.
    ASSERT_TRUE(qx_succeeded(qx_cp_context_set(ctx, QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_SYMLINK_TARGET,
                                               target.data(), target.size(), 0)));
    ASSERT_TRUE(qx_succeeded(qx_cp_create(sink, volume, ctx, "link", QX_CP_OBJECT_SYMLINK, kNull)));
    EXPECT_EQ(fs::read_symlink(member->at("link")).string(), target);
    qx_cp_handle link = must_open("link");
    // The text of the link comes back in this second context, so it cannot be mistaken for the one
    // set in ctx.
    qx_cp_context out = context();
    qx_cp_attr_info info{};
    ASSERT_TRUE(qx_succeeded(attr(link, &info, nullptr, out)));
    EXPECT_EQ(info.object_type, QX_CP_OBJECT_SYMLINK);
    void* text = nullptr;
    std::uint64_t size = 0;
    // The answer 1 means that the key was found. The text then belongs to the caller, who frees it
    // after the comparison.
    ASSERT_EQ(qx_cp_context_get(out, QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_SYMLINK_TARGET, &text, &size),
              1u);
    EXPECT_EQ(std::string(static_cast<const char*>(text), size), target);
    qx_memory_deallocate(text);
    close(link);

    // A Linux creation record: that mode exactly and that owner.
    std::uint8_t record[QX_CP_POSIX_CREATE_SIZE];
    // The record asks for a folder while the create below asks for a file, so the result shows
    // which of the two counts.
    qx_cp_posix_create_encode(qx_cp_posix_create{S_IFDIR | 0710, 501, 20}, record);
    qx_cp_context made = context();
    qx_cp_context_set(made, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_CREATE, record, sizeof record, 1);
    ASSERT_TRUE(qx_succeeded(qx_cp_create(sink, volume, made, "owned", QX_CP_OBJECT_FILE, kNull)));
    struct stat st {};
    ASSERT_EQ(stat(member->at("owned").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the record's type wins over the kind";
    EXPECT_EQ(st.st_mode & 07777, 0710u);
    EXPECT_EQ(st.st_uid, 501u);
    EXPECT_EQ(st.st_gid, 20u);
}

TEST_F(SinkObjects, ReadAndWriteThroughEachBufferType)
{
    ASSERT_TRUE(qx_succeeded(qx_cp_create(sink, volume, nullptr, "f", QX_CP_OBJECT_FILE, kNull)));
    qx_cp_handle h = must_open("f");
    ASSERT_TRUE(qx_succeeded(write(h, 0, "hello world")));
    // A write of no bytes succeeds and changes nothing, as the read below still finds "hello
    // world".
    ASSERT_TRUE(qx_succeeded(write(h, 0, "")));

    // A request over three buffers, from the middle of the first.
    char a[4] = {}, b[3] = {}, c[8] = {};
    iovec iov[] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
    qx_uio uio;
    qx_uio_init(&uio, iov, 3);
    char skip[2];
    // Moving 2 bytes uses up the first half of a, which leaves room for 2 + 3 + 8 = 13 bytes.
    qx_uiomove(skip, 2, 0, &uio);
    qx_cp_buffer request{QX_CP_MEMTYPE_UIO, 0, reinterpret_cast<std::uint64_t>(&uio), 7};
    std::uint64_t n = 0;
    // Seven bytes from offset 2 of "hello world" are "llo wor": "ll" ends a, "o w" fills b and
    // "or" starts c. Of the room for 13 bytes, 13 - 7 = 6 stay open.
    ASSERT_TRUE(qx_succeeded(qx_cp_read(sink, volume, nullptr, 2, &request, &n, h)));
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(std::string(a + 2, 2) + std::string(b, 3) + std::string(c, 2), "llo wor");
    EXPECT_EQ(uio.resid, 6u) << "the request moved on by what was read";

    // A write from a request over two buffers.
    std::string x = "XX", y = "YYY";
    iovec wiov[] = {{x.data(), x.size()}, {y.data(), y.size()}};
    // The same uio is set up anew, as the read left it partway through the old buffers.
    qx_uio_init(&uio, wiov, 2);
    request = qx_cp_buffer{QX_CP_MEMTYPE_UIO, 0, reinterpret_cast<std::uint64_t>(&uio), 5};
    // Offset 11 is the length of "hello world", so the 2 + 3 bytes from both buffers extend the
    // file to 16.
    ASSERT_TRUE(qx_succeeded(qx_cp_write(sink, volume, nullptr, 11, &request, h)));
    EXPECT_EQ(read_file(member->at("f")), "hello worldXXYYY");

    // A read at the end hands back no memory.
    qx_cp_buffer end{QX_CP_MEMTYPE_KERNEL, 0, 0, 64};
    // Address 0 leaves it to the sink to provide memory. Offset 100 lies past the 16 bytes of the
    // file, so the address stays 0 and nothing has to be freed.
    ASSERT_TRUE(qx_succeeded(qx_cp_read(sink, volume, nullptr, 100, &end, &n, h)));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(end.address, 0u);
    close(h);

    // Writing through a read-only handle is the member's EBADF.
    h = must_open("f", kNull, QX_CP_OPEN_READ);
    EXPECT_EQ(write(h, 0, "z"), qx_errno_to_result(EBADF));
    close(h);
}

TEST_F(SinkObjects, AnObjectGoneBehindItsHandleIsStaleButNoPermissionIsNot)
{
    fs::create_directories(member->at("locked"));
    write_file(member->at("locked/f"), "abc");
    // Two kinds of handle are made while the file is there: looked holds no open file, opened
    // does. Both have to notice later that the name is gone.
    qx_cp_context lookup = context();
    qx_cp_context_set_flag(lookup, QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_LOOKUP_ONLY);
    qx_cp_handle looked = must_open("locked\x01"
                                    "f",
                                    kNull, QX_CP_OPEN_READ, lookup);
    qx_cp_handle opened = must_open("locked\x01"
                                    "f");

    // Without search permission on the folder the member answers EACCES:
    // the object is still there.
    fs::permissions(member->at("locked"), fs::perms::owner_all);
    qx_result seen = 0;
    // On Linux setfsuid changes the calling thread alone, so the other user's rights end with this
    // thread and the test keeps its own. Leaving user 0 also drops the capabilities that would get
    // past the folder's mode. The join makes seen ready to read.
    std::thread([&] {
        setfsuid(65534);
        qx_cp_attr_info info{};
        seen = attr(looked, &info);
    }).join();
    EXPECT_EQ(seen, qx_errno_to_result(EACCES));

    fs::remove(member->at("locked/f"));
    qx_cp_attr_info info{};
    EXPECT_TRUE(qx_is_code(attr(looked, &info), QX_CODE_STALE));
    EXPECT_TRUE(qx_is_code(attr(opened, &info), QX_CODE_STALE)) << "open, but no name leads to it";
    // Removal goes by name, and with no name left there is nothing to take away, even though the
    // file is still open.
    EXPECT_TRUE(qx_is_code(qx_cp_remove(sink, volume, nullptr, opened), QX_CODE_STALE));
    close(looked);
    close(opened);
}

TEST_F(SinkObjects, RemoveSetAttrAndRename)
{
    write_file(member->at("a"), "0123456789");
    fs::create_directories(member->at("d"));
    qx_cp_handle h = must_open("a");

    qx_cp_attr rec{};
    // Cutting the 10 bytes to 4 leaves "0123", the content by which the file is recognised after
    // each rename below.
    rec.data_size = 4;
    rec.access_time = 1000000;
    rec.modification_time = 2000000;
    rec.creation_time = 5; // Linux cannot set it: ignored
    ASSERT_TRUE(qx_succeeded(qx_cp_set_attr(sink, volume, nullptr, 0x1 | 0x2 | 0x8 | 0x10, &rec, h)));
    qx_cp_attr_info info{};
    ASSERT_TRUE(qx_succeeded(attr(h, &info)));
    EXPECT_EQ(info.data_size, 4u);
    EXPECT_EQ(info.access_time, 1000000u);
    EXPECT_EQ(info.modification_time, 2000000u) << "size first, so its own stamp is overwritten";

    write_file(member->at("taken"), "t");
    // Without QX_CP_RENAME_REPLACE a name in use is refused, and h can still be renamed
    // afterwards.
    EXPECT_TRUE(
        qx_is_code(qx_cp_rename(sink, volume, nullptr, "taken", 0, h, kNull), QX_CODE_ALREADY_EXISTS));
    qx_cp_handle d = must_open("d");
    // With d as the parent the file moves into that folder and is called "b" there. h follows it,
    // so the next rename starts from "d/b".
    ASSERT_TRUE(qx_succeeded(qx_cp_rename(sink, volume, nullptr, "b", 0, h, d)));
    EXPECT_EQ(read_file(member->at("d/b")), "0123");
    // With no parent the file returns to the root, where it takes the place of the old "taken" and
    // its content "t".
    ASSERT_TRUE(qx_succeeded(qx_cp_rename(sink, volume, nullptr, "taken", QX_CP_RENAME_REPLACE, h, kNull)));
    EXPECT_EQ(read_file(member->at("taken")), "0123");

    qx_cp_handle root = must_open(nullptr);
    EXPECT_EQ(qx_cp_remove(sink, volume, nullptr, root), qx_errno_to_result(EBUSY));
    // The last rename emptied d, so it needs a new file before its removal can fail as not empty.
    write_file(member->at("d/x"), "");
    EXPECT_EQ(qx_cp_remove(sink, volume, nullptr, d), qx_errno_to_result(ENOTEMPTY));
    // h stands for the file under its latest name, so it is "taken" that disappears.
    ASSERT_TRUE(qx_succeeded(qx_cp_remove(sink, volume, nullptr, h)));
    EXPECT_FALSE(fs::exists(member->at("taken")));
    for (qx_cp_handle x : {root, d, h})
        close(x);
}

TEST_F(SinkObjects, PosixAttributesRoundTripAndOpenFlagsReachTheMember)
{
    void* table = nullptr;
    // The table is the caller's to free, which happens at the end of the test, after the last call
    // through it.
    ASSERT_TRUE(qx_succeeded(qx_cp_get_extension(sink, QX_CP_EXTENSION_POSIX, &table)));
    auto* posix = static_cast<qx_cp_posix_sink*>(table);
    EXPECT_TRUE(qx_succeeded(qx_cp_volume_check_extension(sink, volume, QX_CP_EXTENSION_POSIX)));
    write_file(member->at("p"), "xyz");
    fs::create_symlink("p", member->at("l"));

    qx_cp_posix_stat want;
    // Linux clears set-id bits when the owner of an executable file changes, so the mode has to be
    // applied after the owner for 04750 to come back whole.
    want.mode = 04750;
    want.uid = 1001;
    want.gid = 1002;
    // This cuts "xyz" to "xy", the content that the append check further down starts from.
    want.size = 2;
    want.access = {123456789, 111};
    // 999999999 is the largest nanosecond part a time can have; one more would be a full second.
    want.modification = {223456789, 999999999};
    std::uint8_t record[QX_CP_POSIX_STAT_SIZE];
    // The table takes a record of fixed size and not the struct, so values are encoded before
    // set_stat and decoded after get_stat.
    qx_cp_posix_stat_encode(want, record);
    qx_cp_handle h = must_open("p");
    const std::uint32_t all = QX_CP_POSIX_SET_MODE | QX_CP_POSIX_SET_UID | QX_CP_POSIX_SET_GID |
                              QX_CP_POSIX_SET_SIZE | QX_CP_POSIX_SET_ATIME | QX_CP_POSIX_SET_MTIME;
    ASSERT_TRUE(qx_succeeded(posix->set_stat(posix->context, volume, nullptr, h, all, record)));
    std::uint8_t got_record[QX_CP_POSIX_STAT_SIZE];
    ASSERT_TRUE(qx_succeeded(posix->get_stat(posix->context, volume, nullptr, h, got_record)));
    const qx_cp_posix_stat got = qx_cp_posix_stat_decode(got_record);
    EXPECT_EQ(got.mode, S_IFREG | 04750u) << "set-id bits survive the owner change";
    EXPECT_EQ(got.uid, 1001u);
    EXPECT_EQ(got.gid, 1002u);
    EXPECT_EQ(got.size, 2u);
    // The symbolic link "l" points at the file but is no second name of it, so the count stays 1.
    EXPECT_EQ(got.nlink, 1u);
    EXPECT_EQ(got.access.seconds, 123456789);
    EXPECT_EQ(got.access.nanoseconds, 111u);
    EXPECT_EQ(got.modification.nanoseconds, 999999999u);
    for (std::uint32_t how : {QX_CP_POSIX_SYNC_FILE, QX_CP_POSIX_SYNC_DATA, QX_CP_POSIX_FLUSH})
        EXPECT_TRUE(qx_succeeded(posix->sync(posix->context, volume, nullptr, h, how))) << how;
    close(h);

    qx_cp_handle l = must_open("l");
    // Linux cannot set the mode of a symbolic link. The refusal also shows that the call acts on
    // the link itself and does not follow it to "p".
    EXPECT_EQ(posix->set_stat(posix->context, volume, nullptr, l, QX_CP_POSIX_SET_MODE, record),
              qx_errno_to_result(EOPNOTSUPP));
    ASSERT_TRUE(qx_succeeded(posix->get_stat(posix->context, volume, nullptr, l, got_record)));
    EXPECT_TRUE(S_ISLNK(qx_cp_posix_stat_decode(got_record).mode));

    close(l);

    // O_APPEND from the open's Linux flags: writes land at the end.
    qx_cp_context flags = context();
    // The flags travel as the raw bytes of a 32-bit number, by address and size.
    const std::uint32_t append = O_APPEND;
    qx_cp_context_set(flags, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_OPEN_FLAGS, &append, sizeof append, 1);
    h = must_open("p", kNull, QX_CP_OPEN_WRITE, flags);
    // A plain write at offset 0 would turn "xy" into "++". With O_APPEND Linux puts the bytes at
    // the end whatever the offset, which gives "xy++".
    ASSERT_TRUE(qx_succeeded(write(h, 0, "++")));
    EXPECT_EQ(read_file(member->at("p")), "xy++");
    close(h);

    // The member object behind a handle: the same for both opens of "p", the
    // member's device and inode; a file put under the name since (the first
    // still open) is another.
    const auto identity = [&](qx_cp_handle x) {
        std::pair<std::uint64_t, std::uint64_t> out;
        EXPECT_TRUE(
            qx_succeeded(posix->identity(posix->context, volume, nullptr, x, &out.first, &out.second)));
        return out;
    };
    struct stat member_stat {};
    ASSERT_EQ(::stat(member->at("p").c_str(), &member_stat), 0);
    h = must_open("p");
    qx_cp_handle again = must_open("p", kNull, QX_CP_OPEN_WRITE);
    EXPECT_EQ(identity(h),
              std::make_pair(std::uint64_t(member_stat.st_dev), std::uint64_t(member_stat.st_ino)));
    // The two handles were opened with different access, yet they stand for the same device and
    // inode.
    EXPECT_EQ(identity(again), identity(h));
    // h and again keep the old file open, so its inode stays in use and its number cannot be given
    // to the new "p". If they were closed first, the two identities could come out equal.
    fs::remove(member->at("p"));
    write_file(member->at("p"), "new");
    qx_cp_handle other = must_open("p");
    EXPECT_NE(identity(other), identity(h));
    for (qx_cp_handle x : {h, again, other})
        close(x);
    qx_memory_deallocate(table);
}

} // namespace

// Opens that truncate on a mounted pool: O_TRUNC empties the file on its
// member and stamps its modification and change times, for the owner and
// for another user who may write; a user who may not gets EACCES and the
// file keeps every byte and its times. Checked through the pool and on the
// member.
#include <fcntl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "kova_fixture.h"
#include "plain_user.h"

namespace talvek::kova::test {
namespace {

constexpr uid_t kPlain = 65534;
// A time no open could stamp: any change of it is the open's.
constexpr timespec kOld = {1'000'000'000, 123};

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string pattern(std::size_t size)
{
    std::string data(size, 0);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>('a' + (i * 7) % 26);
    return data;
}

bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

class PoolTruncate : public KovaProcess {
  protected:
    void SetUp() override
    {
        KovaProcess::SetUp();
        a = &member(16);
        b = &member(16);
        for (Member* m : {a, b}) {
            std::filesystem::create_directories(m->at("t"));
            ASSERT_EQ(chmod(m->at("t").c_str(), 0777), 0);
        }
        point = mount_point_for_all_users();
        ASSERT_EQ(send(outline({a, b}), point), 0u);
    }
    std::string at(const std::string& name) const { return point + "/" + name; }

    // A file of `data` on member b with old times, owned by `owner`.
    void place(const std::string& name, const std::string& data, uid_t owner, mode_t mode)
    {
        const std::string path = b->at(name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        const timespec times[2] = {kOld, kOld};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    Member* a = nullptr;
    Member* b = nullptr;
    std::string point;
};

// Opens `path` with `flags` as root or as the plain user; answers 0 or the
// errno, after writing `then` through the descriptor.
int open_and_write(const std::string& path, int flags, bool plain, const std::string& then)
{
    auto step = [&] {
        const int fd = ::open(path.c_str(), flags);
        if (fd < 0)
            return errno;
        struct stat st {};
        if (fstat(fd, &st) != 0 || st.st_size != 0)
            return 200; // the open did not leave it empty
        if (!then.empty() && write(fd, then.data(), then.size()) != static_cast<ssize_t>(then.size()))
            return 201;
        return ::close(fd) == 0 ? 0 : errno;
    };
    return plain ? talvek::testing::run_as_plain_user(step) : step();
}

TEST_F(PoolTruncate, OpenWithTruncEmptiesTheFileOnItsMember)
{
    struct Case {
        std::size_t size;
        int access;
        bool plain;  // opened by the plain user, else root
        uid_t owner; // of the file
        mode_t mode;
    };
    const Case cases[] = {
        {0, O_WRONLY, false, 0, 0644},
        {1, O_WRONLY, false, 0, 0644},
        {4096, O_RDWR, false, 0, 0644},
        {100'000, O_WRONLY, false, 0, 0644},
        {100'000, O_RDWR, true, kPlain, 0644}, // the owner, as itself
        {5000, O_WRONLY, true, kPlain, 0200},  // the owner who may only write
        {5000, O_WRONLY, true, 0, 0666},       // another user who may write
        {0, O_RDWR, true, 0, 0666},
        {70'000, O_RDONLY, false, 0, 0644}, // Linux truncates a read-only open too
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "t/f" + std::to_string(n++);
        SCOPED_TRACE(name + " size " + std::to_string(c.size) +
                     (c.plain ? " as the plain user" : " as root"));
        place(name, pattern(c.size), c.owner, c.mode);
        const bool writes = (c.access & O_ACCMODE) != O_RDONLY;
        ASSERT_EQ(open_and_write(at(name), c.access | O_TRUNC, c.plain, writes ? "XY" : ""), 0);

        struct stat pool {};
        struct stat member {};
        ASSERT_EQ(stat(at(name).c_str(), &pool), 0);
        ASSERT_EQ(stat(b->at(name).c_str(), &member), 0);
        const std::string expected = writes ? "XY" : "";
        EXPECT_EQ(read_file(b->at(name)), expected);
        EXPECT_EQ(read_file(at(name)), expected);
        EXPECT_EQ(pool.st_size, static_cast<off_t>(expected.size()));
        EXPECT_FALSE(same_time(member.st_mtim, kOld)) << "the modification time was not stamped";
        EXPECT_TRUE(same_time(pool.st_mtim, member.st_mtim));
        EXPECT_TRUE(same_time(pool.st_ctim, member.st_ctim));
        EXPECT_EQ(pool.st_uid, c.owner);
        EXPECT_FALSE(std::filesystem::exists(a->at(name)));
    }
}

TEST_F(PoolTruncate, AUserWhoMayNotWriteIsRefusedAndNothingChanges)
{
    const std::string data = pattern(10'000);
    struct Case {
        int flags;
        uid_t owner;
        mode_t mode;
    };
    const Case cases[] = {
        {O_WRONLY | O_TRUNC, 0, 0644},           {O_RDWR | O_TRUNC, 0, 0644},
        {O_RDONLY | O_TRUNC, 0, 0644},      // the truncation needs write permission even so
        {O_WRONLY | O_TRUNC, kPlain, 0444}, // its own file, made read-only
        {O_WRONLY | O_CREAT | O_TRUNC, 0, 0600},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "t/r" + std::to_string(n++);
        SCOPED_TRACE(name);
        place(name, data, c.owner, c.mode);
        struct stat before {};
        ASSERT_EQ(stat(b->at(name).c_str(), &before), 0);
        EXPECT_EQ(open_and_write(at(name), c.flags, true, "XY"), EACCES);
        struct stat pool {};
        struct stat member {};
        ASSERT_EQ(stat(at(name).c_str(), &pool), 0);
        ASSERT_EQ(stat(b->at(name).c_str(), &member), 0);
        EXPECT_EQ(read_file(b->at(name)), data);
        EXPECT_EQ(read_file(at(name)), data);
        EXPECT_EQ(pool.st_size, static_cast<off_t>(data.size()));
        EXPECT_TRUE(same_time(member.st_mtim, kOld));
        EXPECT_TRUE(same_time(member.st_ctim, before.st_ctim));
        EXPECT_TRUE(same_time(pool.st_mtim, kOld));
    }
}

TEST_F(PoolTruncate, AnOpenElsewhereSeesTheFileEmptied)
{
    const std::string data = pattern(200'000);
    place("t/open.bin", data, 0, 0644);
    const int reader = open(at("t/open.bin").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << errno;
    std::string head(4096, 0);
    ASSERT_EQ(pread(reader, head.data(), head.size(), 0), 4096); // pages now cached in the kernel
    EXPECT_EQ(head, data.substr(0, 4096));

    const int writer = open(at("t/open.bin").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(writer, 0) << errno;
    struct stat st {};
    ASSERT_EQ(fstat(reader, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(pread(reader, head.data(), head.size(), 0), 0) << "the reader saw the old bytes";
    ASSERT_EQ(pwrite(writer, "new", 3, 0), 3);
    ASSERT_EQ(close(writer), 0);
    EXPECT_EQ(pread(reader, head.data(), head.size(), 0), 3);
    EXPECT_EQ(head.substr(0, 3), "new");
    EXPECT_EQ(close(reader), 0);
    EXPECT_EQ(read_file(b->at("t/open.bin")), "new");
}

// The kernel reads ahead of a streaming reader (up to 1 MiB): pages past a
// cut made through another handle must not be served, nor old bytes where
// the file grew again.
TEST_F(PoolTruncate, AReaderSeesACutThroughAnotherHandle)
{
    const std::string data = pattern(3 << 20);
    place("t/cut.bin", data, 0, 0644);
    const int reader = open(at("t/cut.bin").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << errno;
    std::string got(1 << 20, 0);
    ASSERT_EQ(read(reader, got.data(), got.size()), static_cast<ssize_t>(got.size()));
    ASSERT_EQ(read(reader, got.data(), 4096), 4096); // sequential: the kernel reads ahead
    EXPECT_EQ(got.substr(0, 4096), data.substr(1 << 20, 4096));

    const int writer = open(at("t/cut.bin").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0) << errno;
    ASSERT_EQ(ftruncate(writer, 100'000), 0) << errno;
    EXPECT_EQ(pread(reader, got.data(), got.size(), 1 << 20), 0) << "read past the cut";
    EXPECT_EQ(pread(reader, got.data(), 20'000, 90'000), 10'000);
    EXPECT_EQ(got.substr(0, 10'000), data.substr(90'000, 10'000));
    ASSERT_EQ(pwrite(writer, "N", 1, 1'500'000), 1);
    ASSERT_EQ(close(writer), 0);
    ASSERT_EQ(pread(reader, got.data(), 8192, 1'500'000 - 8191), 8192);
    EXPECT_EQ(got.substr(0, 8192), std::string(8191, '\0') + "N") << "old bytes where the file grew again";
    EXPECT_EQ(close(reader), 0);
}

TEST_F(PoolTruncate, ACreateThatMeetsAnExistingFileTruncatesIt)
{
    // The kernel keeps the name as missing, so the open comes as a create;
    // the file is made underneath meanwhile.
    struct stat st {};
    ASSERT_NE(stat(at("t/late.txt").c_str(), &st), 0);
    place("t/late.txt", pattern(9000), 0, 0644);
    const int fd = open(at("t/late.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(write(fd, "XY", 2), 2);
    ASSERT_EQ(close(fd), 0);
    EXPECT_EQ(read_file(b->at("t/late.txt")), "XY");
    EXPECT_EQ(read_file(at("t/late.txt")), "XY");
}

TEST_F(PoolTruncate, ACreateThatMeetsAnotherUsersFileChecksAccess)
{
    // As above, the open comes as a create; the kernel checked only the
    // folder, so the pool checks the file.
    struct Case {
        const char* name;
        int flags;
        mode_t mode;
        int expected;
    };
    const Case cases[] = {
        {"t/c0", O_WRONLY | O_CREAT | O_TRUNC, 0644, EACCES},
        {"t/c1", O_RDONLY | O_CREAT | O_TRUNC, 0644, EACCES},
        {"t/c2", O_RDONLY | O_CREAT, 0600, EACCES},
        {"t/c3", O_WRONLY | O_CREAT | O_TRUNC, 0666, 0},
    };
    const std::string data = pattern(300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        ASSERT_NE(stat(at(c.name).c_str(), &st), 0);
        place(c.name, data, 0, c.mode);
        const std::string path = at(c.name);
        const int flags = c.flags;
        const int got = talvek::testing::run_as_plain_user([&] {
            const int fd = ::open(path.c_str(), flags, 0644);
            return fd < 0 ? errno : (::close(fd), 0);
        });
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(read_file(b->at(c.name)), c.expected == 0 ? "" : data);
    }
}

TEST_F(PoolTruncate, ShellRedirectionsAndCopiesReplaceTheWholeFile)
{
    std::ofstream(b->at("t/short.txt")) << "short";
    const struct {
        const char* command;
        const char* expected;
    } cases[] = {
        {": > f", ""},
        {"echo XY > f", "XY\n"},
        {"cp short.txt f", "short"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        place("t/f", pattern(50'000 + n++), 0, 0644);
        const std::string command = std::string("cd '") + at("t") + "' && " + c.command;
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(read_file(b->at("t/f")), c.expected);
        EXPECT_EQ(read_file(at("t/f")), c.expected);
        struct stat st {};
        ASSERT_EQ(stat(at("t/f").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(std::strlen(c.expected)));
        EXPECT_FALSE(same_time(st.st_mtim, kOld));
    }
}

} // namespace
} // namespace talvek::kova::test

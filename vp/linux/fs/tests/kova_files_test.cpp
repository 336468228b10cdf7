// Files on a mounted pool of three tmpfs members: opens keep the caller's
// access and flags, data lands on the member that holds the file, an open
// outlives the name, a full member answers ENOSPC after the bytes it took,
// attribute changes reach the member, and seeks for data and holes are the
// member's.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>

#include <algorithm>
#include <sstream>

#include "kova_fixture.h"

namespace talvek::kova::test {
namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& data)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

class PoolFiles : public KovaProcess {
  protected:
    void SetUp() override
    {
        KovaProcess::SetUp();
        a = &member(16);
        b = &member(16);
        c = &member(1); // small: fills up
        write_file(a->at("docs/a.txt"), "0123456789");
        write_file(b->at("docs/b.txt"), "");
        write_file(c->at("full.bin"), "");
        point = mount_point();
        ASSERT_EQ(send(outline({a, b, c}), point), 0u);
    }
    std::string at(const std::string& name) const { return point + "/" + name; }

    Member* a = nullptr;
    Member* b = nullptr;
    Member* c = nullptr;
    std::string point;
};

TEST_F(PoolFiles, ReadsAndWritesAtOffsetsLandOnTheHoldingMember)
{
    const int fd = open(at("docs/a.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << errno;
    char buffer[64] = {};
    EXPECT_EQ(pread(fd, buffer, 4, 3), 4);
    EXPECT_EQ(std::string(buffer, 4), "3456");
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 8), 2) << "a read past the end is short";
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 100), 0);
    EXPECT_EQ(pwrite(fd, "XY", 2, 4), 2);
    EXPECT_EQ(pwrite(fd, "end", 3, 12), 3) << "a write past the end leaves a hole";
    ASSERT_EQ(close(fd), 0);
    EXPECT_EQ(read_file(a->at("docs/a.txt")), std::string("0123XY6789\0\0end", 15));
    EXPECT_FALSE(std::filesystem::exists(b->at("docs/a.txt")));

    // A 1 MiB write in one call, checked on the member byte for byte.
    std::string big(1 << 20, 0);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + (i * 7) % 26);
    const int out = open(at("docs/b.txt").c_str(), O_WRONLY);
    ASSERT_GE(out, 0) << errno;
    EXPECT_EQ(write(out, big.data(), big.size()), static_cast<ssize_t>(big.size()));
    ASSERT_EQ(close(out), 0);
    EXPECT_EQ(read_file(b->at("docs/b.txt")), big);
    EXPECT_EQ(read_file(at("docs/b.txt")), big);
}

TEST_F(PoolFiles, OpensKeepTheirOwnAccess)
{
    // A read-only member serves reads: a read open never asks for writing.
    write_file(c->at("ro.txt"), "frozen");
    ASSERT_EQ(::mount(nullptr, c->path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(read_file(at("ro.txt")), "frozen");
    EXPECT_LT(open(at("ro.txt").c_str(), O_WRONLY), 0);
    EXPECT_EQ(errno, EROFS);
    ASSERT_EQ(::mount(nullptr, c->path().c_str(), nullptr, MS_REMOUNT, nullptr), 0);

    // A running program's file opens for reading (a writer would get ETXTBSY).
    std::filesystem::copy_file("/bin/sleep", a->at("sleeper"));
    pid_t child = 0;
    std::string program = a->at("sleeper");
    char seconds[] = "30";
    char* argv[] = {program.data(), seconds, nullptr};
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    std::this_thread::sleep_for(100ms);
    const int fd = open(at("sleeper").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << errno;
    if (fd >= 0)
        close(fd);
    EXPECT_LT(open(at("sleeper").c_str(), O_WRONLY), 0);
    EXPECT_EQ(errno, ETXTBSY);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(PoolFiles, AppendsOfTwoProcessesLandWholeAtTheEnd)
{
    constexpr int kLines = 200;
    constexpr std::size_t kLine = 100;
    std::vector<pid_t> children;
    for (char mark : {'x', 'y'}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int fd = open(at("docs/b.txt").c_str(), O_WRONLY | O_APPEND);
            std::string line(kLine - 1, mark);
            line += '\n';
            int ok = fd >= 0;
            for (int i = 0; ok && i < kLines; ++i)
                ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            _exit(ok && close(fd) == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string data = read_file(b->at("docs/b.txt"));
    ASSERT_EQ(data.size(), 2 * kLines * kLine);
    for (std::size_t at = 0; at < data.size(); at += kLine) {
        const std::string line = data.substr(at, kLine);
        ASSERT_TRUE(line == std::string(kLine - 1, 'x') + "\n" || line == std::string(kLine - 1, 'y') + "\n")
            << "line at " << at << " is torn";
    }
}

TEST_F(PoolFiles, OpenFlagsReachTheMember)
{
    const int fd = open(at("docs/a.txt").c_str(), O_WRONLY | O_SYNC);
    ASSERT_GE(fd, 0) << errno;
    EXPECT_EQ(write(fd, "S", 1), 1);
    // kova's own descriptor of the member file carries O_SYNC.
    bool found = false;
    const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string() != a->at("docs/a.txt"))
            continue;
        std::ifstream info("/proc/" + std::to_string(pid_) + "/fdinfo/" + entry.path().filename().string());
        std::string key;
        unsigned long flags = 0;
        while (info >> key)
            if (key == "flags:" && (info >> std::oct >> flags) && (flags & O_ACCMODE) == O_WRONLY)
                found = found || (flags & O_SYNC) == O_SYNC;
    }
    EXPECT_TRUE(found) << "no member descriptor opened O_SYNC for writing";
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(read_file(a->at("docs/a.txt")), "S123456789");
}

// fstat and ftruncate answer through the open itself: a mode 000 file that
// is open keeps working until its close.
TEST_F(PoolFiles, AnOpenFileWorksThroughItsOwnHandle)
{
    const int fd = open(at("docs/a.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(chmod(at("docs/a.txt").c_str(), 0), 0);
    EXPECT_EQ(pwrite(fd, "abc", 3, 0), 3);
    char buffer[16] = {};
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 10);
    EXPECT_EQ(std::string(buffer, 10), "abc3456789");
    ASSERT_EQ(ftruncate(fd, 4), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(st.st_mode & 07777, 0u);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(read_file(a->at("docs/a.txt")), "abc3");
}

// fsync of a new file and of the folders around it, a folder merged over
// two members among them, as a verified copy syncs what it made.
TEST_F(PoolFiles, NewFilesAndTheirFoldersSync)
{
    std::filesystem::create_directories(a->at("only_a"));
    for (const char* name : {"docs/new.txt", "only_a/new.txt", "root_new.txt"}) {
        SCOPED_TRACE(name);
        const int fd = open(at(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << errno;
        EXPECT_EQ(write(fd, "data", 4), 4);
        EXPECT_EQ(fsync(fd), 0) << errno;
        EXPECT_EQ(fdatasync(fd), 0) << errno;
        EXPECT_EQ(close(fd), 0);
        const std::string folder = std::filesystem::path(at(name)).parent_path();
        const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dir, 0) << errno;
        EXPECT_EQ(fsync(dir), 0) << errno;
        EXPECT_EQ(close(dir), 0);
    }
}

TEST_F(PoolFiles, AFullMemberAnswersEnospcAfterTheBytesItTook)
{
    const std::string data(2 << 20, 'z');
    const int fd = open(at("full.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << errno;
    // An odd start: the member's room does not end where a piece of the
    // request would.
    constexpr ssize_t kStart = 12'345;
    ASSERT_EQ(write(fd, data.data(), kStart), kStart) << errno;
    const ssize_t written = write(fd, data.data(), data.size());
    ASSERT_GT(written, 0) << errno;
    EXPECT_LT(written, static_cast<ssize_t>(data.size()));
    EXPECT_EQ(write(fd, data.data(), data.size()), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    struct stat st {};
    ASSERT_EQ(stat(c->at("full.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kStart + written) << "the member holds the bytes answered as written, and no more";
}

TEST_F(PoolFiles, AttributeChangesReachTheMember)
{
    const std::string path = at("docs/a.txt");
    ASSERT_EQ(truncate(path.c_str(), 3), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    const timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat member {};
    ASSERT_EQ(stat(a->at("docs/a.txt").c_str(), &member), 0);
    EXPECT_EQ(member.st_mode & 07777, 0640u);
    EXPECT_EQ(member.st_uid, 1234u);
    EXPECT_EQ(member.st_gid, 5678u);
    EXPECT_EQ(member.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(member.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(member.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(member.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(member.st_size, 3);
    struct stat pool {};
    ASSERT_EQ(stat(path.c_str(), &pool), 0);
    EXPECT_EQ(pool.st_mode, member.st_mode);
    EXPECT_EQ(pool.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(pool.st_size, 3);
    EXPECT_NE(truncate(point.c_str(), 0), 0);
    EXPECT_EQ(errno, EISDIR);
}

// A lookup answers the attributes of the copy the pool shows: a folder's
// first member copy, a file's own copy, to the nanosecond.
TEST_F(PoolFiles, ALookedUpNameShowsTheAttributesOfTheShownCopy)
{
    ASSERT_EQ(chmod(a->at("docs").c_str(), 0751), 0);
    ASSERT_EQ(chmod(b->at("docs").c_str(), 0705), 0);
    const timespec times[2] = {{1000000000, 111}, {1100000000, 222333444}};
    ASSERT_EQ(utimensat(AT_FDCWD, a->at("docs/a.txt").c_str(), times, 0), 0);
    for (const char* name : {"docs", "docs/a.txt"}) {
        SCOPED_TRACE(name);
        struct stat member {};
        ASSERT_EQ(lstat(a->at(name).c_str(), &member), 0);
        // A folder on both members shows the first copy with the latest times.
        struct stat other {};
        if (lstat(b->at(name).c_str(), &other) == 0 && (other.st_mtim.tv_sec > member.st_mtim.tv_sec ||
                                                        (other.st_mtim.tv_sec == member.st_mtim.tv_sec &&
                                                         other.st_mtim.tv_nsec > member.st_mtim.tv_nsec)))
            member.st_mtim = other.st_mtim;
        if (other.st_ctim.tv_sec > member.st_ctim.tv_sec ||
            (other.st_ctim.tv_sec == member.st_ctim.tv_sec && other.st_ctim.tv_nsec > member.st_ctim.tv_nsec))
            member.st_ctim = other.st_ctim;
        struct stat pool {};
        ASSERT_EQ(lstat(at(name).c_str(), &pool), 0);
        EXPECT_EQ(pool.st_mode, member.st_mode);
        EXPECT_EQ(pool.st_uid, member.st_uid);
        EXPECT_EQ(pool.st_gid, member.st_gid);
        EXPECT_EQ(pool.st_nlink, member.st_nlink);
        EXPECT_EQ(pool.st_size, member.st_size);
        EXPECT_EQ(pool.st_blocks, member.st_blocks);
        EXPECT_EQ(pool.st_mtim.tv_sec, member.st_mtim.tv_sec);
        EXPECT_EQ(pool.st_mtim.tv_nsec, member.st_mtim.tv_nsec);
        EXPECT_EQ(pool.st_ctim.tv_nsec, member.st_ctim.tv_nsec);
    }
}

TEST_F(PoolFiles, AFileChangedOnItsMemberReadsFreshAfterTheAttributeTimeout)
{
    EXPECT_EQ(read_file(at("docs/a.txt")), "0123456789");
    EXPECT_EQ(read_file(at("docs/a.txt")), "0123456789");
    write_file(a->at("docs/a.txt"), "changed on the member");
    std::this_thread::sleep_for(kEntriesExpire);
    EXPECT_EQ(read_file(at("docs/a.txt")), "changed on the member");
}

TEST_F(PoolFiles, MissingNamesAndTheirErrors)
{
    struct stat st {};
    EXPECT_NE(stat(at("docs/none").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(stat(at("docs/a.txt/below").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOTDIR);
    // A name made on a member after a negative answer shows once that answer expires.
    write_file(b->at("docs/none"), "late");
    std::this_thread::sleep_for(kMissingNamesExpire);
    EXPECT_EQ(stat(at("docs/none").c_str(), &st), 0);

    // A name no member can hold is refused at once, and a program probing
    // such names does not fill kova's log.
    const std::string too_long(NAME_MAX + 1, 'n');
    const std::string path = at("docs/" + too_long);
    EXPECT_NE(stat(path.c_str(), &st), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_LT(open(path.c_str(), O_CREAT | O_WRONLY, 0644), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_NE(mkdir(path.c_str(), 0755), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    std::this_thread::sleep_for(200ms); // the log is written on its own thread
    std::ifstream log(talvek::path_of(talvek::PathKind::Log, "kova.log"));
    const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(logged.empty()) << "kova's log was not found";
    EXPECT_EQ(logged.find(too_long), std::string::npos) << "kova logged the refused name";
}

// On both roads: through kova, where a mapping's dirty pages are the pool
// file's own, and, where the kernel has it, passthrough.
class PoolSeeks : public KovaProcess, public ::testing::WithParamInterface<bool> {
  protected:
    bool passthrough() const override { return GetParam(); }
    void SetUp() override
    {
        KovaProcess::SetUp();
        a = &member(16);
        b = &member(16);
        point = mount_point();
        ASSERT_EQ(send(outline({a, b}), point), 0u);
    }
    std::string at(const std::string& name) const { return point + "/" + name; }

    Member* a = nullptr;
    Member* b = nullptr;
    std::string point;
};

constexpr off_t kSeekPage = 4096;

// SEEK_DATA and SEEK_HOLE find a sparse file's holes as on the member,
// pages a mapping dirtied counted as data.
TEST_P(PoolSeeks, DataAndHolesAnswerAsTheMember)
{
    constexpr off_t kSize = 256 * kSeekPage;
    constexpr off_t kData = 128 * kSeekPage;
    const int fd = open(at("sparse.bin").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(ftruncate(fd, kSize), 0) << errno;
    ASSERT_TRUE(write_at(fd, std::string(kSeekPage, 'd'), kData));
    const struct {
        const char* what;
        off_t offset;
        int whence;
        off_t found; // -1: ENXIO
    } cases[] = {
        {"data from the start", 0, SEEK_DATA, kData},
        {"a hole at the start", 0, SEEK_HOLE, 0},
        {"the hole after the data", kData, SEEK_HOLE, kData + kSeekPage},
        {"no data after the last", kData + kSeekPage, SEEK_DATA, -1},
        {"nothing at the end", kSize, SEEK_HOLE, -1},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(lseek(fd, c.offset, c.whence), c.found) << c.what;
        if (c.found < 0) {
            EXPECT_EQ(errno, ENXIO) << c.what;
        }
    }
    auto* map = static_cast<char*>(mmap(nullptr, kSeekPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(map, MAP_FAILED) << errno;
    map[0] = 'm';
    EXPECT_EQ(lseek(fd, 0, SEEK_DATA), 0) << "a page the mapping wrote is data";
    EXPECT_EQ(lseek(fd, 0, SEEK_HOLE), kSeekPage);
    ASSERT_EQ(munmap(map, kSeekPage), 0);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Roads, PoolSeeks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Passthrough" : "ThroughKova"; });

} // namespace
} // namespace talvek::kova::test

// Passthrough opens on a mounted pool of two tmpfs members: the kernel reads
// and writes the member's file itself, so a stopped kova does not hold them
// up. The road is chosen per file by its first open, every later open of it
// follows while one lives, and the member's file is let go at the last close.
// What a file removed, renamed or truncated under an open, appends and shared
// mappings show must be the same on both roads.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdio>
#include <functional>

#include "child_program.h"
#include "kova_fixture.h"

namespace talvek::kova::test {
namespace {

using talvek::testing::read_whole_file;

constexpr std::size_t kPage = 4096;

// FUSE passthrough came with Linux 6.9.
bool kernel_has_passthrough()
{
    utsname u{};
    int major = 0, minor = 0;
    return uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
           (major > 6 || (major == 6 && minor >= 9));
}

enum class Road { passthrough, kova };

class Passthrough : public KovaProcess {
  protected:
    void SetUp() override
    {
        if (!kernel_has_passthrough())
            GTEST_SKIP() << "this kernel has no FUSE passthrough";
        KovaProcess::SetUp();
        a = &member(16);
        b = &member(16);
        point = mount_point();
        ASSERT_EQ(send(outline({a, b}), point), 0u);
        // The connection's count of requests waiting for kova, in the FUSE
        // control file system (mounted for the test).
        struct stat st {};
        ASSERT_EQ(stat(point.c_str(), &st), 0) << errno;
        control = root_->join("fusectl");
        std::filesystem::create_directories(control);
        ASSERT_EQ(mount("fusectl", control.c_str(), "fusectl", 0, nullptr), 0) << errno;
        waiting = control + "/" + std::to_string(minor(st.st_dev)) + "/waiting";
    }
    void TearDown() override
    {
        if (!control.empty())
            umount2(control.c_str(), MNT_DETACH);
        KovaProcess::TearDown();
    }
    std::string at(const std::string& name) const { return point + "/" + name; }
    bool all_threads_stopped() const
    {
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream in(task.path() / "stat");
            std::string line;
            std::getline(in, line);
            const std::size_t end = line.rfind(')');
            if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] != 'T')
                return false;
        }
        return !error;
    }

    // Which road `io` took, with kova stopped: it ends without kova, or a
    // request of it waits for kova (which then goes on to answer it). A
    // release the kernel sends after an earlier close is answered first, and
    // what waits at the stop is not counted.
    Road road_of(const std::function<void()>& io)
    {
        auto requests_waiting = [&] {
            unsigned count = 0;
            std::ifstream(waiting) >> count;
            return count;
        };
        EXPECT_TRUE(eventually([&] { return requests_waiting() == 0; }));
        EXPECT_EQ(kill(pid_, SIGSTOP), 0);
        // The stop reaches kova's threads after kill(2) returns.
        EXPECT_TRUE(eventually([&] { return all_threads_stopped(); }));
        const unsigned before = requests_waiting();
        std::atomic<bool> done{false};
        std::thread t([&] {
            io();
            done = true;
        });
        EXPECT_TRUE(eventually([&] { return done.load() || requests_waiting() > before; }));
        const Road road = done.load() ? Road::passthrough : Road::kova;
        EXPECT_EQ(kill(pid_, SIGCONT), 0);
        t.join();
        return road;
    }

    Member* a = nullptr;
    Member* b = nullptr;
    std::string point;
    std::string control;
    std::string waiting;
};

TEST_F(Passthrough, EveryOpenOfAFileWithOpensOfEveryModeSkipsKova)
{
    const std::string file = at("f.bin");
    const int reader = open(file.c_str(), O_RDONLY | O_CREAT, 0644);
    ASSERT_GE(reader, 0) << errno;
    // Later opens of other modes follow the first one's road: the kernel
    // fails a mismatched open with EIO.
    const int writer = open(file.c_str(), O_WRONLY);
    const int both = open(file.c_str(), O_RDWR);
    ASSERT_GE(writer, 0) << errno;
    ASSERT_GE(both, 0) << errno;
    ASSERT_TRUE(write_at(writer, "written", 0));
    ASSERT_TRUE(write_at(both, "!", 7));
    // Reads alone: before each write the kernel still asks kova whether the
    // file carries "security.capability".
    std::string seen_by_reader, seen_by_both;
    EXPECT_EQ(road_of([&] {
                  seen_by_reader = read_at(reader, 64, 0);
                  seen_by_both = read_at(both, 64, 0);
              }),
              Road::passthrough)
        << "a read waited for kova";
    EXPECT_EQ(seen_by_reader, "written!");
    EXPECT_EQ(seen_by_both, "written!");
    for (int fd : {reader, writer, both})
        EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(read_whole_file(holders_of({a, b}, "f.bin").at(0)->at("f.bin")), "written!");
}

// Files made on a member underneath: the kernel holds none of their pages,
// so a read on the road through kova must ask kova.
TEST_F(Passthrough, ASetIdFileGoesThroughKova)
{
    std::ofstream(a->at("s.bin")) << "set-id";
    ASSERT_EQ(chmod(a->at("s.bin").c_str(), 04755), 0) << errno;
    const int fd = open(at("s.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    std::string seen;
    EXPECT_EQ(road_of([&] { seen = read_at(fd, 16, 0); }), Road::kova)
        << "the first open of a set-ID file went past kova";
    EXPECT_EQ(seen, "set-id");
    close(fd);
}

// The kernel refuses write opens of a read-only file system before kova
// sees them; reads of a read-only member go past kova all the same.
TEST_F(Passthrough, AReadOnlyMembersFilesAreReadPastKova)
{
    std::ofstream(a->at("ro.txt")) << "frozen";
    ASSERT_EQ(mount(nullptr, a->path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << errno;
    const int fd = open(at("ro.txt").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << errno;
    std::string seen;
    EXPECT_EQ(road_of([&] { seen = read_at(fd, 16, 0); }), Road::passthrough);
    EXPECT_EQ(seen, "frozen");
    EXPECT_LT(open(at("ro.txt").c_str(), O_RDWR), 0);
    EXPECT_EQ(errno, EROFS);
    close(fd);
    EXPECT_EQ(mount(nullptr, a->path().c_str(), nullptr, MS_REMOUNT, nullptr), 0) << errno;
}

// A backing left open would keep the member's file, and so its blocks,
// after the file was removed.
TEST_F(Passthrough, TheMemberFileIsLetGoAtTheLastCloseAndAnOpenAfterItTakesItAgain)
{
    const std::string file = at("big.bin");
    const std::string data(4 << 20, 'x');
    for (int round = 0; round < 20; ++round) {
        const int fd = open(file.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0) << errno;
        ASSERT_TRUE(write_at(fd, round == 0 ? data : "y", round));
        ASSERT_EQ(close(fd), 0);
    }
    const int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    std::string start;
    EXPECT_EQ(road_of([&] { start = read_at(fd, 20, 0); }), Road::passthrough);
    EXPECT_EQ(start, "x" + std::string(19, 'y'));
    close(fd);
    Member* holder = holders_of({a, b}, "big.bin").at(0);
    auto used = [&] {
        struct statvfs st {};
        statvfs(holder->path().c_str(), &st);
        return (st.f_blocks - st.f_bfree) * st.f_frsize;
    };
    ASSERT_GE(used(), data.size());
    ASSERT_EQ(unlink(file.c_str()), 0) << errno;
    EXPECT_TRUE(eventually([&] { return used() < data.size(); })) << "the member's file is still held";
}

TEST_F(Passthrough, WritesAfterKovaDiedStillReachTheMember)
{
    const int fd = open(at("w.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(write(fd, "before", 6), 6);
    ASSERT_TRUE(stop(SIGKILL).has_value());
    EXPECT_EQ(write(fd, " after", 6), 6) << errno;
    EXPECT_EQ(read_at(fd, 64, 0), "before after");
    EXPECT_TRUE(eventually([&] { return connection_ended(point); })) << "the mount itself is gone";
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(read_whole_file(holders_of({a, b}, "w.txt").at(0)->at("w.txt")), "before after");
}

TEST_F(Passthrough, DirectOpensReadAndWriteTheMember)
{
    const int fd = open(at("d.bin").c_str(), O_RDWR | O_CREAT | O_DIRECT, 0644);
    ASSERT_GE(fd, 0) << errno;
    void* block = nullptr;
    ASSERT_EQ(posix_memalign(&block, kPage, kPage), 0);
    std::memset(block, 'd', kPage);
    EXPECT_EQ(pwrite(fd, block, kPage, kPage), static_cast<ssize_t>(kPage)) << errno;
    std::memset(block, 0, kPage);
    EXPECT_EQ(pread(fd, block, kPage, kPage), static_cast<ssize_t>(kPage)) << errno;
    EXPECT_EQ(std::string(static_cast<char*>(block), kPage), std::string(kPage, 'd'));
    std::free(block);
    close(fd);
}

// The same on both roads.
class OpenFileSemantics : public Passthrough, public ::testing::WithParamInterface<bool> {
  protected:
    bool passthrough() const override { return GetParam(); }
};

TEST_P(OpenFileSemantics, ReadsTakeTheRoadTheSessionAllows)
{
    std::ofstream(a->at("r.txt")) << "made underneath";
    const int fd = open(at("r.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    std::string seen;
    EXPECT_EQ(road_of([&] { seen = read_at(fd, 64, 0); }), GetParam() ? Road::passthrough : Road::kova);
    EXPECT_EQ(seen, "made underneath");
    close(fd);
}

TEST_P(OpenFileSemantics, AnOpenFileOutlivesItsNameAndFollowsARename)
{
    const int fd = open(at("n.txt").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_TRUE(write_at(fd, "one", 0));
    ASSERT_EQ(rename(at("n.txt").c_str(), at("m.txt").c_str()), 0) << errno;
    ASSERT_TRUE(write_at(fd, "two", 3));
    EXPECT_EQ(read_whole_file(at("m.txt")), "onetwo");
    ASSERT_EQ(unlink(at("m.txt").c_str()), 0) << errno;
    ASSERT_TRUE(write_at(fd, "three", 6));
    EXPECT_EQ(read_at(fd, 64, 0), "onetwothree");
    EXPECT_EQ(close(fd), 0);
    EXPECT_TRUE(holders_of({a, b}, "m.txt").empty());
}

TEST_P(OpenFileSemantics, TruncationAndAppendsThroughOtherOpensShow)
{
    const std::string file = at("t.txt");
    const int first = open(file.c_str(), O_RDWR | O_CREAT, 0644);
    const int second = open(file.c_str(), O_RDWR);
    ASSERT_GE(first, 0) << errno;
    ASSERT_GE(second, 0) << errno;
    ASSERT_TRUE(write_at(first, std::string(2 * kPage, 'a'), 0));
    ASSERT_EQ(read_at(second, 2 * kPage, 0).size(), 2 * kPage);
    ASSERT_EQ(ftruncate(second, 10), 0) << errno;
    EXPECT_EQ(read_at(first, 2 * kPage, 0), std::string(10, 'a'));
    struct stat st {};
    ASSERT_EQ(fstat(first, &st), 0);
    EXPECT_EQ(st.st_size, 10);

    const int app1 = open(file.c_str(), O_WRONLY | O_APPEND);
    const int app2 = open(file.c_str(), O_RDWR | O_APPEND);
    ASSERT_GE(app1, 0) << errno;
    ASSERT_GE(app2, 0) << errno;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(write(app1, "1", 1), 1);
        ASSERT_EQ(write(app2, "2", 1), 1);
    }
    EXPECT_EQ(read_at(first, 64, 0), std::string(10, 'a') + "121212");
    for (int fd : {first, second, app1, app2})
        EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(read_whole_file(holders_of({a, b}, "t.txt").at(0)->at("t.txt")),
              std::string(10, 'a') + "121212");
}

TEST_P(OpenFileSemantics, TwoOpensShareTheirMappingsAndWrites)
{
    const std::string file = at("map.bin");
    const int one = open(file.c_str(), O_RDWR | O_CREAT, 0644);
    const int two = open(file.c_str(), O_RDWR);
    ASSERT_GE(one, 0) << errno;
    ASSERT_GE(two, 0) << errno;
    ASSERT_EQ(ftruncate(one, 2 * kPage), 0) << errno;
    auto* map = static_cast<char*>(mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_SHARED, one, 0));
    ASSERT_NE(map, MAP_FAILED) << errno;
    ASSERT_TRUE(write_at(two, "by write", 0));
    EXPECT_EQ(std::string(map, 8), "by write") << "the mapping sees another open's write";
    std::memcpy(map + kPage, "by mapping", 10);
    EXPECT_EQ(read_at(two, 10, kPage), "by mapping") << "another open reads the mapped store";
    ASSERT_EQ(msync(map, 2 * kPage, MS_SYNC), 0) << errno;
    ASSERT_EQ(munmap(map, 2 * kPage), 0);
    close(one);
    close(two);
    EXPECT_EQ(read_whole_file(holders_of({a, b}, "map.bin").at(0)->at("map.bin")).substr(kPage, 10),
              "by mapping");
}

INSTANTIATE_TEST_SUITE_P(Roads, OpenFileSemantics, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Passthrough" : "ThroughKova"; });

} // namespace
} // namespace talvek::kova::test

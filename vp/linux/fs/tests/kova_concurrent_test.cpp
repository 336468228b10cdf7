// Writers at once on a pool: threads and processes on files of their own,
// and threads appending to one shared file; every byte checked afterwards.
#include <fcntl.h>

#include <atomic>
#include <map>

#include "kova_fixture.h"

namespace talvek::kova::test {
namespace {

// At 64 blocks of 4096 bytes, each writer's file is 262,144 bytes long.
constexpr std::size_t kBlock = 4096;
constexpr int kBlocks = 64;

// Mixes writer, block and position, so at one offset all nine writers' bytes differ, and a block
// differs from its neighbours. For writer 1, block 2, byte 12 the sum is 7 + 6 + 1 = 14, which
// gives 'O'.
char pattern(int writer, int block, std::size_t i)
{
    return static_cast<char>('A' + (writer * 7 + block * 3 + static_cast<int>(i % 11)) % 26);
}

// Writes kBlocks blocks at scattered offsets; true when every write was whole.
bool write_own_file(const std::string& path, int writer)
{
    const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    std::string block(kBlock, 0);
    for (int k = 0; ok && k < kBlocks; ++k) {
        // 37 and 64 share no factor, so the steps 0, 37, 10, 47 and on reach each block before any
        // repeats. Many writes therefore land past the end or fill an earlier gap.
        const int b = (k * 37) % kBlocks; // every block once, out of order
        for (std::size_t i = 0; i < kBlock; ++i)
            block[i] = pattern(writer, b, i);
        ok = pwrite(fd, block.data(), kBlock, static_cast<off_t>(b) * kBlock) == static_cast<ssize_t>(kBlock);
    }
    // close comes first so that the descriptor is released even after a failed write, and its own
    // error counts too.
    return close(fd) == 0 && ok;
}

std::string whole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ConcurrentWriters : public KovaProcess {
  protected:
    void SetUp() override
    {
        KovaProcess::SetUp();
        a = &member(32);
        b = &member(32);
        point = mount_point();
        ASSERT_EQ(send(outline({a, b}), point), 0u);
    }
    // An ASSERT here leaves only this helper, so the caller still checks the remaining writers.
    void expect_own_file(int writer)
    {
        const std::string name = "w" + std::to_string(writer);
        const std::string data = whole(point + "/" + name);
        // Block 63 alone gives the full size, so a block that was lost shows only in the byte
        // comparison below, as zeros.
        ASSERT_EQ(data.size(), kBlock * kBlocks) << name;
        for (std::size_t at = 0; at < data.size(); ++at)
            ASSERT_EQ(data[at], pattern(writer, static_cast<int>(at / kBlock), at % kBlock))
                << name << " at " << at;
        EXPECT_EQ(holders_of({a, b}, name).size(), 1u) << name;
    }
    Member* a = nullptr;
    Member* b = nullptr;
    std::string point;
};

TEST_F(ConcurrentWriters, ThreadsAndProcessesOnFilesOfTheirOwn)
{
    constexpr int kThreads = 6, kProcesses = 3;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // The children are forked before this test starts its threads: a child copies only the
        // forking thread, and a lock held by another would stay locked in it.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // _exit keeps the child out of the rest of the test and the fixture's teardown. Processes
        // take writers 6 to 8, threads 0 to 5.
        if (child == 0)
            _exit(write_own_file(point + "/w" + std::to_string(kThreads + p), kThreads + p) ? 0 : 1);
        children.push_back(child);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            if (!write_own_file(point + "/w" + std::to_string(t), t))
                ++failures;
        });
    for (auto& t : threads)
        t.join();
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failures.load(), 0);
    for (int w = 0; w < kThreads + kProcesses; ++w)
        expect_own_file(w);
}

TEST_F(ConcurrentWriters, ThreadsAppendingToOneFileLoseNoRecord)
{
    constexpr int kThreads = 6, kRecords = 300;
    constexpr std::size_t kRecord = 64;
    const std::string path = point + "/shared.log";
    // Created up front because the threads open without O_CREAT. A failed open fails here as well,
    // since close(-1) returns -1.
    ASSERT_EQ(close(open(path.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // O_APPEND places each write at the file's current end; without it every descriptor
            // would start at offset 0 and overwrite the others.
            const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
            if (fd < 0) {
                ++failures;
                return;
            }
            for (int r = 0; r < kRecords; ++r) {
                char record[kRecord];
                std::memset(record, 'a' + t, kRecord);
                // Must follow the memset: writer 2's record 17 becomes "2:00017", a null, then 'c'
                // up to the newline.
                std::snprintf(record, kRecord, "%d:%05d", t, r);
                record[kRecord - 1] = '\n';
                if (write(fd, record, kRecord) != static_cast<ssize_t>(kRecord))
                    ++failures;
            }
            if (close(fd) != 0)
                ++failures;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);

    const std::string data = whole(path);
    ASSERT_EQ(data.size(), kThreads * kRecords * kRecord);
    std::map<int, int> next; // each writer's records arrive whole and in its order
    for (std::size_t at = 0; at < data.size(); at += kRecord) {
        int t = -1, r = -1;
        ASSERT_EQ(std::sscanf(data.c_str() + at, "%d:%d", &t, &r), 2) << "record at " << at << " is torn";
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(r, next[t]++) << "writer " << t;
        EXPECT_EQ(data[at + kRecord - 1], '\n');
        // The last filler byte must match the writer named at the record's head, which ties both
        // ends to one write.
        EXPECT_EQ(data[at + kRecord - 2], static_cast<char>('a' + t)) << "record at " << at << " is torn";
    }
    const auto held = holders_of({a, b}, "shared.log");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(whole(held.front()->at("shared.log")), data);
}

} // namespace
} // namespace talvek::kova::test

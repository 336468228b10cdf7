// Random I/O over pool files, each step done alike on a reference file on
// plain tmpfs: writes, reads, truncates, mapped reads and writes, fsync and
// reopen. Every read is checked against the reference and whole files are
// compared at the end; a fixed seed makes any failure repeatable.
#include <fcntl.h>
#include <sys/mman.h>

#include <array>
#include <random>
#include <sstream>

#include "kova_fixture.h"

namespace talvek::kova::test {
namespace {

// Drives the pool with a seeded random mix of operations and repeats each change of content on a
// twin file outside the pool, which serves as the model of correct behaviour. Each step picks a
// file, an operation and a range, and a mismatch ends the test with the seed and step in its
// message. The pairs of descriptors are shared state: reopen() fills them, the steps use them and
// TearDown() closes what is left. At the end the files are read once more through the pool and
// directly on the member, so data that only looked right through the mount is caught too.
constexpr int kFiles = 4;
constexpr std::size_t kMaxSize = 256 * 1024;
constexpr std::size_t kMaxLength = 64 * 1024;

// The same content under two paths; a descriptor of -1 means not open.
struct Pair {
    std::string pool_path, reference_path;
    int pool = -1, reference = -1;
};

class RandomIo : public KovaProcess, public ::testing::WithParamInterface<std::uint32_t> {
  protected:
    void SetUp() override
    {
        KovaProcess::SetUp();
        a = &member(32);
        b = &member(32);
        reference = &member(16); // not a pool member: the reference files
        point = mount_point();
        ASSERT_EQ(send(outline({a, b}), point), 0u);
    }
    void TearDown() override
    {
        // Also runs after a fatal assertion halfway through a test. Descriptors go before the base
        // class tears down, as an open file keeps a mount busy.
        for (auto& p : pairs) {
            if (p.pool >= 0)
                close(p.pool);
            if (p.reference >= 0)
                close(p.reference);
        }
        KovaProcess::TearDown();
    }
    void reopen(Pair& p)
    {
        if (p.pool >= 0) {
            ASSERT_EQ(close(p.pool), 0) << errno;
        }
        if (p.reference >= 0)
            close(p.reference);
        // No O_TRUNC: the first call creates the files, later ones must find the content as it was
        // left.
        p.pool = open(p.pool_path.c_str(), O_RDWR | O_CREAT, 0644);
        p.reference = open(p.reference_path.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(p.pool, 0) << errno;
        ASSERT_GE(p.reference, 0) << errno;
    }
    static off_t size_of(int fd)
    {
        struct stat st {};
        return fstat(fd, &st) == 0 ? st.st_size : -1;
    }

    Member* a = nullptr;
    Member* b = nullptr;
    Member* reference = nullptr;
    std::string point;
    std::array<Pair, kFiles> pairs;
};

std::string where(std::uint32_t seed, int step, const char* op, std::size_t file, std::size_t offset,
                  std::size_t length)
{
    std::ostringstream s;
    s << "seed " << seed << " step " << step << " " << op << " file " << file << " at " << offset
      << " length " << length;
    return s.str();
}

// The first byte where two buffers differ, or -1.
long first_difference(const std::vector<char>& x, const std::vector<char>& y)
{
    // Lengths count as well: with 3 and 5 bytes that agree on the first 3, the answer is 3.
    const std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != y[i])
            return static_cast<long>(i);
    return x.size() == y.size() ? -1 : static_cast<long>(n);
}

TEST_P(RandomIo, EveryReadMatchesTheReference)
{
    const std::uint32_t seed = GetParam();
    std::mt19937 random(seed);
    // Draws from 0 to n - 1, so n must not be 0, where n - 1 would wrap. Adding, dropping or
    // reordering a draw changes everything a seed does afterwards.
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };

    for (int i = 0; i < kFiles; ++i) {
        pairs[i].pool_path = point + "/f" + std::to_string(i);
        pairs[i].reference_path = reference->at("f" + std::to_string(i));
        reopen(pairs[i]);
        // A fatal assertion inside reopen() only leaves reopen(), so the caller has to stop the
        // test itself.
        ASSERT_FALSE(HasFatalFailure());
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<char> data(kMaxLength), got(kMaxLength), want(kMaxLength);
    constexpr int kSteps = 25000;
    for (int step = 0; step < kSteps; ++step) {
        const std::size_t file = below(kFiles);
        Pair& p = pairs[file];
        // Out of 100: 35 writes, 40 reads, 8 truncates, 8 mapped accesses, 5 fsyncs and 4 reopens.
        const std::size_t choice = below(100);
        const std::size_t offset = below(kMaxSize);
        // Keeps the range within kMaxSize and the buffers: at offset 262000 only 144 bytes remain,
        // so the length is 1 to 144.
        const std::size_t length = 1 + below(std::min(kMaxLength, kMaxSize - offset));
        if (choice < 35) { // write
            for (std::size_t i = 0; i < length; ++i)
                data[i] = static_cast<char>(random());
            const ssize_t n = pwrite(p.pool, data.data(), length, static_cast<off_t>(offset));
            ASSERT_EQ(n, static_cast<ssize_t>(length))
                << where(seed, step, "write", file, offset, length) << " errno " << errno;
            ASSERT_EQ(pwrite(p.reference, data.data(), length, static_cast<off_t>(offset)), n);
        } else if (choice < 75) { // read
            // The range may cross or lie past the end. In a file of 1000 bytes, 300 asked for at
            // 900 must give 100 on both sides; gaps left by writes further on must read as zeros.
            const ssize_t n = pread(p.pool, got.data(), length, static_cast<off_t>(offset));
            const ssize_t m = pread(p.reference, want.data(), length, static_cast<off_t>(offset));
            ASSERT_EQ(n, m) << where(seed, step, "read", file, offset, length) << " errno " << errno;
            ASSERT_EQ(std::memcmp(got.data(), want.data(), static_cast<std::size_t>(n)), 0)
                << where(seed, step, "read", file, offset, length);
        } else if (choice < 83) { // truncate
            // May shrink or grow the file; a grown part must read as zeros, not as bytes cut off
            // earlier.
            const off_t size = static_cast<off_t>(below(kMaxSize));
            ASSERT_EQ(ftruncate(p.pool, size), 0) << where(seed, step, "truncate", file, size, 0) << errno;
            ASSERT_EQ(ftruncate(p.reference, size), 0);
            ASSERT_EQ(size_of(p.pool), size) << where(seed, step, "truncate", file, size, 0);
        } else if (choice < 91) { // mapped read or write inside the current size
            // Accesses stay inside the file, because touching a mapped page wholly past its end
            // raises SIGBUS. An empty file has nothing to map, and the step is passed over.
            const std::size_t size = static_cast<std::size_t>(size_of(p.reference));
            if (size == 0)
                continue;
            const std::size_t at = below(size);
            const std::size_t span = 1 + below(std::min(kMaxLength, size - at));
            // mmap takes only page-aligned offsets. With pages of 4096, at 10000 and span 500 give
            // base 8192 and mapped 2308, and the wanted bytes start 1808 into the mapping.
            const std::size_t base = at / page * page;
            const std::size_t mapped = at + span - base;
            const bool writing = choice < 87;
            // MAP_SHARED carries stores to the file; a private mapping would keep them in this
            // process.
            void* map = mmap(nullptr, mapped, PROT_READ | (writing ? PROT_WRITE : 0), MAP_SHARED, p.pool,
                             static_cast<off_t>(base));
            ASSERT_NE(map, MAP_FAILED) << where(seed, step, "mmap", file, at, span) << " errno " << errno;
            char* bytes = static_cast<char*>(map) + (at - base);
            if (writing) {
                for (std::size_t i = 0; i < span; ++i)
                    data[i] = static_cast<char>(random());
                std::memcpy(bytes, data.data(), span);
                EXPECT_EQ(msync(map, mapped, MS_SYNC), 0) << errno;
                // The reference gets the same bytes by a plain write, so later reads compare a
                // mapped store with an ordinary one.
                ASSERT_EQ(pwrite(p.reference, data.data(), span, static_cast<off_t>(at)),
                          static_cast<ssize_t>(span));
            } else {
                ASSERT_EQ(pread(p.reference, want.data(), span, static_cast<off_t>(at)),
                          static_cast<ssize_t>(span));
                // The result is kept so that the mapping can be released before the assertion,
                // which may leave the test.
                const bool same = std::memcmp(bytes, want.data(), span) == 0;
                munmap(map, mapped);
                ASSERT_TRUE(same) << where(seed, step, "mapped read", file, at, span);
                continue;
            }
            munmap(map, mapped);
        } else if (choice < 96) { // fsync
            // Only the pool's file is synced: fsync must succeed and leave the content alone, so
            // the reference has nothing to repeat.
            ASSERT_EQ(fsync(p.pool), 0) << where(seed, step, "fsync", file, 0, 0) << errno;
        } else { // reopen
            reopen(p);
            ASSERT_FALSE(HasFatalFailure()) << where(seed, step, "reopen", file, 0, 0);
        }
    }

    // Whole files, through the pool and on the member that holds each.
    for (int i = 0; i < kFiles; ++i) {
        Pair& p = pairs[i];
        ASSERT_EQ(close(p.pool), 0) << errno;
        // Keeps TearDown() from closing the same number again; the reference descriptor is left to
        // it.
        p.pool = -1;
        auto whole = [](const std::string& path) {
            std::ifstream in(path, std::ios::binary);
            return std::vector<char>(std::istreambuf_iterator<char>(in), {});
        };
        const std::vector<char> expected = whole(p.reference_path);
        EXPECT_EQ(first_difference(whole(p.pool_path), expected), -1) << "f" << i;
        const auto held = holders_of({a, b}, "f" + std::to_string(i));
        ASSERT_EQ(held.size(), 1u) << "a file lives whole on one member";
        // Bypasses the mount, so the member's own file must hold the final content.
        EXPECT_EQ(first_difference(whole(held.front()->at("f" + std::to_string(i))), expected), -1)
            << "f" << i << " on its member";
    }
}

// Four seeds of 25,000 steps each: 100,000 operations.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomIo, ::testing::Values(1u, 7u, 1234u, 99991u));

} // namespace
} // namespace talvek::kova::test

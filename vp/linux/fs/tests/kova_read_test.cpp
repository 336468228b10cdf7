// Reads through kova (passthrough refused), over io_uring and on /dev/fuse
// (TALVEK_FUSE_CLASSIC): every byte is the member's, a read past the end is
// short, and reads of 1 MiB take no fresh memory of kova's each. A buffer
// mapped and faulted in for every such read cost kova 256 page faults a
// MiB and made a pool's sequential reads slower than mergerfs's.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "kova_fixture.h"

namespace talvek::kova::test {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kFileSize = 16 * kMiB + 1000;

char byte_at(std::size_t at)
{
    return static_cast<char>((at * 7 + at / 4096) & 0xff);
}

// Minor page faults of process `pid` so far (all its threads).
long minor_faults(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 10 && fields >> field; ++i) {
    }
    return std::stol(field); // the 10th field: minflt
}

// The calling thread kept on the CPU it runs on, for its life.
class PinnedToOneCpu {
  public:
    PinnedToOneCpu()
    {
        ::sched_getaffinity(0, sizeof(before_), &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<unsigned>(::sched_getcpu()), &one);
        ::sched_setaffinity(0, sizeof(one), &one);
    }
    ~PinnedToOneCpu() { ::sched_setaffinity(0, sizeof(before_), &before_); }
    PinnedToOneCpu(const PinnedToOneCpu&) = delete;
    PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;

  private:
    cpu_set_t before_{};
};

enum class Road { io_uring, dev_fuse };

class LargeReads : public KovaProcess, public ::testing::WithParamInterface<Road> {
  protected:
    bool passthrough() const override { return false; }
    void SetUp() override
    {
        if (GetParam() == Road::dev_fuse)
            setenv("TALVEK_FUSE_CLASSIC", "1", 1);
        KovaProcess::SetUp();
        Member& a = member(64);
        Member& b = member(16);
        std::string bytes(kFileSize, '\0');
        for (std::size_t at = 0; at < bytes.size(); ++at)
            bytes[at] = byte_at(at);
        std::ofstream(a.at("big"), std::ios::binary) << bytes;
        point = mount_point();
        ASSERT_EQ(send(outline({&a, &b}), point), 0u);
    }
    void TearDown() override
    {
        KovaProcess::TearDown();
        unsetenv("TALVEK_FUSE_CLASSIC");
    }
    // Where `got` differs from the file's bytes at `offset` (npos: nowhere).
    static std::size_t first_difference(const std::vector<char>& got, std::size_t length, std::size_t offset)
    {
        for (std::size_t i = 0; i < length; ++i)
            if (got[i] != byte_at(offset + i))
                return i;
        return std::string::npos;
    }

    std::string point;
};

TEST_P(LargeReads, GiveTheMembersBytesAndTakeNoFreshMemoryEachTime)
{
    const int fd = ::open((point + "/big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    std::vector<char> buffer(kMiB);
    // On one CPU, so the requests go to the entries of its ring lanes; the
    // first reads make what reads need (a kept block, those entries' pages).
    const PinnedToOneCpu pinned;
    constexpr std::size_t kWarmUp = 4;
    for (std::size_t offset = 0; offset < kWarmUp * kMiB; offset += kMiB) {
        ASSERT_EQ(::pread(fd, buffer.data(), kMiB, static_cast<off_t>(offset)), static_cast<ssize_t>(kMiB))
            << errno;
        EXPECT_EQ(first_difference(buffer, kMiB, offset), std::string::npos);
    }
    const long before = minor_faults(pid_);
    std::size_t reads = 0;
    for (std::size_t offset = kWarmUp * kMiB; offset < 16 * kMiB; offset += kMiB, ++reads) {
        ASSERT_EQ(::pread(fd, buffer.data(), kMiB, static_cast<off_t>(offset)), static_cast<ssize_t>(kMiB))
            << offset << ": " << errno;
        ASSERT_EQ(first_difference(buffer, kMiB, offset), std::string::npos) << "in the read at " << offset;
    }
    const long faults = minor_faults(pid_) - before;
    EXPECT_LT(faults, static_cast<long>(reads) * 32)
        << "kova's page faults over " << reads << " reads of 1 MiB";
    // Past the end: the part there is.
    EXPECT_EQ(::pread(fd, buffer.data(), kMiB, static_cast<off_t>(16 * kMiB)), 1000);
    EXPECT_EQ(first_difference(buffer, 1000, 16 * kMiB), std::string::npos);
    EXPECT_EQ(::pread(fd, buffer.data(), kMiB, static_cast<off_t>(kFileSize)), 0);
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Roads, LargeReads, ::testing::Values(Road::io_uring, Road::dev_fuse),
                         [](const auto& info) {
                             return info.param == Road::io_uring ? "IoUring" : "DevFuse";
                         });

} // namespace
} // namespace talvek::kova::test

// A member that fills up under a writer: ENOSPC (never EIO) after the bytes
// it took, the disk-full record kernel call 5 hands out once, and the next
// new file placed on a member with room, for fill-up and harmonize alike;
// the same for a member filled past the pool.
#include <fcntl.h>

#include "kova_fixture.h"
#include "qx/qx_le.h"
#include "qx/qx_lpc.h"

namespace talvek::kova::test {
namespace {

struct Strategy {
    const char* name;
    std::uint32_t strategy;
    bool through_kova = false; // else passthrough, where the kernel has it
};
void PrintTo(const Strategy& s, std::ostream* os)
{
    *os << s.name;
}

class FullMember : public KovaProcess, public ::testing::WithParamInterface<Strategy> {
  protected:
    bool passthrough() const override { return !GetParam().through_kova; }
    void SetUp() override
    {
        KovaProcess::SetUp();
        small = &member(1);
        large = &member(16);
        // The folder is on the small member only: harmonize keeps new files
        // with their folder while that member has room.
        std::filesystem::create_directories(small->at("docs"));
        point = mount_point();
        vpcore_pool_outline o = outline({small, large});
        o.settings.strategy = GetParam().strategy;
        for (auto& m : o.members)
            m.soft_limit = 90;
        ASSERT_EQ(send(o, point), 0u);
        ASSERT_FALSE(qx_failed(qx_lpc_mac_get_id("fs", mib)));
    }
    // Kernel call 5: the free bytes of `member`'s disk-full record, which the
    // call resets.
    std::uint64_t disk_full_record(std::uint8_t member_id)
    {
        std::vector<std::uint8_t> block(32);
        const QXGUID pool = numbered(0xA5), m = numbered(member_id);
        std::memcpy(block.data(), pool.bytes, 16);
        std::memcpy(block.data() + 16, m.bytes, 16);
        EXPECT_FALSE(
            qx_failed(qx_lpc_client_call(mib, 5, QX_LPC_MEMTYPE_CALLER, block.data(), block.size())));
        return qx_get_le64(block.data());
    }

    Member* small = nullptr;
    Member* large = nullptr;
    std::string point;
    int mib[2] = {0, 0};
};

TEST_P(FullMember, WriterGetsEnospcAndTheNextFileLandsWithRoom)
{
    EXPECT_EQ(disk_full_record(1), VPCORE_NO_DISK_FULL);

    const int fd = open((point + "/docs/first.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(holders_of({small, large}, "docs/first.bin"), std::vector<Member*>{small});
    const std::string chunk(256 * 1024, 'z');
    std::uint64_t taken = 0;
    int error = 0;
    for (int i = 0; i < 16 && error == 0; ++i) {
        const ssize_t n = write(fd, chunk.data(), chunk.size());
        if (n < 0)
            error = errno;
        else
            taken += static_cast<std::uint64_t>(n);
    }
    EXPECT_EQ(error, ENOSPC) << "a full member is ENOSPC, not EIO";
    EXPECT_GT(taken, 0u);
    EXPECT_EQ(close(fd), 0) << errno;
    struct stat st {};
    ASSERT_EQ(stat(small->at("docs/first.bin").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), taken) << "the bytes answered as written, and no more";

    // A passthrough writer's ENOSPC is the member's own: kova records the
    // member full when the open is released, after close(2) returned.
    std::uint64_t record = VPCORE_NO_DISK_FULL;
    EXPECT_TRUE(eventually([&] { return (record = disk_full_record(1)) != VPCORE_NO_DISK_FULL; }));
    EXPECT_LT(record, 256u * 1024) << "the record holds the member's free bytes";
    EXPECT_EQ(disk_full_record(1), VPCORE_NO_DISK_FULL) << "the call resets the record";
    EXPECT_EQ(disk_full_record(2), VPCORE_NO_DISK_FULL);

    // The next new file goes to the member with room and takes all it is given.
    const int next = open((point + "/docs/second.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(next, 0) << errno;
    EXPECT_EQ(write(next, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size())) << errno;
    EXPECT_EQ(close(next), 0);
    EXPECT_EQ(holders_of({small, large}, "docs/second.bin"), std::vector<Member*>{large});
    ASSERT_EQ(stat((point + "/docs/second.bin").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), chunk.size());
}

TEST_P(FullMember, AllocatingPastTheMembersRoomIsEnospcAndRecorded)
{
    const int fd = open((point + "/docs/reserved.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(holders_of({small, large}, "docs/reserved.bin"), std::vector<Member*>{small});
    EXPECT_EQ(fallocate(fd, 0, 0, 4 << 20), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(close(fd), 0) << errno;
    EXPECT_NE(disk_full_record(1), VPCORE_NO_DISK_FULL) << "as a write's ENOSPC is";
    EXPECT_EQ(disk_full_record(2), VPCORE_NO_DISK_FULL);
}

// A member filled past the pool right after a placement read its room: the
// next new file still goes where there is room.
TEST_P(FullMember, AMemberFilledUnderneathIsSeenByTheNextCreate)
{
    const std::string chunk(64 * 1024, 'u');
    // Read-only: a writable open's release would read the member's room again.
    const int first = open((point + "/docs/first.bin").c_str(), O_CREAT | O_RDONLY, 0644);
    ASSERT_GE(first, 0) << errno;
    EXPECT_EQ(close(first), 0);
    ASSERT_EQ(holders_of({small, large}, "docs/first.bin"), std::vector<Member*>{small});
    {
        std::ofstream filler(small->at("filler"), std::ios::binary);
        while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size())))
            ;
    }
    const int next = open((point + "/docs/next.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(next, 0) << errno;
    EXPECT_EQ(write(next, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size())) << errno;
    EXPECT_EQ(close(next), 0) << errno;
    EXPECT_EQ(holders_of({small, large}, "docs/next.bin"), std::vector<Member*>{large});
}

INSTANTIATE_TEST_SUITE_P(Strategies, FullMember,
                         ::testing::Values(Strategy{"FillUp", 2}, Strategy{"Harmonize", 1},
                                           Strategy{"FillUpThroughKova", 2, true},
                                           Strategy{"HarmonizeThroughKova", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace talvek::kova::test

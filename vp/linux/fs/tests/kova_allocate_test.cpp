// fallocate(2) on a mounted pool: the modes the pool passes reach the member
// that holds the file (an ext4 member, which has them all; a tmpfs one,
// whose own refusal is the answer), the others are refused with nothing
// changed. Checked through the pool and on the member.
#include <fcntl.h>
#include <linux/falloc.h>

#include <sstream>

#include "kova_fixture.h"

namespace talvek::kova::test {
namespace {

constexpr off_t kKiB = 1024;
constexpr off_t kSize = 64 * kKiB;

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Allocated {
    off_t size = 0;
    blkcnt_t blocks = 0;
};

Allocated allocated(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_size, st.st_blocks};
}

class PoolAllocate : public KovaProcess {
  protected:
    // A pool of one member at `path`.
    void mount_on(const std::string& path)
    {
        point = mount_point();
        vpcore_pool_outline o;
        o.pool_guid = numbered(0xC8);
        o.name = "Pool";
        vpcore_member_outline mo;
        mo.guid = numbered(1);
        mo.mount_path = path;
        mo.priority = 1;
        o.members.push_back(mo);
        ASSERT_EQ(send(o, point), 0u);
    }
    void unmount()
    {
        ASSERT_EQ(::umount2(point.c_str(), 0), 0) << errno; // before its member goes
        EXPECT_TRUE(eventually([&] { return own_mounts().empty(); }));
    }
    // fallocate through the pool on a fresh file of kSize bytes 'p', made
    // through the pool; answers 0 or the errno.
    int allocate(const std::string& name, int mode, off_t offset, off_t length)
    {
        const std::string path = point + "/" + name;
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
        EXPECT_GE(fd, 0) << errno;
        const std::string data(kSize, 'p');
        EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(kSize));
        EXPECT_EQ(::fsync(fd), 0);
        const int error = ::fallocate(fd, mode, offset, length) == 0 ? 0 : errno;
        EXPECT_EQ(::close(fd), 0);
        return error;
    }
    std::string point;
};

TEST_F(PoolAllocate, EveryPassedModeReachesTheMember)
{
    LoopExt4 ext4(root_->join("ext4.img"), root_->join("members/ext4"));
    ASSERT_TRUE(ext4.mounted());
    mount_on(root_->join("members/ext4"));
    const std::string whole(kSize, 'p');
    const struct {
        const char* name;
        int mode;
        off_t offset;
        off_t length;
        off_t size;           // afterwards, through the pool and on the member
        std::string contents; // afterwards
        int blocks;           // -1, 0, 1: fewer, as many, more blocks on the member than after the write
    } cases[] = {
        {"plain", 0, kSize, 64 * kKiB, 2 * kSize, whole + std::string(kSize, '\0'), 1},
        {"keep-size", FALLOC_FL_KEEP_SIZE, kSize, 512 * kKiB, kSize, whole, 1},
        {"punch", FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4 * kKiB, 8 * kKiB, kSize,
         std::string(4 * kKiB, 'p') + std::string(8 * kKiB, '\0') + std::string(kSize - 12 * kKiB, 'p'), -1},
        {"zero", FALLOC_FL_ZERO_RANGE, kSize - 4 * kKiB, 8 * kKiB, kSize + 4 * kKiB,
         std::string(kSize - 4 * kKiB, 'p') + std::string(8 * kKiB, '\0'), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = point + "/" + c.name;
        // The blocks of the file as written, for the member to compare with.
        ASSERT_EQ(allocate(c.name, 0, 0, 1), 0);
        const Allocated before = allocated(ext4.at(c.name));
        ASSERT_EQ(allocate(c.name, c.mode, c.offset, c.length), 0);
        const Allocated after = allocated(ext4.at(c.name));
        EXPECT_EQ(after.size, c.size);
        EXPECT_EQ(allocated(path).size, c.size);
        EXPECT_EQ(read_all(path), c.contents);
        EXPECT_EQ(read_all(ext4.at(c.name)), c.contents);
        const int grew = after.blocks > before.blocks ? 1 : (after.blocks < before.blocks ? -1 : 0);
        EXPECT_EQ(grew, c.blocks) << before.blocks << " -> " << after.blocks;
    }
    unmount();
}

TEST_F(PoolAllocate, OtherModesAndTheMembersRefusalsAnswerEopnotsupp)
{
    Member& tmpfs = member(16);
    mount_on(tmpfs.path());
    const std::string whole(kSize, 'p');
    const struct {
        const char* name;
        int mode;
    } refused[] = {
        {"collapse", FALLOC_FL_COLLAPSE_RANGE},
        {"insert", FALLOC_FL_INSERT_RANGE},
        {"unshare", FALLOC_FL_UNSHARE_RANGE},
        {"punch-growing", FALLOC_FL_PUNCH_HOLE}, // a hole keeps the size, always
        {"zero-on-tmpfs", FALLOC_FL_ZERO_RANGE}, // the member's own refusal
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(allocate(c.name, c.mode, 0, 4 * kKiB), EOPNOTSUPP);
        EXPECT_EQ(read_all(tmpfs.at(c.name)), whole);
    }
    // What tmpfs has is passed: a hole there reads as zeros.
    ASSERT_EQ(allocate("hole", FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4 * kKiB), 0);
    EXPECT_EQ(read_all(point + "/hole"), std::string(4 * kKiB, '\0') + std::string(kSize - 4 * kKiB, 'p'));
    // A file open only for reading has no room to make: the kernel's EBADF.
    const int fd = ::open((point + "/hole").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fallocate(fd, 0, 0, kSize), -1);
    EXPECT_EQ(errno, EBADF);
    ::close(fd);
    unmount();
}

} // namespace
} // namespace talvek::kova::test

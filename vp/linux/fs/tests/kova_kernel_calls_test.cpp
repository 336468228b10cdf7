// The kernel calls of talvek_fs.lpc against a mounted pool: blocks that do
// not hold together are refused with QX_CODE_INVALID_ARGUMENT, a record that
// claims a server copy with EINVAL, pool status, revalidation,
// and locking a pool file by its path under the mount point.
#include <cstring>

#include "kova_fixture.h"
#include "qx/qx_le.h"
#include "qx/qx_lpc.h"

namespace talvek::kova::test {
namespace {

// Sends hand-built byte blocks to the "fs" kernel calls by number and checks the result and what
// comes back in the block. Each test gets a pool of one member holding docs/a.txt, mounted in
// SetUp, which then looks up the mib that the calls are addressed with. Ids 4 and 6 find the pool
// by a GUID at the front of the block, while 7, 8 and 9 find the object by its full path under the
// mount point. Locks last from call to call, so the order inside the lock test matters.
class KernelCalls : public KovaProcess {
  protected:
    void SetUp() override
    {
        KovaProcess::SetUp();
        Member& a = member(8);
        std::filesystem::create_directories(a.at("docs"));
        std::ofstream(a.at("docs/a.txt")) << "text";
        point = mount_point();
        ASSERT_EQ(send(outline({&a}), point), 0u);
        ASSERT_FALSE(qx_failed(qx_lpc_mac_get_id("fs", mib)));
    }
    qx_result call(std::uint32_t id, std::vector<std::uint8_t>& block)
    {
        // The block is both request and answer: the status call writes its state over the front of
        // it, so a block must be filled again before it is reused.
        return qx_lpc_client_call(mib, id, QX_LPC_MEMTYPE_CALLER, block.data(), block.size());
    }
    // Ids 7 and 8: u32 L, path; id 9: u32 event, u32 L, path.
    qx_result path_call(std::uint32_t id, const std::string& path, std::uint32_t event = 0)
    {
        const std::size_t head = id == 9 ? 8 : 4;
        std::vector<std::uint8_t> block(head + path.size() + 1, 0);
        if (id == 9)
            qx_put_le32(block.data(), event);
        // The length sits in the four bytes before the path in both layouts, at 0 or at 4, and
        // counts the NUL that the zero-filled block supplies. For "/a" it is 3, in a block of 7
        // bytes, or 11 for id 9.
        qx_put_le32(block.data() + head - 4, static_cast<std::uint32_t>(path.size() + 1));
        std::memcpy(block.data() + head, path.data(), path.size());
        return call(id, block);
    }
    int mib[2] = {0, 0};
    std::string point;
};

struct RefusedBlock {
    const char* name;
    std::uint32_t id;
    std::vector<std::uint8_t> block;
};
void PrintTo(const RefusedBlock& c, std::ostream* os)
{
    *os << c.name;
}

// The length is written as given and never checked against the size, so a case can make it lie.
// Text that does not fit is cut without a NUL; spare room stays zero and ends it. Needs size >= at
// + 4, or the subtraction wraps.
std::vector<std::uint8_t> with_length(std::size_t size, std::size_t at, std::uint32_t length,
                                      const char* text = "")
{
    std::vector<std::uint8_t> b(size, 0);
    qx_put_le32(b.data() + at, length);
    std::memcpy(b.data() + at + 4, text, std::min(std::strlen(text), size - at - 4));
    return b;
}

class RefusedBlocks : public KernelCalls, public ::testing::WithParamInterface<RefusedBlock> {};

TEST_P(RefusedBlocks, AnswerCodeTwelve)
{
    std::vector<std::uint8_t> block = GetParam().block;
    EXPECT_TRUE(qx_is_code(call(GetParam().id, block), QX_CODE_INVALID_ARGUMENT));
}

// Size 30 leaves 10 bytes after the length at 16, one fewer than the 11 claimed. In the cases
// without a NUL the text fills all 4 bytes. RevalidateDotDot has a correct length and NUL, so only
// its name can be refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBlocks,
    ::testing::Values(RefusedBlock{"StatusOf15Bytes", 4, std::vector<std::uint8_t>(15)},
                      RefusedBlock{"StatusOf17Bytes", 4, std::vector<std::uint8_t>(17)},
                      RefusedBlock{"DiskFullOf31Bytes", 5, std::vector<std::uint8_t>(31)},
                      RefusedBlock{"RevalidateLongerThanItsPath", 6, with_length(30, 16, 11, "docs/a.txt")},
                      RefusedBlock{"RevalidatePathWithoutItsNul", 6, with_length(24, 16, 4, "docsX")},
                      RefusedBlock{"RevalidateDotDot", 6, with_length(23, 16, 3, "..")},
                      RefusedBlock{"LockOfLengthZero", 7, with_length(8, 0, 0)},
                      RefusedBlock{"LockPathPastTheBlock", 7, with_length(8, 0, 9, "/abc")},
                      RefusedBlock{"UnlockPathWithoutItsNul", 8, with_length(8, 0, 4, "/abcd")},
                      RefusedBlock{"NotifyOf7Bytes", 9, std::vector<std::uint8_t>(7)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelCalls, PoolStatusAndRevalidation)
{
    std::vector<std::uint8_t> status(16);
    const QXGUID pool = numbered(0xA5);
    std::memcpy(status.data(), pool.bytes, 16);
    ASSERT_FALSE(qx_failed(call(4, status)));
    EXPECT_EQ(qx_get_le32(status.data()), VPCORE_POOL_CONNECTED);
    // Overwrites the previous answer too, giving a GUID no pool has; that is a successful call
    // with its own state, not an error.
    std::memset(status.data(), 0x11, 16);
    ASSERT_FALSE(qx_failed(call(4, status)));
    EXPECT_EQ(qx_get_le32(status.data()), VPCORE_POOL_NOT_CONNECTED);

    std::vector<std::uint8_t> root(20, 0); // L 0: the root, no second pass
    std::memcpy(root.data(), pool.bytes, 16);
    EXPECT_FALSE(qx_failed(call(6, root)));
    // 16 bytes of GUID, 4 of length and 11 of path with its NUL make 31. This path is relative to
    // the pool's root.
    std::vector<std::uint8_t> file = with_length(31, 16, 11, "docs/a.txt");
    std::memcpy(file.data(), pool.bytes, 16);
    EXPECT_FALSE(qx_failed(call(6, file)));
}

// The server-copy type is the kernel-call server's own: a caller's record
// that claims it is refused before the stub runs, as on every node.
TEST_F(KernelCalls, ARecordMarkedAsAServerCopyIsRefusedWithEinval)
{
    std::vector<std::uint8_t> status(16);
    const QXGUID pool = numbered(0xA5);
    std::memcpy(status.data(), pool.bytes, 16);
    const qx_result r = qx_lpc_client_call(mib, 4, QX_LPC_MEMTYPE_SERVER_COPY, status.data(), status.size());
    // The space is checked along with the code, since the number alone does not say which kind of
    // error it is.
    EXPECT_TRUE(qx_failed(r) && qx_result_space_of(r) == QX_SPACE_ERRNO &&
                qx_result_code(r) == static_cast<std::uint32_t>(EINVAL))
        << std::hex << r;
    // A status call that ran would have put the state over the first four bytes.
    EXPECT_EQ(std::memcmp(status.data(), pool.bytes, 16), 0) << "the block came back changed";
}

TEST_F(KernelCalls, LockUnlockAndNotifyByPath)
{
    const std::string file = point + "/docs/a.txt";
    EXPECT_FALSE(qx_failed(path_call(7, file)));
    EXPECT_TRUE(qx_is_code(path_call(7, file), QX_CODE_UNEXPECTED)) << "locked twice";
    EXPECT_FALSE(qx_failed(path_call(9, file, 2)));
    // Reporting a delete does not drop the lock: the unlock after it still succeeds.
    EXPECT_FALSE(qx_failed(path_call(9, file, QX_VFS2CP_FSE_DELETE)));
    EXPECT_FALSE(qx_failed(path_call(8, file)));
    EXPECT_TRUE(qx_is_code(path_call(8, file), QX_CODE_DOES_NOT_EXIST)) << "unlocked twice";
    EXPECT_TRUE(qx_is_code(path_call(9, file, 2), QX_CODE_DOES_NOT_EXIST)) << "notify of an unlocked file";
    EXPECT_TRUE(qx_is_code(path_call(8, point + "/docs/A.TXT"), QX_CODE_DOES_NOT_EXIST));
    // A locked file whose pool goes is let go with it.
    EXPECT_FALSE(qx_failed(path_call(7, point + "/docs")));
}

TEST_F(KernelCalls, LockPathsMustNameAnObjectUnderAMount)
{
    // The first two would resolve to the real file but are refused for their dot parts. The last
    // begins with the mount point's text without lying under it, so comparing prefixes without the
    // slash would let it through.
    for (const std::string& path : {point + "/docs/../docs/a.txt", point + "/./docs/a.txt",
                                    std::string("/nowhere/a"), point + "x/docs/a.txt"})
        EXPECT_TRUE(qx_is_code(path_call(7, path), QX_CODE_INVALID_ARGUMENT)) << path;
    // This path is well formed and under the mount, so only failure is asked for, not a particular
    // code.
    EXPECT_TRUE(qx_failed(path_call(7, point + "/docs/missing.txt")));
}

} // namespace
} // namespace talvek::kova::test

// Kernel calls end to end over the node socket in a temporary run folder:
// stubs, results and blocks, unknown ids, the size cap, refused peers, and
// stopping the server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plain_user.h"
#include "platform/paths.h"
#include "qx/qx_init.h"
#include "qx/qx_lpc.h"
#include "qx/qx_lpc_server.h"
#include "qx/qx_thread.h"
#include "temp_root.h"

namespace {

using namespace std::chrono_literals;

// What the last stub call saw.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<std::uint32_t> memory_type{0};
    std::atomic<std::uint64_t> size{0};
};
Seen g_seen;

// Adds 1 to every byte and answers success.
qx_result stub_increment(void* context, std::uint32_t memory_type, std::uint64_t size, void* block)
{
    ++g_seen.calls;
    g_seen.memory_type = memory_type;
    g_seen.size = size;
    auto* bytes = static_cast<std::uint8_t*>(block);
    for (std::uint64_t i = 0; i < size; ++i)
        ++bytes[i];
    return qx_success();
}

// Writes its block and still fails with QX_CODE_INVALID_ARGUMENT.
qx_result stub_write_then_fail(void* context, std::uint32_t, std::uint64_t size, void* block)
{
    ++g_seen.calls;
    std::memset(block, 0xEE, static_cast<std::size_t>(size));
    return qx_error(QX_CODE_INVALID_ARGUMENT);
}

// Answers its context as the call's result.
qx_result stub_context(void* context, std::uint32_t memory_type, std::uint64_t, void*)
{
    ++g_seen.calls;
    g_seen.memory_type = memory_type;
    return static_cast<qx_result>(reinterpret_cast<std::uintptr_t>(context));
}

const qx_lpc_stub_descriptor kRows[] = {
    {1, 1, stub_increment, nullptr},
    {2, 1, stub_write_then_fail, nullptr},
    {3, 0, stub_context, reinterpret_cast<void*>(std::uintptr_t{0x0205001F})},
    {1, 1, stub_write_then_fail, nullptr}, // shadowed: the first row with an id wins
};

bool is_errno(qx_result result, int error)
{
    return qx_failed(result) && qx_result_space_of(result) == QX_SPACE_ERRNO &&
           qx_result_code(result) == static_cast<std::uint32_t>(error);
}

class LpcTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        temp_.emplace();
        root_ = temp_->path();
        qx_thread_use();
        ASSERT_FALSE(qx_failed(qx_init()));
        g_seen.calls = 0;
        ASSERT_EQ(qx_lpc_server_start(0, 4, kRows), qx_success());
        ASSERT_EQ(qx_lpc_mac_get_id("fs", mib_), qx_success());
    }
    void TearDown() override
    {
        qx_lpc_server_stop();
        qx_cleanup();
        temp_.reset();
    }
    std::string node() const { return talvek::path_of(talvek::PathKind::Run, "talvek_fs.lpc"); }

    // A raw connection to the node (for what a well-behaved client never sends).
    int raw_connect() const
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, node().c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }

    std::optional<talvek::testing::TempRoot> temp_;
    std::string root_;
    int mib_[2] = {0, 0};
};

TEST_F(LpcTest, NodeIsARootOnlySocketNamedAfterTheModule)
{
    char name[64];
    ASSERT_EQ(qx_lpc_node_name("fs", name, sizeof name), qx_success());
    EXPECT_STREQ(name, "talvek_fs.lpc");
    struct stat status {};
    ASSERT_EQ(stat(node().c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, 0u);
}

TEST_F(LpcTest, ModuleWordsThatCannotNameANodeAreRefused)
{
    int mib[2];
    for (const char* word : {"", "../fs", "a/b", "fs.lpc", "name with blank"}) {
        EXPECT_TRUE(qx_is_code(qx_lpc_mac_get_id(word, mib), QX_CODE_INVALID_ARGUMENT)) << '"' << word << '"';
    }
    EXPECT_TRUE(qx_is_code(qx_lpc_mac_get_id("kovabd", mib), QX_CODE_INVALID_ARGUMENT)) << "nobody serves it";
}

TEST_F(LpcTest, CallRunsTheStubOnACopyAndReturnsBlockAndResult)
{
    std::uint8_t block[5] = {1, 2, 3, 4, 0xFF};
    ASSERT_EQ(qx_lpc_client_call(mib_, 1, QX_LPC_MEMTYPE_CALLER, block, sizeof block), qx_success());
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.memory_type, QX_LPC_MEMTYPE_SERVER_COPY);
    EXPECT_EQ(g_seen.size, 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(block, block + 5), (std::vector<std::uint8_t>{2, 3, 4, 5, 0}));
}

TEST_F(LpcTest, FailingStubStillWritesItsBlockBack)
{
    std::uint8_t block[3] = {1, 2, 3};
    qx_result result = qx_lpc_client_call(mib_, 2, QX_LPC_MEMTYPE_CALLER, block, sizeof block);
    EXPECT_TRUE(qx_failed(result));
    EXPECT_TRUE(qx_is_code(result, QX_CODE_INVALID_ARGUMENT));
    EXPECT_EQ(std::vector<std::uint8_t>(block, block + 3), (std::vector<std::uint8_t>(3, 0xEE)));
}

TEST_F(LpcTest, ResultsPassUnchangedAndUncopiedRowsSeeTheCallersType)
{
    std::uint8_t none = 0;
    // A success code other than 0 (31 "Yes" here) reaches the caller as the stub gave it.
    EXPECT_EQ(qx_lpc_client_call(mib_, 3, QX_LPC_MEMTYPE_CALLER, &none, 0), 0x0205001Fu);
    EXPECT_EQ(g_seen.memory_type, QX_LPC_MEMTYPE_CALLER);
    EXPECT_EQ(g_seen.calls, 1);
}

TEST_F(LpcTest, ZeroSizedBlockReachesTheStub)
{
    ASSERT_EQ(qx_lpc_client_call(mib_, 1, QX_LPC_MEMTYPE_CALLER, nullptr, 0), qx_success());
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.size, 0u);
}

TEST_F(LpcTest, UnknownIdFailsWithEinvalAndLeavesTheBlock)
{
    std::uint8_t block[2] = {9, 9};
    EXPECT_TRUE(is_errno(qx_lpc_client_call(mib_, 77, QX_LPC_MEMTYPE_CALLER, block, 2), EINVAL));
    EXPECT_EQ(block[0], 9);
    EXPECT_EQ(g_seen.calls, 0);
}

// Only the server makes a server copy: a caller's record that claims one is
// refused before any stub runs, whether the row copies or not.
TEST_F(LpcTest, ACallersBlockMarkedAsAServerCopyIsRefusedWithEinval)
{
    for (std::uint32_t id : {1u, 3u}) {
        std::uint8_t block[2] = {9, 9};
        EXPECT_TRUE(is_errno(qx_lpc_client_call(mib_, id, QX_LPC_MEMTYPE_SERVER_COPY, block, 2), EINVAL))
            << id;
        EXPECT_EQ(block[0], 9) << id;
    }
    EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(LpcTest, OversizedBlocksAreRefusedByBothEnds)
{
    std::vector<std::uint8_t> big(QX_LPC_MAX_ARGUMENT_SIZE + 1);
    EXPECT_TRUE(is_errno(qx_lpc_client_call(mib_, 1, QX_LPC_MEMTYPE_CALLER, big.data(), big.size()), E2BIG));

    // A peer that announces more than the cap gets E2BIG before sending it.
    int fd = raw_connect();
    qx_lpc_call_descriptor record{QX_LPC_MEMTYPE_CALLER, 0, 0, QX_LPC_MAX_ARGUMENT_SIZE + 1, 0, 1};
    std::uint8_t wire[QX_LPC_CALL_DESCRIPTOR_SIZE];
    qx_lpc_call_descriptor_encode(&record, wire);
    ASSERT_EQ(send(fd, wire, sizeof wire, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof wire));
    std::uint8_t status[4] = {};
    ASSERT_EQ(recv(fd, status, sizeof status, MSG_WAITALL), 4);
    EXPECT_EQ(status[0] | status[1] << 8 | status[2] << 16 | status[3] << 24, E2BIG);
    close(fd);
    EXPECT_EQ(g_seen.calls, 0);
}

// A caller that is not root is refused: by the node's mode, and, where the
// mode lets it through, by the peer check.
TEST_F(LpcTest, CallersOtherThanRootAreRefused)
{
    ASSERT_EQ(geteuid(), 0u) << "needs root to switch users";
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0); // mkdtemp made it 0700: let the other user reach the node
    struct Case {
        mode_t mode;
        int expected;
    } cases[] = {{0600, EACCES}, {0666, EPERM}};
    for (const Case& c : cases) {
        ASSERT_EQ(chmod(node().c_str(), c.mode), 0);
        const int status = talvek::testing::run_as_plain_user([&] {
            std::uint8_t block[1] = {0};
            qx_result result = qx_lpc_client_call(mib_, 1, QX_LPC_MEMTYPE_CALLER, block, 1);
            return is_errno(result, c.expected) && block[0] == 0 ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << "mode " << std::oct << c.mode;
    }
    EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(LpcTest, ConcurrentCallsAllComplete)
{
    std::vector<std::thread> callers;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                std::uint8_t block[64];
                std::memset(block, t * 20 + i, sizeof block);
                if (qx_lpc_client_call(mib_, 1, QX_LPC_MEMTYPE_CALLER, block, sizeof block) == qx_success() &&
                    block[63] == static_cast<std::uint8_t>(t * 20 + i + 1))
                    ++good;
            }
        });
    for (auto& c : callers)
        c.join();
    EXPECT_EQ(good, 160);
}

// Stop removes the node even while a caller sits on a connection without
// sending anything; calls then fail like calls to a missing node.
TEST_F(LpcTest, StopEndsSilentConnectionsAndRemovesTheNode)
{
    int silent = raw_connect();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qx_lpc_server_stop(), qx_success());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    close(silent);
    struct stat status {};
    EXPECT_NE(stat(node().c_str(), &status), 0);
    std::uint8_t block[1] = {0};
    EXPECT_TRUE(is_errno(qx_lpc_client_call(mib_, 1, QX_LPC_MEMTYPE_CALLER, block, 1), ENOENT));
    int mib[2];
    EXPECT_TRUE(qx_is_code(qx_lpc_mac_get_id("fs", mib), QX_CODE_INVALID_ARGUMENT));
    int bogus[2] = {1, 2};
    EXPECT_TRUE(is_errno(qx_lpc_client_call(bogus, 1, QX_LPC_MEMTYPE_CALLER, block, 1), ENOENT));
}

// Start takes over a stale node left by a crashed server, refuses to replace
// anything that is not a socket, and refuses a second start.
TEST_F(LpcTest, StartReplacesStaleNodesOnly)
{
    EXPECT_TRUE(qx_is_code(qx_lpc_server_start(0, 4, kRows), QX_CODE_INVALID_ARGUMENT));
    ASSERT_EQ(qx_lpc_server_stop(), qx_success());

    { // a stale socket: bound, then its process went away
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, node().c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
    }
    ASSERT_EQ(qx_lpc_server_start(0, 4, kRows), qx_success());
    std::uint8_t block[1] = {1};
    EXPECT_EQ(qx_lpc_client_call(mib_, 1, QX_LPC_MEMTYPE_CALLER, block, 1), qx_success());
    ASSERT_EQ(qx_lpc_server_stop(), qx_success());

    std::string other = talvek::path_of(talvek::PathKind::Run, "talvek_other.lpc");
    {
        std::FILE* f = std::fopen(other.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    EXPECT_TRUE(is_errno(qx_lpc_server_start_ex("other", 4, kRows), EEXIST));
    EXPECT_TRUE(std::filesystem::is_regular_file(other));
    ASSERT_EQ(qx_lpc_server_start(0, 4, kRows), qx_success()); // for TearDown
}

TEST(LpcRecord, IsLittleEndianWithTheFieldsAtTheirOffsets)
{
    qx_lpc_call_descriptor record{
        202, 0xFFFFFFFF, 0x1122334455667788ull, 0x10, static_cast<std::int32_t>(0x82050003), 0x12D};
    std::uint8_t wire[32];
    qx_lpc_call_descriptor_encode(&record, wire);
    const std::uint8_t expected[32] = {
        0xCA, 0,    0,    0,    0,    0,    0,    0, // type, reserved written as 0
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x10, 0,    0, 0,
        0,    0,    0,    0,    0x03, 0x00, 0x05, 0x82, 0x2D, 0x01, 0, 0};
    EXPECT_EQ(std::memcmp(wire, expected, 32), 0);
    qx_lpc_call_descriptor back{};
    qx_lpc_call_descriptor_decode(wire, &back);
    EXPECT_EQ(back.argument, record.argument);
    EXPECT_EQ(back.argument_size, 16u);
    EXPECT_EQ(static_cast<std::uint32_t>(back.result), 0x82050003u);
    EXPECT_EQ(back.function_id, 0x12Du);
}

} // namespace

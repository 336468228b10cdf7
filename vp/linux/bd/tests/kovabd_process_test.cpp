// kovabd as a real process in a temporary root: started by the test, called
// through the client and with hand-made blocks, and stopped with SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plain_user.h"
#include "platform/paths.h"
#include "platform/unix_request.h"
#include "qx/qx_lpc.h"
#include "temp_root.h"
#include "vp_bd/vp_bd_blocks.h"
#include "vp_bd/vp_bd_lpc.h"
#include "vp_bd_test_util.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace vp_bd_test;

class KovabdProcess : public ::testing::Test {
  protected:
    void SetUp() override { temp_.emplace(); }
    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        temp_.reset();
    }

    std::string node() const { return talvek::path_of(talvek::PathKind::Run, "talvek_kovabd.lpc"); }
    std::string log_text() const
    {
        std::ifstream in(temp_->join("var/log/kovabd.log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void spawn()
    {
        char program[] = KOVABD_PROGRAM;
        char* argv[] = {program, nullptr};
        ASSERT_EQ(posix_spawn(&pid_, program, nullptr, nullptr, argv, environ), 0);
    }

    // Starts kovabd (unless spawned already) and waits for its node.
    void start()
    {
        if (pid_ <= 0)
            spawn();
        struct stat status {};
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (stat(node().c_str(), &status) != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "kovabd never served its node";
            ASSERT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "kovabd ended early";
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(qx_lpc_vp_bd_client_init(), qx_success());
    }

    // Waits for the process to end; its wait status, or nothing after 20 s.
    std::optional<int> wait_end()
    {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    std::uint32_t device_count()
    {
        std::uint32_t count = 99;
        EXPECT_TRUE(ok(qx_lpc_vp_bd_get_device_count(&count)));
        return count;
    }

    std::optional<talvek::testing::TempRoot> temp_;
    pid_t pid_ = -1;
};

TEST_F(KovabdProcess, ServesEveryCallAndStopsCleanOnSigterm)
{
    ASSERT_NO_FATAL_FAILURE(start());
    struct stat status {};
    ASSERT_EQ(stat(node().c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    const QXGUID a = guid_of(1), b = guid_of(2);
    ASSERT_TRUE(ok(qx_lpc_vp_bd_create_disk(&a, "Movies", 1048576)));
    ASSERT_TRUE(ok(qx_lpc_vp_bd_create_disk(&b, "Music", 4096)));
    ASSERT_TRUE(ok(qx_lpc_vp_bd_create_disk(&a, "Ignored", 1)));
    EXPECT_EQ(device_count(), 2u);
    char text[1024];
    ASSERT_TRUE(ok(qx_lpc_vp_bd_get_bsdname(&b, text, sizeof text)));
    EXPECT_STREQ(text, "kovabd1");
    EXPECT_TRUE(is(qx_lpc_vp_bd_is_vp_disk("kovabd1", 8), false, QX_CODE_YES));
    QXGUID found{};
    ASSERT_TRUE(ok(qx_lpc_vp_bd_get_guid("kovabd1", 8, &found)));
    EXPECT_EQ(std::memcmp(found.bytes, b.bytes, 16), 0);
    ASSERT_TRUE(ok(qx_lpc_vp_bd_get_diskname("kovabd0", 8, text, sizeof text)));
    EXPECT_STREQ(text, "Movies");
    ASSERT_TRUE(ok(qx_lpc_vp_bd_set_disksize(&b, 8192)));
    EXPECT_TRUE(is(qx_lpc_vp_bd_destroy_disk(&a), false, QX_CODE_NO));
    EXPECT_TRUE(is(qx_lpc_vp_bd_destroy_disk(&a), false, QX_CODE_YES));
    EXPECT_TRUE(is(qx_lpc_vp_bd_destroy_disk(&a), false, QX_CODE_UNEXPECTED));
    EXPECT_EQ(device_count(), 1u);

    // A disk still held at SIGTERM goes with the process.
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    std::optional<int> end = wait_end();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << *end;
    EXPECT_NE(stat(node().c_str(), &status), 0) << "no socket left behind";
    EXPECT_TRUE(is_errno(qx_lpc_vp_bd_destroy_disk(&b), ENOENT));

    std::string log = log_text();
    for (const char* line :
         {"; F(01); =============== Talvek block device module loading ===============; init()",
          "; F(01); Signal 15 received; stopping.; main()",
          "; F(01); Releasing disk reference with GUID: 101112131415161718191A1B1C1D1E1F",
          "; F(01); =============== Talvek block device module unloading ==============="})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(log.find("  kovabd:"), std::string::npos) << "lines carry the module name";
}

// A crash (kill -9) loses no disk: started again, kovabd has every disk it
// had, under the same name, and a new one takes a number none of them holds.
// A clean stop keeps them too: the mounts they stand for stay.
TEST_F(KovabdProcess, DisksOutliveACrashUnderTheirNames)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const QXGUID a = guid_of(1), b = guid_of(2), c = guid_of(3);
    for (const QXGUID* g : {&a, &b, &c})
        ASSERT_TRUE(ok(qx_lpc_vp_bd_create_disk(g, g == &c ? "Music" : "Movies", 4096)));
    ASSERT_TRUE(is(qx_lpc_vp_bd_destroy_disk(&a), false, QX_CODE_YES));
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    ASSERT_TRUE(wait_end().has_value());
    ASSERT_EQ(unlink(node().c_str()), 0) << "a killed kovabd leaves its node";

    for (int signal : {0, SIGTERM}) {
        if (signal != 0) {
            ASSERT_EQ(kill(pid_, signal), 0);
            ASSERT_TRUE(wait_end().has_value());
        }
        ASSERT_NO_FATAL_FAILURE(start());
        EXPECT_EQ(device_count(), 2u) << signal;
        char text[1024];
        ASSERT_TRUE(ok(qx_lpc_vp_bd_get_bsdname(&c, text, sizeof text)));
        EXPECT_STREQ(text, "kovabd2");
        QXGUID found{};
        ASSERT_TRUE(ok(qx_lpc_vp_bd_get_guid("kovabd1", 8, &found)));
        EXPECT_EQ(std::memcmp(found.bytes, b.bytes, 16), 0);
        ASSERT_TRUE(ok(qx_lpc_vp_bd_get_diskname("kovabd2", 8, text, sizeof text)));
        EXPECT_STREQ(text, "Music");
    }
    ASSERT_TRUE(ok(qx_lpc_vp_bd_create_disk(&a, "Again", 4096)));
    char text[1024];
    ASSERT_TRUE(ok(qx_lpc_vp_bd_get_bsdname(&a, text, sizeof text)));
    EXPECT_STREQ(text, "kovabd0");
    EXPECT_NE(log_text().find("Disk kovabd2 with GUID 303132333435363738393A3B3C3D3E3F read back from the "
                              "disk records."),
              std::string::npos)
        << log_text();
}

TEST_F(KovabdProcess, SigintStopsItToo)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(kill(pid_, SIGINT), 0);
    std::optional<int> end = wait_end();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << *end;
    struct stat status {};
    EXPECT_NE(stat(node().c_str(), &status), 0);
}

// A node path held by something that is not a socket: the start fails and
// the process ends non-zero, leaving the file alone.
TEST_F(KovabdProcess, FailedStartExitsNonZero)
{
    ASSERT_EQ(mkdir(temp_->join("run").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(temp_->join("run/talvek").c_str(), 0755), 0);
    std::ofstream(node()) << "not a socket";
    ASSERT_NO_FATAL_FAILURE(spawn());
    std::optional<int> end = wait_end();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) != 0) << *end;
    struct stat status {};
    ASSERT_EQ(stat(node().c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
}

// A caller that is not root is refused, by the node's mode and, where the
// mode lets it through, by the peer check; the registry is untouched.
TEST_F(KovabdProcess, NonRootCallerIsRefused)
{
    ASSERT_EQ(geteuid(), 0u) << "needs root to switch users";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(chmod(temp_->path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(temp_->join("run").c_str(), 0755), 0);
    ASSERT_EQ(chmod(temp_->join("run/talvek").c_str(), 0755), 0);
    struct Case {
        mode_t mode;
        int expected;
    } cases[] = {{0600, EACCES}, {0666, EPERM}};
    for (const Case& c : cases) {
        ASSERT_EQ(chmod(node().c_str(), c.mode), 0);
        const int status = talvek::testing::run_as_plain_user([&] {
            const QXGUID pool = guid_of(1);
            return is_errno(qx_lpc_vp_bd_create_disk(&pool, "Intruder", 4096), c.expected) ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << "mode " << std::oct << c.mode;
    }
    EXPECT_EQ(device_count(), 0u);
}

// Callers that connect and say nothing (a flood of them) are held aside
// until they speak or their time runs out, each on a descriptor of its own,
// whatever soft limit kovabd was started with (here the 128 descriptors a
// small service account may get): a caller that asks is answered while
// every one of them is still connected.
TEST_F(KovabdProcess, IdleCallersDoNotKeepOthersWaiting)
{
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_GT(saved.rlim_max, 1024u);
    rlimit low = saved;
    low.rlim_cur = 128;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    spawn();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_NO_FATAL_FAILURE(start());

    constexpr int kIdle = 121;
    std::vector<talvek::UnixConnection> idle(kIdle);
    for (talvek::UnixConnection& c : idle)
        ASSERT_EQ(c.connect(node(), talvek::UnixClock::now() + 20s), 0);
    EXPECT_EQ(device_count(), 0u);
    // None of them was let go for the call: each is still open, unanswered.
    int open = 0;
    for (talvek::UnixConnection& c : idle) {
        std::uint8_t byte = 0;
        open += ::recv(c.fd(), &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }
    EXPECT_EQ(open, kIdle);
}

// Blocks that do not hold what they announce are answered with QX_CODE_INVALID_ARGUMENT and a
// warning each, and change nothing.
TEST_F(KovabdProcess, MalformedBlocksAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const QXGUID pool = guid_of(6);
    auto create = [&](std::uint32_t length) {
        return Bytes().guid(pool).u64(0).u32(length).zeros(4).u64(4096);
    };
    auto bsdname = [&](std::uint32_t capacity) { return Bytes().guid(pool).u64(0).u32(capacity).zeros(4); };
    auto named = [](std::uint32_t length) { return Bytes().u64(0).u32(length).zeros(4); };
    auto guid_block = [](std::uint32_t length) { return Bytes().u64(0).u32(length).zeros(16).zeros(4); };
    auto diskname = [](std::uint32_t length, std::uint32_t capacity) {
        return Bytes().u64(0).u32(length).zeros(4).u64(0).u32(capacity).zeros(4);
    };
    struct Case {
        const char* what;
        std::uint32_t id;
        std::vector<std::uint8_t> block;
    };
    const std::vector<Case> cases = {
        {"301 shorter than its layout", 301, Bytes().guid(pool).zeros(23)},
        {"301 length 0", 301, create(0)},
        {"301 length 1025", 301, create(1025).zeros(1025)},
        {"301 name shorter than its length", 301, create(8).text("kovabd")},
        {"301 name longer than its length", 301, create(6).text("kovabd")},
        {"301 name without its NUL", 301, create(6).raw("Movies", 6)},
        {"302 short", 302, Bytes().zeros(15)},
        {"302 long", 302, Bytes().guid(pool).zeros(1)},
        {"303 capacity 0", 303, bsdname(0)},
        {"303 capacity 1025", 303, bsdname(1025).zeros(1025)},
        {"303 no room for the answer", 303, bsdname(16).zeros(15)},
        {"304 no room for the count", 304, Bytes().u64(0)},
        {"304 long", 304, Bytes().u64(0).zeros(5)},
        {"305 length 0", 305, named(0)},
        {"305 name without its NUL", 305, named(7).raw("kovabd0", 7)},
        {"305 size off by one", 305, named(8).text("kovabd0").zeros(1)},
        {"306 shorter than its layout", 306, Bytes().zeros(31)},
        {"306 length 1025", 306, guid_block(1025).zeros(1025)},
        {"306 name without its NUL", 306, guid_block(3).raw("sda", 3)},
        {"307 length 0", 307, diskname(0, 8).zeros(8)},
        {"307 capacity 0", 307, diskname(8, 0).text("kovabd0")},
        {"307 name without its NUL", 307, diskname(7, 8).raw("kovabd0", 7).zeros(8)},
        {"307 no room for the answer", 307, diskname(8, 8).text("kovabd0").zeros(7)},
        {"308 short", 308, Bytes().guid(pool).zeros(7)},
    };
    int mib[2];
    ASSERT_EQ(qx_lpc_mac_get_id("kovabd", mib), qx_success());
    for (const Case& c : cases) {
        std::vector<std::uint8_t> block = c.block;
        qx_result result = qx_lpc_client_call(mib, c.id, QX_LPC_MEMTYPE_CALLER, block.data(), block.size());
        EXPECT_TRUE(is(result, true, QX_CODE_INVALID_ARGUMENT)) << c.what << ": 0x" << std::hex << result;
        EXPECT_EQ(qx_result_source_of(result), 1u) << c.what << ": made by kovabd";
        EXPECT_EQ(block, c.block) << c.what << ": answered unchanged";
    }
    EXPECT_EQ(device_count(), 0u);

    std::string log = log_text();
    std::size_t warnings = 0;
    for (std::size_t at = log.find("; W(01); Argument block of "); at != std::string::npos;
         at = log.find("; W(01); Argument block of ", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, cases.size()) << log;
}

} // namespace

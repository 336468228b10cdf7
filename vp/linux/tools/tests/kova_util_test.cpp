// kova.util against a real kovabd in a temporary root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "plain_user.h"
#include "platform/paths.h"
#include "qx/qx_guid.h"
#include "temp_root.h"
#include "tools_test_util.h"
#include "vp_bd/vp_bd_lpc.h"

namespace {

using namespace std::chrono_literals;
using namespace tools_test;

// What one finished run left: its exit status and the whole of both output streams.
struct UtilRun {
    int status;
    std::string out, err;
};

// Gives each test its own temporary root. The daemon is not started by SetUp(), so a test can also
// run the tool without it; start_kovabd() must come before anything that needs a disk.
class KovaUtil : public ::testing::Test {
  protected:
    void SetUp() override { temp_.emplace(); }
    void TearDown() override
    {
        // The daemon has to be gone before its root is removed. It gets SIGTERM first, and SIGKILL
        // when waiting for it yields nothing; -1 means that it was never started.
        if (kovabd_ > 0) {
            kill(kovabd_, SIGTERM);
            if (!wait_for(kovabd_)) {
                kill(kovabd_, SIGKILL);
                waitpid(kovabd_, nullptr, 0);
            }
        }
        temp_.reset();
    }

    void start_kovabd()
    {
        kovabd_ = spawn({KOVABD_PROGRAM}, temp_->join("kovabd.out"), temp_->join("kovabd.err"));
        ASSERT_GT(kovabd_, 0);
        std::string node = talvek::path_of(talvek::PathKind::Run, "talvek_kovabd.lpc");
        struct stat status {};
        // Polls every 10 ms for up to 20 s until the node exists, since the client below can only
        // connect once the daemon serves it. The assertions here leave just this function, so
        // callers wrap it in ASSERT_NO_FATAL_FAILURE.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (stat(node.c_str(), &status) != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "kovabd never served its node";
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(qx_failed(qx_lpc_vp_bd_client_init()));
    }

    // kova.util with `args`; as user 65534 when `nobody`.
    UtilRun run(const std::vector<std::string>& args, bool nobody = false)
    {
        std::string out = temp_->join("util.out"), err = temp_->join("util.err");
        // The plain-user branch opens the files without O_TRUNC, so text of an earlier, longer run
        // would otherwise remain behind the new output.
        unlink(out.c_str());
        unlink(err.c_str());
        std::vector<std::string> argv{KOVA_UTIL_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t pid = -1;
        if (!nobody) {
            pid = spawn(argv, out, err);
        } else {
            // These pointers lead into the strings of argv, which must neither change nor go away
            // until the child has called execv().
            std::vector<char*> raw;
            for (std::string& arg : argv)
                raw.push_back(arg.data());
            raw.push_back(nullptr);
            // Opened by root: the plain user may not write in the test's folder.
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            pid = talvek::testing::start_as_plain_user([&] {
                // The copies on 1 and 2 do not inherit close-on-exec, so they survive execv()
                // while o and e are closed by it. The 99 is reached only when execv() fails.
                dup2(o, 1);
                dup2(e, 2);
                execv(raw[0], raw.data());
                return 99;
            });
            close(o);
            close(e);
        }
        // A braced list is evaluated from left to right, so the process has ended before its
        // output files are read.
        return {exit_code(wait_for(pid)), slurp(out), slurp(err)};
    }

    std::string log() const { return slurp(temp_->join("var/log/kova.util.log")); }

    // Optional, so that TearDown() decides when the root goes away: after the daemon has stopped.
    std::optional<talvek::testing::TempRoot> temp_;
    pid_t kovabd_ = -1;
};

TEST_F(KovaUtil, AnswersEachOptionForPoolDisksAndOthers)
{
    ASSERT_NO_FATAL_FAILURE(start_kovabd());
    QXGUID guid{};
    // Gives the bytes A0 to AF, each one different, so a swapped or dropped byte would show in the
    // text expected from "-k".
    for (int i = 0; i < 16; ++i)
        guid.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    ASSERT_FALSE(qx_failed(qx_lpc_vp_bd_create_disk(&guid, "Movies & Music", 1 << 20)));

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // An exit status keeps only 8 bits, so 255, 253 and 252 are how -1, -3 and -4 would arrive.
    // "-y" and "-n" expect the same sentence, but on standard output for the first and on standard
    // error for the second.
    const Case cases[] = {
        {{"-p", "kovabd0"}, 255, "Movies & Music", ""},
        {{"-k", "kovabd0", "ignored"}, 253, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF", ""},
        {{"-p", "kovabd7"}, 252, "", ""},
        {{"-k", "disk0"}, 252, "", ""},
        {{"-y", "disk0"}, 253, "This is a Talvek Volume.\n", ""},
        {{"-n", "disk0"}, 253, "", "This is a Talvek Volume.\n"},
        {{"-q", "disk0"}, 0, "", ""},
        {{"-p"}, 1, "", ""},
        {{"-P", "kovabd0"}, 1, "", ""},
        {{}, 1, "", ""},
    };
    for (const Case& c : cases) {
        UtilRun result = run(c.args);
        // The case without arguments has no first word to name it by in a failure message.
        std::string name = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(result.status, c.status) << name;
        EXPECT_EQ(result.out, c.out) << name;
        EXPECT_EQ(result.err, c.err) << name;
    }

    // Read once after the loop, as the log gathers the lines of all the cases. Entries ending in
    // "0x" stop before the result code, so the test does not depend on its value.
    std::string text = log();
    for (const std::string& line : {
             std::string("; F(01); Probing 'kovabd0'; handle_probe()"),
             std::string("; F(01); Volume name: 'Movies & Music'; handle_probe()"),
             std::string("; F(01); GUID: A0A1A2A3A4A5A6A7A8A9AAABACADAEAF; handle_get_guid()"),
             std::string("; W(01); Failed to get volume name for device 'kovabd7'. Result is 0x"),
             std::string("; W(01); Failed to get volume guid for device 'disk0'. Result is 0x"),
             std::string("; F(01); Checking whether 'disk0' is clean; handle_is_clean()"),
             std::string("; F(01); Unrecognized invocation:; main()"),
             std::string("; F(01);   '" KOVA_UTIL_PROGRAM "'; main()"),
             std::string("; F(01);   '-p'; main()"),
             std::string("  vputil:"),
         })
        EXPECT_TRUE(contains(text, line)) << line << "\n" << text;
}

TEST_F(KovaUtil, EndsWithOneWithoutRootOrKovabd)
{
    // No daemon runs in this test. The plain user's run comes first because the log must still be
    // empty afterwards, and the second run, made as root, writes to it.
    UtilRun nobody = run({"-p", "kovabd0"}, true);
    EXPECT_EQ(nobody.status, 1);
    EXPECT_EQ(nobody.err, "Only root can invoke me\n");
    EXPECT_EQ(nobody.out, "");
    EXPECT_EQ(log(), "") << "nothing is logged before the root check";

    // Uses "-q", which ends with 0 for a device that is not a pool disk when the daemon runs, so
    // the 1 here comes from the failed client start.
    UtilRun alone = run({"-q", "kovabd0"});
    EXPECT_EQ(alone.status, 1) << "the client cannot start without kovabd";
    EXPECT_TRUE(contains(log(), "; W(01); qx_lpc_vp_bd_client_init() failed. Result is 0x")) << log();
}

} // namespace

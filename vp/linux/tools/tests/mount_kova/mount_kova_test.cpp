// The pool mount helper: its command line in mount(8)'s forms, and the
// program against a loopback service whose bodies record the mount request.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../tools_test_util.h"
#include "loopback.h"
#include "platform/paths.h"
#include "rpc_runtime.h"
#include "temp_root.h"
#include "tools/mount_kova_args.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_service_contract.h"
#include "vplib/vp_service_rpc.h"

namespace {

using namespace tools_test;
using talvek::tools::parse_mount_kova_args;

struct ArgsCase {
    std::vector<std::string> args;
    int exit_status; // -1: ask the service
    bool force;
    std::string device, mount_point;
    char invalid_option;
};

TEST(MountKovaArgs, MountCommandLines)
{
    const ArgsCase cases[] = {
        // mount(8)'s order: positionals first, options after them.
        {{"/dev/kovabd0", "/Volumes/Media", "-o", "rw"}, -1, false, "/dev/kovabd0", "/Volumes/Media", 0},
        {{"/dev/kovabd0", "/Volumes/Media", "-o", "rw,force"}, -1, true, "/dev/kovabd0", "/Volumes/Media", 0},
        {{"-o", "force", "/dev/kovabd1", "/m"}, -1, true, "/dev/kovabd1", "/m", 0},
        {{"-oforce,noatime", "/dev/kovabd1", "/m"}, -1, true, "/dev/kovabd1", "/m", 0},
        {{"/dev/kovabd1", "-o", "ro", "/m", "-o", "x,force"}, -1, true, "/dev/kovabd1", "/m", 0},
        // Only the exact word sets the flag; other values are accepted.
        {{"/dev/kovabd1", "/m", "-o", "forced,noforce,rdonly"}, -1, false, "/dev/kovabd1", "/m", 0},
        {{"/dev/kovabd1", "/m", "-o", ",,"}, -1, false, "/dev/kovabd1", "/m", 0},
        {{"/dev/kovabd1", "/m", "-v", "-n", "-s", "-o", "rw"}, -1, false, "/dev/kovabd1", "/m", 0},
        {{"-vns", "/dev/kovabd1", "/m", "extra"}, -1, false, "/dev/kovabd1", "/m", 0},
        {{"--", "-odd", "/m"}, -1, false, "-odd", "/m", 0},
        // -f: pretend, exit 0 without asking the service.
        {{"/dev/kovabd1", "/m", "-f", "-o", "rw"}, 0, false, "/dev/kovabd1", "/m", 0},
        {{"-fv", "/dev/kovabd1", "/m"}, 0, false, "/dev/kovabd1", "/m", 0},
        // Refusals: usage and 22.
        {{"/dev/kovabd1"}, 22, false, "", "", 0},
        {{}, 22, false, "", "", 0},
        {{"-f", "/dev/kovabd1"}, 22, false, "", "", 0},
        {{"/dev/kovabd1", "/m", "-x"}, 22, false, "", "", 'x'},
        {{"-vr", "/dev/kovabd1", "/m"}, 22, false, "", "", 'r'},
        {{"/dev/kovabd1", "/m", "-o"}, 22, false, "", "", 0},
    };
    for (const ArgsCase& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += "[" + a + "]";
        SCOPED_TRACE(line);
        const auto parsed = parse_mount_kova_args(c.args);
        EXPECT_EQ(parsed.exit_status, c.exit_status);
        EXPECT_EQ(parsed.usage, c.exit_status == 22);
        EXPECT_EQ(parsed.invalid_option, c.invalid_option);
        if (c.exit_status != 22) {
            EXPECT_EQ(parsed.force, c.force);
            EXPECT_EQ(parsed.device, c.device);
            EXPECT_EQ(parsed.mount_point, c.mount_point);
        }
    }
}

// What the service's bodies saw, and what MountPoolInternal answers.
struct Seen {
    static inline std::mutex lock;
    static inline std::string bsd_name, device, mount_point;
    static inline std::uint32_t flags = 0;
    static inline std::atomic<int> mounts{0};
    static inline std::atomic<qx_result> answer{0};
};

VP_POOL_HANDLE const kPool = reinterpret_cast<VP_POOL_HANDLE>(0x40);

class MountKovaProgram : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(runtime_.started());
        Seen::mounts = 0;
        Seen::answer = qx_success(0);
        bodies_.GetPoolByBSDName = [](const qx_char* name, VP_POOL_HANDLE* pool) {
            std::lock_guard hold(Seen::lock);
            Seen::bsd_name = name;
            *pool = kPool;
            return qx_success(0);
        };
        bodies_.MountPoolInternal = [](VP_POOL_HANDLE pool, const qx_char* device, const qx_char* point,
                                       std::uint32_t flags) {
            std::lock_guard hold(Seen::lock);
            Seen::device = device;
            Seen::mount_point = point;
            Seen::flags = flags;
            ++Seen::mounts;
            return pool == kPool ? Seen::answer.load() : qx_error(QX_CODE_UNEXPECTED);
        };
        // The helper finds the service at the service port plus the offset.
        for (int attempt = 0; attempt < 20 && server_ == nullptr; ++attempt) {
            const std::uint16_t port = talvek::testing::net::free_port();
            if (port <= talvek::kServicePort)
                continue;
            if (qx_succeeded(InitRPCServer(port, &bodies_, volpool_g_service_stubs, 0, &server_)))
                setenv("TALVEK_PORT_OFFSET", std::to_string(port - talvek::kServicePort).c_str(), 1);
        }
        ASSERT_NE(server_, nullptr);
    }
    void TearDown() override
    {
        if (server_ != nullptr)
            UninitRPCServer(server_);
        unsetenv("TALVEK_PORT_OFFSET");
    }

    struct Run {
        int status;
        std::string out, err;
    };
    Run run(std::vector<std::string> args, bool nobody = false)
    {
        const std::string out = temp_.join("helper.out"), err = temp_.join("helper.err");
        unlink(out.c_str());
        unlink(err.c_str());
        if (nobody)
            args.insert(args.begin(),
                        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        args.insert(args.begin() + (nobody ? 4 : 0), MOUNT_KOVA_PROGRAM);
        const pid_t pid = spawn(args, out, err);
        EXPECT_GT(pid, 0);
        const auto status = wait_for(pid, 30s);
        if (!status) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        return {exit_code(status), slurp(out), slurp(err)};
    }

    talvek::testing::TempRoot temp_;
    talvek::testing::RpcRuntime runtime_{"MOUNT_KOVA_TEST_LOG"};
    vp_service_bodies bodies_{};
    qx_rpc_server_handle server_ = nullptr;
};

TEST_F(MountKovaProgram, AsksTheServiceInMountsForm)
{
    const Run r = run({"/dev/kovabd3", "/Volumes/M\xC3\xBCsik", "-o", "rw,force"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::lock_guard hold(Seen::lock);
    EXPECT_EQ(Seen::bsd_name, "kovabd3");
    EXPECT_EQ(Seen::device, "/dev/kovabd3");
    EXPECT_EQ(Seen::mount_point, "/Volumes/M\xC3\xBCsik");
    EXPECT_EQ(Seen::flags, std::uint32_t{VP_MOUNT_FORCE});
    const std::string log = slurp(talvek::path_of(talvek::PathKind::Log, "mount_kova.log"));
    EXPECT_TRUE(contains(log, "Mounting: '/dev/kovabd3' on '/Volumes/M\xC3\xBCsik' succeeded.")) << log;
}

TEST_F(MountKovaProgram, ServiceFailuresBecomeStatuses)
{
    const struct {
        qx_result answer;
        int status;
    } cases[] = {
        {qx_error(QX_CODE_ACCESS_DENIED), 16},
        {qx_error(QX_CODE_WRONG_CREDENTIALS), 80},
        {qx_error(QX_CODE_NOT_FOUND), 22},
    };
    for (const auto& c : cases) {
        Seen::answer = c.answer;
        EXPECT_EQ(run({"/dev/kovabd0", "/m", "-o", "rw"}).status, c.status);
    }
    EXPECT_EQ(Seen::mounts, 3);
    // A device path outside /dev never reaches the mount.
    EXPECT_EQ(run({"kovabd0", "/m"}).status, 22);
    EXPECT_EQ(Seen::mounts, 3);
    const std::string log = slurp(talvek::path_of(talvek::PathKind::Log, "mount_kova.log"));
    EXPECT_TRUE(contains(log, "svc_MountPoolInternal() failed.")) << log;
}

TEST_F(MountKovaProgram, RefusalsAndPretendNeverMount)
{
    Run r = run({"/dev/kovabd0", "/m", "-f", "-o", "rw"});
    EXPECT_EQ(r.status, 0);
    r = run({"/dev/kovabd0"});
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.out, talvek::tools::kMountKovaUsage);
    r = run({"/dev/kovabd0", "/m", "-x"});
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.out, talvek::tools::kMountKovaUsage);
    EXPECT_EQ(Seen::mounts, 0);
}

TEST_F(MountKovaProgram, OnlyRootMayRunIt)
{
    const std::string log = talvek::path_of(talvek::PathKind::Log, "mount_kova.log");
    unlink(log.c_str());
    const Run r = run({"/dev/kovabd0", "/m"}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Only root can invoke me\n");
    EXPECT_EQ(r.out, "");
    EXPECT_NE(access(log.c_str(), F_OK), 0);
    EXPECT_EQ(Seen::mounts, 0);
}

} // namespace

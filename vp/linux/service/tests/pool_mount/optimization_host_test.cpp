// The optimization host end to end: `talvekcli /host_optimizations` as a real
// process beside the real service, kova and kovabd, optimizing a mounted
// pool of tmpfs members through its RPC server on 127.0.0.1.
#include <sys/file.h>
#include <sys/wait.h>

#include <cstring>

#include <atomic>
#include <map>
#include <optional>
#include <set>

#include <wx/init.h>
#include <wx/utils.h>

#include "plain_user.h"
#include "pool_mount_fixture.h"
#include "qx/qx_le.h"
#include "vplib/vp_client.h"
#include "vplib_client_testing/other_busy_mark.h"
#include "vpopt/vpopt_host_clients.h"
#include "vpopt/vpopt_optimization_client.h"
#include "vpopt/vpopt_optimization_rpc.h"

namespace talvek::testing::pool_mount {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFiles = 1500;

std::string contents_for(std::size_t index)
{
    std::string text(2000 + (index * 37) % 6000, 0);
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + (index + i) % 26);
    return text;
}

class OptimizationHost : public PoolMountFixture {
  protected:
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__)
        // The host's runs are wx threads; their start and end happen in wx's
        // own code, which is not built for TSan, so every run reports there.
        GTEST_SKIP() << "the host's wx threads are invisible to TSan";
#endif
        PoolMountFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(use_client_api("32m", members_.size()));
        // Every file on the second member: fill-up moves them to the first.
        for (std::size_t i = 0; i < kFiles; ++i) {
            const std::string relative = "d" + std::to_string(i % 6) + "/f" + std::to_string(i);
            expected_[relative] = contents_for(i);
            fs::create_directories(fs::path(members_[1] + "/" + relative).parent_path());
            std::ofstream(members_[1] + "/" + relative, std::ios::binary) << expected_[relative];
        }
        pool_ = make_pool("Pool", 2);
        ASSERT_TRUE(qx_succeeded(vp_rpc_SetPoolStrategy(ctx_, pool_, VP_POOL_STRATEGY_FILL_UP)));
        // A new member's optimization limit is 0 %: room for nothing.
        void* member = nullptr;
        while (VP::svc_GetVolumeFromPool(pool_, &member) && member != nullptr)
            ASSERT_TRUE(VP::svc_SetVolumeOptimizationLimit(member, 90));
        ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool_, 0))) << user_log();
        idle_ = make_pool("Idle", 0);
        add_member(idle_, 2);
        // After the fixture moved the ports.
        client_ = std::make_unique<VP_OPT::OptimizationClient>();
    }
    void TearDown() override
    {
        // A host still running ends before the service it calls.
        if (const pid_t pid = host_pid(); pid > 0)
            kill(pid, SIGKILL);
        host_.reset();
        client_.reset();
        PoolMountFixture::TearDown();
    }

    std::string token_path() const
    {
        return talvek::path_of(talvek::PathKind::Run,
                               ("TalvekCmdLineTool" + wxGetUserId() + "OptimizationServer").utf8_string());
    }
    // The pid in the token while a process holds it, else 0.
    pid_t host_pid() const
    {
        const int fd = open(token_path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 0;
        pid_t pid = 0;
        if (flock(fd, LOCK_SH | LOCK_NB) != 0)
            pid = static_cast<pid_t>(std::atol(read_text(token_path()).c_str()));
        close(fd);
        return pid;
    }
    void start_host()
    {
        host_ = std::make_unique<Process>(TALVEKCLI_PROGRAM, root_.join("host.out"),
                                          std::vector<std::string>{"/host_optimizations"});
        ASSERT_TRUE(host_->started());
        ASSERT_TRUE(eventually([&] { return host_pid() > 0; })) << read_text(root_.join("host.out"));
    }
    unsigned busy() const
    {
        unsigned status = 99;
        EXPECT_TRUE(VP::svc_PoolBusyListQuery(pool_, status));
        return status;
    }
    std::uint32_t start(const char* name)
    {
        std::uint32_t result = 0;
        EXPECT_TRUE(client_->SendStartOptimizationCommand(name, result));
        return result;
    }
    std::uint32_t stop(const char* name)
    {
        std::uint32_t result = 0;
        EXPECT_TRUE(client_->SendStopOptimizationCommand(name, result));
        return result;
    }
    // Waits until `done` answers true for as long as the run moves files onto
    // the first member: the run's length scales with the machine's load, so
    // only two minutes without a move (or a run that never starts) is a hang.
    template <typename Done> bool while_files_arrive(Done done)
    {
        std::size_t arrived = files_on_first();
        auto moved = std::chrono::steady_clock::now();
        while (!done()) {
            if (std::chrono::steady_clock::now() - moved > std::chrono::minutes(2))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (const std::size_t now = files_on_first(); now != arrived) {
                arrived = now;
                moved = std::chrono::steady_clock::now();
            }
        }
        return true;
    }
    // An optimization run inside the tool: its output (both streams) and
    // status. The tool is reaped once it has exited, which takes as long as
    // its run moves files.
    std::pair<std::string, int> run_in_tool(const std::string& out, const char* pool)
    {
        Process starter(OPTIMIZATION_STARTER_PROGRAM, out, {"--run", pool});
        EXPECT_TRUE(while_files_arrive([&] {
            siginfo_t info{};
            return waitid(P_PID, starter.pid(), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
        }));
        const int status = starter.wait();
        return {read_text(out), status};
    }
    std::size_t files_on_first() const
    {
        std::size_t count = 0;
        std::error_code ec;
        for (const auto& [relative, text] : expected_)
            count += fs::exists(members_[0] + "/" + relative, ec) ? 1 : 0;
        return count;
    }
    // Every file once, whole, on one member; how many are on the first.
    std::size_t check_files_whole_and_single()
    {
        std::size_t on_first = 0;
        for (const auto& [relative, text] : expected_) {
            int copies = 0;
            for (std::size_t m = 0; m < 2; ++m) {
                const std::string path = members_[m] + "/" + relative;
                if (!fs::exists(path))
                    continue;
                ++copies;
                on_first += m == 0 ? 1 : 0;
                EXPECT_EQ(read_text(path), text) << path;
            }
            EXPECT_EQ(copies, 1) << relative;
        }
        return on_first;
    }

    wxInitializer wx_;
    std::map<std::string, std::string> expected_;
    VP_POOL_HANDLE pool_ = nullptr;
    VP_POOL_HANDLE idle_ = nullptr;
    std::unique_ptr<Process> host_;
    std::unique_ptr<VP_OPT::OptimizationClient> client_;
};

TEST_F(OptimizationHost, StartsAndStopsRunsAndEndsAfterTheLast)
{
    // A client announced before the host is looked for: however late its
    // first start comes, the host is still there to answer it.
    std::optional<VP_OPT::HostClientPresence> presence(std::in_place);
    start_host();
    // A late start, as on a loaded machine: the host, with nothing to run,
    // would have ended by now without the announced client.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(client_->IsOk());
    ASSERT_EQ(start("Pool"), qx_success(QX_CODE_RECHECKED)) << read_text(root_.join("host.out"));
    EXPECT_EQ(start("Pool"), qx_error(QX_CODE_POOL_OPTIMIZING));
    EXPECT_EQ(start("Nowhere"), qx_error(QX_CODE_NOT_FOUND));
    EXPECT_EQ(start("Idle"), qx_error(QX_CODE_POOL_NOT_MOUNTED));
    EXPECT_EQ(stop("Idle"), qx_error(QX_CODE_NOT_OPTIMIZING));
    // The stop answers once the run's thread has gone: its busy mark too.
    EXPECT_EQ(stop("Pool"), qx_success(QX_CODE_RECHECKED));
    EXPECT_EQ(busy(), VP_POOL_NOT_BUSY);
    EXPECT_EQ(stop("Pool"), qx_error(QX_CODE_NOT_OPTIMIZING));
    check_files_whole_and_single();

    // A run left alone: the host stays while it lasts and ends after it.
    ASSERT_EQ(start("Pool"), qx_success(QX_CODE_RECHECKED));
    presence.reset();
    ASSERT_TRUE(while_files_arrive([&] {
        // The token first: a host that has let go of it has ended, and its
        // run's busy mark went before.
        EXPECT_TRUE(host_pid() > 0 || busy() == VP_POOL_NOT_BUSY);
        return busy() == VP_POOL_NOT_BUSY;
    }));
    EXPECT_EQ(host_->wait(), 0) << read_text(root_.join("host.out"));
    EXPECT_GT(check_files_whole_and_single(), 0u) << user_log() << read_text(root_.join("var/log/vpcli.log"));
}

TEST_F(OptimizationHost, MalformedRequestsAndOtherUsersStartNothing)
{
    std::optional<VP_OPT::HostClientPresence> presence(std::in_place);
    start_host();
    qx_rpc_parameters* context = nullptr;
    ASSERT_TRUE(qx_succeeded(
        RpcCreateContext(0x7F000001u, talvek::port_of(talvek::kOptimizationPort), 20000, &context)));
    // The name's bytes without the NUL its length counts, a length alone,
    // and a name whose NUL is missing although the length matches.
    std::vector<std::vector<std::uint8_t>> requests;
    for (auto [length, body] :
         {std::pair<std::uint64_t, std::string_view>{5, "Pool"}, {4, "Pool"}, {0, ""}}) {
        std::vector<std::uint8_t> bytes(8 + body.size());
        qx_put_le64(bytes.data(), length);
        std::memcpy(bytes.data() + 8, body.data(), body.size());
        requests.push_back(bytes);
    }
    requests.push_back({1, 2, 3});
    for (const auto& request : requests) {
        for (std::uint32_t function :
             {VP_OPT::kStartOptimizationFunction, VP_OPT::kStopOptimizationFunction}) {
            void* input = nullptr;
            ASSERT_TRUE(qx_succeeded(qx_rpc_memory_allocate(&input, request.size())));
            std::memcpy(input, request.data(), request.size());
            void* reply = nullptr;
            std::uint32_t reply_size = 0;
            const qx_result r =
                qx_rpc_call(context, function, nullptr, 0, input, static_cast<std::uint32_t>(request.size()),
                            nullptr, 0, 0, &reply, &reply_size, nullptr, nullptr, 0);
            qx_rpc_memory_deallocate(input);
            qx_rpc_memory_deallocate(reply);
            EXPECT_TRUE(qx_is_code(r, QX_CODE_SERVER_MARSHALING)) << std::hex << r;
        }
    }
    RpcCloseContext(context);
    EXPECT_EQ(busy(), VP_POOL_NOT_BUSY);

    // Not an administrator: the connection is closed before a frame is read.
    const std::uint16_t port = talvek::port_of(talvek::kOptimizationPort);
    EXPECT_EQ(talvek::testing::run_as_plain_user([port] {
                  auto connection = talvek::testing::net::TcpConnection::connect_to(port);
                  return connection.valid() && connection.closed_within(std::chrono::seconds(20)) ? 0 : 1;
              }),
              0);
    EXPECT_EQ(busy(), VP_POOL_NOT_BUSY);
    // Nothing was started, so the host ends on its own once its client is gone.
    presence.reset();
    EXPECT_EQ(host_->wait(), 0) << read_text(root_.join("host.out"));
}

// The tool's background start, run by the starter (talvekcli with a way in):
// it brings up a host of its own when none runs. Its exit status.
int start_in_background(const std::string& out)
{
    Process starter(OPTIMIZATION_STARTER_PROGRAM, out, {"--start", "Pool"});
    return starter.wait(std::chrono::seconds(60));
}

// The dispatcher on a command of `type` for `pool`: its output (both
// streams) and exit status.
std::pair<std::string, int> dispatch(const std::string& out, int type, const char* pool)
{
    Process starter(OPTIMIZATION_STARTER_PROGRAM, out, {"--command", std::to_string(type), pool});
    const int status = starter.wait(std::chrono::seconds(60));
    return {read_text(out), status};
}

std::size_t files_under(const std::string& root)
{
    std::size_t count = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        count += it->is_regular_file(ec) ? 1 : 0;
    return count;
}

TEST_F(OptimizationHost, BackgroundStartBringsUpAHostAndAKilledRunIsRecovered)
{
    ASSERT_EQ(host_pid(), 0);
    char answer[32];
    std::snprintf(answer, sizeof answer, "1 %08x\n", static_cast<unsigned>(qx_success(QX_CODE_RECHECKED)));
    ASSERT_EQ(start_in_background(root_.join("starter.out")), 0) << read_text(root_.join("starter.out"));
    EXPECT_EQ(read_text(root_.join("starter.out")), answer);
    const pid_t host = host_pid();
    ASSERT_GT(host, 0);

    // Killed while it moves files: every file still has a whole copy (a
    // move cut short may leave a partial one beside it).
    ASSERT_TRUE(while_files_arrive([&] { return files_under(members_[0] + "/d0") > 0; }));
    ASSERT_EQ(kill(host, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return host_pid() == 0; }));
    for (const auto& [relative, text] : expected_)
        EXPECT_TRUE(read_text(members_[0] + "/" + relative) == text ||
                    read_text(members_[1] + "/" + relative) == text)
            << relative;

    // Once its busy mark has expired, the next run recovers what the killed
    // one left and finishes: every file once, whole, nothing else.
    ASSERT_TRUE(eventually([&] { return busy() == VP_POOL_NOT_BUSY; }));
    ASSERT_EQ(start_in_background(root_.join("starter2.out")), 0) << read_text(root_.join("starter2.out"));
    EXPECT_EQ(read_text(root_.join("starter2.out")), answer);
    ASSERT_TRUE(while_files_arrive([&] { return host_pid() == 0; }));
    EXPECT_EQ(check_files_whole_and_single(), kFiles);
    std::error_code ec; // the moves may have emptied and removed a folder
    for (const std::string& member : {members_[0], members_[1]})
        for (int d = 0; d < 6; ++d)
            for (const auto& entry : fs::directory_iterator(member + "/d" + std::to_string(d), ec))
                EXPECT_TRUE(expected_.count("d" + std::to_string(d) + "/" + entry.path().filename().string()))
                    << entry.path();
}

TEST_F(OptimizationHost, DispatcherRefusesStartsAndReportsStops)
{
    const std::string out = root_.join("dispatch.out");
    const std::string refused = "Optimization of pool \"Pool\" will not be started:\n"
                                "- Talvek does not support optimizations.\n";
    EXPECT_EQ(dispatch(out, 5, "Pool"), std::make_pair(refused, 1));
    EXPECT_EQ(dispatch(out, 7, "Pool"), std::make_pair(refused, 1));
    EXPECT_EQ(host_pid(), 0);
    EXPECT_EQ(busy(), VP_POOL_NOT_BUSY);

    EXPECT_EQ(dispatch(out, 6, "Pool"),
              std::make_pair(std::string("Cannot stop optimization of pool \"Pool\"\n"
                                         "- The pool is not being optimized at the moment\n"),
                             0));
    EXPECT_EQ(dispatch(out, 6, "Nowhere"),
              std::make_pair(std::string("Cannot stop optimization of pool \"Nowhere\"\n"
                                         "- No pool with such name exists\n"),
                             0));

    {
        VP_OPT::HostClientPresence presence;
        start_host();
        ASSERT_EQ(start("Pool"), qx_success(QX_CODE_RECHECKED));
    }
    EXPECT_EQ(dispatch(out, 6, "Pool"),
              std::make_pair(std::string("Optimization of pool \"Pool\" stopped\n"), 0));
    EXPECT_EQ(busy(), VP_POOL_NOT_BUSY);
    EXPECT_EQ(host_->wait(), 0) << read_text(root_.join("host.out"));
}

TEST_F(OptimizationHost, RunInsideTheToolWaitsForItsEnd)
{
    const std::string out = root_.join("run.out");
    EXPECT_EQ(run_in_tool(out, "Nowhere"),
              std::make_pair(std::string("Cannot start optimization of pool \"Nowhere\":\n"
                                         "- No pool with such name exists\n"),
                             0));
    EXPECT_EQ(
        run_in_tool(out, "Idle"),
        std::make_pair(
            std::string("Cannot start optimization of pool \"Idle\":\n- The pool is not mounted\n"), 0));
    // Busy elsewhere: the thread made for it never runs and is given up. The
    // other run renews its mark (the service forgets one 5 s after its last
    // renewal, however slow the tool); a renewal that finds no mark means
    // the tool took it away.
    VP::client_testing::OtherBusyMark holder(pool_);
    ASSERT_TRUE(VP::svc_PoolBusyListAdd(pool_, VP_POOL_BUSY_OPTIMIZING));
    ASSERT_EQ(holder.Start(), 0);
    EXPECT_EQ(run_in_tool(out, "Pool"),
              std::make_pair(std::string("Cannot start optimization of pool \"Pool\":\n"
                                         "- The pool is already being optimized\n"),
                             1));
    holder.Stop();
    EXPECT_FALSE(holder.Taken());
    ASSERT_TRUE(VP::svc_PoolBusyListRemove(pool_));
    EXPECT_EQ(check_files_whole_and_single(), 0u);

    EXPECT_EQ(run_in_tool(out, "Pool"),
              std::make_pair(std::string("Starting optimization of pool \"Pool\"\n"
                                         "Optimization of pool \"Pool\" completed\n"),
                             0));
    EXPECT_EQ(busy(), VP_POOL_NOT_BUSY);
    EXPECT_EQ(check_files_whole_and_single(), kFiles);
}

} // namespace
} // namespace talvek::testing::pool_mount

// talvekcli's mount, dismount, mountall and dismountall run as the built
// program against the real service (see pool_mount_fixture.h), with the
// fake window application counting the RefreshUI requests the tool sends.
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

#include "child_program.h"
#include "pool_mount_fixture.h"

namespace talvek::testing::pool_mount {
namespace {

// One run of the tool and all it must show: output, errors, status and
// the window application's refreshes.
struct CliStep {
    // What follows the program name: run_steps puts TALVEKCLI_PROGRAM in front.
    std::vector<std::string> args;
    std::string out, err;
    // Checked apart from `err`, since error text does not imply a failing status: mounting a pool
    // that is already mounted prints an error and still exits with 0.
    int status;
    // Refreshes caused by this run alone, not a running total: steps that expect 1 are followed by
    // steps that expect 0.
    int refreshes;
};

// Whether a connection to `port` on this machine holds received bytes nobody
// has read yet (the kernel's socket tables, IPv4 and IPv6).
bool bytes_wait_at(std::uint16_t port)
{
    // A socket is listed in the table of its own address family, so both are read. A table that
    // cannot be opened simply yields no lines.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            // The fifth column holds two hexadecimal byte counts, "tx:rx": sent but not yet
            // acknowledged, then received but not yet read.
            fields >> slot >> local >> remote >> state >> queues;
            const std::size_t colon = local.rfind(':');
            const std::size_t split = queues.find(':');
            // State 01 is an established connection. The listening socket must be left out,
            // because its receive count is the number of connections waiting to be accepted, not
            // bytes.
            if (colon == std::string::npos || split == std::string::npos || state != "01")
                continue;
            // Ports are in hexadecimal: a local field of "0100007F:216B" gives 0x216B, which is
            // 8555. Matching the local side picks the service's end of the connection; at the
            // tool's end the same port stands in the remote column.
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port &&
                std::stoul(queues.substr(split + 1), nullptr, 16) > 0)
                return true;
        }
    }
    return false;
}

// Runs the tool step by step against the fixture's service and compares the four results of each
// run. Tests set pools up over RPC, drive the tool through run_steps, then check the mount table
// and the members' hide option independently of what the tool printed.
class TalvekcliMountEndToEnd : public PoolMountFixture {
  protected:
    void SetUp() override
    {
        PoolMountFixture::SetUp();
        // A skip or a fatal failure in the base set-up only returns from that function, so it has
        // to be looked for here before anything more is started.
        if (IsSkipped() || HasFatalFailure())
            return;
        start_fake_gui();
    }
    void run_steps(const std::vector<CliStep>& steps)
    {
        for (const CliStep& step : steps) {
            std::string command;
            for (const std::string& arg : step.args)
                command += arg + " ";
            // Names the command in each failure message, as all steps share the same EXPECT lines.
            SCOPED_TRACE(command);
            std::vector<std::string> argv{TALVEKCLI_PROGRAM};
            argv.insert(argv.end(), step.args.begin(), step.args.end());
            const ProgramRun r = run_program(argv, root_.path(), std::chrono::seconds(120));
            EXPECT_EQ(r.out, step.out);
            EXPECT_EQ(r.err, step.err);
            EXPECT_EQ(r.status, step.status);
            // Read after the tool has exited and once per step, so that one step's refreshes are
            // not counted for the next.
            EXPECT_EQ(refreshes(), step.refreshes);
        }
    }
    bool mounted(const char* name) const
    {
        std::vector<talvek::MountEntry> mounts;
        // Also false when the mount table cannot be read.
        return talvek::read_mountinfo(&mounts) && find_mount(mounts, volumes(name)) != nullptr;
    }
    // A pool over the members of `indexes`.
    VP_POOL_HANDLE pool_over(const char* name, std::initializer_list<std::size_t> indexes)
    {
        // Indexes count from 0 into members_, while the tool numbers a pool's volumes from 1. An
        // empty list leaves a pool without members.
        VP_POOL_HANDLE pool = make_pool(name, 0);
        for (std::size_t index : indexes)
            add_member(pool, index);
        return pool;
    }
};

TEST_F(TalvekcliMountEndToEnd, MountAndDismountOnePool)
{
    pool_over("Media", {0});
    // The repeated mount is refused with a message but status 0, and without a refresh because
    // nothing changed.
    run_steps({
        {{"/mount", "Media"}, "Pool \"Media\" mounted successfully\n", "", 0, 1},
        {{"/mount", "Media"}, "", "Cannot mount pool \"Media\"\n- The pool is already mounted\n", 0, 0},
    });
    EXPECT_TRUE(mounted("Media"));
    EXPECT_TRUE(talvek::service::mount_has_hide_option(members_[0].c_str()));
    // Being dismounted already gives status 0, an unknown name gives 1. Pool names are
    // case-sensitive, so "media" does not find "Media", and options may start with "-" as well as
    // "/".
    run_steps({
        {{"/dismount", "Media"}, "Pool \"Media\" dismounted successfully\n", "", 0, 1},
        {{"-dismount", "Media"}, "", "Cannot dismount pool \"Media\"\n- The pool is not mounted\n", 0, 0},
        {{"/mount", "media"}, "", "Cannot mount pool \"media\"\n- No pool with such name exists\n", 1, 0},
        {{"/dismount", "Nowhere"},
         "",
         "Cannot dismount pool \"Nowhere\"\n- No pool with such name exists\n",
         1,
         0},
    });
    EXPECT_FALSE(mounted("Media"));
    EXPECT_FALSE(talvek::service::mount_has_hide_option(members_[0].c_str()));
    EXPECT_EQ(disk_count(), 0u);
}

TEST_F(TalvekcliMountEndToEnd, RemovingTheLastMemberOfAMountedPoolDismountsIt)
{
    pool_over("Media", {});
    run_steps({
        {{"/volumeadd", "Media", members_[0]},
         "Volume " + members_[0] + " added successfully to pool Media.\n",
         "",
         0,
         1},
        {{"/volumeadd", "Media", members_[1]},
         "Volume " + members_[1] + " added successfully to pool Media.\n",
         "",
         0,
         1},
        {{"/mount", "Media"}, "Pool \"Media\" mounted successfully\n", "", 0, 1},
        {{"/volumeremove", "Media", "2"}, "Volume 2 removed from pool Media\n", "", 0, 1},
    });
    EXPECT_TRUE(mounted("Media"));
    EXPECT_FALSE(talvek::service::mount_has_hide_option(members_[1].c_str()));
    struct stat st {};
    // The mount table alone would still list a pool whose file system had stopped answering; stat
    // has to reach it.
    EXPECT_EQ(::stat(volumes("Media").c_str(), &st), 0) << strerror(errno);
    // No dismount is asked for here: taking out the last volume must end the mount by itself,
    // which the closing /dismount confirms.
    run_steps({{{"/volumeremove", "Media", "1"}, "Volume 1 removed from pool Media\n", "", 0, 1}});
    EXPECT_FALSE(mounted("Media"));
    EXPECT_FALSE(talvek::service::mount_has_hide_option(members_[0].c_str()));
    EXPECT_EQ(disk_count(), 0u);
    run_steps(
        {{{"/dismount", "Media"}, "", "Cannot dismount pool \"Media\"\n- The pool is not mounted\n", 0, 0}});
}

TEST_F(TalvekcliMountEndToEnd, AMissingMemberIsRefusedAndPassedOverByMountAll)
{
    pool_over("Media", {0});
    pool_over("Half", {1, 2});
    // Detaches the third member's own mount, leaving pool Half with one of its two members.
    ASSERT_EQ(umount2(members_[2].c_str(), MNT_DETACH), 0);
    run_steps({
        {{"/mount", "Half"},
         "",
         "Cannot mount pool \"Half\"\n- One or more pool members are missing\n",
         1,
         0},
        {{"/mountall"}, "All pools mounted successfully\n", "", 0, 1},
    });
    EXPECT_TRUE(mounted("Media"));
    EXPECT_FALSE(mounted("Half"));
    // The commands for all pools send a refresh even when they find nothing to do.
    run_steps({
        // Media is mounted, Half still lacks a member.
        {{"/mountall"}, "There are currently no pools for mounting\n", "", 0, 1},
        {{"/dismountall"}, "All pools dismounted successfully\n", "", 0, 1},
        {{"/dismountall"}, "There are currently no pools for dismounting\n", "", 0, 1},
    });
    EXPECT_FALSE(mounted("Media"));
    EXPECT_EQ(disk_count(), 0u);
}

TEST_F(TalvekcliMountEndToEnd, DismountAllWithABusyPoolDismountsTheOthers)
{
    // One pool is made before the busy one and one after it, so a dismount of all that stopped at
    // the first failure would leave one of them mounted.
    pool_over("First", {0});
    VP_POOL_HANDLE busy = pool_over("Busy", {1});
    pool_over("Last", {2});
    run_steps({{{"/mountall"}, "All pools mounted successfully\n", "", 0, 1}});
    for (const char* name : {"First", "Busy", "Last"})
        ASSERT_TRUE(mounted(name)) << name;

    // The optimizer's heartbeat keeps the entry from expiring however slow the run.
    ASSERT_TRUE(qx_succeeded(vp_rpc_PoolBusyListAdd(ctx_, busy, VP_POOL_BUSY_OPTIMIZING)));
    std::atomic<bool> done{false};
    // The thread uses an RPC context of its own, not ctx_. Until `done` is set nothing here may
    // return early: the future's destructor waits for the thread, which loops until then.
    // run_steps only uses EXPECT, so it does come back.
    auto heartbeat = std::async(std::launch::async, [&] {
        qx_rpc_parameters* ctx = nullptr;
        if (qx_failed(RpcCreateContext(0x7F000001u, talvek::port_of(talvek::kServicePort),
                                       VP_SERVICE_RPC_TIMEOUT_MS, &ctx)))
            return;
        while (!done) {
            vp_rpc_PoolBusyListHeartbeat(ctx, busy);
            std::this_thread::sleep_for(500ms);
        }
        RpcCloseContext(ctx);
    });
    // Status 1 because one pool stayed mounted, yet one refresh because the others were
    // dismounted.
    run_steps({{{"/dismountall"}, "", "Error dismounting all pools\n", 1, 1}});
    // Must come before get(), which would otherwise never return. The heartbeat is over before the
    // busy entry is removed below.
    done = true;
    heartbeat.get();
    EXPECT_FALSE(mounted("First"));
    EXPECT_TRUE(mounted("Busy"));
    EXPECT_FALSE(mounted("Last"));

    EXPECT_TRUE(qx_succeeded(vp_rpc_PoolBusyListRemove(ctx_, busy)));
    run_steps({{{"/dismountall"}, "All pools dismounted successfully\n", "", 0, 1}});
    EXPECT_EQ(disk_count(), 0u);
}

TEST_F(TalvekcliMountEndToEnd, AMountWithoutADisownedMemberWarns)
{
    VP_POOL_HANDLE pool = pool_over("Shared", {0, 1});
    // The second member's identity now names another pool (bytes 16-31).
    const std::string identity = members_[1] + "/.VolumeGUID.vpg";
    std::string bytes = read_text(identity);
    ASSERT_GE(bytes.size(), 32u);
    // XOR with a non-zero value changes the byte whatever it was, so the identity can no longer
    // match this pool. The size check above keeps the index within the string.
    bytes[16] = static_cast<char>(bytes[16] ^ 0x5A);
    std::ofstream(identity, std::ios::binary | std::ios::trunc) << bytes;
    // The warning belongs to a successful mount: it goes to standard output, with status 0.
    run_steps({{{"/mount", "Shared"},
                "Pool \"Shared\" mounted successfully\n"
                "WARNING: Some of the pool members have been added to another pool (possibly on\n"
                "         another machine). Those members have been removed from the pool and\n"
                "         it has been mounted without them.\n",
                "",
                0,
                1}});
    EXPECT_TRUE(mounted("Shared"));
    // The disowned member is gone from the definition itself, not just left out of the mount: the
    // count falls from 2 to 1.
    std::uint32_t count = 0;
    EXPECT_TRUE(qx_succeeded(vp_rpc_GetNumberOfMembersInPool(ctx_, pool, &count)));
    EXPECT_EQ(count, 1u);
}

TEST_F(TalvekcliMountEndToEnd, DeleteRefusesAMountedPoolAndDeleteAllDismountsFirst)
{
    pool_over("Media", {0});
    pool_over("Other", {1});
    run_steps({
        {{"/mount", "Media"}, "Pool \"Media\" mounted successfully\n", "", 0, 1},
        {{"/delete", "Media"}, "", "Cannot delete pool Media\n- Pool is mounted\n", 1, 0},
    });
    EXPECT_TRUE(mounted("Media"));
    // Unlike /delete, which refused just above, this takes the mounted pool too.
    run_steps({{{"/deleteall"}, "All pools have been successfully deleted\n", "", 0, 1}});
    EXPECT_FALSE(mounted("Media"));
    EXPECT_EQ(disk_count(), 0u);
    VP_POOL_HANDLE left = nullptr;
    // With no pools left the call succeeds and yields a null handle.
    EXPECT_TRUE(qx_succeeded(vp_rpc_GetPool(ctx_, &left)));
    EXPECT_EQ(left, nullptr);
    EXPECT_FALSE(talvek::service::mount_has_hide_option(members_[0].c_str()));
    run_steps({{{"/deleteall"}, "There are no pools to be deleted\n", "", 0, 1}});
}

TEST_F(TalvekcliMountEndToEnd, AMemberAddedToAMountedPoolIsHidden)
{
    VP_POOL_HANDLE pool = pool_over("Media", {0});
    // The trailing slash is deliberate input: the tool repeats the path as typed, while the hide
    // option is looked up without it.
    const std::string added = members_[1] + "/";
    // Written straight to the member before it joins, so reading it through the pool later proves
    // the running mount picked the member up.
    std::ofstream(members_[1] + "/b.txt") << "on m2";
    run_steps({
        {{"/mount", "Media"}, "Pool \"Media\" mounted successfully\n", "", 0, 1},
        {{"/volumeadd", "Media", added},
         "Volume " + added + " added successfully to pool Media.\n",
         "",
         0,
         1},
    });
    EXPECT_TRUE(talvek::service::mount_has_hide_option(members_[1].c_str()));
    std::uint32_t online = 0;
    EXPECT_TRUE(qx_succeeded(vp_rpc_GetNumberOfOnlineMembersInPool(ctx_, pool, &online)));
    EXPECT_EQ(online, 2u);
    // The pool file system was told of the new member.
    EXPECT_EQ(read_text(volumes("Media") + "/b.txt"), "on m2");
    run_steps({{{"/dismount", "Media"}, "Pool \"Media\" dismounted successfully\n", "", 0, 1}});
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(talvek::service::mount_has_hide_option(members_[i].c_str())) << members_[i];
}

// After a restart the service finds the mount it did not make: a dismount
// that the pool's open file makes fail is still a failure, with status 1.
TEST_F(TalvekcliMountEndToEnd, AFailedDismountAfterARestartOfTheServiceFails)
{
    pool_over("Media", {0});
    run_steps({{{"/mount", "Media"}, "Pool \"Media\" mounted successfully\n", "", 0, 1}});
    std::ofstream(volumes("Media") + "/a.txt") << "kept";
    stop_service();
    ASSERT_NO_FATAL_FAILURE(start_service());
    {
        // The open file keeps the mount busy and must stay open across the dismount below; it is
        // closed before the attempt that has to succeed.
        const int held = open((volumes("Media") + "/a.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        run_steps({{{"/dismount", "Media"}, "", "Cannot dismount pool \"Media\"\n", 1, 0}});
        close(held);
    }
    EXPECT_TRUE(mounted("Media"));
    run_steps({
        {{"/dismount", "Media"}, "Pool \"Media\" dismounted successfully\n", "", 0, 1},
        {{"/dismount", "Media"}, "", "Cannot dismount pool \"Media\"\n- The pool is not mounted\n", 0, 0},
    });
    EXPECT_FALSE(mounted("Media"));
    EXPECT_EQ(disk_count(), 0u);
}

// A service that dies during the call: the call fails as soon as its
// connection drops, and the tool says why, long before the call's 60 s.
TEST_F(TalvekcliMountEndToEnd, AServiceKilledDuringTheCallIsReportedAtOnce)
{
    pool_over("Media", {0});
    // Stopped, the service still takes connections (the kernel's backlog)
    // but answers nothing: the tool's request waits on it.
    ASSERT_TRUE(talvekd_->send(SIGSTOP));
    std::promise<ProgramRun> outcome;
    auto done = outcome.get_future();
    // The tool runs in a thread because it blocks on the stopped service while this thread watches
    // the socket and sends the kill.
    std::thread tool([&] {
        outcome.set_value(
            run_program({TALVEKCLI_PROGRAM, "/mount", "Media"}, root_.path(), std::chrono::seconds(120)));
    });
    // The request is on its way once its bytes wait at the stopped service.
    const bool queued = eventually([] { return bytes_wait_at(talvek::port_of(talvek::kServicePort)); }, 60s);
    // Taken before the signal, so the measured time covers the whole wait for the tool.
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(talvekd_->send(SIGKILL));
    const ProgramRun r = done.get();
    tool.join();
    // Checked only after the join: a failing ASSERT returns, and destroying a thread that was not
    // joined terminates the test program.
    ASSERT_TRUE(queued);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The service was stopped before the tool started, so it cannot have carried the request out,
    // and no unknown outcome is reported.
    EXPECT_EQ(r.err, "Cannot mount pool \"Media\"\n- The Talvek service (talvekd) is not running\n");
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 30s);
    // Waits for the killed process to be gone, so that the next step meets no service at all.
    talvekd_->wait();

    // With no service at all the tool does not try.
    const auto again = std::chrono::steady_clock::now();
    run_steps({{{"/list"}, "", "Error: The Talvek service (talvekd) is not running.\n", 1, 0}});
    EXPECT_LT(std::chrono::steady_clock::now() - again, 10s);
}

} // namespace
} // namespace talvek::testing::pool_mount

// mount, dismount, mountall, dismountall, delete, deleteall and a refused
// import run as the built program against a loopback service whose bodies
// play a few pools,
// and a fake window application that counts the RefreshUI requests it gets.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appended_lines.h"
#include "cli_fixture.h"
#include "platform/paths.h"
#include "qx/qx_memory.h"
#include "rpc_runtime.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_service_rpc.h"

namespace talvek::cli::test {
namespace {

// One loaded pool: its name and what the service answers to a mount, an
// unmount and a removal of it.
struct PoolPlay {
    std::string name;
    // The answers default to success, so a pool given by its name alone accepts every request.
    qx_result mount = qx_success();
    qx_result unmount = qx_success();
    qx_result remove = qx_success();
};

// The service the bodies play, and what they were asked.
struct Service {
    // Guards all the state below. The bodies are plain function pointers without an object, so the
    // state is static and outlives a single test: SetUp resets the pools and the request logs,
    // while the import test fills stored and imports itself.
    static inline std::mutex lock;
    static inline std::vector<PoolPlay> pools;
    static inline std::vector<std::string> mounted, dismounted, removed; // pools asked, in order
    static inline std::vector<std::uint32_t> flags;                      // flags of every request
    static inline std::string stored;                                    // where an import is stored
    static inline std::vector<qx_result> imports;                        // ImportVPD's answers, in turn

    // The test reaches the state only through this, like the bodies: the
    // requests come from another process, which orders nothing for the
    // race detector.
    template <class F> static void locked(F f)
    {
        // The mutex is not recursive: f must not call locked() or one of the bodies, or it would
        // wait for itself.
        std::lock_guard hold(lock);
        f();
    }

    static VP_POOL_HANDLE handle(std::size_t index)
    {
        // Handles are made from positions: pool 0 becomes 16, pool 1 becomes 32, pool 2 becomes
        // 48. The added one keeps the first pool from being null, which marks the end of the list.
        return reinterpret_cast<VP_POOL_HANDLE>((index + 1) * 16);
    }
    // The inverse of handle(): 48 / 16 - 1 is 2. It must not be given null, which would wrap
    // around to a huge index.
    static std::size_t index(VP_POOL_HANDLE pool) { return reinterpret_cast<std::uintptr_t>(pool) / 16 - 1; }

    static qx_result get_pool(VP_POOL_HANDLE previous, VP_POOL_HANDLE* next)
    {
        std::lock_guard hold(lock);
        // A null handle starts the walk at pool 0. With three pools, the handle 48 leads to
        // position 3, which is past the end, so the caller gets null and stops. As a handle is
        // only a position, the list must not shrink during a walk.
        const std::size_t at = previous == nullptr ? 0 : index(previous) + 1;
        *next = at < pools.size() ? handle(at) : nullptr;
        return qx_success();
    }
    static qx_result pool_name(VP_POOL_HANDLE pool, qx_char** out)
    {
        std::lock_guard hold(lock);
        *out = copy(pools.at(index(pool)).name);
        // The name is handed out as a freshly allocated copy, and null from copy() means that the
        // allocation failed.
        return *out != nullptr ? qx_success() : qx_error(QX_CODE_OUT_OF_MEMORY);
    }
    static qx_result mount(void*, VP_POOL_HANDLE pool, std::uint32_t mount_flags)
    {
        std::lock_guard hold(lock);
        // Noted before the answer is given, so the log also shows requests that were refused.
        mounted.push_back(pools.at(index(pool)).name);
        flags.push_back(mount_flags);
        return pools.at(index(pool)).mount;
    }
    static qx_char* copy(const std::string& text)
    {
        void* out = nullptr;
        // One byte more than the text, for the closing zero that the memcpy below takes along.
        if (qx_failed(qx_memory_allocate(&out, text.size() + 1)))
            return nullptr;
        std::memcpy(out, text.c_str(), text.size() + 1);
        return static_cast<qx_char*>(out);
    }
    static qx_result test_definition(const qx_char*, VP_POOL_HANDLE* same_name, VP_POOL_HANDLE* same_guid,
                                     qx_char** suggested)
    {
        // Reports no clash by name or GUID, whatever the definition holds, so an import always
        // gets past this check and is told to store the file at the path in stored.
        std::lock_guard hold(lock);
        *same_name = *same_guid = nullptr;
        *suggested = copy(stored);
        return qx_success();
    }
    static qx_result import_definition(const qx_char*, void*)
    {
        std::lock_guard hold(lock);
        // Each import request uses up one answer, so a test must queue at least as many as the
        // imports it runs; front() on an empty vector is undefined.
        const qx_result answer = imports.front();
        imports.erase(imports.begin());
        return answer;
    }
    static qx_result remove(void*, VP_POOL_HANDLE pool, VP_POOL_HANDLE* left)
    {
        std::lock_guard hold(lock);
        // The pool stays in the list even when its removal succeeds, which keeps the handles of a
        // running walk valid. A later command therefore meets the same pools again until the test
        // clears the list.
        removed.push_back(pools.at(index(pool)).name);
        *left = qx_failed(pools.at(index(pool)).remove) ? pool : nullptr;
        return pools.at(index(pool)).remove;
    }
    static qx_result unmount(void*, VP_POOL_HANDLE pool, std::uint32_t unmount_flags)
    {
        std::lock_guard hold(lock);
        dismounted.push_back(pools.at(index(pool)).name);
        // Shares one list with the mount flags, so a test that checks it has to clear it before
        // each command.
        flags.push_back(unmount_flags);
        return pools.at(index(pool)).unmount;
    }
};

class MountCommands : public CliTest {
  protected:
    void SetUp() override
    {
        CliTest::SetUp();
        ASSERT_TRUE(runtime_.started());
        // The pools are rebuilt with default answers, so refusals set by an earlier test do not
        // carry over.
        Service::locked([] {
            Service::pools = {{"Media"}, {"Backup"}, {"Photos"}};
            Service::mounted.clear();
            Service::dismounted.clear();
            Service::removed.clear();
            Service::flags.clear();
        });
        bodies_.GetPool = &Service::get_pool;
        bodies_.GetPoolName = &Service::pool_name;
        bodies_.MountPool = &Service::mount;
        bodies_.UmountPool = &Service::unmount;
        bodies_.RemovePool = &Service::remove;
        bodies_.TestVPDForConflicts = &Service::test_definition;
        bodies_.ImportVPD = &Service::import_definition;
        // The table of bodies is filled before the server starts, so no request can meet an entry
        // that is not set yet.
        ASSERT_TRUE(qx_succeeded(InitRPCServer(talvek::port_of(talvek::kServicePort), &bodies_,
                                               volpool_g_service_stubs, 0, &service_)));
        start_fake_gui();
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the window application, which was started last, goes first.
        stop_fake_gui();
        // TearDown also runs when an assertion in SetUp failed, and then the server may never have
        // started.
        if (service_ != nullptr)
            UninitRPCServer(service_);
        CliTest::TearDown();
    }

    // A process of its own: one RPC server per message port and process.
    void start_fake_gui()
    {
        const std::string ready = root_.join("fake_gui.ready");
        start_stand_in({FAKE_GUI_PROGRAM, refresh_log_.path(), ready}, ready, &gui_);
    }
    void stop_fake_gui() { stop_stand_in(&gui_); }
    // RefreshUI requests since the last call.
    int refreshes() { return refresh_log_.fresh(); }

    // Declared first, so it is built before the other members of this class and destroyed after
    // them.
    talvek::testing::RpcRuntime runtime_{"TALVEK_TEST_LOG"};
    vp_service_bodies bodies_{};
    qx_rpc_server_handle service_ = nullptr;
    pid_t gui_ = -1;
    // root_ belongs to the base class and is therefore already built when this path is made from
    // it.
    talvek::testing::AppendedLines refresh_log_{root_.join("refreshes")};
};

struct MountCase {
    const char* name;
    std::vector<std::string> args;
    qx_result answer; // the service's answer for Media
    std::string out, err;
    // 0 also for a refusal that finds the pool already in the wanted state.
    int status;
    // 1 when the service reports success, 0 for every refusal in the table, since nothing changed
    // that a window would have to show.
    int refreshes;
};

TEST_F(MountCommands, SingleMountAndDismountReportTheServicesAnswer)
{
    const std::string warning =
        "WARNING: Some of the pool members have been added to another pool (possibly on\n"
        "         another machine). Those members have been removed from the pool and\n"
        "         it has been mounted without them.\n";
    // Three outcomes are told apart: success goes to the output, with a warning added if members
    // were dropped; "already mounted" and "not mounted" go to the error stream but still exit with
    // 0; the other refusals exit with 1. Codes without a text of their own, such as
    // QX_CODE_MOUNT_FAILED, print just the first line.
    const MountCase cases[] = {
        {"mounted", {"/mount", "Media"}, qx_success(), "Pool \"Media\" mounted successfully\n", "", 0, 1},
        {"mounted without disowned members",
         {"/mount", "Media"},
         qx_success(QX_CODE_MOUNTED_WITHOUT_DISOWNED),
         "Pool \"Media\" mounted successfully\n" + warning,
         "",
         0,
         1},
        {"already mounted",
         {"/mount", "Media"},
         qx_error(QX_CODE_POOL_IS_MOUNTED),
         "",
         "Cannot mount pool \"Media\"\n- The pool is already mounted\n",
         0,
         0},
        {"member missing",
         {"/mount", "Media"},
         qx_error(QX_CODE_NOT_ONLINE),
         "",
         "Cannot mount pool \"Media\"\n- One or more pool members are missing\n",
         1,
         0},
        {"empty pool",
         {"/mount", "Media"},
         qx_error(QX_CODE_POOL_EMPTY),
         "",
         "Cannot mount pool \"Media\"\n- The pool is empty\n",
         1,
         0},
        {"other refusal",
         {"/mount", "Media"},
         qx_error(QX_CODE_MOUNT_FAILED),
         "",
         "Cannot mount pool \"Media\"\n",
         1,
         0},
        {"dismounted",
         {"-dismount", "Media"},
         qx_success(),
         "Pool \"Media\" dismounted successfully\n",
         "",
         0,
         1},
        {"not mounted",
         {"/dismount", "Media"},
         qx_error(QX_CODE_POOL_NOT_MOUNTED),
         "",
         "Cannot dismount pool \"Media\"\n- The pool is not mounted\n",
         0,
         0},
        {"being optimized",
         {"/dismount", "Media"},
         qx_error(QX_CODE_POOL_OPTIMIZING),
         "",
         "Cannot dismount pool \"Media\"\n- The pool is being optimized\n",
         1,
         0},
        {"member being released",
         {"/dismount", "Media"},
         qx_error(QX_CODE_POOL_RELEASING),
         "",
         "Cannot dismount pool \"Media\"\n- A pool's member is being released\n",
         1,
         0},
        {"other dismount refusal",
         {"/dismount", "Media"},
         qx_error(QX_CODE_UNMOUNT_FAILED),
         "",
         "Cannot dismount pool \"Media\"\n",
         1,
         0},
    };
    for (const MountCase& c : cases) {
        SCOPED_TRACE(c.name);
        Service::locked([&] {
            // Both requests get the same answer, so one table serves both commands; the logs
            // checked below show which request was really made.
            Service::pools[0].mount = Service::pools[0].unmount = c.answer;
            Service::mounted.clear();
            Service::dismounted.clear();
            Service::flags.clear();
        });
        // Drops whatever was counted before, so that the check below sees this run alone.
        refreshes();
        const ProgramRun r = run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(refreshes(), c.refreshes);
        // Taken only after run() has returned. If it were held during the run, the bodies would
        // wait for it and the program would never get its answer.
        std::lock_guard hold(Service::lock);
        const bool mount = c.args[0] == "/mount";
        EXPECT_EQ(mount ? Service::mounted : Service::dismounted, std::vector<std::string>{"Media"});
        // Every mount refuses a pool with a missing member; dismounts are plain.
        EXPECT_EQ(Service::flags, std::vector<std::uint32_t>{mount ? 1u : 0u});
    }
}

TEST_F(MountCommands, UnknownPoolIsRefusedWithoutAskingTheService)
{
    // The loaded pool is called Media, so the lower-case name finds nothing.
    ProgramRun r = run({"/mount", "media"}); // names match exactly
    EXPECT_EQ(r.err, "Cannot mount pool \"media\"\n- No pool with such name exists\n");
    EXPECT_EQ(r.status, 1);
    r = run({"/dismount", "Nowhere"});
    EXPECT_EQ(r.err, "Cannot dismount pool \"Nowhere\"\n- No pool with such name exists\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The name is looked up by walking the pools, and without a match no mount or unmount is
    // requested.
    Service::locked([] {
        EXPECT_TRUE(Service::mounted.empty());
        EXPECT_TRUE(Service::dismounted.empty());
    });
    EXPECT_EQ(refreshes(), 0);
    const std::string log = talvek::testing::read_whole_file(log_path());
    EXPECT_NE(log.find("Pool with name media does not exist"), std::string::npos) << log;
    EXPECT_NE(log.find("Unable to mount pool \"media\" Result is"), std::string::npos) << log;
}

struct AllCase {
    const char* name;
    const char* command;            // /mountall or /dismountall
    // Matched to Service::pools by position, so each case has to give its answers in this order.
    std::vector<qx_result> answers; // per pool: Media, Backup, Photos
    std::string out, err;
    int status;
};

TEST_F(MountCommands, AllPoolsSummaries)
{
    const qx_result ok = qx_success(), missing = qx_error(QX_CODE_NOT_ONLINE),
                    mounted = qx_error(QX_CODE_POOL_IS_MOUNTED), failed = qx_error(QX_CODE_MOUNT_FAILED),
                    not_mounted = qx_error(QX_CODE_POOL_NOT_MOUNTED),
                    busy = qx_error(QX_CODE_POOL_OPTIMIZING);
    // For mounting, missing and already mounted pools count neither as done nor as failed. {ok,
    // missing, mounted} is thus a full success, {mounted, missing, mounted} had nothing to do, and
    // {failed, missing, failed} mounted none. These all exit with 0, even when every attempt was
    // refused, while a single busy pool makes dismountall exit with 1.
    const AllCase cases[] = {
        {"missing and mounted pools are passed over",
         "/mountall",
         {ok, missing, mounted},
         "All pools mounted successfully\n",
         "",
         0},
        {"nothing to mount",
         "/mountall",
         {mounted, missing, mounted},
         "There are currently no pools for mounting\n",
         "",
         0},
        {"some refused", "/mountall", {ok, failed, ok}, "Some pools could not be mounted\n", "", 0},
        {"all refused", "/mountall", {failed, missing, failed}, "No pools could be mounted\n", "", 0},
        {"not mounted pools are passed over",
         "/dismountall",
         {ok, not_mounted, ok},
         "All pools dismounted successfully\n",
         "",
         0},
        {"nothing to dismount",
         "/dismountall",
         {not_mounted, not_mounted, not_mounted},
         "There are currently no pools for dismounting\n",
         "",
         0},
        // The busy pool fails the command; the pools after it are still tried.
        {"one pool busy", "/dismountall", {busy, ok, ok}, "", "Error dismounting all pools\n", 1},
    };
    for (const AllCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool mount = std::string(c.command) == "/mountall";
        Service::locked([&] {
            // Only the answers for the command under test are set. Every case names all three
            // pools, so no answer of an earlier case is left in use.
            for (std::size_t i = 0; i < c.answers.size(); ++i)
                (mount ? Service::pools[i].mount : Service::pools[i].unmount) = c.answers[i];
            Service::mounted.clear();
            Service::dismounted.clear();
        });
        const ProgramRun r = run({c.command});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        std::lock_guard hold(Service::lock);
        // Even the pools that are passed over were asked: the program learns their state from the
        // answer to the request itself.
        EXPECT_EQ(mount ? Service::mounted : Service::dismounted,
                  (std::vector<std::string>{"Media", "Backup", "Photos"}));
        // Refreshed after every walk, whatever came of it.
        EXPECT_EQ(refreshes(), 1);
    }
}

TEST_F(MountCommands, NoPoolsAtAll)
{
    // With an empty list the first GetPool call already returns null, so the walk ends before it
    // starts.
    Service::locked([] { Service::pools.clear(); });
    ProgramRun r = run({"/mountall"});
    EXPECT_EQ(r.out, "There are currently no pools for mounting\n");
    EXPECT_EQ(r.status, 0);
    r = run({"/dismountall"});
    EXPECT_EQ(r.out, "There are currently no pools for dismounting\n");
    EXPECT_EQ(r.status, 0);
    // One for each of the two commands, although neither found a pool.
    EXPECT_EQ(refreshes(), 2);
}

TEST_F(MountCommands, DeleteAllDismountsFirstAndGoesOnAfterARefusal)
{
    // Media is not mounted, Backup is, Photos is being optimized.
    Service::locked([] {
        // Backup keeps its default answer, so its dismount succeeds.
        Service::pools[0].unmount = qx_error(QX_CODE_POOL_NOT_MOUNTED);
        Service::pools[2].unmount = qx_error(QX_CODE_POOL_OPTIMIZING);
    });
    ProgramRun r = run({"/deleteall"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error deleting some of the pools\n");
    EXPECT_EQ(r.status, 1);
    Service::locked([] {
        EXPECT_EQ(Service::dismounted, (std::vector<std::string>{"Media", "Backup", "Photos"}));
        // A pool that was not mounted counts as dismounted and is removed; Photos refused its
        // dismount, so its removal is never requested.
        EXPECT_EQ(Service::removed, (std::vector<std::string>{"Media", "Backup"}));
        Service::pools[2].unmount = qx_success();
        Service::removed.clear();
    });
    EXPECT_EQ(refreshes(), 1);

    r = run({"/deleteall"});
    EXPECT_EQ(r.out, "All pools have been successfully deleted\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    Service::locked([] {
        // Media and Backup are asked again because the played service keeps removed pools in its
        // list. This time Photos lets itself be dismounted and is removed too.
        EXPECT_EQ(Service::removed, (std::vector<std::string>{"Media", "Backup", "Photos"}));
        // Only a list that is really empty brings out the third message, which is no error: the
        // status stays 0.
        Service::pools.clear();
    });
    r = run({"/deleteall"});
    EXPECT_EQ(r.out, "There are no pools to be deleted\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(MountCommands, DeleteOfAMountedPoolIsRefused)
{
    // The refusal comes from the removal request itself, unlike deleteall, which asks for a
    // dismount of each pool first.
    Service::locked([] { Service::pools[0].remove = qx_error(QX_CODE_POOL_IS_MOUNTED); });
    const ProgramRun r = run({"/delete", "Media"});
    EXPECT_EQ(r.err, "Cannot delete pool Media\n- Pool is mounted\n");
    EXPECT_EQ(r.status, 1);
    // The pool is not dismounted first.
    Service::locked([] { EXPECT_TRUE(Service::dismounted.empty()); });
    EXPECT_EQ(refreshes(), 0);
}

TEST_F(MountCommands, ARefusedImportLeavesTheStoreAsBefore)
{
    // The bodies never look at the text of the definition, so any content will do; it only has to
    // be recognised in the stored copy later.
    const std::string source = root_.join("media.pool"), store = root_.join("store"),
                      stored = store + "/Media.vpd";
    std::filesystem::create_directory(store);
    {
        std::ofstream(source) << "<definition/>";
    }
    Service::locked([&] {
        Service::stored = stored;
        // The first import is refused after the conflict check has passed, the second one is
        // accepted.
        Service::imports = {qx_error(QX_CODE_INVALID_DEFINITION), qx_success()};
    });
    ProgramRun r = run({"/import", source});
    EXPECT_EQ(r.err, "Cannot import pool " + source + "\n- Import stage failed\n");
    EXPECT_EQ(r.status, 1);
    // The played service writes no files, so anything in the store comes from the program, and
    // after the refusal nothing may be left there.
    EXPECT_TRUE(std::filesystem::is_empty(store));
    EXPECT_EQ(refreshes(), 0);

    r = run({"/import", source});
    EXPECT_EQ(r.out, "Pool definition " + source + " imported successfully.\n");
    EXPECT_EQ(r.status, 0);
    // The same source can be imported after the failed attempt, and this time the copy stays in
    // the store with the content unchanged.
    EXPECT_EQ(talvek::testing::read_whole_file(stored), "<definition/>");
    EXPECT_EQ(refreshes(), 1);
}

} // namespace
} // namespace talvek::cli::test

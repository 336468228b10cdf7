// The real pool of the explorer's tests.
#include "vpui_testing/real_pool.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "child_program.h"
#include "qx/qx_result.h"
#include "vplib/vp_client.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_service_contract.h"
#include "vpui_testing/private_namespace.h"

namespace VP_UI::testing {
namespace {

// Tells SetUp whether the mounts below would stay private; without that each case fails before
// mounting anything.
bool g_namespace = false;
// The folder through which the tests and the opener script exchange files. EnterPrivateNamespace
// fills it in.
std::string g_scratch;

// Once for the test program: its mounts stay in its own namespace.
void EnterNamespaceOnce()
{
    // The static's initialiser runs a single time however many suites call this; entering again
    // would stack another overlay on the first.
    static const bool entered = EnterPrivateNamespace(g_scratch);
    g_namespace = entered;
}

// A failed ASSERT returns from this function only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
// to stop as well. A path is added only once it is mounted, so `volumes` lists just what has to be
// unmounted.
void MountMembers(const std::string& root, std::vector<std::string>& volumes)
{
    for (int i = 0; i < 3; ++i) {
        const std::string path = root + "/m" + std::to_string(i + 1);
        std::filesystem::create_directories(path);
        ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", 0, "size=8m"), 0) << path;
        volumes.push_back(path);
    }
}

void UnmountMembers(const std::vector<std::string>& volumes)
{
    // MNT_DETACH takes the mount out of the tree at once, even while something still has a file
    // open on it.
    for (const std::string& v : volumes)
        umount2(v.c_str(), MNT_DETACH);
}

// Needs a connected service and three mounted volumes. Handles are appended in the order of the
// volumes, so in an empty `members` index 0 is m1.
void MakePool(const std::vector<std::string>& volumes, const unsigned (&priorities)[3], void*& pool,
              std::vector<void*>& members)
{
    unsigned result = 0;
    ASSERT_TRUE(VP::svc_CreatePool(&pool, &result));
    ASSERT_TRUE(VP::svc_SetPoolName(pool, wxS("P"), &result));
    // Mounted only when a test says so, with the setting it chose.
    ASSERT_TRUE(VP::svc_SetPoolAutomountPreferenceForCurrentMachine(pool, false));
    for (int i = 0; i < 3; ++i) {
        void* m = nullptr;
        ASSERT_TRUE(VP::svc_AddVolumeToPool(pool, VP::PathFromBytes(volumes[i]), 1, &m, &result)) << i;
        ASSERT_TRUE(VP::svc_SetVolumePriority(m, priorities[i]));
        members.push_back(m);
    }
}

// What a suite of Sharing::PerSuite keeps from case to case.
struct SuitePool {
    // Declared first and so destroyed last, after the destructor's body has stopped the service
    // and unmounted the members that lie below it.
    talvek::testing::TempRoot root{
        std::initializer_list<std::string_view>{"var/lib/talvek", "var/log", "etc/talvek"}};
    std::vector<std::string> volumes;
    std::unique_ptr<RealService> service;
    // The root's paths once the service served: what a case adds goes.
    std::set<std::filesystem::path> kept;
    // The settings files' bytes then: a case's changed settings are put back.
    std::map<std::filesystem::path, std::string> settings;

    ~SuitePool()
    {
        // The service goes before the mounts it works on.
        service.reset();
        UnmountMembers(volumes);
    }
};
std::unique_ptr<SuitePool> g_suite;

// Makes the suite's state on first use and again after a reset. The service is not started here
// but in SetUpShared, where a failure can be asserted.
const talvek::testing::TempRoot* SuiteRoot()
{
    if (!g_suite)
        g_suite = std::make_unique<SuitePool>();
    return &g_suite->root;
}

// Paths below `root` not in `kept`, deepest first, leaving the members' and
// the service's run folder alone.
std::vector<std::filesystem::path> Added(const std::string& root, const std::set<std::filesystem::path>& kept,
                                         const std::vector<std::string>& volumes)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> added;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path& path = it->path();
        const bool member = std::find(volumes.begin(), volumes.end(), path.string()) != volumes.end();
        if (member || path == fs::path(root) / "run") {
            // Neither folder is entered or listed: the members are emptied by mounting them
            // afresh, and "run" belongs to the service that is still running.
            it.disable_recursion_pending();
            continue;
        }
        if (kept.count(path) == 0) {
            // An added folder stands for everything below it and is not entered, as the caller
            // removes it whole: a new a/b/c yields just "a".
            added.push_back(path);
            it.disable_recursion_pending();
        }
    }
    return added;
}

// "P" and whatever pools the case made (imported, ...), each unmounted first.
void RemoveEveryPool()
{
    // The handles are gathered before anything is removed, because each step of the walk passes in
    // the last handle to get the next one.
    std::vector<void*> pools;
    void* at = nullptr;
    while (VP::svc_GetPool(&at) && at != nullptr)
        pools.push_back(at);
    for (void* pool : pools) {
        unsigned status = 0, result = 0;
        if (VP::svc_GetPoolStats(pool, nullptr, nullptr, &status) && status == VP_POOL_MOUNTED) {
            EXPECT_TRUE(UnmountWhenFree(pool, result)) << std::hex << result;
        }
        // EXPECT rather than ASSERT, so one pool that will not go does not keep the others from
        // being removed.
        EXPECT_TRUE(VP::svc_RemovePool(&pool, &result)) << std::hex << result;
    }
}

} // namespace

const char* const RealPool::kMemberNames[3] = {"m1", "m2", "m3"};

// SuiteRoot runs before the base class is built, so g_suite exists by the time SetUpShared uses
// it.
RealPool::RealPool(Sharing sharing)
    : GuiTest(sharing == Sharing::PerSuite ? SuiteRoot() : nullptr), shared_(sharing == Sharing::PerSuite)
{
}

void RealPool::SetUpTestSuite()
{
    EnterNamespaceOnce();
}

void RealPool::TearDownTestSuite()
{
    // Does nothing for suites whose cases have their own service, as g_suite is then empty.
    g_suite.reset();
}

// Either sign is enough: the mount's x-gvfs-hide option in the utab table, or the file counting as
// hidden by itself. The spaces around the target make the match exact, so "/r/P" does not match an
// entry for "/r/P2".
bool HiddenOnDesktop(const std::string& path)
{
    const char* utab = std::getenv("LIBMOUNT_UTAB");
    std::ifstream table(utab != nullptr ? utab : "/run/mount/utab");
    for (std::string line; std::getline(table, line);)
        if (line.find(" TARGET=" + path + " ") != std::string::npos &&
            line.find("x-gvfs-hide") != std::string::npos)
            return true;
    return VP::FileIsHidden(VP::PathFromBytes(path));
}

// Fills `parts` step by step, so after a failed ASSERT it holds what was made so far and the
// fixture can still clean up. The members are mounted before the service starts.
void MakeRealPool(const std::string& root, const unsigned (&priorities)[3], RealPoolParts& parts)
{
    std::filesystem::create_directories(root + "/etc/talvek");
    ASSERT_NO_FATAL_FAILURE(MountMembers(root, parts.volumes));
    parts.service = std::make_unique<RealService>(root);
    ASSERT_TRUE(parts.service->Start()) << parts.service->Output();
    MakePool(parts.volumes, priorities, parts.pool, parts.members);
}

// Priorities 2, 2, 1: the pool's order is m3, m2, m1, so a tie between m1
// and m2 goes to m2 although m1 was added first.
constexpr unsigned kPriorities[3] = {2, 2, 1};

void RealPool::SetUp()
{
    ASSERT_TRUE(g_namespace) << "the private mount namespace could not be made (needs root)";
    if (shared_) {
        SetUpShared();
        return;
    }
    RealPoolParts parts;
    MakeRealPool(root_.path(), kPriorities, parts);
    // Taken over even if MakeRealPool stopped halfway, so that TearDown stops the service and
    // unmounts the members.
    own_service_ = std::move(parts.service);
    service_ = own_service_.get();
    pool_ = parts.pool;
    members_ = std::move(parts.members);
    volumes_ = std::move(parts.volumes);
}

void RealPool::SetUpShared()
{
    SuitePool& suite = *g_suite;
    // True for the first case and for the first after g_suite was reset; later cases find the
    // service running and only make their own pool.
    if (!suite.service) {
        ASSERT_NO_FATAL_FAILURE(MountMembers(root_.path(), suite.volumes));
        suite.service = std::make_unique<RealService>(root_.path());
        ASSERT_TRUE(suite.service->Start()) << suite.service->Output();
        std::error_code error;
        // Listed after the start, so that files the service made for itself count as kept and are
        // not removed between cases.
        for (auto it = std::filesystem::recursive_directory_iterator(root_.path(), error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            suite.kept.insert(it->path());
        for (const auto& entry : std::filesystem::directory_iterator(root_.join("etc/talvek"), error))
            if (entry.is_regular_file())
                suite.settings[entry.path()] = talvek::testing::read_whole_file(entry.path());
    }
    service_ = suite.service.get();
    volumes_ = suite.volumes;
    MakePool(volumes_, kPriorities, pool_, members_);
}

void RealPool::TearDown()
{
    // Comes first because it removes the "hold" file: an opener script still waiting on it can
    // then end.
    SetOpener(0);
    if (shared_) {
        TearDownShared();
        return;
    }
    if (service_) {
        Unmount();
        // The service stops before its members are unmounted below.
        own_service_.reset();
        service_ = nullptr;
    }
    UnmountMembers(volumes_);
    GuiTest::TearDown();
}

void RealPool::TearDownShared()
{
    SuitePool& suite = *g_suite;
    // A case may stop the service (its stop lets go of the client's context).
    const bool running = suite.service && VP::g_hServiceRpcContext != nullptr;
    if (running) {
        Unmount();
        RemoveEveryPool();
        pool_ = nullptr;
    }
    // Needed also when the service is gone, as Unmount was then skipped.
    mounted_ = false;
    GuiTest::TearDown();
    // A failed case may have left anything behind, and a stopped service kept
    // the case's pool in its store: the next case starts anew.
    if (HasFailure() || !running) {
        // Stops the service and unmounts the members; the next fixture's constructor makes a new
        // SuitePool through SuiteRoot.
        g_suite.reset();
        return;
    }
    // Fresh members: no file, mode or owner of this case stays.
    UnmountMembers(suite.volumes);
    // Mounted at the same paths, so the list in suite.volumes stays valid for the next case.
    for (const std::string& v : suite.volumes)
        if (mount("tmpfs", v.c_str(), "tmpfs", 0, "size=8m") != 0) {
            ADD_FAILURE() << "cannot mount " << v << " again: " << std::strerror(errno);
            g_suite.reset();
            return;
        }
    for (const std::filesystem::path& path : Added(root_.path(), suite.kept, suite.volumes))
        std::filesystem::remove_all(path);
    // The service reads its settings from these files at each use.
    for (const auto& [path, bytes] : suite.settings)
        if (talvek::testing::read_whole_file(path) != bytes)
            std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    // Undoes a mode the case may have given the root: back to access for the owner alone.
    std::filesystem::permissions(root_.path(), std::filesystem::perms::owner_all);
}

// `i` counts from 0, so on(0, "a") is "a" on m1; an index out of range throws.
std::string RealPool::on(int i, const std::string& relative) const
{
    return volumes_.at(static_cast<std::size_t>(i)) + "/" + relative;
}

// An empty `relative` gives the mount point itself, without a slash at its end.
std::string RealPool::in_pool(const std::string& relative) const
{
    return root_.join("Volumes/P") + (relative.empty() ? "" : "/" + relative);
}

wxString RealPool::pool_path(const std::string& relative) const
{
    return VP::PathFromBytes(in_pool(relative));
}

void RealPool::Mount(unsigned rule)
{
    // The setting is chosen before mounting, so a pool this fixture has mounted is unmounted
    // first, and each call mounts anew under `rule`.
    Unmount();
    ASSERT_TRUE(VP::svc_SetAmbiguityResolutionSetting(rule));
    unsigned result = 0;
    bool done = VP::svc_MountPool(pool_, 0, &result);
    if (!done && qx_is_code(result, QX_CODE_POOL_IS_MOUNTED)) {
        // Mounted by the service already (members arriving): again with this setting.
        ASSERT_TRUE(VP::svc_UnmountPool(pool_, 0, &result)) << std::hex << result;
        done = VP::svc_MountPool(pool_, 0, &result);
    }
    ASSERT_TRUE(done) << std::hex << result << service_->Output();
    mounted_ = true;
}

void RealPool::MakePoolAgain()
{
    // MakePool appends, so without this the old handles would stay in front of the new ones. The
    // old pool is neither unmounted nor removed here.
    members_.clear();
    mounted_ = false;
    MakePool(volumes_, kPriorities, pool_, members_);
}

// Tries again every 100 ms for up to 60 seconds, but only while the pool is busy. Any other
// failure returns at once, with its code left in `result`.
bool UnmountWhenFree(void* pool, unsigned& result)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        result = 0;
        if (VP::svc_UnmountPool(pool, 0, &result))
            return true;
        if (!qx_is_code(result, QX_CODE_BUSY) || std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void RealPool::Unmount()
{
    if (!mounted_)
        return;
    unsigned result = 0;
    EXPECT_TRUE(UnmountWhenFree(pool_, result)) << std::hex << result;
    // Cleared even when the unmount failed, so a later call does not wait out the whole minute
    // again.
    mounted_ = false;
}

void ConsoleRealPool::SetUpTestSuite()
{
    EnterNamespaceOnce();
}

void ConsoleRealPool::SetUp()
{
    ASSERT_TRUE(g_namespace) << "the private mount namespace could not be made (needs root)";
    // Three different priorities, so unlike in RealPool no two members tie.
    MakeRealPool(root_.path(), {3, 2, 1}, parts_);
}

void ConsoleRealPool::TearDown()
{
    // Empty when mounting the members failed, as the service is made after that. If it was made
    // but did not start, mounted_ is still false and only the stop runs.
    if (parts_.service) {
        unsigned result = 0;
        if (mounted_) {
            EXPECT_TRUE(UnmountWhenFree(parts_.pool, result)) << std::hex << result;
        }
        parts_.service.reset();
    }
    for (const std::string& v : parts_.volumes)
        umount2(v.c_str(), MNT_DETACH);
}

void ConsoleRealPool::Mount()
{
    unsigned result = 0;
    bool done = VP::svc_MountPool(pool_, 0, &result);
    // A pool the service has mounted already is accepted as it is, since no setting has to be
    // applied here.
    if (!done && qx_is_code(result, QX_CODE_POOL_IS_MOUNTED))
        done = true;
    ASSERT_TRUE(done) << std::hex << result << parts_.service->Output();
    mounted_ = true;
}

std::string ConsoleRealPool::on(int i, const std::string& relative) const
{
    return parts_.volumes.at(static_cast<std::size_t>(i)) + "/" + relative;
}

void RealPool::SetOpener(int code, bool held)
{
    if (g_scratch.empty())
        return;
    // The opener script ends with the number in this file, or with 0 when there is no such file.
    if (code != 0)
        std::ofstream(g_scratch + "/exit") << code;
    else
        std::filesystem::remove(g_scratch + "/exit");
    // Opening the stream creates the empty file; the script looks for it every 0.05 seconds and
    // stays until it is gone.
    if (held)
        std::ofstream(g_scratch + "/hold").flush();
    else
        std::filesystem::remove(g_scratch + "/hold");
}

std::string RealPool::Opened()
{
    const std::string path = g_scratch + "/opened";
    std::string text;
    // The script writes under another name and then renames, so once this file exists its text is
    // complete. The event loop runs during the wait; after 20 seconds the result is empty.
    if (PumpUntil([&] { return std::filesystem::exists(path); }, 20s)) {
        std::ifstream in(path, std::ios::binary);
        // Reads up to a zero byte, which a program argument cannot contain, so line breaks in the
        // text are kept.
        std::getline(in, text, '\0');
        // Removed so that the next call waits for the next opening instead of finding this one.
        std::filesystem::remove(path);
    }
    return text;
}

// Makes missing parent folders and replaces a file that is already there.
void RealPool::Write(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace VP_UI::testing

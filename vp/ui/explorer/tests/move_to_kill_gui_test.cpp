// Move To killed (-9) at each step of a file's move, run headless in a child
// process as the explorer's worker runs: after the file helpers' recovery
// every file is whole on exactly one member, and the service has let go of
// the dead client's locks.
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "private/move_to_thread.h"
#include "vplib/vp_client.h"
#include "vplib/vp_copy.h"
#include "vplib/vp_move_recovery.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_service_contract.h"
#include "vplib_files_testing/move_step_hook.h"
#include "vpui_testing/real_pool.h"

namespace VP_UI::testing {
namespace {

namespace fs = std::filesystem;
using VP::files_testing::MoveStep;

constexpr char kPoolVar[] = "VPUI_MOVE_KILL_POOL";     // pool, source and destination handles
constexpr char kFolderVar[] = "VPUI_MOVE_KILL_FOLDER"; // the pool folder moved
constexpr char kStepVar[] = "VPUI_MOVE_KILL_STEP";     // step and the how-manieth time
constexpr char kOffsetVar[] = "VPUI_MOVE_KILL_PORT_OFFSET";
constexpr char kHeadlessVar[] = "VPUI_TEST_HEADLESS"; // the child needs no display

std::atomic<bool> g_ended{false};

// The worker, telling the child when it has gone.
class EndingMoveToThread : public MoveToThread {
  public:
    using MoveToThread::MoveToThread;
    ~EndingMoveToThread() override { g_ended = true; }
};

// The child: connects to the parent's service and moves the folder with no
// dialog attached, dying at the chosen step. Disabled: only MoveToKill runs it.
TEST(MoveToKillChild, DISABLED_MovesTheFolderHeadless)
{
    const char* handles = std::getenv(kPoolVar);
    if (handles == nullptr)
        GTEST_SKIP() << "run by MoveToKill";
    const std::string offset = std::getenv(kOffsetVar);
    RealService service(std::getenv("TALVEK_ROOT"));
    setenv("TALVEK_PORT_OFFSET", offset.c_str(), 1);
    ASSERT_TRUE(service.Connect());
    void *pool = nullptr, *from = nullptr, *to = nullptr;
    ASSERT_EQ(std::sscanf(handles, "%p %p %p", &pool, &from, &to), 3);
    int step = 0, nth = 0;
    ASSERT_EQ(std::sscanf(std::getenv(kStepVar), "%d %d", &step, &nth), 2);
    VP::files_testing::KillAtMoveStep(step, nth);
    wxArrayString selected;
    selected.Add(wxString::FromUTF8(std::getenv(kFolderVar)));
    auto* worker = new EndingMoveToThread(selected, to, pool, {from, to});
    ASSERT_EQ(worker->Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(worker->Run(), wxTHREAD_NO_ERROR);
    ASSERT_TRUE(talvek::testing::eventually([] { return g_ended.load(); }, std::chrono::seconds(120)));
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using MoveToKill = RealPool;

TEST_F(MoveToKill, KilledAtEachStepEveryFileIsWholeOnExactlyOneMember)
{
    for (int i : {0, 2})
        ASSERT_EQ(
            mount(nullptr, volumes_[static_cast<std::size_t>(i)].c_str(), nullptr, MS_REMOUNT, "size=64m"),
            0);
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    // In name order: a small file, one larger than a copy chunk, two more.
    const std::map<std::string, std::string> files = {
        {"k/a.txt", std::string(3000, 'a')},
        {"k/b.bin", std::string((9u << 20) + 5, 'b')},
        {"k/c.txt", std::string(10, 'c')},
        {"k/d/e.txt", std::string(20, 'e')},
    };
    const struct {
        MoveStep step;
        int nth;
    } cases[] = {
        {MoveStep::CopyOpened, 2},         {MoveStep::CopyPartlyWritten, 1},
        {MoveStep::CopySynced, 2},         {MoveStep::IntentRecorded, 2},
        {MoveStep::Committed, 2},          {MoveStep::BeforeSourceRemoval, 2},
        {MoveStep::AfterSourceRemoval, 2}, {MoveStep::AfterSourceRemoval, 4},
    };
    for (const auto& c : cases) {
        const std::string what =
            "step " + std::to_string(static_cast<int>(c.step)) + " reached " + std::to_string(c.nth) + "x";
        SCOPED_TRACE(what);
        for (const std::string& v : volumes_)
            fs::remove_all(v + "/k");
        for (const auto& [name, content] : files)
            Write(on(0, name), content);

        char handles[64];
        std::snprintf(handles, sizeof handles, "%p %p %p", pool_, member(0), member(2));
        setenv(kPoolVar, handles, 1);
        setenv(kFolderVar, in_pool("k").c_str(), 1);
        setenv(kStepVar, (std::to_string(static_cast<int>(c.step)) + " " + std::to_string(c.nth)).c_str(), 1);
        setenv(kOffsetVar, std::getenv("TALVEK_PORT_OFFSET"), 1);
        setenv(kHeadlessVar, "1", 1);
        talvek::testing::ChildProcess child("/proc/self/exe", root_.join("child.log"),
                                            {"--gtest_filter=MoveToKillChild.DISABLED_MovesTheFolderHeadless",
                                             "--gtest_also_run_disabled_tests"});
        for (const char* name : {kPoolVar, kFolderVar, kStepVar, kOffsetVar, kHeadlessVar})
            unsetenv(name);
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.wait(std::chrono::seconds(120)), -1) << "the child was not stopped there\n"
                                                             << ReadAll(root_.join("child.log"));

        EXPECT_EQ(VP::RecoverInterruptedMoves(), qx_success());
        for (const auto& [name, content] : files) {
            const bool onSource = fs::exists(on(0, name)), onDestination = fs::exists(on(2, name));
            EXPECT_NE(onSource, onDestination) << name;
            EXPECT_EQ(ReadAll(on(onSource ? 0 : 2, name)), content) << name;
            EXPECT_FALSE(fs::exists(on(1, name))) << name;
        }
        for (const std::string& v : volumes_)
            for (const auto& entry : fs::recursive_directory_iterator(v))
                EXPECT_FALSE(VP::IsTemporaryCopyName(entry.path().filename().string())) << entry.path();
        // The service lets go of what the dead client held.
        for (const auto& [name, content] : files) {
            const wxString path = pool_path(name);
            EXPECT_TRUE(talvek::testing::eventually([&] { return VP::svc_LockFileInDriver(path); },
                                                    std::chrono::seconds(30)))
                << name;
            VP::svc_UnlockFileInDriver(path);
        }
    }
}

} // namespace
} // namespace VP_UI::testing

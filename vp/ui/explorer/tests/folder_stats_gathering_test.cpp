// The folder statistics' walks in a console event loop (also under TSan):
// reports add up to what is on disk, no link is followed, and a stop ends
// every walk before Stop returns.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "private/folder_stats_gathering.h"
#include "temp_root.h"
#include "vpui_testing/console_loop.h"

namespace {

using namespace VP_UI;
namespace fs = std::filesystem;

// wx makes and frees the mutexes of its own thread bookkeeping (a detached
// thread's, and the one made when a thread first queues an event) with
// hand-overs ThreadSanitizer cannot see: wx is not instrumented. Only races
// with wx's own code in them are left out; this code's locks are all seen.
extern "C" const char* __tsan_default_suppressions()
{
    return "race_top:pthread_mutex_destroy\nrace:libwx_baseu-3.2.so.0\n";
}

const auto* const g_wx = ::testing::AddGlobalTestEnvironment(new VP_UI::testing::WxConsoleEnvironment);
using VP_UI::testing::PumpEventsUntil;

void Tree(const std::string& root, int folders, int files)
{
    for (int i = 0; i < folders; ++i) {
        const std::string folder = root + "/g" + std::to_string(i % 10) + "/h" + std::to_string(i);
        fs::create_directories(folder);
        for (int j = 0; j < files; ++j)
            std::ofstream(folder + "/f" + std::to_string(j)) << "12345";
    }
}

class Gathering : public ::testing::Test {
  protected:
    talvek::testing::TempRoot root_{std::initializer_list<std::string_view>{"a", "b", "c"}};
    int changes_ = 0;
    FolderStatsGathering gathering_{[this](void*) { ++changes_; }};
    void* const a_ = reinterpret_cast<void*>(0x10);
    void* const b_ = reinterpret_cast<void*>(0x20);
    void* const c_ = reinterpret_cast<void*>(0x30);
};

TEST_F(Gathering, ReportsAddUpPerMemberWithoutFollowingLinks)
{
    Tree(root_.join("a/top"), 50, 3); // 10 + 50 folders, 150 files of 5 bytes
    fs::create_directory_symlink(root_.join("a"), root_.join("a/top/loop"));
    fs::create_directories(root_.join("b/top")); // empty
    gathering_.Add(a_, root_.join("a"), "top");
    gathering_.Add(b_, root_.join("b"), "top");
    gathering_.Add(c_, root_.join("c"), "top"); // no copy: its walk fails, nothing counted
    ASSERT_TRUE(gathering_.Start());
    ASSERT_TRUE(PumpEventsUntil([&] { return !gathering_.Running(); }));
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    const FolderCounts a = gathering_.CountsOf(a_);
    EXPECT_EQ(a.folders, 60u);
    EXPECT_EQ(a.files, 151u);
    EXPECT_EQ(a.bytes,
              750u + static_cast<std::uint64_t>(fs::read_symlink(root_.join("a/top/loop")).native().size()));
    const FolderCounts b = gathering_.CountsOf(b_);
    EXPECT_EQ(b.folders + b.files + b.bytes, 0u);
    EXPECT_EQ(changes_, 61 + 1); // one report per folder, the empty one too
}

TEST_F(Gathering, StopEndsEveryWalkBeforeItReturns)
{
    for (const char* member : {"a", "b", "c"})
        Tree(root_.join(std::string(member) + "/top"), 3000, 0);
    gathering_.Add(a_, root_.join("a"), "top");
    gathering_.Add(b_, root_.join("b"), "top");
    gathering_.Add(c_, root_.join("c"), "top");
    ASSERT_TRUE(gathering_.Start());
    gathering_.Stop();
    EXPECT_FALSE(gathering_.Running());
    // Reports queued before the stop still add up once handled.
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    EXPECT_LE(gathering_.CountsOf(a_).folders, 3010u);
}

} // namespace

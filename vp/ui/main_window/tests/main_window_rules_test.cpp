// The rules of the main window that need no window: the commands' states
// for a selection, the 4 : 3 size, and the waits on the mount-thread map.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "private/main_window_selection.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui/pool_mount/pool_mount_threads.h"

namespace VP_UI {
namespace {

using C = PoolCommand;
// A bare address with no object behind it, usable only as a handle value. It comes back as
// "0x1000" in the complaint text checked further down.
void* const kPool = reinterpret_cast<void*>(0x1000);

// One selection and all that the rules must derive from it. Here complaints is only a count; the
// test after the table checks what they say.
struct Row {
    const char* name;
    PoolSelectionFacts facts;
    // New Edit Delete Mount Explore Export Import
    std::array<bool, kPoolCommandCount> enabled;
    MountFace face;
    std::array<wxString, kPoolCommandCount> tooltip;
    std::size_t complaints;
};

// Facts about a selected pool; the rows with nothing selected are spelled out by hand, since this
// always fills in kPool. An empty optional stands for a value that could not be read. An empty
// busy draws a complaint for status 1 but none for status 2, as the "not mounted" row shows.
PoolSelectionFacts Facts(std::optional<unsigned> status, std::optional<unsigned> busy,
                         std::optional<unsigned> online, std::size_t count = 3, bool mountFace = true)
{
    return {kPool, status, busy, online, count, mountFace};
}

const wxString& N = gs_NewButtonDefaultTooltip;
const wxString& I = gs_ImportButtonDefaultTooltip;
const wxString& X = gs_ExportButtonDefaultTooltip;

TEST(MainWindowSelection, StatesFaceAndTooltipsFollowTheTable)
{
    // New and Import are enabled in every row, whatever the selection. Delete is off in every row
    // of a mounted pool. Being busy turns off Edit and Dismount but leaves Explore, which needs a
    // member online: Facts(1, 2, 1) keeps it on, while Facts(1, 0, 0) turns it off with an empty
    // tooltip.
    const Row rows[] = {
        {"none",
         {nullptr, {}, {}, {}, 3, true},
         {1, 0, 0, 0, 0, 0, 1},
         MountFace::Unchanged,
         {N, "", "", gs_MountButtonInactiveTooltip, gs_ExploreButtonNoPoolsTooltip, "", I},
         0},
        {"none, empty list, dismount face",
         {nullptr, {}, {}, {}, 0, false},
         {1, 0, 0, 0, 0, 0, 1},
         MountFace::Unchanged,
         {N, "", gs_DeleteButtonNoPoolsTooltip, "", gs_ExploreButtonNoPoolsTooltip, "", I},
         0},
        {"not mounted",
         Facts(2, {}, 1),
         {1, 1, 1, 1, 0, 1, 1},
         MountFace::Mount,
         {N, gs_EditButtonDefaultTooltip, gs_DeleteButtonDefaultTooltip, gs_MountButtonDefaultTooltip,
          gs_ExploreButtonNoPoolsTooltip, X, I},
         0},
        {"mounted, not busy",
         Facts(1, 0, 2),
         {1, 1, 0, 1, 1, 1, 1},
         MountFace::Dismount,
         {N, gs_EditButtonDefaultTooltip, gs_DeleteButtonMountedPoolTooltip, gs_DismountButtonDefaultTooltip,
          gs_ExploreButtonDefaultTooltip, X, I},
         0},
        {"mounted, no member online",
         Facts(1, 0, 0),
         {1, 1, 0, 1, 0, 1, 1},
         MountFace::Dismount,
         {N, gs_EditButtonDefaultTooltip, gs_DeleteButtonMountedPoolTooltip, gs_DismountButtonDefaultTooltip,
          "", X, I},
         0},
        {"mounted, optimizing",
         Facts(1, 1, 1),
         {1, 0, 0, 0, 1, 1, 1},
         MountFace::Dismount,
         {N, gs_EditButtonOptimizingPoolTooltip, gs_DeleteButtonMountedPoolTooltip,
          gs_DismountButtonOptimizingPoolTooltip, gs_ExploreButtonDefaultTooltip, X, I},
         0},
        {"mounted, releasing",
         Facts(1, 2, 1),
         {1, 0, 0, 0, 1, 1, 1},
         MountFace::Dismount,
         {N, gs_EditButtonReleasePoolTooltip, gs_DeleteButtonMountedPoolTooltip,
          gs_DismountButtonReleasePoolTooltip, gs_ExploreButtonDefaultTooltip, X, I},
         0},
        {"mounted, busy 3",
         Facts(1, 3, 1),
         {1, 0, 0, 0, 1, 1, 1},
         MountFace::Dismount,
         {N, "", gs_DeleteButtonMountedPoolTooltip, gs_DismountButtonDefaultTooltip,
          gs_ExploreButtonDefaultTooltip, X, I},
         0},
        {"mounted, busy unreadable counts as not busy",
         Facts(1, {}, 1),
         {1, 1, 0, 1, 1, 1, 1},
         MountFace::Dismount,
         {N, gs_EditButtonDefaultTooltip, gs_DeleteButtonMountedPoolTooltip, gs_DismountButtonDefaultTooltip,
          gs_ExploreButtonDefaultTooltip, X, I},
         1},
        {"status unreadable",
         Facts({}, {}, 1),
         {1, 0, 0, 0, 0, 0, 1},
         MountFace::Unchanged,
         {N, "", "", gs_MountButtonInactiveTooltip, gs_ExploreButtonNoPoolsTooltip, "", I},
         1},
        {"status neither mounted nor not",
         Facts(3, {}, 1, 3, false),
         {1, 0, 0, 0, 0, 0, 1},
         MountFace::Unchanged,
         {N, "", "", "", gs_ExploreButtonNoPoolsTooltip, "", I},
         1},
        // The face already switched to Dismount: no inactive Mount tooltip.
        {"online count unreadable",
         Facts(1, 0, {}),
         {1, 0, 0, 0, 0, 0, 1},
         MountFace::Dismount,
         {N, "", "", "", gs_ExploreButtonNoPoolsTooltip, "", I},
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PoolCommandStates s = PoolCommandStatesFor(row.facts);
        EXPECT_EQ(s.enabled, row.enabled);
        EXPECT_EQ(s.face, row.face);
        // Compared one by one so that a failure gives the command's index, from 0 for New to 6 for
        // Import.
        for (std::size_t k = 0; k < kPoolCommandCount; ++k)
            EXPECT_EQ(s.tooltip[k], row.tooltip[k]) << "command " << k;
        EXPECT_EQ(s.complaints.size(), row.complaints);
    }
}

TEST(MainWindowSelection, ComplaintsNameWhatCouldNotBeRead)
{
    // Status 2 is enough to settle the face, so it becomes Mount even though the member count is
    // missing. The command itself stays off, which is why the tooltip is the inactive one.
    const PoolCommandStates s = PoolCommandStatesFor(Facts(2, {}, {}));
    // Must stop the test on failure, because the next lines index the first element.
    ASSERT_EQ(s.complaints.size(), 1u);
    EXPECT_TRUE(s.complaints[0].error);
    EXPECT_EQ(s.complaints[0].text, "Unable to determine the number of members in pool 0x1000");
    EXPECT_EQ(s.face, MountFace::Mount);
    EXPECT_EQ(s.Tooltip(C::Mount), gs_MountButtonInactiveTooltip);
    // An unreadable busy state has a fallback, not busy, so its complaint is no error, unlike the
    // missing member count above.
    const PoolCommandStates busy = PoolCommandStatesFor(Facts(1, {}, 1));
    ASSERT_EQ(busy.complaints.size(), 1u);
    EXPECT_FALSE(busy.complaints[0].error);
}

TEST(MainWindowSize, NeverFlatterThanFourByThree)
{
    // Three quarters of the width is the least height: 800 * 3 / 4 = 600 replaces 500, while 700
    // in the next case is kept.
    EXPECT_EQ(MainWindowSizeFor(wxSize(800, 500)), wxSize(800, 600));
    EXPECT_EQ(MainWindowSizeFor(wxSize(800, 700)), wxSize(800, 700));
    EXPECT_EQ(MainWindowSizeFor(wxSize(800, 600)), wxSize(800, 600));
    EXPECT_EQ(MainWindowSizeFor(wxSize(801, 500)), wxSize(801, 600)); // 600.75 truncated
}

TEST(PoolMountThreadMap, WaitsEndWhenTheThreadsRemoveThemselves)
{
    PoolMountThreads map;
    void* a = reinterpret_cast<void*>(1);
    void* b = reinterpret_cast<void*>(2);
    map.WaitUntilEmpty(); // nothing to wait for
    // Both entries are in the map before the worker starts, so neither wait can succeed just
    // because nothing was added yet.
    map.Add(a, nullptr);
    map.Add(b, nullptr);
    EXPECT_TRUE(map.Has(a));
    EXPECT_FALSE(map.Empty());
    // Gates the worker: it holds at 0, removes a at 1 and b at 2.
    std::atomic<int> step{0};
    std::thread worker([&] {
        while (step.load() == 0)
            std::this_thread::yield();
        map.Remove(a);
        while (step.load() == 1)
            std::this_thread::yield();
        map.Remove(b);
    });
    // The removal may come before or during the wait that follows, and the wait has to end in
    // either order.
    step = 1;
    map.WaitUntilGone(a);
    // The worker still holds b back here, so the wait for a has ended with the map not empty. A
    // fatal assertion would return from the test and destroy a joinable thread, which ends the
    // process; hence EXPECT.
    EXPECT_FALSE(map.Has(a));
    step = 2;
    map.WaitUntilEmpty();
    EXPECT_TRUE(map.Empty());
    // The worker uses map and step by reference and must end before they go out of scope.
    worker.join();
}

} // namespace
} // namespace VP_UI

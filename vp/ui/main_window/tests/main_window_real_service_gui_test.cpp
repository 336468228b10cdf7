// The main window against the real service (talvekd, kova and kovabd in the
// test's root) with a tmpfs volume as member: the selected pool's commands
// follow what the service says, and deleting it removes it in the service.
#include <sys/mount.h>

#include <wx/menu.h>
#include <wx/uiaction.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "private/main_window_selection.h"
#include "scripted_windows.h"
#include "vplib/vp_client.h"
#include "vplib/vp_service_contract.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui_testing/gui_test.h"
#include "vpui_testing/real_service.h"

namespace VP_UI::testing {
namespace {

using Tool = MainWindowToolBar::ToolId;

// Puts one pool named Media, with a small tmpfs as its only member, into a real service before the
// window opens. The tests compare what the window shows with what the service itself answers.
class RealMainWindow : public GuiTest {
  protected:
    void SetUp() override
    {
        member_ = root_.join("Volumes/M1");
        std::filesystem::create_directories(member_);
        // Needs the right to mount. The volume has to be in place before the service is asked to
        // add it to the pool.
        ASSERT_EQ(mount("talvek-test", member_.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
        // Set at once, since googletest runs TearDown even when a later step of SetUp fails, and
        // the mount must be undone then too.
        mounted_ = true;
        ASSERT_TRUE(service_.Start()) << service_.Output();
        unsigned result = 0;
        ASSERT_TRUE(VP::svc_CreatePool(&pool_, &result));
        ASSERT_TRUE(VP::svc_SetPoolName(pool_, "Media", &result));
        void* member = nullptr;
        ASSERT_TRUE(VP::svc_AddVolumeToPool(pool_, member_, VP_MEMBER_TYPE_LOCAL, &member, &result));
    }
    void TearDown() override
    {
        // The base class cleans up first, while the service still runs. The volume goes last, and
        // MNT_DETACH takes it out of the tree even if something still holds it open.
        GuiTest::TearDown();
        service_.Stop();
        if (mounted_)
            umount2(member_.c_str(), MNT_DETACH);
    }
    // svc_GetPool walks the pools: from null it gives the first, then the one after the handle
    // passed in, and null at the end. A failed call ends the walk too and counts as not found.
    bool ServiceHasPool(void* pool)
    {
        void* at = nullptr;
        while (VP::svc_GetPool(&at) && at != nullptr)
            if (at == pool)
                return true;
        return false;
    }

    std::string member_;
    bool mounted_ = false;
    // root_ belongs to the base class, so it is already built when this initializer uses it.
    RealService service_{root_.path()};
    void* pool_ = nullptr;
};

TEST_F(RealMainWindow, CommandsFollowTheServiceAndDeleteRemovesThePool)
{
    auto* frame = new MainWindowFrame(std::make_unique<ScriptedFactory>());
    frame->Show();
    ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
    MainWindowPoolList& list = frame->Panel().PoolList();
    // The rows come from the service, so the pool must have its row before it can be selected.
    ASSERT_TRUE(PumpUntil([&] { return list.GetItemIdForPool(pool_).IsOk(); }));
    list.FakeItemMouseSelection(list.GetItemIdForPool(pool_));
    PumpFor(100ms);
    const MainWindowToolBar& tools = frame->ToolBar();
    // The pool was never mounted, so it can be edited, deleted and mounted, but there is nothing
    // to explore.
    EXPECT_TRUE(tools.ButtonIsEnabled(Tool::kEdit));
    EXPECT_TRUE(tools.ButtonIsEnabled(Tool::kDelete));
    EXPECT_TRUE(tools.ButtonIsEnabled(Tool::kMount));
    EXPECT_FALSE(tools.ButtonIsEnabled(Tool::kExplore));
    EXPECT_TRUE(tools.MountButtonIsInMountState());
    EXPECT_EQ(frame->GetMenuBar()->GetLabel(MainWindowFrame::kMount), "Mount");
    EXPECT_EQ(tools.ButtonToolTip(Tool::kDelete), gs_DeleteButtonDefaultTooltip);
    EXPECT_EQ(tools.ButtonToolTip(Tool::kExplore), gs_ExploreButtonNoPoolsTooltip);

    // Queued before the key, because the question opens while the events are pumped.
    script_.Then(DialogAnswer::Press("Yes"));
    wxUIActionSimulator simulator;
    const wxRect r = list.GetMainWindow()->GetScreenRect();
    simulator.MouseMove(r.x + r.width / 2, r.y + r.height / 2);
    PumpFor(50ms);
    simulator.Char('D', wxMOD_ALT);
    ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0; }));
    EXPECT_EQ(script_.Last().text, "\nAre you sure you want to delete pool Media?");
    ASSERT_TRUE(PumpUntil([&] { return frame->Panel().GetPoolsCountInPoolList() == 0; }));
    // An empty list alone would not prove the deletion, so the service is asked as well.
    EXPECT_FALSE(ServiceHasPool(pool_));
    EXPECT_FALSE(tools.ButtonIsEnabled(Tool::kDelete));
    // With the last pool gone the tooltip changes from the default to the one for no pools.
    EXPECT_EQ(tools.ButtonToolTip(Tool::kDelete), gs_DeleteButtonNoPoolsTooltip);
}

} // namespace
} // namespace VP_UI::testing

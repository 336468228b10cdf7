// The program's own windows reached from the main window's commands, against
// the fake service: Settings opens the settings dialog, Optimize the
// optimization dialog, whose closing the panel hears, Explore the explorer
// window, which closes the pool's optimization when told to and leaves its
// layout when it closes.
#include <filesystem>
#include <fstream>

#include <wx/uiaction.h>

#include "vplib/vp_paths.h"
#include "vpui/explorer/pool_explorer_frame.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui/optimization/optimization_dialog.h"
#include "vpui/pool_list/pool_list.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

// Each test drives the panel's command handlers directly and then pumps the event loop until the
// window that results can be observed. Modal questions are met by answers queued in script_ before
// the command that raises them, so queue order must match the order of the dialogs. Modeless
// windows are found instead by searching the panel's children. Pools are added to the fake service
// before Show() builds the frame, and the busy state is set only afterwards.
class ApplicationWindows : public GuiTest {
  protected:
    void SetUp() override { ASSERT_TRUE(fake.Started()); }
    void Show()
    {
        frame = new MainWindowFrame(MakeApplicationWindowFactory());
        frame->Show();
        ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
        PumpFor(150ms);
    }
    MainWindowPanel& panel() { return frame->Panel(); }

    FakeService fake;
    MainWindowFrame* frame = nullptr;
};

TEST_F(ApplicationWindows, SettingsOpensTheSettingsDialog)
{
    Show();
    script_.Then(DialogAnswer::Press("Cancel"));
    panel().OnSettings(0);
    // Waiting for the queue to empty proves the dialog appeared and took its answer; only then is
    // the record of dialogs worth counting.
    ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0; }));
    ASSERT_EQ(script_.Dialogs().size(), 1u);
    EXPECT_EQ(script_.Dialogs()[0].title, "General Settings");
}

TEST_F(ApplicationWindows, OptimizeOpensTheOptimizationDialogAndItsCloseReachesThePanel)
{
    void* pool = fake.AddPool(FakePool{"Media", "/Volumes/Media", 1, {{"/V/m1", 1, 1}}});
    Show();
    fake.SetPoolBusy(pool, 1); // the error layout: nothing runs
    script_.Then(DialogAnswer::Press("Yes"));
    ASSERT_TRUE(panel().DoOptimizePool(&panel(), pool));
    ASSERT_TRUE(panel().OptimizationDialogsAreOpen());

    OptimizationDialog* dialog = nullptr;
    // The dialog is a direct child of the panel, so a cast over the children finds it; with no
    // match the pointer stays null and the assertion below stops the test.
    for (wxWindow* child : panel().GetChildren())
        if (auto* found = dynamic_cast<OptimizationDialog*>(child))
            dialog = found;
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->HasError());
    EXPECT_EQ(dialog->GetPoolName(), "Media");

    panel().CloseOpenOptimizationDialogs("Media");
    EXPECT_TRUE(PumpUntil([&] { return !panel().OptimizationDialogsAreOpen(); }));
}

TEST_F(ApplicationWindows, ExploreOpensTheExplorerWhichReachesThePanel)
{
    for (const char* folder : {"m1", "m2", "Volumes/Media"})
        std::filesystem::create_directories(root_.join(folder));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the explorer reads the folder.
    std::ofstream(root_.join("m1/a.txt")) << "a";
    void* pool = fake.AddPool(FakePool{
        "Media", root_.join("Volumes/Media"), 1, {{root_.join("m1"), 1, 1}, {root_.join("m2"), 1, 2}}});
    Show();
    // OnExplorePool() takes no pool argument, so the row has to be selected first.
    panel().PoolList().FakeItemMouseSelection(panel().PoolList().GetItemIdForPool(pool));
    PumpFor(50ms);
    panel().OnExplorePool();
    PoolExplorerFrame* explorer = nullptr;
    for (wxWindow* child : panel().GetChildren())
        if (auto* found = dynamic_cast<PoolExplorerFrame*>(child))
            explorer = found;
    ASSERT_NE(explorer, nullptr);
    EXPECT_EQ(explorer->GetTitle(), "Pool Explorer - Media");

    // Delete during an optimization: Yes closes the pool's optimization dialog.
    fake.SetPoolBusy(pool, 1);
    script_.Then(DialogAnswer::Press("Yes"));
    ASSERT_TRUE(panel().DoOptimizePool(&panel(), pool));
    ASSERT_TRUE(panel().OptimizationDialogsAreOpen());
    PoolContentPanel* content = explorer->Panel()->Explore()->Content();
    // Row 0 can be selected only once the list has filled, which needs the loop to run.
    ASSERT_TRUE(PumpUntil([&] { return content->GetItemCount() > 0; }));
    content->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    explorer->Panel()->Explore()->OnChildFocus(content);
    explorer->Panel()->OnItemSelected(false);
    ASSERT_TRUE(explorer->Tools()->DeleteButtonIsEnabled());
    // Yes answers the question about the running optimization, then Cancel ends the delete
    // confirmation, so a.txt is not confirmed for deletion.
    script_.Then(DialogAnswer::Press("Yes")).Then(DialogAnswer::EndWith(wxID_CANCEL));
    explorer->OnDelete();
    EXPECT_EQ(script_.Last().title, "Confirm Delete");
    EXPECT_TRUE(PumpUntil([&] { return !panel().OptimizationDialogsAreOpen(); }));

    // Escape closes it through the panel, which saves the layout.
    const std::string settings = VP::GetExplorerPositionFilePathAsWxString().utf8_string();
    // The file must be absent here, or its presence later would not show that closing wrote it.
    ASSERT_FALSE(std::filesystem::exists(settings));
    wxKeyEvent escape(wxEVT_KEY_DOWN);
    escape.m_keyCode = WXK_ESCAPE;
    explorer->Panel()->OnKeyDown(escape);
    // Find compares pointers without dereferencing them, so this works even after the explorer has
    // been destroyed.
    ASSERT_TRUE(PumpUntil([&] { return wxTopLevelWindows.Find(explorer) == nullptr; }));
    EXPECT_EQ(std::filesystem::file_size(settings), 69u);
}

} // namespace
} // namespace VP_UI::testing

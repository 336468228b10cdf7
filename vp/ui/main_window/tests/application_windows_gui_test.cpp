// The program's own windows reached from the main window's commands, against
// the fake service: Settings opens the settings dialog, Optimize the
// optimization dialog, whose closing the panel hears.
#include <wx/uiaction.h>

#include "vpui/main_window_frame.h"
#include "vpui/main_window_panel.h"
#include "vpui/optimization_dialog.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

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
    for (wxWindow* child : panel().GetChildren())
        if (auto* found = dynamic_cast<OptimizationDialog*>(child))
            dialog = found;
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->HasError());
    EXPECT_EQ(dialog->GetPoolName(), "Media");

    panel().CloseOpenOptimizationDialogs("Media");
    EXPECT_TRUE(PumpUntil([&] { return !panel().OptimizationDialogsAreOpen(); }));
}

} // namespace
} // namespace VP_UI::testing

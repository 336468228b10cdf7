// The general settings dialog: the box read from the settings, OK and
// Cancel with the caller's store through the real service, the position
// kept on every close, the keys on the notebook and the About page.
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <filesystem>

#include "private/ambiguity_settings_dialog.h"
#include "settings_test_support.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_product.h"
#include "vplib/vp_settings.h"
#include "vpui/settings/settings_dialog.h"
#include "vpui/shell/window_helpers.h"
#include "vpui_testing/gui_test.h"
#include "vpui_testing/real_service.h"

namespace VP_UI::testing {
namespace {

// The service is not started here: a test that needs the setting stored starts its own, and one
// relies on there being none.
class SettingsDialogTest : public GuiTest {
  protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root_.join("etc/talvek"));
        frame_ = TestFrame();
    }
    static wxCheckBox* PreserveBox(wxWindow* dialog)
    {
        // Found by its label, with any mnemonic mark stripped. The function is static so that the
        // scripted lambda below can call it without holding the fixture.
        return FindChild<wxCheckBox>(dialog, [](wxCheckBox& box) {
            return box.GetLabelText() == "Preserve mount state of pools after reboot";
        });
    }
    // Runs the dialog modally: untick the box by a click, then
    // press `button`. The caller's result handling follows.
    int RunUntickingThenPressing(SettingsDialog& dialog, const std::string& button)
    {
        // ShowModal does not return until the dialog ends, so the clicks must be queued beforehand
        // and run inside its event loop.
        script_.Then(DialogAnswer::Run([button](wxDialog& shown) {
            wxCheckBox* box = PreserveBox(&shown);
            ASSERT_NE(box, nullptr);
            ASSERT_TRUE(ClickWindow(box));
            // The click is a toggle, so the box must be ticked when the dialog opens. Waiting for
            // the change keeps the button from closing the dialog before the box has taken the
            // click.
            ASSERT_TRUE(PumpUntil([box] { return !box->GetValue(); }));
            wxButton* pressed =
                FindChild<wxButton>(&shown, [&button](wxButton& b) { return b.GetLabelText() == button; });
            ASSERT_NE(pressed, nullptr);
            ASSERT_TRUE(ClickWindow(pressed));
        }));
        return dialog.ShowModal();
    }
    wxPoint SavedPosition() const
    {
        // The position is read back through a second dialog that is never shown. It is put at 0, 0
        // first, so that any other place it reports comes from the file.
        wxDialog probe(frame_, wxID_ANY, "probe");
        probe.Move(0, 0);
        EXPECT_TRUE(RestoreWindowPosition(&probe, VP::GetSettingsDialogPositionFilePathAsWxString()));
        return probe.GetPosition();
    }

    wxFrame* frame_ = nullptr;
};

// Three dialogs in turn share one service and one position file, and each starts from what the one
// before left behind: cancelled, confirmed by click, then confirmed by key.
TEST_F(SettingsDialogTest, OnlyOkStoresTheBoxThroughTheServiceAndEveryCloseKeepsThePlace)
{
    RealService service(root_.path());
    ASSERT_TRUE(service.Start()) << service.Output();
    const std::string positionFile = VP::GetSettingsDialogPositionFilePathAsWxString().utf8_string();
    {
        // No setting yet: the box is ticked. Moved, unticked and cancelled.
        SettingsDialog dialog(frame_);
        ASSERT_TRUE(PreserveBox(&dialog)->GetValue());
        dialog.Move(123, 145);
        const int result = RunUntickingThenPressing(dialog, "Cancel");
        EXPECT_EQ(result, wxID_CANCEL);
        // The box is unticked here, but the result is Cancel, so the choice is not stored and the
        // setting stays on.
        EXPECT_FALSE(StorePreserveMountStateChoice(result, dialog.PreserveMountState()));
        EXPECT_TRUE(VP::GetPreserveMountStateSetting());
        ASSERT_TRUE(std::filesystem::exists(positionFile));
        EXPECT_EQ(SavedPosition(), dialog.GetPosition());
    }
    {
        // Opened where it was left, unticked again and confirmed.
        SettingsDialog dialog(frame_);
        EXPECT_EQ(dialog.GetPosition(), SavedPosition());
        EXPECT_TRUE(PreserveBox(&dialog)->GetValue());
        const int result = RunUntickingThenPressing(dialog, "OK");
        EXPECT_EQ(result, wxID_OK);
        EXPECT_TRUE(StorePreserveMountStateChoice(result, dialog.PreserveMountState()));
        EXPECT_FALSE(VP::GetPreserveMountStateSetting());
    }
    {
        SettingsDialog dialog(frame_);
        // Unticked from the start now, as this dialog reads what the second one stored.
        EXPECT_FALSE(PreserveBox(&dialog)->GetValue());
        // Return presses the default button.
        script_.Then(DialogAnswer::Key("Return"));
        EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    }
}

TEST_F(SettingsDialogTest, StoringWithTheServiceDownFailsAndChangesNothing)
{
    SettingsDialog dialog(frame_);
    PreserveBox(&dialog)->SetValue(false);
    // The dialog is never shown, so wxID_OK is passed by hand to get past the check of the result
    // and as far as the service, which is not running.
    EXPECT_FALSE(StorePreserveMountStateChoice(wxID_OK, dialog.PreserveMountState()));
    EXPECT_TRUE(VP::GetPreserveMountStateSetting());
}

TEST_F(SettingsDialogTest, ArrowsSwitchPagesAndAltAOpensOneAmbiguityDialogFromTheSettingsPageOnly)
{
    // On the heap and modeless, so that the test can send keys between its checks; Destroy at the
    // end has wx delete it.
    auto* dialog = new SettingsDialog(frame_);
    dialog->Show();
    ASSERT_TRUE(PumpUntil([dialog] { return dialog->IsShownOnScreen(); }));
    SettingsNotebook& notebook = dialog->Notebook();
    EXPECT_EQ(notebook.GetSelection(), 0);
    EXPECT_EQ(notebook.GetPageText(0), "Settings");
    EXPECT_EQ(notebook.GetPageText(1), "About");

    // Alt+A on the Settings page: one ambiguity dialog; asking again while
    // it is open opens none.
    std::size_t openWhileShown = 0;
    script_.Then(DialogAnswer::Run([&](wxDialog& shown) {
        EXPECT_EQ(shown.GetId(), kAmbiguitySettingsDialogId);
        // Asked from inside the open dialog's own event loop, the one moment when a second could
        // appear. The loop then counts the top-level windows with that id, and one means the
        // request was turned down.
        dialog->OpenAmbiguitySettings();
        for (wxWindow* w : wxTopLevelWindows)
            openWhileShown += w->GetId() == kAmbiguitySettingsDialogId ? 1 : 0;
        EXPECT_TRUE(ClickWindow(shown.FindWindow(wxID_CANCEL)));
    }));
    notebook.SetFocus();
    // Keys go to the window with the focus, so the test waits until the notebook has it before
    // sending one.
    ASSERT_TRUE(PumpUntil([&] { return notebook.HasFocus(); }));
    ASSERT_TRUE(PressKeyOver(&notebook, "alt+a"));
    ASSERT_TRUE(PumpUntil([&] { return script_.Dialogs().size() == 1 && script_.Last().result != 0; }));
    EXPECT_EQ(openWhileShown, 1u);
    EXPECT_EQ(script_.Last().title, "Ambiguity Settings");
    EXPECT_EQ(script_.Last().result, wxID_CANCEL);

    // The ambiguity dialog had the focus while it was open, so it is set on the notebook again.
    notebook.SetFocus();
    ASSERT_TRUE(PumpUntil([&] { return notebook.HasFocus(); }));
    ASSERT_TRUE(PressKeyOver(&notebook, "Right"));
    ASSERT_TRUE(PumpUntil([&] { return notebook.GetSelection() == 1; }));
    // On the About page Alt+A does nothing (an unscripted dialog would fail the test).
    ASSERT_TRUE(PressKeyOver(&notebook, "alt+a"));
    // There is no event to wait for when nothing should happen, so a fixed time is given in which
    // a wrongly opened dialog would show up.
    PumpFor(300ms);
    EXPECT_EQ(script_.Dialogs().size(), 1u);
    // The pages wrap round at both ends: Right on page 1 leads to page 0, and Left on page 0 leads
    // back to page 1.
    ASSERT_TRUE(PressKeyOver(&notebook, "Right"));
    ASSERT_TRUE(PumpUntil([&] { return notebook.GetSelection() == 0; }));
    ASSERT_TRUE(PressKeyOver(&notebook, "Left"));
    ASSERT_TRUE(PumpUntil([&] { return notebook.GetSelection() == 1; }));
    dialog->Destroy();
}

TEST_F(SettingsDialogTest, AboutPageShowsTheProductItsPlatformAndVersion)
{
    SettingsDialog dialog(frame_);
    dialog.ShowAboutPage();
    EXPECT_EQ(dialog.Notebook().GetSelection(), 1);
    wxWindow* about = dialog.Notebook().GetPage(1);
    // Compares whole labels, so a text that only contains the wanted words does not count.
    const auto shown = [about](const wxString& text) {
        return FindChild<wxStaticText>(about, [&text](wxStaticText& t) { return t.GetLabel() == text; }) !=
               nullptr;
    };
    EXPECT_TRUE(shown(VP::VendorName));
    EXPECT_TRUE(shown("Product information:"));
    EXPECT_TRUE(shown("Platform:"));
    EXPECT_TRUE(shown(GetOSDescription()));
    EXPECT_TRUE(shown("Version:"));
    EXPECT_TRUE(shown("1.6.1.24"));
    EXPECT_TRUE(shown("Patent pending technology"));
    auto* logo = FindChild<wxStaticBitmap>(about);
    ASSERT_NE(logo, nullptr);
    EXPECT_TRUE(logo->GetBitmap().IsOk());

    // The logo and every text keep the platform's margin from the page's edges.
    dialog.Show();
    // The positions are measured only once the page is on screen, when its layout has been done.
    ASSERT_TRUE(PumpUntil([&] { return about->IsShownOnScreen(); }));
    const wxSize page = about->GetClientSize();
    for (wxWindow* child : about->GetChildren()) {
        const wxRect at = child->GetRect();
        auto* text = dynamic_cast<wxStaticText*>(child);
        // A text with an empty label shows nothing, so its place does not matter.
        if (text != nullptr && text->GetLabel().empty())
            continue;
        const std::string name = text != nullptr ? text->GetLabel().utf8_string() : "the logo";
        EXPECT_GE(at.GetLeft(), nStandardPlatformMargin) << name;
        EXPECT_GE(at.GetTop(), nStandardPlatformMargin) << name;
        // GetRight is the last column inside the rectangle, not the edge after it: a child at 10
        // that is 50 wide gives 59. The 1 turns that into the edge at 60, from which the margin is
        // counted. The bottom works the same way.
        EXPECT_LE(at.GetRight() + 1 + nStandardPlatformMargin, page.GetWidth()) << name;
        EXPECT_LE(at.GetBottom() + 1 + nStandardPlatformMargin, page.GetHeight()) << name;
    }
}

} // namespace
} // namespace VP_UI::testing

// The harness itself: the pump, real input, the dialog script and what it
// records. One test fails on purpose; harness_run_test runs it to see the
// screenshot it leaves.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/generic/msgdlgg.h>
#include <wx/msgdlg.h>

#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

using Harness = GuiTest;

TEST_F(Harness, PumpRunsQueuedWorkAndRealClicksReachButtons)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Harness frame", wxPoint(100, 100), wxSize(300, 200));
    auto* button = new wxButton(frame, wxID_ANY, "Press me");
    int clicks = 0;
    button->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++clicks; });
    frame->Show();
    bool posted = false;
    frame->CallAfter([&] { posted = true; });
    // The queued callback runs only while events are pumped, so both conditions are waited for
    // together.
    ASSERT_TRUE(PumpUntil([&] { return posted && frame->IsShownOnScreen(); }));
    PumpFor(200ms);
    ASSERT_TRUE(ClickWindow(button));
    EXPECT_TRUE(PumpUntil([&] { return clicks == 1; }));
}

int show_box(long style)
{
    // The generic dialog is drawn by wxWidgets from ordinary wx buttons, not by the native
    // toolkit's message box.
    wxGenericMessageDialog box(nullptr, "Body text", "Box title", style);
    return box.ShowModal();
}

TEST_F(Harness, ShownDialogsAreRecordedAndAnsweredByRealInput)
{
    // Queued before any box opens, because ShowModal blocks the test until the box ends. The
    // answers are used in this order, one for each call below.
    script_.Then(DialogAnswer::Press("No"))
        .Then(DialogAnswer::Key("Escape"))
        .Then(DialogAnswer::Press("&Yes"));
    EXPECT_EQ(show_box(wxYES_NO | wxCANCEL), wxID_NO);
    // Escape counts as Cancel here, since this box has that button.
    EXPECT_EQ(show_box(wxYES_NO | wxCANCEL), wxID_CANCEL);
    EXPECT_EQ(show_box(wxYES_NO), wxID_YES);
    ASSERT_EQ(script_.Dialogs().size(), 3u);
    const DialogRecord& first = script_.Dialogs()[0];
    EXPECT_EQ(first.class_name, "wxGenericMessageDialog");
    EXPECT_EQ(first.title, "Box title");
    EXPECT_EQ(first.text, "Body text");
    // The toolkit puts the affirmative button last.
    EXPECT_EQ(first.buttons, (std::vector<std::string>{"No", "Cancel", "Yes"}));
    EXPECT_EQ(first.result, wxID_NO);
    EXPECT_EQ(script_.Last().result, wxID_YES);
}

TEST_F(Harness, AnswersWithoutShowingAndFileDialogsTakeAPath)
{
    // The test never creates chosen.pool: a save dialog may name a new file.
    script_.Then(DialogAnswer::EndWith(wxID_NO)).Then(DialogAnswer::ChoosePath(root_.join("chosen.pool")));
    EXPECT_EQ(show_box(wxYES_NO), wxID_NO);
    wxFileDialog files(nullptr, "Export", root_.path(), "", "*.pool", wxFD_SAVE);
    ASSERT_EQ(files.ShowModal(), wxID_OK);
    EXPECT_EQ(files.GetPath().utf8_string(), root_.join("chosen.pool"));
    EXPECT_EQ(script_.Last().class_name, "wxFileDialog");
    EXPECT_EQ(script_.Last().title, "Export");
}

void show_unscripted_box()
{
    // An empty script of its own, so the box finds no answer. It must still return, as
    // wxID_CANCEL, although it offers only OK; otherwise the test would hang in ShowModal.
    ModalScript inner;
    EXPECT_EQ(show_box(wxOK), wxID_CANCEL);
}

void leave_an_answer()
{
    // The unused answer is reported when this script goes out of scope, so that must happen inside
    // the statement being checked.
    ModalScript inner;
    inner.Then(DialogAnswer::EndWith(wxID_OK));
}

TEST_F(Harness, UnscriptedDialogsAndUnusedAnswersFail)
{
    // The macro wants exactly one nonfatal failure from its statement, containing this text.
    EXPECT_NONFATAL_FAILURE(show_unscripted_box(), "Unscripted dialog: wxGenericMessageDialog \"Box title\"");
    EXPECT_NONFATAL_FAILURE(leave_an_answer(), "1 scripted dialog answer(s) were not used");
}

// Run only by harness_run_test, which expects the screenshot it leaves.
TEST_F(Harness, DISABLED_FailsForTheScreenshot)
{
    // Left open on purpose: the window must still be there for the screenshot, and the next test
    // has to start without it.
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Failing", wxPoint(0, 0), wxSize(200, 100));
    frame->Show();
    PumpUntil([&] { return frame->IsShownOnScreen(); });
    FAIL() << "failing on purpose";
}

} // namespace
} // namespace VP_UI::testing

// The progress and confirmation dialogs on a real display (Xvfb).
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <atomic>
#include <memory>
#include <vector>

#include "scripted_worker.h"
#include "vpui/progress/confirmation_dialog.h"
#include "vpui/progress/progress_dialog.h"
#include "vpui_testing/gui_test.h"

namespace {

using namespace VP_UI;
using namespace VP_UI::testing;
using VP_UI::test::ScriptedWorker;

using ProgressDialogTest = GuiTest;
using ConfirmationDialogTest = GuiTest;

// Looks at direct children only, so a control nested in a panel is not found. The result keeps the
// order of GetChildren(), which lets a test pick labels by index.
template <class T> std::vector<T*> ChildrenOf(wxWindow* window)
{
    std::vector<T*> found;
    for (wxWindow* child : window->GetChildren())
        if (auto* typed = dynamic_cast<T*>(child))
            found.push_back(typed);
    return found;
}

// Copies what it sees at closing into the test's own variables, so a test can check the outcome
// without touching the dialog after it has closed.
class RecordingProgressDialog : public ProgressDialog {
  public:
    using ProgressDialog::ProgressDialog;
    // Must be set before the dialog can close, because OnClosingDialog writes through it without a
    // check. gaugeAtClose may stay null.
    int* closedWith = nullptr;
    int* gaugeAtClose = nullptr;

  protected:
    void OnClosingDialog(int code, const wxString&) override
    {
        *closedWith = code;
        if (gaugeAtClose != nullptr)
            *gaugeAtClose = ChildrenOf<wxGauge>(this).front()->GetValue();
    }
};

TEST_F(ProgressDialogTest, ShowsTheCountTheItemTheGaugeAndTheDots)
{
    std::atomic<int> step{0}; // the test's go-ahead for the worker's next step
    // Blocks the worker thread, not the GUI thread, until the test has raised step to n. The test
    // can then check each label before the next report replaces it.
    auto waitFor = [&](int n) {
        while (step.load() < n)
            wxMilliSleep(1);
    };
    // The body runs on the worker's thread. With manual cycles nothing is reported on a timer, so
    // the dialog changes only when a Send call below is made.
    auto* worker = new ScriptedWorker([&](ScriptedWorker& w) {
        w.NotifyDialogAboutOperationChange("Deleting", 10, 0);
        // Three objects after a start of 0 give the "item 3 of 10" expected below, and the last
        // name is the one left on show.
        for (const char* name : {"a.txt", "b.txt", "c.txt"})
            w.NotifyDialogAboutCurrentObject(name);
        w.NotifyDialogAboutProgress(500);
        w.SendUpdateEventForProcessedObjects();
        w.SendUpdateEventForProgress();
        // Five cycles are one more than the four dots the label grows to, so the fifth shows the
        // wrap from "...." back to ".".
        for (int dots = 1; dots <= 5; ++dots) {
            waitFor(dots);
            w.SendUpdateEventForProcessingObject();
        }
        // Holds the worker until the fifth label has been checked; ending earlier could close the
        // dialog under the test.
        waitFor(6);
        w.resultCode = 4;
    });
    ASSERT_EQ(worker->Create(), wxTHREAD_NO_ERROR);
    int closedWith = -1;
    auto* dialog = new RecordingProgressDialog(nullptr, "Delete", "Preparing", 10, worker);
    int gaugeAtClose = -1;
    dialog->closedWith = &closedWith;
    dialog->gaugeAtClose = &gaugeAtClose;
    dialog->Show();

    const auto labels = ChildrenOf<wxStaticText>(dialog);
    const auto gauges = ChildrenOf<wxGauge>(dialog);
    ASSERT_EQ(labels.size(), 2u);
    ASSERT_EQ(gauges.size(), 1u);
    wxStaticText* operation = labels[0];
    wxStaticText* item = labels[1];
    wxGauge* gauge = gauges[0];
    EXPECT_EQ(gauge->GetRange(), 1000);

    // The progress report is sent after the count report, so the labels are checked once the gauge
    // has reached 500, half of its 1000 range.
    ASSERT_TRUE(PumpUntil([&] { return gauge->GetValue() == 500; }));
    EXPECT_EQ(operation->GetLabel(), "Deleting item 3 of 10 ");
    EXPECT_EQ(item->GetLabel(), "c.txt");
    for (const char* dots : {".", "..", "...", "....", "."}) {
        // Releases exactly one dot cycle; the worker then waits again, so the expected label stays
        // put while it is polled.
        ++step;
        const wxString expected = wxString("Deleting item 3 of 10 ") + dots;
        ASSERT_TRUE(PumpUntil([&] { return operation->GetLabel() == expected; })) << expected;
    }
    ++step;
    ASSERT_TRUE(PumpUntil([&] { return closedWith != -1; }));
    EXPECT_EQ(closedWith, 4);
    EXPECT_EQ(gaugeAtClose, 1000); // filled at the end
}

// The body loops until TestDestroy() reports a stop request, so the thread can end only if the
// click on Cancel reaches it. The code 2 it sets then has to arrive in OnClosingDialog.
TEST_F(ProgressDialogTest, CancelStopsTheWorkerAndTheDialogClosesWithItsCode)
{
    std::atomic<bool> running{false};
    auto* worker = new ScriptedWorker([&](ScriptedWorker& w) {
        running = true;
        while (!w.TestDestroy())
            wxMilliSleep(1);
        w.resultCode = 2;
    });
    ASSERT_EQ(worker->Create(), wxTHREAD_NO_ERROR);
    int closedWith = -1;
    auto* dialog = new RecordingProgressDialog(nullptr, "Move", "Moving", -1, worker);
    dialog->closedWith = &closedWith;
    dialog->Show();
    // Waits until the body has started, so that the click stops a running worker and not one that
    // has yet to enter its loop.
    ASSERT_TRUE(PumpUntil([&] { return running.load(); }));
    const auto buttons = ChildrenOf<wxButton>(dialog);
    ASSERT_EQ(buttons.size(), 1u);
    EXPECT_EQ(buttons[0]->GetId(), wxID_CANCEL);
    ASSERT_TRUE(PumpUntil([&] { return dialog->IsShownOnScreen(); }));
    ASSERT_TRUE(ClickWindow(buttons[0]));
    ASSERT_TRUE(PumpUntil([&] { return closedWith != -1; }));
    EXPECT_EQ(closedWith, 2);
}

TEST_F(ProgressDialogTest, QuestionsAreShownWithTheirButtonsAndAnswered)
{
    // Starts at -1, a value the body can't produce, so an unanswered question can't pass as an
    // answer.
    std::atomic<int> answers{-1};
    auto* worker = new ScriptedWorker([&](ScriptedWorker& w) {
        const bool first =
            w.ProceedWithOperation("Replace", "Replace a.txt?",
                                   OperationThread::CONFIRM_YES_TO_ALL | OperationThread::CONFIRM_NO_TO_ALL |
                                       OperationThread::CONFIRM_QUESTION_ICON);
        // Packs two results into one number: 1 for going ahead and 10 for askAgain having been
        // cleared. "Yes to All" must do both, hence 11.
        answers = (first ? 1 : 0) + (w.askAgain ? 0 : 10);
    });
    ASSERT_EQ(worker->Create(), wxTHREAD_NO_ERROR);
    int closedWith = -1;
    std::vector<wxString> shown;
    std::size_t icons = 0;
    // Queued before the dialog is shown, since the worker may ask as soon as it runs. The function
    // acts on the question while it is open: it records the visible buttons and the icon, then
    // clicks.
    script_.Then(DialogAnswer::Run([&](wxDialog& question) {
        for (wxButton* button : ChildrenOf<wxButton>(&question))
            if (button->IsShown())
                shown.push_back(button->GetLabel());
        icons = ChildrenOf<wxStaticBitmap>(&question).size();
        for (wxButton* button : ChildrenOf<wxButton>(&question))
            if (button->GetLabel() == "Yes to All")
                ClickWindow(button);
    }));
    auto* dialog = new RecordingProgressDialog(nullptr, "Move", "Moving", 5, worker);
    dialog->closedWith = &closedWith;
    dialog->Show();
    ASSERT_TRUE(PumpUntil([&] { return closedWith != -1; }));
    EXPECT_EQ(answers.load(), 11);
    // The flags name only the two "to All" buttons, yet plain "Yes" and "No" are expected beside
    // them.
    EXPECT_EQ(shown, (std::vector<wxString>{"Yes", "Yes to All", "No", "No to All"}));
    EXPECT_EQ(icons, 1u);
    EXPECT_EQ(script_.Last().title, "Replace");
    EXPECT_EQ(script_.Last().result, ConfirmationDialog::RETURN_YES_TO_ALL);
}

TEST_F(ConfirmationDialogTest, ButtonsFollowTheFlagsAndEachAnswersItsCode)
{
    using CD = ConfirmationDialog;
    struct Case {
        const char* button;
        int code;
    };
    const unsigned all =
        CD::APPEARANCE_YES | CD::APPEARANCE_NO | CD::APPEARANCE_YES_TO_ALL | CD::APPEARANCE_NO_TO_ALL;
    for (const Case c :
         {Case{"Yes", CD::RETURN_YES}, Case{"No", CD::RETURN_NO}, Case{"Yes to All", CD::RETURN_YES_TO_ALL},
          Case{"No to All", CD::RETURN_NO_TO_ALL}}) {
        SCOPED_TRACE(c.button);
        // ShowModal() blocks until the dialog is answered, so the press has to be scripted first.
        script_.Then(DialogAnswer::Press(c.button));
        CD dialog(nullptr, "Replace", "Replace it?", all);
        EXPECT_EQ(dialog.ShowModal(), c.code);
    }
    // The order is that of the dialog, not of the flags in `all`, which name "No" before "Yes to
    // All".
    EXPECT_EQ(script_.Last().buttons, (std::vector<std::string>{"Yes", "Yes to All", "No", "No to All"}));

    CD yesNo(nullptr, "Delete", "Delete it?", CD::APPEARANCE_YES | CD::APPEARANCE_NO);
    std::vector<wxString> shown;
    for (wxButton* button : ChildrenOf<wxButton>(&yesNo)) {
        // The dialog has buttons it wasn't asked for as hidden children; they must be disabled as
        // well as hidden.
        EXPECT_EQ(button->IsShown(), button->IsEnabled()) << button->GetLabel();
        if (button->IsShown())
            shown.push_back(button->GetLabel());
    }
    EXPECT_EQ(shown, (std::vector<wxString>{"Yes", "No"}));
    EXPECT_TRUE(ChildrenOf<wxStaticBitmap>(&yesNo).empty());                   // no icon asked for
    script_.Then(DialogAnswer::Run([](wxDialog& dialog) { dialog.Close(); })); // the close box
    EXPECT_EQ(yesNo.ShowModal(), CD::RETURN_NO);
}

} // namespace

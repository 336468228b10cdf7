// The event-log pane and the "Talvek Log" dialog in real windows: the pane's
// entries at start and a pool mount's line from the real talvekd at its top;
// the dialog's controls, periods, Escape, saving and a log it cannot read;
// two dialogs at once.
#include <fcntl.h>
#include <unistd.h>

#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_program.h"
#include "log_stamps.h"
#include "private/event_log_dialog.h"
#include "vplib/vp_service_contract.h"
#include "vpui/event_log/event_log_pane.h"
#include "vpui/event_log/log_reader.h"
#include "vpui/shell/custom_widgets.h"
#include "vpui/shell/window_helpers.h"
#include "vpui_testing/real_pool.h"

namespace VP_UI::testing {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The messages a text area shows, top to bottom (the "=== time ===" lines left out).
Lines MessagesShown(const wxTextCtrl* text)
{
    // A display form is "=== time ===", a newline, the message and a newline, so the split also
    // yields an empty last piece. A test message must not itself begin with "=== ", or it would be
    // left out here as a time line.
    Lines out;
    for (const wxString& line : wxSplit(text->GetValue(), '\n'))
        if (!line.empty() && !line.StartsWith("=== "))
            out.push_back(line.utf8_string());
    return out;
}

// Whether the area's first line, the newest entry, is in view.
bool TopLineInView(const wxTextCtrl* text)
{
    // Above the view y is negative and below it y reaches the client height; a position the
    // control cannot place gives wxDefaultPosition. y is the line's upper edge, so a line cut off
    // at the top does not count.
    const wxPoint first = text->PositionToCoords(0);
    return first != wxDefaultPosition && first.y >= 0 && first.y < text->GetClientSize().GetHeight();
}

std::vector<EventLogDialog*> OpenDialogs()
{
    // Destroy on a top-level window is deferred: a closed dialog can stay in wxTopLevelWindows
    // until the event loop deletes it, hence the IsBeingDeleted test. The pointers are not owned,
    // so ask again after pumping events in which a dialog may close.
    std::vector<EventLogDialog*> found;
    for (wxWindow* window : wxTopLevelWindows)
        if (auto* dialog = dynamic_cast<EventLogDialog*>(window);
            dialog != nullptr && !dialog->IsBeingDeleted())
            found.push_back(dialog);
    return found;
}

// One write of `lines` at the end of the user log.
void AppendToLog(const std::string& lines)
{
    // The temporary stream is flushed and closed at the end of this statement, so the bytes are in
    // the file when the function returns. Append mode creates the log if it is missing.
    std::ofstream(UserLogPath(), std::ios::binary | std::ios::app) << lines;
}

// Shows the pane in a frame of its own, as the main window's panel places it.
EventLogPane* ShowPane()
{
    // No smart pointer holds the frame: it lives until it is destroyed as a top-level window.
    // Callers write their log before calling, since they check the pane's entries straight
    // afterwards.
    auto* frame = new wxFrame(nullptr, wxID_ANY, wxS("Pane"), wxDefaultPosition, wxSize(700, 200));
    auto* pane = new EventLogPane(frame);
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->AddStretchSpacer();
    column->Add(pane, 0, wxEXPAND);
    column->AddSpacer(16);
    frame->SetSizer(column);
    frame->Show();
    pane->Start();
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
    // pointer cannot do.
    EXPECT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
    return pane;
}

using EventLog = GuiTest;

TEST_F(EventLog, ThePaneShowsTheNewestFourEntriesNewestFirst)
{
    const std::time_t base = std::time(nullptr) - 3600;
    // One count below the pane's four entries and one above it.
    for (int count : {3, 10}) {
        SCOPED_TRACE(count);
        std::string log;
        Lines expected;
        for (int i = 0; i < count; ++i)
            log += Stamp(base + i) + " entry " + std::to_string(i) + "\n";
        // With 10 entries i runs 9, 8, 7, 6. With 3 it runs 2, 1, 0: count - 4 is then -1, so the
        // test against 0 ends the loop.
        for (int i = count - 1; i >= 0 && i >= count - 4; --i)
            expected.push_back("entry " + std::to_string(i));
        // AppendToLog only adds, so the second round would otherwise begin with the first round's
        // three lines still in the log.
        fs::remove(UserLogPath());
        AppendToLog(log);
        EventLogPane* pane = ShowPane();
        EXPECT_EQ(MessagesShown(pane->GetEventLog()), expected);
        EXPECT_TRUE(PumpUntil([&] { return TopLineInView(pane->GetEventLog()); }, 2s))
            << "the pane shows its end, not the newest entry";
        EXPECT_EQ(pane->GetShowLogButton()->GetToolTipText(), "View information about Talvek events.");
        EXPECT_GE(pane->GetEventLog()->GetMinSize().GetHeight(), 84);
        DestroyTopLevelWindows();
    }
}

TEST_F(EventLog, TheDialogShowsItsPeriodsAndClosesOnEscape)
{
    const std::time_t now = std::time(nullptr);
    // The first entry is 172800 seconds old: outside "Last day" by a whole day, so the run time of
    // the test cannot move it across the limit. The other two lie well inside.
    AppendToLog(Stamp(now - 2 * 86400) + " two days ago\n" + Stamp(now - 3600) + " an hour ago\n" +
                Stamp(now - 60) + " a minute ago\n");
    EventLogPane* pane = ShowPane();
    ASSERT_TRUE(ClickWindow(pane->GetShowLogButton()));
    // The size is tested first, so [0] is never taken from an empty list while the dialog is still
    // to come.
    ASSERT_TRUE(PumpUntil([] { return OpenDialogs().size() == 1 && OpenDialogs()[0]->IsShownOnScreen(); }));
    EventLogDialog* dialog = OpenDialogs()[0];
    EXPECT_EQ(dialog->GetTitle(), "Talvek Log");
    EXPECT_FALSE(dialog->IsModal());

    wxChoice* filter = dialog->GetFilter();
    // The order matters as well as the texts: the steps below choose by index, 4 for "All" and 0
    // for "Last day".
    EXPECT_EQ(
        filter->GetStrings(),
        wxArrayString(
            5, std::vector<wxString>{"Last day", "Last 3 days", "Last week", "Last month", "All"}.data()));
    EXPECT_EQ(filter->GetStringSelection(), "Last day");
    Lines labels;
    for (wxWindow* child : dialog->GetChildren())
        if (auto* label = dynamic_cast<wxStaticText*>(child))
            labels.push_back(label->GetLabel().utf8_string());
    EXPECT_EQ(labels, Lines{"S&how:"});
    auto* saveAs = dynamic_cast<wxButton*>(dialog->FindWindow(EventLogDialog::ID_SAVE_AS));
    auto* close = dynamic_cast<wxButton*>(dialog->FindWindow(EventLogDialog::ID_CLOSE));
    ASSERT_TRUE(saveAs != nullptr && close != nullptr);
    EXPECT_EQ(saveAs->GetLabel(), "&Save As...");
    EXPECT_EQ(close->GetLabel(), "Close");
    EXPECT_EQ(saveAs->GetToolTipText(), "Save the Talvek event log as a text file with \".log\" extension.");
    EXPECT_EQ(filter->GetToolTipText(),
              "Limit the entries shown in the event log by selecting one of the options.");
    EXPECT_EQ(dialog->GetEventLog()->GetToolTipText(),
              "Shows you the Talvek events for the time interval selected in the Show drop-down box.");
    EXPECT_GE(dialog->GetSize().GetHeight(), wxGetDisplaySize().GetHeight() / 2);
    EXPECT_GE(dialog->GetSize().GetWidth(), static_cast<int>(0.4 * wxGetDisplaySize().GetWidth()));
    // The text keeps the platform's margin from the window's edges.
    const wxRect text = dialog->GetEventLog()->GetRect();
    EXPECT_GE(text.GetLeft(), nStandardPlatformMargin);
    EXPECT_GE(text.GetTop(), nStandardPlatformMargin);
    // wxRect's right edge is the last column inside the rectangle, so 1 is added to get the first
    // column beyond it before the margin is counted.
    EXPECT_LE(text.GetRight() + 1 + nStandardPlatformMargin, dialog->GetClientSize().GetWidth());

    EXPECT_EQ(MessagesShown(dialog->GetEventLog()), (Lines{"a minute ago", "an hour ago"}));
    for (auto [choice, shown] : std::vector<std::pair<int, Lines>>{
             {4, {"a minute ago", "an hour ago", "two days ago"}}, {0, {"a minute ago", "an hour ago"}}}) {
        // SetSelection sends no event, so the choice event is made by hand. ProcessEvent runs the
        // handler before it returns, so the text can be checked without pumping.
        filter->SetSelection(choice);
        wxCommandEvent chosen(wxEVT_CHOICE, EventLogDialog::ID_FILTER);
        chosen.SetEventObject(filter);
        chosen.SetInt(choice);
        filter->GetEventHandler()->ProcessEvent(chosen);
        EXPECT_EQ(MessagesShown(dialog->GetEventLog()), shown) << choice;
    }
    // Entries written after it opened wait for a new dialog, and a log
    // replaced at its path (rotation) leaves it showing the one it opened.
    AppendToLog(Stamp(now) + " later\n");
    const std::string rotated = UserLogPath() + ".new";
    std::ofstream(rotated, std::ios::binary) << Stamp(now) + " new log\n";
    filter->SetSelection(4);
    // This event carries no index, so its GetInt stays 0 while the control stands at 4. Seeing all
    // three entries shows that the period comes from the control.
    wxCommandEvent chosen(wxEVT_CHOICE, EventLogDialog::ID_FILTER);
    filter->GetEventHandler()->ProcessEvent(chosen);
    // "later" is in the same open file, but beyond the length LogSnapshot::Open took, and Read
    // stops at that length.
    EXPECT_EQ(MessagesShown(dialog->GetEventLog()), (Lines{"a minute ago", "an hour ago", "two days ago"}));
    // The rename gives the path to another file, while the dialog's descriptor still holds the old
    // one. That file has only grown, so Read's check for a log cut shorter passes.
    fs::rename(rotated, UserLogPath());
    filter->SetSelection(0);
    filter->GetEventHandler()->ProcessEvent(chosen);
    EXPECT_EQ(MessagesShown(dialog->GetEventLog()), (Lines{"a minute ago", "an hour ago"}));

    ASSERT_TRUE(PressKeyOver(dialog, "Escape"));
    EXPECT_TRUE(PumpUntil([] { return OpenDialogs().empty(); }));
}

TEST_F(EventLog, TwoDialogsAreOpenAtOnce)
{
    AppendToLog(Stamp(std::time(nullptr)) + " one\n");
    EventLogPane* pane = ShowPane();
    ASSERT_TRUE(ClickWindow(pane->GetShowLogButton()));
    ASSERT_TRUE(PumpUntil([] { return OpenDialogs().size() == 1 && OpenDialogs()[0]->IsShownOnScreen(); }));
    wxCommandEvent showLog(wxEVT_BUTTON, EventLogPane::ID_SHOW_LOG);
    // The handler is called directly, so it does not matter whether the first dialog covers the
    // button.
    pane->OnShowLog(showLog);
    ASSERT_TRUE(PumpUntil([] { return OpenDialogs().size() == 2; }));
    for (EventLogDialog* dialog : OpenDialogs()) {
        EXPECT_TRUE(PumpUntil([&] { return dialog->IsShownOnScreen(); }));
        EXPECT_EQ(MessagesShown(dialog->GetEventLog()), Lines{"one"});
    }
    // Closing one leaves the other.
    ASSERT_TRUE(ClickWindow(OpenDialogs()[0]->FindWindow(EventLogDialog::ID_CLOSE)));
    EXPECT_TRUE(PumpUntil([] { return OpenDialogs().size() == 1; }));
}

TEST_F(EventLog, AReadFailureShowsItInTheDialog)
{
    fs::create_directories(UserLogPath()); // a folder: opens, but every read fails
    EventLogDialog* dialog = new EventLogDialog(nullptr);
    dialog->Show();
    // The whole value is compared, since the error text has no "=== time ===" line. It must be
    // there without pumping, as soon as Show returns.
    EXPECT_EQ(dialog->GetEventLog()->GetValue(), "Error reading system log\n");
}

class SaveAs : public GuiTest {
  protected:
    void SetUp() override
    {
        // The bytes c3 9c are valid UTF-8 for one letter, while ff can never occur in UTF-8. The
        // line thus tests both a character to keep and a byte to replace.
        AppendToLog(Stamp(std::time(nullptr) - 60) + " Pool \xc3\x9c\xff mounted\n" +
                    Stamp(std::time(nullptr)) + " second\n");
        dialog_ = new EventLogDialog(nullptr);
        dialog_->Show();
        ASSERT_TRUE(PumpUntil([&] { return dialog_->IsShownOnScreen(); }));
        shown_ = dialog_->GetEventLog()->GetValue().utf8_string();
    }
    // Chooses `path` in the file dialog of Save As, answers the dialogs after it.
    void Save(const std::string& path, std::vector<DialogAnswer> then = {})
    {
        // The answers are queued before the click, so they are ready when the dialogs open, in the
        // order the dialogs appear.
        script_.Then(DialogAnswer::ChoosePath(path));
        for (DialogAnswer& answer : then)
            script_.Then(std::move(answer));
        ASSERT_TRUE(ClickWindow(dialog_->FindWindow(EventLogDialog::ID_SAVE_AS)));
        ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0; }, 30s));
        // The last answer is used up before the code behind the dialog has finished; this gives it
        // time to write the file or act on the answer.
        PumpFor(200ms);
    }

    EventLogDialog* dialog_ = nullptr;
    // The text as UTF-8, taken once at set-up; saved files must equal it byte for byte, time lines
    // included.
    std::string shown_;
};

TEST_F(SaveAs, ANameWithoutExtensionGetsLogAndTheTextIsWrittenAsShown)
{
    ASSERT_NO_FATAL_FAILURE(Save(root_.join("events")));
    EXPECT_EQ(script_.Dialogs().front().title, "Save As");
    EXPECT_FALSE(fs::exists(root_.join("events")));
    EXPECT_EQ(talvek::testing::read_whole_file(root_.join("events.log")), shown_);
    // The byte ff has become U+FFFD, which is ef bf bd in UTF-8, and the valid letter before it is
    // unchanged.
    EXPECT_NE(shown_.find("Pool \xc3\x9c\xef\xbf\xbd mounted"), std::string::npos) << shown_;

    ASSERT_NO_FATAL_FAILURE(Save(root_.join("events.txt")));
    EXPECT_EQ(talvek::testing::read_whole_file(root_.join("events.txt")), shown_);
    EXPECT_FALSE(fs::exists(root_.join("events.txt.log")));
}

// The chooser asked about "events", not "events.log": replacing that one is asked too.
TEST_F(SaveAs, AnExistingFileOfTheAddedExtensionIsReplacedOnlyWhenTheUserSaysSo)
{
    std::ofstream(root_.join("events.log")) << "kept";
    // A second name starting alike, so the chooser's inline completion
    // cannot turn the typed "events" into "events.log".
    std::ofstream(root_.join("events_old.log")) << "other";
    ASSERT_NO_FATAL_FAILURE(Save(root_.join("events"), {DialogAnswer::Press("No")}));
    EXPECT_EQ(script_.Last().text, "A file named \"events.log\" already exists. Do you want to replace it?");
    EXPECT_EQ(talvek::testing::read_whole_file(root_.join("events.log")), "kept");
    ASSERT_NO_FATAL_FAILURE(Save(root_.join("events"), {DialogAnswer::Press("Yes")}));
    EXPECT_EQ(talvek::testing::read_whole_file(root_.join("events.log")), shown_);
}

TEST_F(SaveAs, AFailedWriteSaysSo)
{
    // No user, not even root, can create a file in /proc, so the write fails whatever rights the
    // test runs with. The name already has an extension.
    ASSERT_NO_FATAL_FAILURE(Save("/proc/talvek-events.log", {DialogAnswer::Press("OK")}));
    EXPECT_EQ(script_.Last().title, "Error");
    EXPECT_EQ(script_.Last().text, "Error saving the log to file.");
}

// The real service writes the user log; the watching pane puts the line on
// top and shows it, also when the user had scrolled down to older entries.
class EventLogWithService : public RealPool {};

TEST_F(EventLogWithService, AMountPutsItsUserLogLineAtTheTop)
{
    // The three entries are at least a minute old, so the mount's line has the latest stamp and
    // sorts to the top. With it the pane holds exactly four, so "older entry" must still be the
    // last.
    const std::time_t before = std::time(nullptr) - 60;
    AppendToLog(Stamp(before - 2) + " older entry\n" + Stamp(before - 1) + " old entry\n" + Stamp(before) +
                " before the mount\n");
    EventLogPane* pane = ShowPane();
    MainWindowEventLog* text = pane->GetEventLog();
    EXPECT_EQ(MessagesShown(text).front(), "before the mount");
    text->ShowPosition(text->GetLastPosition());
    // Without this the final check would prove nothing: the top line would be in view even if the
    // pane never scrolled back.
    ASSERT_TRUE(PumpUntil([&] { return !TopLineInView(text); }, 2s)) << "the pane could not scroll down";
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    // The line arrives through the watcher thread and a queued event, so it appears only while
    // events are pumped. The text may be empty at some moment, hence the test before front().
    EXPECT_TRUE(PumpUntil([&] {
        const Lines shown = MessagesShown(text);
        return !shown.empty() && shown.front() == "Pool P mounted successfully.";
    })) << text->GetValue();
    EXPECT_EQ(MessagesShown(text).back(), "older entry");
    EXPECT_TRUE(PumpUntil([&] { return TopLineInView(text); }, 2s)) << "the new entry went in above the view";
}

} // namespace
} // namespace VP_UI::testing

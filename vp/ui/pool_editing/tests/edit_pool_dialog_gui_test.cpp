// The edit pool dialog and its General page under Xvfb, read from the
// controls: a new pool's state, the location following typing, the name's
// limit, Remove's question and focus, Set Color for a missing member, Up
// and Down, the column narrowing, Cancel, the position kept, Set Color's
// choice and its warning, HighlightMember, the notebook's keys, keys typed
// at once reaching the name, and the boxes of an unreadable pool, of a
// refused OK and of a blank name.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/settings.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <string>
#include <vector>

#include "box_text.h"
#include "child_process.h"
#include "vplib/vp_client.h"
#include "vplib/vp_file_helpers.h"
#include "vpui/pool_editing/edit_pool_dialog.h"
#include "vpui/pool_editing/general_page.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_run.h"
#include "vpui_testing/gui_test.h"
#include "vpui_testing/modal_script.h"

namespace VP_UI::testing {
namespace {

// The main window's part: dismounts recorded.
class TestDialog final : public EditPoolDialog {
  public:
    // Keeps a reference to the caller's vector, which must outlive the dialog.
    TestDialog(VP_POOL_HANDLE pool, std::vector<void*>& unmounted)
        : EditPoolDialog(nullptr, pool), unmounted_(unmounted)
    {
    }
    // Answers as if the dismount had worked and passes nothing to the service, so a test can tell
    // a request made here from one made to the service directly.
    bool UnmountPool(void* pool) override
    {
        unmounted_.push_back(pool);
        return true;
    }
    bool UpdateAmbiguityAnalysisIfNeeded(void*) override { return true; }

  private:
    std::vector<void*>& unmounted_;
};

// Fixture for the edit pool dialog on a fake service. AddPool sets up a pool and its volumes, Open
// shows a dialog on it, and Click, Select and the readers work on the controls of its General
// page. Pools and member properties are set up before the dialog is made, since it reads them
// while it is being constructed. Tests that need ShowModal, or a dialog that fails to open, make a
// TestDialog themselves.
class EditPoolDialogTest : public GuiTest {
  protected:
    void SetUp() override { ASSERT_TRUE(fake.Started()); }

    // A pool of `count` members /vol/m0...; member `missing` (if any) offline.
    void* AddPool(std::size_t count, long missing = -1)
    {
        // The name is the same for every pool, so calling this twice gives two pools that clash by
        // name.
        FakePool pool{"Media", "/Volumes/Media", 2, {}};
        for (std::size_t k = 0; k < count; ++k) {
            const std::string path = "/vol/m" + std::to_string(k);
            // A missing member has an empty path but keeps its place: AddPool(3, 2) gives /vol/m0,
            // /vol/m1 and "".
            pool.members.push_back(
                {static_cast<long>(k) == missing ? "" : path, 1, static_cast<unsigned>(k + 1)});
            // No volume is registered for the missing member, so the service has nothing to match
            // it with.
            if (static_cast<long>(k) != missing)
                fake.AddVolume({path, "m" + std::to_string(k)});
        }
        void* handle = fake.AddPool(pool);
        // The default of -1 means that no member is missing.
        if (missing >= 0) {
            FakeMemberProperties p;
            p.suggestedName = "gone";
            fake.SetMemberProperties(fake.Member(handle, static_cast<std::size_t>(missing)), p);
        }
        return handle;
    }
    // Uses EXPECT, because a function that returns a value cannot contain ASSERT. The dialog comes
    // back even after a failure.
    TestDialog* Open(void* pool)
    {
        auto* dialog = new TestDialog(static_cast<VP_POOL_HANDLE>(pool), unmounted);
        EXPECT_TRUE(dialog->IsOk());
        dialog->Show();
        EXPECT_TRUE(PumpUntil([&] { return dialog->IsShownOnScreen(); }));
        return dialog;
    }
    // Only posts the event and returns: the handler runs when the caller next pumps the loop. That
    // way a box opened by the handler does not block the test here.
    static void Click(wxButton* button)
    {
        wxCommandEvent click(wxEVT_BUTTON, button->GetId());
        click.SetEventObject(button);
        wxPostEvent(button, click);
    }
    static bool HasFocus(wxWindow* window)
    {
        // Walks up from the focused window, so a control also counts as focused when the focus is
        // in a window inside it.
        for (wxWindow* w = wxWindow::FindFocus(); w != nullptr; w = w->GetParent())
            if (w == window)
                return true;
        return false;
    }
    // In the order Add, Remove, Set Color, Up, Down, which every expected list below relies on.
    static std::vector<bool> States(GeneralPage& page)
    {
        return {page.Add->IsEnabled(), page.Remove->IsEnabled(), page.SetColour->IsEnabled(),
                page.Up->IsEnabled(), page.Down->IsEnabled()};
    }
    static void Select(GeneralPage& page, long row)
    {
        // Selected row and focused row are separate in a list control, so both are set, as a click
        // would do.
        page.Members->Select(row);
        page.Members->Focus(row);
        PumpFor(50ms);
    }
    static int ImageOf(const wxListView& list, long row)
    {
        wxListItem item;
        item.SetId(row);
        item.SetMask(wxLIST_MASK_IMAGE);
        // A row that cannot be read gives -1, the same as a row without a picture.
        return list.GetItem(item) ? item.GetImage() : -1;
    }
    static wxNotebook& Notebook(EditPoolDialog& dialog)
    {
        return *dynamic_cast<wxNotebook*>(dialog.FindWindow(kEditPoolNotebookId));
    }

    FakeService fake;
    std::vector<void*> unmounted;
};

TEST_F(EditPoolDialogTest, ANewPoolOpensWithMyPoolAndOnlyAddAndItsLocationFollowsTyping)
{
    TestDialog* dialog = Open(nullptr);
    GeneralPage& page = dialog->General();
    EXPECT_EQ(dialog->GetTitle(), "Edit Pool");
    EXPECT_EQ(page.Name->GetValue(), "My Pool");
    EXPECT_EQ(page.Members->GetItemCount(), 0);
    EXPECT_EQ(States(page), (std::vector<bool>{true, false, false, false, false}));
    // The location is kept up to date even though its field is hidden for a new pool.
    EXPECT_FALSE(page.MountLocation->IsShown());
    EXPECT_EQ(page.MountLocation->GetValue(), VP::OSXMountPointPrefix() + "My Pool");

    // Real keys with the pointer over the field, which has the focus.
    page.Name->SetFocus();
    wxUIActionSimulator keys;
    keys.MouseMove(page.Name->GetScreenRect().GetBottomRight() - wxPoint(4, 4));
    ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == page.Name; }));
    // With all text selected, the first letter replaces "My Pool" and is not appended to it.
    page.Name->SelectAll();
    std::string typed;
    for (char c : std::string("films")) {
        // One key at a time, each waited for, so the location is shown to follow every keystroke
        // and not just the finished name.
        keys.Char(c);
        typed += c;
        ASSERT_TRUE(PumpUntil([&] { return page.Name->GetValue() == typed; })) << page.Name->GetValue();
        EXPECT_EQ(page.MountLocation->GetValue(), VP::OSXMountPointPrefix() + typed);
    }
    // Five letters are there already, so 30 more would make 35; the field must stop at 32.
    for (int k = 0; k < 30; ++k)
        keys.Char('x');
    PumpUntil([&] { return page.Name->GetValue().length() >= 32; });
    // Leaves time for the surplus keys to arrive; without it a missing limit could go unseen.
    PumpFor(200ms);
    EXPECT_EQ(page.Name->GetValue().length(), 32u);
    EXPECT_EQ(page.MountLocation->GetValue(), VP::OSXMountPointPrefix() + page.Name->GetValue());
}

// Keys typed the moment the dialog is up, with nothing clicked: they
// replace the name, which has the focus with its text selected.
TEST_F(EditPoolDialogTest, TypingAtOnceReplacesTheName)
{
    void* pool = AddPool(2);
    // Null opens the dialog for a new pool, the handle for an existing one; the name must have the
    // focus in both.
    for (void* edited : {static_cast<void*>(nullptr), pool}) {
        SCOPED_TRACE(edited == nullptr ? "new pool" : "existing pool");
        TestDialog dialog(static_cast<VP_POOL_HANDLE>(edited), unmounted);
        wxString typed;
        // Runs inside ShowModal, once the dialog is up, and has to close it or the call below
        // would not return.
        script_.Then(DialogAnswer::Run([&](wxDialog& shown) {
            // The first key goes through the harness, which puts the pointer over the dialog; the
            // other letters follow from xdotool into the same focus.
            EXPECT_TRUE(PressKeyOver(&shown, "f"));
            EXPECT_EQ(talvek::testing::run_command({"xdotool", "type", "--delay", "20", "ilms"}), 0);
            // The result is not checked here, so the dialog is cancelled even if the text never
            // arrives; the comparison after ShowModal then reports it.
            PumpUntil([&] { return dialog.General().Name->GetValue() == "films"; });
            typed = dialog.General().Name->GetValue();
            EXPECT_TRUE(ClickWindow(shown.FindWindow(wxID_CANCEL)));
        }));
        EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
        EXPECT_EQ(typed, "films");
    }
}

// A name of blanks would show as an empty row: it is refused as an empty
// name, not as the mount location made of it, and with one box only: no
// pool is made for it.
TEST_F(EditPoolDialogTest, ABlankNameIsRefusedAsEmpty)
{
    TestDialog* dialog = Open(nullptr);
    GeneralPage& page = dialog->General();
    // One blank here and two from xdotool make the three waited for below.
    ASSERT_TRUE(PressKeyOver(dialog, "space"));
    ASSERT_EQ(talvek::testing::run_command({"xdotool", "type", "--delay", "20", "  "}), 0);
    ASSERT_TRUE(PumpUntil([&] { return page.Name->GetValue() == "   "; })) << page.Name->GetValue();
    // Drops the calls made while opening, so the trace read below holds only what OK caused.
    fake.ClearTrace();
    script_.Then(DialogAnswer::Press("OK"));
    ASSERT_TRUE(ClickWindow(dialog->FindWindow(wxID_OK)));
    // A second box would find no answer left in the script and fail the test.
    ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0 && script_.Dialogs().size() == 1; }, 30s));
    EXPECT_EQ(script_.Last().title + ": " + script_.Last().text, "Error: You must enter a pool name.");
    EXPECT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == page.Name; }));
    // Searching backwards from position 0 can match only at the start, so this checks that no
    // recorded operation begins with "Create".
    for (const auto& [op, handle] : fake.Trace())
        EXPECT_EQ(op.rfind("Create", 0), std::string::npos) << op;
    EXPECT_TRUE(dialog->IsShown());
}

TEST_F(EditPoolDialogTest, MemberButtonsFollowTheSelectionAndUpLeavesTheFocusOnDown)
{
    // Member 2, the last of the three, is the missing one.
    void* pool = AddPool(3, 2);
    TestDialog* dialog = Open(pool);
    GeneralPage& page = dialog->General();
    ASSERT_EQ(page.Members->GetItemCount(), 3);
    EXPECT_EQ(page.Members->GetItemText(2), "gone (missing)");
    EXPECT_EQ(page.Members->GetItemTextColour(2), *wxRED);
    EXPECT_EQ(page.Members->GetFirstSelected(), 0);

    Select(page, 2);
    // Set Color is off because the member is missing, and Down because it is in the last row.
    EXPECT_EQ(States(page), (std::vector<bool>{true, true, false, true, false}));
    Select(page, 1);
    EXPECT_EQ(States(page), (std::vector<bool>{true, true, true, true, true}));

    Click(page.Up);
    // The selection moves up with the member, from row 1 to row 0.
    ASSERT_TRUE(PumpUntil([&] { return page.Members->GetFirstSelected() == 0; }));
    EXPECT_EQ(page.Members->GetItemText(0), "m1");
    EXPECT_EQ(page.Members->GetItemText(1), "m0");
    // The third column holds the position and not something belonging to the member: m1 was second
    // and now shows 1.
    EXPECT_EQ(page.Members->GetItemText(0, 2), "1");
    EXPECT_FALSE(page.Up->IsEnabled());
    // Up is disabled at the top row and cannot keep the focus, so it passes to Down.
    EXPECT_TRUE(PumpUntil([&] { return HasFocus(page.Down); }));
}

TEST_F(EditPoolDialogTest, RemoveAsksAndTheLastRemovalLeavesTheListFocused)
{
    void* pool = AddPool(2);
    TestDialog* dialog = Open(pool);
    GeneralPage& page = dialog->General();
    {
        ModalScript script;
        script.Then(DialogAnswer::Press("No"));
        Click(page.Remove);
        ASSERT_TRUE(PumpUntil([&] { return script.AnswersLeft() == 0 && !script.Dialogs().empty(); }));
        // Gives a wrongly made removal time to show before the rows are counted.
        PumpFor(100ms);
        EXPECT_EQ(script.Last().title, "Confirm Removal");
        EXPECT_EQ(
            Unwrapped(script.Last().text),
            "You will lose all settings for the volume if you remove it from the pool.\n\nDo you want to "
            "continue?");
        EXPECT_EQ(page.Members->GetItemCount(), 2);
    }
    // The number of rows left after each confirmed removal.
    for (int left : {1, 0}) {
        ModalScript script;
        script.Then(DialogAnswer::Press("Yes"));
        Click(page.Remove);
        ASSERT_TRUE(PumpUntil([&] { return page.Members->GetItemCount() == left; }));
        if (left == 1) {
            // While a member remains, Remove gets the focus back, so it can be pressed again.
            EXPECT_TRUE(PumpUntil([&] { return HasFocus(page.Remove); }));
        }
    }
    // With no rows left Remove is disabled, so the focus goes to the list.
    EXPECT_TRUE(PumpUntil([&] { return HasFocus(page.Members); }));
    EXPECT_EQ(States(page), (std::vector<bool>{true, false, false, false, false}));
}

TEST_F(EditPoolDialogTest, TheFirstColumnNarrowsForTheScrollBarAndWidensAgain)
{
    void* pool = AddPool(20);
    TestDialog* dialog = Open(pool);
    GeneralPage& page = dialog->General();
    // Without more rows than fit there would be no scroll bar, and the rest would test nothing.
    ASSERT_LT(page.Members->GetCountPerPage(), 20);
    EXPECT_TRUE(dialog->ScrollbarWidthSubtracted());
    const int narrowed = page.Members->GetColumnWidth(0);
    // Removes one member at a time until the rest fit, answering Remove's question each time.
    // Waiting for each removal keeps the next click from overlapping it.
    while (page.Members->GetItemCount() > page.Members->GetCountPerPage()) {
        const int before = page.Members->GetItemCount();
        ModalScript script;
        script.Then(DialogAnswer::Press("Yes"));
        Click(page.Remove);
        ASSERT_TRUE(PumpUntil([&] { return page.Members->GetItemCount() == before - 1; }));
    }
    EXPECT_FALSE(dialog->ScrollbarWidthSubtracted());
    // The column must get back exactly the width taken for the scroll bar; narrowing twice or
    // widening twice would show here.
    EXPECT_EQ(page.Members->GetColumnWidth(0),
              narrowed + wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, page.Members));
}

TEST_F(EditPoolDialogTest, CancelDismountsNothingAndThePositionIsBackAtTheNextOpening)
{
    void* other = AddPool(1);
    TestDialog* dialog = Open(nullptr);
    // Put in by hand, so that there is a pending dismount for Cancel to drop.
    dialog->State().PoolsToUnmount.insert(static_cast<VP_POOL_HANDLE>(other));
    dialog->Move(137, 91);
    PumpFor(100ms);
    // Read back instead of assumed, since the place a window ends up in may differ from the one
    // asked for.
    const wxPoint where = dialog->GetPosition();
    Click(static_cast<wxButton*>(dialog->FindWindow(wxID_CANCEL)));
    // Waits until the first dialog is really gone, so that the second opens after everything its
    // closing does.
    ASSERT_TRUE(PumpUntil([&] { return wxTopLevelWindows.IsEmpty(); }));
    // Both routes are checked: the dialog's own hook and the service.
    EXPECT_TRUE(unmounted.empty());
    EXPECT_TRUE(fake.Unmounts().empty());

    TestDialog* again = Open(nullptr);
    EXPECT_EQ(again->GetPosition(), where);
}

// The boxes are the harness's to answer (and shutdown's to end), as the
// product's other boxes.
TEST_F(EditPoolDialogTest, ARefusedOkAndAnUnreadablePoolShowTheirBoxes)
{
    void* other = AddPool(1);
    void* pool = AddPool(2); // also named "Media"
    TestDialog* dialog = Open(pool);
    GeneralPage& page = dialog->General();
    script_.Then(DialogAnswer::Press("OK"));
    Click(static_cast<wxButton*>(dialog->FindWindow(wxID_OK)));
    // Besides the used answer, a result other than 0 shows that the box has ended, so the focus
    // can be checked afterwards.
    ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0 && script_.Last().result != 0; }));
    EXPECT_EQ(script_.Last().title, "Invalid Pool Settings");
    EXPECT_EQ(script_.Last().text,
              "Specified pool name Media is used by another pool.\nPlease specify another name.");
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_TRUE(PumpUntil([&] { return HasFocus(page.Name); }));

    // Fails only for this pool's handle; the dialog still open on the other pool is not affected.
    fake.Fail("GetPoolName", other);
    script_.Then(DialogAnswer::Press("OK"));
    {
        // Never shown: the box comes up in the constructor, so its answer is queued beforehand,
        // and IsOk tells the caller not to go on.
        TestDialog unreadable(static_cast<VP_POOL_HANDLE>(other), unmounted);
        EXPECT_FALSE(unreadable.IsOk());
    }
    EXPECT_EQ(script_.Last().title, "Error");
    EXPECT_EQ(script_.Last().text, "Error getting the properties of the edited pool.");
}

TEST_F(EditPoolDialogTest, SetColorTakesTheChosenColourAndWarnsOnceWhenColoursAreShared)
{
    void* pool = AddPool(3);
    const char* const colours[] = {"FF0000", "00FF00", "0000FF"};
    // Each member starts with a colour of its own, so any sharing later comes from the cases
    // below.
    for (std::size_t k = 0; k < 3; ++k) {
        FakeMemberProperties p;
        p.colour = colours[k];
        fake.SetMemberProperties(fake.Member(pool, k), p);
    }
    TestDialog* dialog = Open(pool);
    GeneralPage& page = dialog->General();
    const wxColour chosen(0x12, 0x34, 0x56);
    const std::string warning = "There are two or more volumes using the same color. It is recommended to "
                                "assign different colors to volumes to easily identify files and folders in "
                                "Pool Explorer.";
    // The cases run in order on one dialog and build on each other. Row 1 takes the colour alone,
    // row 2 first cancels and keeps its blue, then takes the colour and shares it with row 1, and
    // row 0 makes it three.
    const struct {
        long row;
        bool ok;         // the colour dialog ends with OK (else Cancel)
        bool warned;     // another entry has the colour afterwards
        wxColour before; // the row's colour when the dialog opens
    } cases[] = {
        {1, true, false, wxColour("#00FF00")},
        {2, false, false, wxColour("#0000FF")},
        {2, true, true, wxColour("#0000FF")},
        {0, true, true, wxColour("#FF0000")}, // three share it: still one warning
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        Select(page, c.row);
        ModalScript script;
        script.Then(c.ok ? DialogAnswer::ChooseColour(chosen) : DialogAnswer::EndWith(wxID_CANCEL));
        // The warning follows the colour dialog, so its answer is second in the script.
        if (c.warned)
            script.Then(DialogAnswer::Press("OK"));
        Click(page.SetColour);
        ASSERT_TRUE(PumpUntil([&] { return script.AnswersLeft() == 0 && HasFocus(page.SetColour); }));
        // A second warning would need a moment to appear; the wait lets the count below catch it.
        PumpFor(100ms);
        ASSERT_EQ(script.Dialogs().size(), c.warned ? 2u : 1u);
        EXPECT_EQ(script.Dialogs()[0].class_name, "wxColourDialog");
        if (c.warned) {
            EXPECT_EQ(script.Last().title, "Warning");
            EXPECT_EQ(Unwrapped(script.Last().text), warning);
        }
        const wxColour now = c.ok ? chosen : c.before;
        // The choice has to reach the working list and the row alike; after Cancel both still have
        // the old colour.
        EXPECT_EQ(dialog->State().SelectedVolumes[c.row].Colour, now);
        EXPECT_EQ(page.Members->GetItemTextColour(c.row), now);
        EXPECT_EQ(page.Members->GetFirstSelected(), c.row);
        EXPECT_EQ(page.Members->GetFocusedItem(), c.row);
    }
    // Rows of one colour share its picture.
    EXPECT_EQ(ImageOf(*page.Members, 0), ImageOf(*page.Members, 1));
    EXPECT_EQ(ImageOf(*page.Members, 0), ImageOf(*page.Members, 2));
    // Without this the two comparisons above would also pass if no row had a picture.
    EXPECT_NE(ImageOf(*page.Members, 0), -1);
}

TEST_F(EditPoolDialogTest, HighlightMemberSelectsAndFocusesThatRowAndTurnsThePage)
{
    void* pool = AddPool(3);
    auto* dialog = new TestDialog(static_cast<VP_POOL_HANDLE>(pool), unmounted);
    GeneralPage& page = dialog->General();
    dialog->HighlightMember(2); // as the main window does, before showing
    dialog->Show();
    ASSERT_TRUE(PumpUntil([&] { return dialog->IsShownOnScreen(); }));
    PumpFor(100ms);
    EXPECT_EQ(page.Members->GetFirstSelected(), 2);
    EXPECT_EQ(page.Members->GetFocusedItem(), 2);
    EXPECT_EQ(Notebook(*dialog).GetSelection(), 0); // the only page stays
    EXPECT_EQ(States(page), (std::vector<bool>{true, true, true, true, false}));
    // One below the first row and one past the last: both are ignored and the selection stays on
    // row 2.
    for (int outside : {-1, 3}) {
        dialog->HighlightMember(outside);
        PumpFor(50ms);
        EXPECT_EQ(page.Members->GetFirstSelected(), 2) << outside;
    }
    // With a second page the notebook moves on by one.
    Notebook(*dialog).AddPage(new wxPanel(&Notebook(*dialog)), "Second");
    dialog->HighlightMember(0);
    PumpFor(50ms);
    EXPECT_EQ(page.Members->GetFirstSelected(), 0);
    // The page was 0 before the call, so one step on is 1.
    EXPECT_EQ(Notebook(*dialog).GetSelection(), 1);
}

// Real keys on the notebook's tabs. What a key handler passes on comes
// back as a character event; what it consumes does not.
TEST_F(EditPoolDialogTest, TheNotebookTurnsPagesWithLeftAndRightAndPassesOnOtherKeys)
{
    void* pool = AddPool(2);
    TestDialog* dialog = Open(pool);
    wxNotebook& book = Notebook(*dialog);
    std::vector<std::pair<int, bool>> passed; // the key and Alt
    // Records the characters that get through to the notebook. Skip hands them on, so listening
    // does not change what happens to them.
    book.Bind(wxEVT_CHAR, [&](wxKeyEvent& event) {
        passed.emplace_back(event.GetKeyCode(), event.AltDown());
        event.Skip();
    });
    wxUIActionSimulator keys;
    // An ASSERT in here leaves only the lambda, so each call is wrapped in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    const auto press = [&](int key, int modifiers) {
        // Set before every key, so each press starts with the focus on the notebook wherever the
        // last one left it.
        book.SetFocus();
        ASSERT_TRUE(PumpUntil([&] { return HasFocus(&book); }));
        // Eight pixels in from the top left corner, which is over the tabs.
        keys.MouseMove(book.GetScreenRect().GetTopLeft() + wxPoint(8, 8));
        PumpFor(50ms);
        keys.Char(key, modifiers);
        PumpFor(300ms);
    };
    // One page: Left and Right keep it, and go no further.
    for (int key : {WXK_LEFT, WXK_RIGHT}) {
        ASSERT_NO_FATAL_FAILURE(press(key, wxMOD_NONE));
        EXPECT_EQ(book.GetSelection(), 0);
    }
    book.AddPage(new wxPanel(&book), "Second");
    book.AddPage(new wxPanel(&book), "Third");
    // Left goes forward and Right backward, both wrapping.
    const struct {
        int key;
        int page;
    } turns[] = {{WXK_LEFT, 1}, {WXK_RIGHT, 0}, {WXK_RIGHT, 2}, {WXK_LEFT, 0}};
    // Traced over three pages from page 0: Left goes to 1, Right back to 0, Right again wraps to
    // 2, and Left wraps to 0.
    for (const auto& t : turns) {
        ASSERT_NO_FATAL_FAILURE(press(t.key, wxMOD_NONE));
        EXPECT_TRUE(PumpUntil([&] { return book.GetSelection() == t.page; })) << book.GetSelection();
    }
    ASSERT_NO_FATAL_FAILURE(press(WXK_ALT, wxMOD_NONE));
    // Also covers the arrow keys pressed so far: had one been passed on, it would be in the list.
    EXPECT_TRUE(passed.empty()) << passed.front().first;
    ASSERT_NO_FATAL_FAILURE(press('X', wxMOD_NONE));
    ASSERT_NO_FATAL_FAILURE(press('X', wxMOD_ALT));
    // The character is a small x, as no Shift was held, and Alt is reported along with it.
    EXPECT_EQ(passed, (std::vector<std::pair<int, bool>>{{'x', false}, {'x', true}}));
    // Keys that are passed on do not turn the page.
    EXPECT_EQ(book.GetSelection(), 0);
}

} // namespace
} // namespace VP_UI::testing

// The strategy page in a test frame: its choices and fields as a user sees
// them, the two-character limits typed for real, the tool tips, the column
// widths, the rows that keep their place when hidden and the Tab rules.
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "private/strategy_page.h"
#include "vpui/shell/window_helpers.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

// Checks a real StrategyPage inside a shown frame through its getters, its sizer and simulated
// mouse and keyboard input. StrategyPageTest builds the frame and page afresh for each test and
// waits until they are on screen, because simulated input needs a visible window. The tests then
// compare exact texts, column widths, positions and focus, so a wording or layout change in the
// page has to be repeated here. Window reactions arrive through the event loop, which is why
// checks that follow input pump events first.
std::vector<wxString> Entries(const wxChoice* choice)
{
    std::vector<wxString> entries;
    for (unsigned k = 0; k < choice->GetCount(); ++k)
        entries.push_back(choice->GetString(k));
    return entries;
}

// The label as written, before Wrap broke it into lines.
wxString Unwrapped(const wxStaticText* text)
{
    // GetLabel returns the text with the line breaks that Wrap put in, and where they fall depends
    // on font and width. Turning each one back into a space makes the comparison independent of
    // both.
    wxString label = text->GetLabel();
    label.Replace("\n", " ");
    return label;
}

class StrategyPageTest : public GuiTest {
  protected:
    void SetUp() override
    {
        frame = new wxFrame(nullptr, wxID_ANY, "strategy", wxPoint(0, 0), wxSize(760, 760));
        page = new StrategyPage(frame, 7);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(page, 1, wxEXPAND);
        frame->SetSizer(sizer);
        frame->Show();
        frame->Layout();
        // A fatal failure in SetUp keeps the test body from running, so no test sends input to a
        // frame that never appeared.
        ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
        PumpFor(150ms);
    }
    // Gives the window the focus and presses a key for real: the pointer
    // goes over the window first, since the server's focus follows it.
    void Key(wxWindow* window, int key, int modifiers = wxMOD_NONE)
    {
        window->SetFocus();
        // A failed assertion returns from Key alone, before the key is pressed. The test is marked
        // as failed, but its body goes on.
        ASSERT_TRUE(PumpUntil([&] { return HasFocus(window); }));
        wxUIActionSimulator simulator;
        // The offset of 4 pixels puts the pointer inside the window and not on its very corner.
        simulator.MouseMove(window->GetScreenRect().GetPosition() + wxPoint(4, 4));
        PumpFor(100ms);
        simulator.Char(key, modifiers);
    }
    // A composite control such as the list may give the focus to an inner child window, so a
    // direct child with the focus counts as well. Deeper descendants do not.
    static bool HasFocus(const wxWindow* window)
    {
        const wxWindow* focus = wxWindow::FindFocus();
        return focus != nullptr && (focus == window || focus->GetParent() == window);
    }

    wxFrame* frame = nullptr;
    StrategyPage* page = nullptr;
};

TEST_F(StrategyPageTest, ChoicesFieldsListAndToolTips)
{
    EXPECT_EQ(page->GetId(), kStrategyPageId);
    // Lookup by id and the getter must lead to the same window, so other code may use either.
    EXPECT_EQ(page->FindWindow(kStrategyChoiceId), page->GetStrategyChoice());
    EXPECT_EQ(page->FindWindow(kStrategyVolumesListId), page->GetVolumesList());
    EXPECT_EQ(page->FindWindow(kStrategySoftLimitId), page->GetSoftLimitField());
    EXPECT_EQ(page->FindWindow(kStrategyFileTypesButtonId), page->GetFileTypesButton());

    EXPECT_EQ(Entries(page->GetStrategyChoice()), (std::vector<wxString>{"Harmonize"}));
    EXPECT_EQ(page->GetStrategyChoice()->GetSelection(), 0);
    EXPECT_EQ(Entries(page->GetSecondaryStrategyChoice()), (std::vector<wxString>{"Harmonize", "Fill-Up"}));
    EXPECT_EQ(page->GetSecondaryStrategyChoice()->GetStringSelection(), "Harmonize");
    EXPECT_EQ(Unwrapped(page->GetStrategyDescription()),
              "Tries to distribute files and folders so that the entire contents of a folder is on one pool "
              "member.");
    EXPECT_EQ(
        Unwrapped(page->GetSecondaryDescription()),
        "The secondary policy determines distribution of files whose file type does not match file type "
        "affinity of any pool member.");
    // GetLabelText leaves out mnemonic markers, so an access key on the button does not affect
    // this check.
    EXPECT_EQ(page->GetFileTypesButton()->GetLabelText(), "Set File Types...");
    EXPECT_TRUE(page->GetSoftLimitField()->IsEmpty());
    EXPECT_TRUE(page->GetOptimizationLimitField()->IsEmpty());

    wxListView* list = page->GetVolumesList();
    // This has to be fatal, since the loop below reads four columns by index.
    ASSERT_EQ(list->GetColumnCount(), 4);
    const char* columns[] = {"Pooled Volumes", "Size", "Soft Limit", "Optimization Limit"};
    for (int k = 0; k < 4; ++k) {
        wxListItem column;
        // GetColumn fills only what the mask asks for; without the text flag the title would not
        // be fetched.
        column.SetMask(wxLIST_MASK_TEXT);
        ASSERT_TRUE(list->GetColumn(k, column));
        EXPECT_EQ(column.GetText(), columns[k]);
    }
    EXPECT_GE(list->GetSize().x, 180);
    EXPECT_GE(list->GetSize().y, 280);

    const struct {
        wxWindow* window;
        const char* tip;
    } tips[] = {
        {page->GetStrategyChoice(), "Select how files should be organized within the pool."},
        {page->GetSecondaryStrategyChoice(),
         "Select how to organize files that don't match the file types set for any volume member."},
        {page->GetSoftLimitField(),
         "Newly created files will be distributed to other members when used space "
         "on the volume member exceeds the limit you set."},
        {page->GetOptimizationLimitField(),
         "Storing data to this selected member as a result of data optimization will be disallowed when used "
         "space on the member exceeds the limit you set."},
        {page->GetFileTypesButton(), "Specify what file types can be stored on the selected volume member."},
    };
    for (const auto& t : tips)
        EXPECT_EQ(t.window->GetToolTipText(), t.tip);
}

TEST_F(StrategyPageTest, LimitFieldsTakeTwoTypedCharacters)
{
    for (wxTextCtrl* field : {page->GetSoftLimitField(), page->GetOptimizationLimitField()}) {
        ASSERT_TRUE(ClickWindow(field));
        ASSERT_TRUE(PumpUntil([&] { return HasFocus(field); }));
        wxUIActionSimulator simulator;
        simulator.Text("957");
        ASSERT_TRUE(PumpUntil([&] { return field->GetValue().length() >= 2; }));
        // Two characters are enough to end the wait above, so this pause lets the third one
        // arrive. Without it the check could pass on "95" just before an unlimited field became
        // "957".
        PumpFor(200ms);
        EXPECT_EQ(field->GetValue(), "95");
    }
}

TEST_F(StrategyPageTest, ColumnsShareTheListsWidth)
{
    const auto width = [](const char* text) { return GetTextSize(text, nullptr).GetWidth(); };
    // The cast drops the fraction: a text 30 pixels wide gives 82.5 and so a column of 82.
    const int size = static_cast<int>(width("Size:") * 2.75);
    const int soft = width("Soft limit:") + 16;
    const int optimization = width("Optimization limit:") + 16;
    wxListView* list = page->GetVolumesList();
    // Wide, the first column takes what is left; narrow, it keeps its least.
    for (const int frameWidth : {1000, 300}) {
        // Adds the frame width to failure messages, which would otherwise look the same for both
        // rounds.
        SCOPED_TRACE(frameWidth);
        frame->SetSize(wxSize(frameWidth, 760));
        frame->Layout();
        PumpFor(150ms);
        page->SetSelectedVolumesColumnsWidth();
        // With a client width of 700 and columns of 82, 80 and 130, the rest is 700 - 82 - 80 -
        // 130 - 32 = 376. At a client width of 250 it is -74, and the first column falls back to
        // its least width.
        const int rest = list->GetClientSize().GetWidth() - size - soft - optimization - 32;
        EXPECT_EQ(list->GetColumnWidth(0), std::max(width("Pooled volumes:") + 16, rest));
        EXPECT_EQ(list->GetColumnWidth(1), size);
        EXPECT_EQ(list->GetColumnWidth(2), soft);
        EXPECT_EQ(list->GetColumnWidth(3), optimization);
    }
    // The narrow frame comes last, so this proves that the least width was really reached; the max
    // in the loop would also accept a rest that is still larger.
    EXPECT_EQ(list->GetColumnWidth(0), width("Pooled volumes:") + 16);
}

TEST_F(StrategyPageTest, HiddenSecondaryRowsKeepTheirPlace)
{
    wxChoice* secondary = page->GetSecondaryStrategyChoice();
    // Position and minimum size are taken before anything is hidden, as the reference for both
    // steps below.
    const wxPoint choiceAt = secondary->GetPosition();
    const wxSize least = page->GetSizer()->GetMinSize();

    page->GetSecondaryDescription()->Hide();
    page->Layout();
    EXPECT_EQ(secondary->GetPosition(), choiceAt);

    // The sizer calls below do not search recursively, so they find this row only while it is a
    // direct item of the page's sizer.
    wxSizer* row = secondary->GetContainingSizer();
    ASSERT_NE(row, nullptr);
    const wxRect rowRect = page->GetSizer()->GetItem(row)->GetRect();
    ASSERT_TRUE(page->GetSizer()->Hide(row));
    page->Layout();
    // Shows that the row was really hidden, so the unchanged size and rectangle below mean
    // reserved space and not a Hide without effect.
    EXPECT_FALSE(secondary->IsShown());
    EXPECT_EQ(page->GetSizer()->GetMinSize(), least);
    EXPECT_EQ(page->GetSizer()->GetItem(row)->GetRect(), rowRect);
}

TEST_F(StrategyPageTest, TabFromThePolicyAndFromTheList)
{
    wxChoice* policy = page->GetStrategyChoice();
    wxListView* list = page->GetVolumesList();

    Key(policy, WXK_TAB);
    EXPECT_TRUE(PumpUntil([&] { return HasFocus(list); }));
    // Shift+Tab is taken: the focus stays.
    Key(policy, WXK_TAB, wxMOD_SHIFT);
    // The focus is already where it should stay, so waiting for a condition would succeed at once.
    // A fixed pause gives a wrong move time to happen.
    PumpFor(300ms);
    EXPECT_TRUE(HasFocus(policy));

    // Key sets the focus itself, so this step starts from the list wherever the previous one
    // ended.
    Key(list, WXK_TAB);
    EXPECT_TRUE(PumpUntil([&] { return HasFocus(page->GetSoftLimitField()); }));
    Key(list, WXK_TAB, wxMOD_SHIFT);
    EXPECT_TRUE(PumpUntil([&] { return HasFocus(policy); }));
}

} // namespace
} // namespace VP_UI::testing

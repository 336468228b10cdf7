// The extended combo box in a test frame with the items A, a separator G,
// a disabled B and C: texts without prefixes, kinds kept, selection rules,
// real keys on the closed combo and in the open popup, the pointer over the
// popup, and the separator's geometry and item sizes without pixels.
#include <gtest/gtest.h>

#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>
#include <wx/vlbox.h>

#include <vector>

#include "private/extended_combo_ctrl.h"
#include "vpui/shell/window_helpers.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

constexpr int kComboId = 6200;

// The fixture gives each test the same four rows, 0 "A", 1 "G", 2 "B" and 3 "C", of which only 0
// and 3 are normal items. `chosen` collects the index from each wxEVT_COMBOBOX that reaches the
// frame, so a test can tell a changed selection from an announced one.
class ExtendedCombo : public GuiTest {
  protected:
    void SetUp() override
    {
        frame = new wxFrame(nullptr, wxID_ANY, "combo", wxPoint(0, 0), wxSize(400, 300));
        combo = new ExtendedComboCtrl(frame, kComboId, wxDefaultPosition, wxSize(220, -1), wxCB_READONLY);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(combo, 0, wxALL, 20);
        frame->SetSizer(sizer);
        EXPECT_EQ(combo->AppendNormalItem("A"), 0);
        EXPECT_EQ(combo->AppendSeparator("G"), 1);
        EXPECT_EQ(combo->AppendDisabledItem("B"), 2);
        EXPECT_EQ(combo->AppendNormalItem("C"), 3);
        frame->Bind(
            wxEVT_COMBOBOX, [this](wxCommandEvent& event) { chosen.push_back(event.GetInt()); }, kComboId);
        frame->Show();
        frame->Layout();
        ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
        PumpFor(150ms);
    }
    // The cast holds only while the popup's control is a wxVListBox. Its selection is the
    // highlighted row, which is separate from the selection of the combo.
    wxVListBox* Popup() const { return static_cast<wxVListBox*>(combo->GetPopupControl()->GetControl()); }
    // Opens the popup with a real click on the combo. The simulator's move:
    // xdotool's waiting move never returns when the pointer is already
    // there, as it is after the previous test's click.
    void Open()
    {
        wxUIActionSimulator simulator;
        simulator.MouseMove(combo->GetScreenRect().GetPosition() + combo->GetSize() / 2);
        PumpFor(100ms);
        simulator.MouseClick();
        // Both conditions are needed: the combo's own state and the window being on the screen,
        // without which rows have no place to click.
        ASSERT_TRUE(PumpUntil([&] { return combo->IsPopupShown() && Popup()->IsShownOnScreen(); }));
        PumpFor(200ms);
    }
    // A real key to whatever has the keyboard: the combo or its open popup.
    static void Key(int key)
    {
        wxUIActionSimulator simulator;
        simulator.Char(key);
    }
    void FocusCombo()
    {
        wxUIActionSimulator simulator;
        simulator.MouseMove(combo->GetScreenRect().GetPosition() + wxPoint(4, 4));
        combo->SetFocus();
        // The focus may land on the combo itself or on a child window inside it, and either one
        // receives the keys.
        ASSERT_TRUE(PumpUntil([&] {
            const wxWindow* focus = wxWindow::FindFocus();
            return focus != nullptr && (focus == combo || focus->GetParent() == combo);
        }));
    }
    // The popup must be open, because the row's rectangle is converted from the popup's client
    // area to the screen.
    wxPoint RowCentre(int row) const
    {
        const wxRect rect = Popup()->GetItemRect(static_cast<size_t>(row));
        return Popup()->ClientToScreen(rect.GetPosition() + rect.GetSize() / 2);
    }

    wxFrame* frame = nullptr;
    ExtendedComboCtrl* combo = nullptr;
    std::vector<int> chosen;
};

TEST_F(ExtendedCombo, ItemsAnswerWithoutPrefixesAndKeepTheirKind)
{
    // Exactly one of the three flags is true in each row, so the kinds are also checked to exclude
    // one another.
    const struct {
        int index;
        const char* text;
        bool normal, separator, disabled;
    } items[] = {
        {0, "A", true, false, false},
        {1, "G", false, true, false},
        {2, "B", false, false, true},
        {3, "C", true, false, false},
    };
    for (const auto& item : items) {
        SCOPED_TRACE(item.text);
        EXPECT_EQ(combo->GetString(static_cast<unsigned>(item.index)), item.text);
        EXPECT_EQ(combo->FindString(item.text), item.index);
        EXPECT_EQ(combo->IsNormalItem(item.index), item.normal);
        EXPECT_EQ(combo->IsSeparator(item.index), item.separator);
        EXPECT_EQ(combo->IsDisabledItem(item.index), item.disabled);
    }
    // The search ignores case unless the second argument asks for it, so "b" finds "B" at 2 and
    // the exact search finds nothing.
    EXPECT_EQ(combo->FindString("b"), 2);
    EXPECT_EQ(combo->FindString("b", true), wxNOT_FOUND);
    // The search compares the text without its prefix, so the stored form of an item is not found.
    EXPECT_EQ(combo->FindString("#disabled#B"), wxNOT_FOUND);

    // The kind survives a new text.
    combo->SetString(2, "B2");
    EXPECT_TRUE(combo->IsDisabledItem(2));
    EXPECT_EQ(combo->GetString(2), "B2");
    // SetString takes the bare text: the separator and the disabled item keep their kind without
    // the caller repeating a prefix.
    combo->SetString(1, "H");
    EXPECT_TRUE(combo->IsSeparator(1));
    combo->SetString(0, "A2");
    EXPECT_TRUE(combo->IsNormalItem(0));
    EXPECT_EQ(combo->GetString(0), "A2");

    // Prefixes count only at the start of the text; the separator's first.
    combo->InsertNormalItem("x#disabled#y", 0);
    combo->InsertDisabledItem("#separator#z", 1);
    combo->InsertSeparator("", 2);
    EXPECT_TRUE(combo->IsNormalItem(0));
    EXPECT_EQ(combo->GetString(0), "x#disabled#y");
    EXPECT_TRUE(combo->IsDisabledItem(1));
    EXPECT_EQ(combo->GetString(1), "#separator#z");
    EXPECT_TRUE(combo->IsSeparator(2));
    EXPECT_EQ(combo->GetString(2), "");
    // The three new items took 0, 1 and 2 and moved the first four to 3 to 6.
    EXPECT_EQ(combo->GetCount(), 7u);
    EXPECT_FALSE(ExtendedComboCtrl::IsPrefixedString("x#separator#"));
    // One call removes one prefix, so a second one directly behind it is left as part of the text.
    EXPECT_EQ(ExtendedComboCtrl::GetNonPrefixedString("#separator##disabled#q"), "#disabled#q");
    // Prefixes are matched with case, so this text has none and comes back whole.
    EXPECT_EQ(ExtendedComboCtrl::GetNonPrefixedString("#Disabled#q"), "#Disabled#q");
}

TEST_F(ExtendedCombo, SelectingASeparatorClearsTheSelection)
{
    combo->SetSelection(0);
    EXPECT_EQ(combo->GetSelection(), 0);
    // The earlier selection of 0 is not kept: choosing a separator leaves nothing selected.
    combo->SetSelection(1);
    EXPECT_EQ(combo->GetSelection(), wxNOT_FOUND);
    // A disabled item can be selected from code, although keys and the pointer pass over it.
    combo->SetSelection(2);
    EXPECT_EQ(combo->GetSelection(), 2);
    // Select has to follow the same rule as SetSelection.
    combo->Select(1);
    EXPECT_EQ(combo->GetSelection(), wxNOT_FOUND);
    combo->Select(3);
    EXPECT_EQ(combo->GetSelection(), 3);
    EXPECT_EQ(combo->GetValue(), "C");
}

TEST_F(ExtendedCombo, KeysOnTheClosedComboPassOverSeparatorAndDisabledItem)
{
    combo->SetSelection(0);
    FocusCombo();
    // The steps build on one another, starting from item 0. Down goes from 0 past 1 and 2 to 3; a
    // second Down finds no normal item below, so it changes nothing and sends no event. Page Down
    // and Right are ignored.
    const struct {
        int key;
        int selection;
        bool event;
    } steps[] = {
        {WXK_DOWN, 3, true}, {WXK_DOWN, 3, false}, {WXK_UP, 0, true},        {WXK_UP, 0, false},
        {WXK_END, 3, true},  {WXK_HOME, 0, true},  {WXK_PAGEDOWN, 0, false}, {WXK_RIGHT, 0, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.key);
        chosen.clear();
        Key(step.key);
        // For a step that changes nothing this is true at once, so the pause and the checks after
        // it do the real work there.
        EXPECT_TRUE(PumpUntil([&] {
            return combo->GetSelection() == step.selection && chosen.size() == (step.event ? 1u : 0u);
        }));
        PumpFor(150ms); // and nothing more comes
        EXPECT_EQ(combo->GetSelection(), step.selection);
        EXPECT_EQ(combo->GetValue(), step.selection == 0 ? "A" : "C");
        EXPECT_EQ(chosen, step.event ? std::vector<int>{step.selection} : std::vector<int>{});
        EXPECT_FALSE(combo->IsPopupShown());
    }
    // "#" would otherwise be typed into the search and reach the separator.
    ASSERT_TRUE(PressKeyOver(combo, "numbersign"));
    Key(WXK_DOWN); // handled after "#": whatever "#" chose shows by then
    ASSERT_TRUE(PumpUntil([&] { return !chosen.empty(); }));
    PumpFor(150ms);
    EXPECT_EQ(combo->GetSelection(), 3);
    // The last step left item 0 selected and `chosen` empty, so a single 3 means that "#" sent no
    // event of its own and that Down started from 0.
    EXPECT_EQ(chosen, std::vector<int>{3});
}

TEST_F(ExtendedCombo, KeysInTheOpenPopupMoveTheHighlightOnly)
{
    combo->SetSelection(0);
    Open();
    EXPECT_EQ(Popup()->GetSelection(), 0);
    // Keys in the popup go by the same rule as on the closed combo, but they move only the
    // highlight. Space neither chooses the row nor closes the popup, as the check after each step
    // shows.
    const struct {
        int key;
        int highlight;
    } steps[] = {{WXK_DOWN, 3}, {WXK_DOWN, 3}, {WXK_UP, 0},       {WXK_UP, 0},
                 {WXK_END, 3},  {WXK_HOME, 0}, {WXK_PAGEDOWN, 0}, {WXK_SPACE, 0}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.key);
        Key(step.key);
        EXPECT_TRUE(PumpUntil([&] { return Popup()->GetSelection() == step.highlight; }));
        PumpFor(150ms); // and nothing more comes
        EXPECT_EQ(Popup()->GetSelection(), step.highlight);
        EXPECT_TRUE(combo->IsPopupShown());
    }
    wxUIActionSimulator simulator;
    // The character is sent as a key with Shift held. Neither highlight nor selection may move,
    // and no event may come.
    simulator.Char('#', wxMOD_SHIFT);
    PumpFor(200ms);
    EXPECT_EQ(Popup()->GetSelection(), 0);
    EXPECT_EQ(combo->GetSelection(), 0);
    EXPECT_TRUE(chosen.empty());

    Key(WXK_END);
    ASSERT_TRUE(PumpUntil([&] { return Popup()->GetSelection() == 3; }));
    // Only Return turns the highlight into the selection: the popup closes and the one event of
    // this test is sent.
    Key(WXK_RETURN);
    ASSERT_TRUE(PumpUntil([&] { return !combo->IsPopupShown() && !chosen.empty(); }));
    EXPECT_EQ(combo->GetSelection(), 3);
    EXPECT_EQ(combo->GetValue(), "C");
    EXPECT_EQ(chosen, std::vector<int>{3});
}

TEST_F(ExtendedCombo, AClickOnTheSeparatorChoosesTheLastHighlightedItem)
{
    // Item 3 is selected at the start so that the result 0 can come only from the highlight set by
    // the pointer, not from the old selection.
    combo->SetSelection(3);
    Open();
    wxUIActionSimulator simulator;
    simulator.MouseMove(RowCentre(0));
    ASSERT_TRUE(PumpUntil([&] { return Popup()->GetSelection() == 0; }));
    // There is no change to wait for on these rows, so a fixed pause precedes each check. The
    // highlight stays on 0 over the separator and over the disabled item.
    for (int row : {1, 2}) {
        simulator.MouseMove(RowCentre(row));
        PumpFor(200ms);
        EXPECT_EQ(Popup()->GetSelection(), 0) << row;
    }
    simulator.MouseMove(RowCentre(1));
    PumpFor(100ms);
    simulator.MouseClick();
    ASSERT_TRUE(PumpUntil([&] { return !combo->IsPopupShown() && !chosen.empty(); }));
    EXPECT_EQ(combo->GetSelection(), 0);
    EXPECT_EQ(combo->GetValue(), "A");
    EXPECT_EQ(chosen, std::vector<int>{0});
}

TEST_F(ExtendedCombo, SeparatorGeometry)
{
    // In the second case the row spans x 10 to 110 and the caption is 20 wide, so the caption
    // starts at 10 + (100 - 20) / 2 = 50. The lines keep 4 pixels from the caption and from the
    // row's ends: 14 to 46 and 74 to 106. They run at half the height, 5 + 20 / 2 = 15, and the
    // caption's top is 5 + (20 - 10) / 2 = 10.
    const struct {
        wxRect rect;
        wxSize caption;
        SeparatorLayout expected;
    } cases[] = {
        // No caption: one line with an 8-pixel gap in the middle.
        {{0, 0, 100, 20}, {0, 17}, {{4, 10}, {46, 10}, {50, 1}, {54, 10}, {96, 10}}},
        {{10, 5, 100, 20}, {20, 10}, {{14, 15}, {46, 15}, {50, 10}, {74, 15}, {106, 15}}},
        // A caption wider than the row: the lines shrink to nothing.
        {{0, 0, 10, 10}, {30, 12}, {{4, 5}, {0, 5}, {0, 0}, {10, 5}, {6, 5}}},
    };
    // In the last case the centred caption would start at (10 - 30) / 2 = -10 and is held at the
    // row's edge, 0. The line ends cross there, 4 to 0 and 10 to 6, which is how a line without
    // length looks in the result.
    for (const auto& c : cases) {
        const SeparatorLayout got = LayOutSeparator(c.rect, c.caption);
        EXPECT_EQ(got.leftFrom, c.expected.leftFrom);
        EXPECT_EQ(got.leftTo, c.expected.leftTo);
        EXPECT_EQ(got.caption, c.expected.caption);
        EXPECT_EQ(got.rightFrom, c.expected.rightFrom);
        EXPECT_EQ(got.rightTo, c.expected.rightTo);
    }
    const SeparatorLayout empty = LayOutSeparator({0, 0, 100, 20}, {0, 17});
    EXPECT_EQ(empty.rightFrom.x - empty.leftTo.x, 8);
}

TEST_F(ExtendedCombo, ItemSizesFollowTheirTextsWithoutPrefixes)
{
    const wxSize g = GetTextSize("G", nullptr);
    const wxSize b = GetTextSize("B", nullptr);
    // A separator is as high as its caption, with no padding, and 32 wider than it. Other items
    // are the reverse: 8 higher than their text and no wider.
    EXPECT_EQ(combo->OnMeasureItem(1), g.y);
    EXPECT_EQ(combo->OnMeasureItemWidth(1), g.x + 32);
    EXPECT_EQ(combo->OnMeasureItem(2), b.y + 8);
    EXPECT_EQ(combo->OnMeasureItemWidth(2), b.x);
}

} // namespace
} // namespace VP_UI::testing

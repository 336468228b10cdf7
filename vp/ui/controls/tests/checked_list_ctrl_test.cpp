// The check-box list on a real display (Xvfb): rows and their records,
// columns, checks, smart toggles, and real clicks through the UI simulator.
#include <gtest/gtest.h>

#include <wx/frame.h>
#include <wx/sizer.h>

#include <memory>
#include <vector>

#include <wx/uiaction.h>

#include "vpui/controls/checked_list_ctrl.h"
#include "vpui_testing/gui_test.h"

namespace {

using namespace VP_UI;
using namespace VP_UI::testing;

// Real pointer clicks at a point of the screen, through the UI simulator.
void ClickAt(const wxPoint& screen, bool twice = false)
{
    // The pointer is moved first and the event loop run before the button is pressed, so the
    // window under the pointer has handled the motion by the time the click arrives. The last pump
    // delivers the click itself, but a caller that expects an event still has to wait for it.
    wxUIActionSimulator simulator;
    simulator.MouseMove(screen);
    PumpFor(100ms);
    if (twice)
        simulator.MouseDblClick();
    else
        simulator.MouseClick();
    PumpFor(150ms);
}

constexpr int kListId = 6100;

// One event as received, copied out by value because the event object lives only while its handler
// runs.
struct Seen {
    wxEventType type;
    std::uint32_t row;
};

// Client data that counts its living instances in an int of the test, which shows when the list
// deletes a row's data. The int must outlive each instance, since the destructor writes to it.
class Counted : public wxClientData {
  public:
    explicit Counted(int* alive) : m_alive(alive) { ++*m_alive; }
    ~Counted() override { --*m_alive; }

  private:
    int* m_alive;
};

// A frame holding one list with two user columns and `rows` rows; it records
// the list's events as a user would, by the list's id.
class ListFixture : public GuiTest {
  protected:
    void SetUp() override
    {
        frame = new wxFrame(nullptr, wxID_ANY, "list", wxPoint(0, 0), wxSize(500, 400));
        list = new CheckedListCtrl(frame, kListId, wxDefaultPosition, wxDefaultSize, wxDV_MULTIPLE);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(list->AsWindow(), 1, wxEXPAND);
        frame->SetSizer(sizer);
        list->AppendColumn("Name");
        list->AppendColumn("Size");
        for (int row = 0; row < 4; ++row)
            list->AppendItem({wxVariant(wxString::Format("row %d", row)), wxVariant(wxString("1 GB"))});
        // The handlers sit on the frame and not on the list, so they also prove that the events
        // travel up to the parent and carry the list's id.
        for (const auto& type :
             {vpEVT_COMMAND_CHECKEDLIST_ITEM_CHECKED, vpEVT_COMMAND_CHECKEDLIST_ITEM_UNCHECKED,
              vpEVT_COMMAND_CHECKEDLIST_ITEM_ACTIVATED})
            frame->Bind(
                type,
                [this](CheckedListEvent& event) {
                    seen.push_back({event.GetEventType(), event.GetRow()});
                },
                kListId);
        frame->Show();
        frame->Layout();
        // Item rectangles and real clicks need a window that is on the screen. A fatal failure
        // here makes the test framework skip the test body.
        ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
        PumpFor(150ms);
    }

    // The data view itself, as the toolkit sees the window.
    wxDataViewListCtrl* View() { return static_cast<wxDataViewListCtrl*>(list->AsWindow()); }
    // Columns here are those of the view, where the box column is 0: user column 0 of row 1 is
    // CellCentre(1, 1). The rectangle is relative to the view's main window, the inner window that
    // draws the rows, so that window does the conversion to screen coordinates.
    wxPoint CellCentre(unsigned row, unsigned viewColumn)
    {
        const wxRect rect =
            View()->GetItemRect(View()->RowToItem(static_cast<int>(row)), View()->GetColumn(viewColumn));
        return View()->GetMainWindow()->ClientToScreen(rect.GetPosition() + rect.GetSize() / 2);
    }
    // SelectRow adds to the selection in a list made with wxDV_MULTIPLE, so earlier rows have to
    // be unselected first.
    void SelectOnly(std::initializer_list<int> rows)
    {
        View()->UnselectAll();
        for (int row : rows)
            View()->SelectRow(static_cast<unsigned>(row));
    }

    wxFrame* frame = nullptr;
    CheckedListCtrl* list = nullptr;
    std::vector<Seen> seen;
};

TEST_F(ListFixture, NewRowsAreUncheckedEnabledUncolouredAndKeepTheirData)
{
    EXPECT_EQ(list->GetColumnCount(), 2u);
    EXPECT_EQ(list->GetItemCount(), 4u);
    int alive = 0;
    // SetUp made rows 0 to 3, so this fifth row has index 4.
    list->AppendItem({wxVariant(wxString("five")), wxVariant(wxString("2 GB"))}, new Counted(&alive));
    EXPECT_EQ(alive, 1);
    EXPECT_NE(list->GetItemData(4), nullptr);
    EXPECT_EQ(list->GetItemData(0), nullptr);
    EXPECT_FALSE(list->IsChecked(4));
    EXPECT_TRUE(list->IsEnabled(4));
    wxDataViewItemAttr attr;
    // False means that the row has no attributes of its own, so `attr` is not looked at.
    EXPECT_FALSE(list->GetStore()->GetAttrByRow(4, 1, attr));
    EXPECT_EQ(list->GetItemText(4, 1), "2 GB");
    EXPECT_EQ(View()->GetTextValue(4, 2), "2 GB"); // user column 1 is view column 2
    list->SetItemText(4, 0, "renamed");
    EXPECT_EQ(View()->GetTextValue(4, 1), "renamed");
    EXPECT_EQ(list->GetSelectedItem(), -1);
    // The new instance is built before the call, so the count goes to 2 and comes back to 1 only
    // if the list deletes the instance it held.
    list->SetItemData(4, new Counted(&alive)); // the old data goes
    EXPECT_EQ(alive, 1);
    // This also has to happen before `alive` goes out of scope: data still held by the list would
    // later count down in a dead variable.
    list->DeleteAllItems();
    EXPECT_EQ(alive, 0);
}

TEST_F(ListFixture, RecordsFollowTheRowsThroughAClearAndRefill)
{
    // Every row gets a record that differs from the defaults, so that one left over after the
    // clear would show.
    for (unsigned row = 0; row < 4; ++row) {
        list->EnableItem(row, false);
        list->SetItemTextColour(row, *wxRED);
    }
    wxDataViewItemAttr attr;
    EXPECT_TRUE(list->GetStore()->GetAttrByRow(2, 0, attr));
    EXPECT_EQ(attr.GetColour(), *wxRED);
    list->SetItemTextColour(1, wxColour(0, 0, 0, 0)); // alpha 0: no colour
    EXPECT_FALSE(list->GetStore()->GetAttrByRow(1, 0, attr));

    // Each round ends with row 1 disabled, and the next one expects row 1 enabled again after the
    // refill. Rows 2 and 3 are asked about although only two rows exist: an index past the end
    // answers with the defaults.
    for (int round = 0; round < 3; ++round) {
        list->DeleteAllItems();
        list->AppendItem({wxVariant(wxString("a")), wxVariant(wxString("b"))});
        list->AppendItem({wxVariant(wxString("c")), wxVariant(wxString("d"))});
        for (unsigned row = 0; row < 4; ++row) {
            // rows 2 and 3 are gone: no stale record answers for them
            EXPECT_TRUE(list->IsEnabled(row)) << row;
            EXPECT_FALSE(list->GetStore()->GetAttrByRow(row, 0, attr)) << row;
        }
        list->EnableItem(1, false);
    }
    EXPECT_FALSE(list->IsEnabled(1));
}

TEST_F(ListFixture, ChecksAndSmartTogglesSendNoEvents)
{
    list->CheckItem(0, true);
    EXPECT_TRUE(list->IsChecked(0));
    EXPECT_EQ(list->GetCheckedItemCount(), 1u);

    SelectOnly({0, 2}); // row 0 checked, row 2 unchecked
    // A mixed selection becomes all checked, and one that is all checked becomes all unchecked.
    // Hence the first call changes row 2 only and the second changes both rows.
    list->SmartToggleSelectedItems();
    EXPECT_TRUE(list->IsChecked(0));
    EXPECT_TRUE(list->IsChecked(2));
    list->SmartToggleSelectedItems();
    EXPECT_FALSE(list->IsChecked(0));
    EXPECT_FALSE(list->IsChecked(2));

    list->DeleteAllItems();
    list->AppendItem({wxVariant(wxString("a")), wxVariant(wxString("b"))});
    list->AppendItem({wxVariant(wxString("c")), wxVariant(wxString("d"))});
    list->EnableItem(0, false);
    list->CheckItem(1, true);
    SelectOnly({0, 1}); // the target is checked; row 0 may not change
    std::vector<unsigned> rows;
    EXPECT_EQ(list->GetSelectedItems(rows), 2u);
    // The disabled row still counts when the target is chosen. Row 0 unchecked and row 1 checked
    // make a mixed selection, so the target is checked; if row 1 counted alone, this call would
    // uncheck it.
    list->SmartToggleSelectedItems();
    EXPECT_FALSE(list->IsChecked(0));
    EXPECT_TRUE(list->IsChecked(1));

    // Events could still be queued, so the loop runs before the list of events is judged empty.
    PumpFor(150ms);
    EXPECT_TRUE(seen.empty());
}

TEST_F(ListFixture, ClicksOnABoxSendOneEventOnlyForEnabledRows)
{
    list->EnableItem(1, false);
    PumpFor(150ms);

    ClickAt(CellCentre(0, 0));
    ASSERT_TRUE(PumpUntil([&] { return !seen.empty(); }));
    // The wait above ends at the first event; this pause gives a second one time to arrive and
    // fail the count.
    PumpFor(150ms);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, vpEVT_COMMAND_CHECKEDLIST_ITEM_CHECKED);
    EXPECT_EQ(seen[0].row, 0u);
    EXPECT_TRUE(list->IsChecked(0));

    // Without this the next wait would be satisfied by the event of the first click.
    seen.clear();
    ClickAt(CellCentre(0, 0));
    ASSERT_TRUE(PumpUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen[0].type, vpEVT_COMMAND_CHECKEDLIST_ITEM_UNCHECKED);

    seen.clear();
    ClickAt(CellCentre(1, 0)); // the disabled row's box
    PumpFor(150ms);
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(list->IsChecked(1));

    ClickAt(CellCentre(1, 1), true); // a disabled row still activates
    ASSERT_TRUE(PumpUntil([&] {
        for (const Seen& s : seen)
            if (s.type == vpEVT_COMMAND_CHECKEDLIST_ITEM_ACTIVATED)
                return true;
        return false;
    }));
    // The number of activations is left open, but a check event from either click of the pair, or
    // an event for another row, fails here.
    for (const Seen& s : seen) {
        EXPECT_EQ(s.type, vpEVT_COMMAND_CHECKEDLIST_ITEM_ACTIVATED);
        EXPECT_EQ(s.row, 1u);
    }
    EXPECT_FALSE(list->IsChecked(1));
}

TEST_F(ListFixture, UserColumnZeroSpansTheBoxColumnAndNoColumnMoves)
{
    list->SetColumnWidth(0, 100);
    PumpFor(150ms);
    const int box = View()->GetColumn(0)->GetWidth();
    EXPECT_GT(box, 0);
    EXPECT_EQ(View()->GetColumn(1)->GetWidth(), 100);
    // Setter and getter are not symmetrical for user column 0: the 100 set goes to the text column
    // alone, while the width read back adds the box column and 4 more. With a box of 30 it would
    // read 134.
    EXPECT_EQ(list->GetColumnWidth(0), box + 100 + 4);
    list->SetColumnWidth(1, 60);
    PumpFor(150ms);
    EXPECT_EQ(list->GetColumnWidth(1), View()->GetColumn(2)->GetWidth() + 4);
    EXPECT_EQ(View()->GetColumn(0)->GetWidth(), box); // never changed
    // Three view columns: the box column and the two user columns.
    for (unsigned column = 0; column < 3; ++column)
        EXPECT_FALSE(View()->GetColumn(column)->IsReorderable()) << column;
    EXPECT_GT(list->GetRowHeight(0), 0);
}

} // namespace

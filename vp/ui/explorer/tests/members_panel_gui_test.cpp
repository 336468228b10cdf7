// The explorer's members panel and status bar against the fake service,
// which gives what tmpfs members cannot: offline members coming back,
// chosen sizes, used bytes above the total, removed members, one online
// member.
#include <dlfcn.h>

#include <filesystem>
#include <fstream>

#include <wx/frame.h>

#include "no_owner.h"
#include "vplib/vp_client.h"
#include "vplib/vp_service_contract.h"
#include "vpui/explorer/pool_explorer_frame.h"
#include "vpui/explorer/volumes_panel.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

namespace fs = std::filesystem;

// Counts rather than flags, so a test can tell one refreshed listing from two: the check test
// expects 1 after the uncheck and 2 after the check that follows.
struct RecordingMembersHost : MembersPanelHost {
    void RefreshDisplayedFiles() override { ++listings; }
    void OnVolumesPanelSelected() override { ++focused; }
    int listings = 0;
    int focused = 0;
};

// Pool and members live in the fake service from SetUp() on, but the panel exists only after
// Open(). A test that needs another starting state changes the fake first and opens then. The
// tests of the whole explorer skip Open() and build a PoolExplorerFrame on the same pool.
class MembersPanel : public GuiTest {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(fake_.Started());
        for (const char* m : {"m1", "m2", "m3"})
            fs::create_directories(root_.join(m));
        fs::create_directories(root_.join("Volumes/Media"));
        // Priorities 3, 1, 1: m2 and m3 tie and keep the pool's order.
        pool_ = fake_.AddPool(
            FakePool{"Media",
                     root_.join("Volumes/Media"),
                     1,
                     {{root_.join("m1"), 1, 3}, {root_.join("m2"), 1, 1}, {root_.join("m3"), 1, 1}}});
        // Every member starts with 3000 bytes in total and 1000 used. It has two names: the list
        // shows "m1" while the member is online and "Disk 1" when it is not.
        for (std::size_t i = 0; i < 3; ++i) {
            member_[i] = fake_.Member(pool_, i);
            fake_.SetMemberNames(member_[i], "m" + std::to_string(i + 1), "Disk " + std::to_string(i + 1));
            fake_.SetMemberSize(member_[i], 3000, 1000);
        }
    }
    // The screenshot is taken before the base teardown, while the windows of the failed test are
    // as the test left them.
    void TearDown() override
    {
        if (HasFailure())
            TakeScreenshot(::testing::UnitTest::GetInstance()->current_test_info()->name());
        GuiTest::TearDown();
    }
    // The ASSERT in here only returns from Open() itself, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE; without that a test would go on with a window that never appeared.
    void Open()
    {
        frame_ = new wxFrame(nullptr, wxID_ANY, "Members", wxDefaultPosition, wxSize(900, 300));
        panel_ = new VolumesPanel(frame_, host_, pool_, &shown_);
        frame_->Show();
        ASSERT_TRUE(PumpUntil([&] { return frame_->IsShownOnScreen(); }));
    }
    VolumesList* List() const { return panel_->List(); }
    // Texts come in display order, so one comparison checks both the cells and the sorting of the
    // rows.
    std::vector<std::string> Column(unsigned c) const
    {
        std::vector<std::string> texts;
        for (unsigned row = 0; row < List()->GetItemCount(); ++row)
            texts.push_back(List()->GetItemText(row, c).utf8_string());
        return texts;
    }
    // Gives -1 when the member has no row. Callers cast the result to unsigned, so they rely on
    // the member being listed. Look the row up again after a refresh rather than keep an old index
    // if the order may have changed.
    int RowOf(void* member) const
    {
        for (unsigned row = 0; row < List()->GetItemCount(); ++row)
            if (List()->RowMember(row) == member)
                return static_cast<int>(row);
        return -1;
    }
    // Queues the event and then pumps for 50 ms, so its handler has run before the next
    // expectation. It does not touch the check box itself: tests set that with CheckItem() or
    // through the store beforehand.
    void Post(wxEventType type, unsigned row)
    {
        List()->AsWindow()->GetEventHandler()->AddPendingEvent(
            CheckedListEvent(VolumesList::kVolumesListId, type, row));
        PumpFor(50ms);
    }

    FakeService fake_;
    void* pool_ = nullptr;
    void* member_[3] = {};
    RecordingMembersHost host_;
    // Shared with the panel, which gets its address in Open() and keeps it up to date; the tests
    // only read it.
    std::set<void*> shown_;
    wxFrame* frame_ = nullptr;
    VolumesPanel* panel_ = nullptr;
};

TEST_F(MembersPanel, EveryMemberCheckedInPriorityOrderWithItsFigures)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(Column(0), (std::vector<std::string>{"m2", "m3", "m1"}));
    // The figures follow from SetUp(): 3000 bytes read as 3.00 KB, so a KB is 1000 bytes here,
    // 1000 of 3000 used is 33.3 %, and the 2000 left are 2.00 KB.
    EXPECT_EQ(Column(1), (std::vector<std::string>(3, "3.00 KB")));
    EXPECT_EQ(Column(2), (std::vector<std::string>(3, "33.3 %")));
    EXPECT_EQ(Column(3), (std::vector<std::string>(3, "2.00 KB")));
    EXPECT_EQ(Column(4), (std::vector<std::string>(3, "OK")));
    EXPECT_EQ(Column(5), (std::vector<std::string>{"1", "1", "3"}));
    for (unsigned row = 0; row < 3; ++row)
        EXPECT_TRUE(List()->IsChecked(row) && List()->IsEnabled(row)) << row;
    EXPECT_EQ(shown_, (std::set<void*>{member_[0], member_[1], member_[2]}));
    // The sums over three equal members: 3 x 3000 in total and 3 x 2000 free.
    std::uint64_t total = 0, free = 0;
    panel_->GetTotalStatsForAllVolumes(total, free);
    EXPECT_EQ(total, 9000u);
    EXPECT_EQ(free, 6000u);
    EXPECT_EQ(panel_->GetVolumesListColumnsCount(), 6);
    EXPECT_EQ(panel_->GetFirstFourColumnsWidths().size(), 4u);
    EXPECT_GT(panel_->CalcPanelHeight(), 0);
}

TEST_F(MembersPanel, ChecksDecideTheShownMembersAndSurviveARefresh)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    const int m3 = RowOf(member_[2]);
    // Box and event are separate steps: CheckItem() changes what the list shows, the posted event
    // makes the panel update the shown set and ask the host for one new listing.
    List()->CheckItem(static_cast<unsigned>(m3), false);
    Post(vpEVT_COMMAND_CHECKEDLIST_ITEM_UNCHECKED, static_cast<unsigned>(m3));
    EXPECT_EQ(shown_, (std::set<void*>{member_[0], member_[1]}));
    EXPECT_EQ(host_.listings, 1);
    EXPECT_FALSE(panel_->IsVolumeChecked(member_[2]));
    ASSERT_TRUE(panel_->RefreshVolumesStats());
    // The refresh reads the members again, and a box the user cleared must not come back checked
    // because of that.
    EXPECT_FALSE(List()->IsChecked(static_cast<unsigned>(RowOf(member_[2]))));
    EXPECT_EQ(shown_, (std::set<void*>{member_[0], member_[1]}));

    // The row found earlier still holds, since no priority changed and m3 therefore kept its
    // place.
    List()->CheckItem(static_cast<unsigned>(m3), true);
    Post(vpEVT_COMMAND_CHECKEDLIST_ITEM_CHECKED, static_cast<unsigned>(m3));
    EXPECT_EQ(shown_.size(), 3u);
    EXPECT_EQ(host_.listings, 2);
}

TEST_F(MembersPanel, AnOfflineMemberIsUncheckedUntilItReturns)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    // The 9 is passed as a bare number beside the named statuses and is expected to read
    // "Missing", the same as a member that is not online.
    for (unsigned status : {unsigned{VP_MEMBER_NOT_ONLINE}, unsigned{VP_MEMBER_IDENTITY_MISSING},
                            unsigned{VP_MEMBER_ACCESS_DENIED}, 9u}) {
        fake_.SetMemberStatus(member_[0], status);
        ASSERT_TRUE(panel_->RefreshVolumesStats());
        const auto row = static_cast<unsigned>(RowOf(member_[0]));
        EXPECT_EQ(List()->GetItemText(row, 0), "Disk 1");
        EXPECT_EQ(List()->GetItemText(row, 1), "N/A");
        EXPECT_EQ(List()->GetItemText(row, 2), "N/A");
        EXPECT_EQ(List()->GetItemText(row, 3), "N/A");
        const char* expected = status == VP_MEMBER_IDENTITY_MISSING ? "Error"
                               : status == VP_MEMBER_ACCESS_DENIED  ? "Access denied"
                                                                    : "Missing";
        EXPECT_EQ(List()->GetItemText(row, 4), expected) << status;
        EXPECT_FALSE(List()->IsChecked(row));
        EXPECT_FALSE(List()->IsEnabled(row));
        // The red is read from the store's attributes for column 1, as the list has no text that
        // would show it.
        wxDataViewItemAttr attr;
        ASSERT_TRUE(List()->GetStore()->GetAttrByRow(row, 1, attr));
        EXPECT_EQ(attr.GetColour(), *wxRED);
        EXPECT_EQ(shown_.count(member_[0]), 0u);
    }
    // Back online: enabled and checked again, as its record was.
    fake_.SetMemberStatus(member_[0], VP_MEMBER_ONLINE);
    // The member was unchecked by going offline, not by the user, so its return restores the
    // check. A box the user cleared stays clear, as the refresh test above shows.
    ASSERT_TRUE(panel_->RefreshVolumesStats());
    const auto row = static_cast<unsigned>(RowOf(member_[0]));
    EXPECT_EQ(List()->GetItemText(row, 0), "m1");
    EXPECT_EQ(List()->GetItemText(row, 4), "OK");
    EXPECT_TRUE(List()->IsChecked(row));
    EXPECT_TRUE(List()->IsEnabled(row));
    EXPECT_EQ(shown_.count(member_[0]), 1u);
}

TEST_F(MembersPanel, ARemovedMemberLeavesTheRowsAndTheShownSet)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    // The service call takes the address of the handle, so it gets a local copy and member_[1]
    // stays as it was.
    void* removed = member_[1];
    ASSERT_TRUE(VP::svc_RemoveVolumeFromPool(&removed, false));
    ASSERT_TRUE(panel_->RefreshVolumesStats());
    EXPECT_EQ(Column(0), (std::vector<std::string>{"m3", "m1"}));
    EXPECT_EQ(shown_, (std::set<void*>{member_[0], member_[2]}));
}

TEST_F(MembersPanel, UsedAboveTotalShowsTheErrorRowWhichHasNoMember)
{
    // One byte above the total is enough. The size is set before Open(), so the very first fill of
    // the list meets it, and a single bad member replaces all three rows by one error row.
    fake_.SetMemberSize(member_[2], 1000, 1001);
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(List()->GetItemCount(), 1u);
    EXPECT_EQ(List()->GetItemText(0, 0), "Error displaying pool members");
    // A null member is what tells the error row from a real one, so code that acts on a row has to
    // check for it.
    EXPECT_EQ(List()->RowMember(0), nullptr);
    EXPECT_TRUE(shown_.empty());
    // Toggling or activating the error row changes nothing.
    List()->GetStore()->SetValueByRow(wxVariant(true), 0, 0);
    Post(vpEVT_COMMAND_CHECKEDLIST_ITEM_CHECKED, 0);
    List()->AsWindow()->SetFocus();
    Post(vpEVT_COMMAND_CHECKEDLIST_ITEM_ACTIVATED, 0);
    EXPECT_TRUE(shown_.empty());
    // Mended, the members return.
    fake_.SetMemberSize(member_[2], 1000, 10);
    ASSERT_TRUE(panel_->RefreshVolumesStats());
    EXPECT_EQ(List()->GetItemCount(), 3u);
    EXPECT_EQ(shown_.size(), 3u);
}

TEST_F(MembersPanel, AMemberWithNoBytesShowsNoShare)
{
    // With a total of 0 a percentage would mean dividing by zero; the cell reads N/A instead,
    // though the member is online.
    fake_.SetMemberSize(member_[0], 0, 0);
    ASSERT_NO_FATAL_FAILURE(Open());
    const auto row = static_cast<unsigned>(RowOf(member_[0]));
    EXPECT_EQ(List()->GetItemText(row, 2), "N/A");
}

TEST_F(MembersPanel, TheExplorerOfAPoolWithOneOnlineMember)
{
    // Only m1 contributes bytes, so the pool's share equals its own: 750 of 1000 is the 75.0 %
    // expected in the status bar.
    fake_.SetMemberSize(member_[0], 1000, 750);
    fake_.SetMemberSize(member_[1], 0, 0);
    fake_.SetMemberSize(member_[2], 0, 0);
    fake_.SetMemberStatus(member_[1], VP_MEMBER_NOT_ONLINE);
    fake_.SetMemberStatus(member_[2], VP_MEMBER_NOT_ONLINE);
    // Gives the content list an item to select; without one neither toolbar button could be
    // expected to react.
    std::ofstream(root_.join("m1/f.txt")) << "f";
    auto* explorer = new PoolExplorerFrame(nullptr, pool_, std::make_shared<NoOwner>());
    ASSERT_TRUE(PumpUntil([&] { return explorer->IsShownOnScreen(); }));
    // The status bar: the pool's totals; its consistency cannot be read here.
    PoolStatusBar* bar = explorer->StatusBar();
    EXPECT_EQ(bar->GetStatusText(0), "Media");
    EXPECT_EQ(bar->GetStatusText(2), "75.0 %");
    EXPECT_FALSE(bar->ShowsOkIcon());
    // Move To stays off with one online member.
    PoolContentPanel* content = explorer->Panel()->Explore()->Content();
    ASSERT_TRUE(PumpUntil([&] { return content->GetItemCount() > 0; }));
    content->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    // Focus and selection are reported by direct calls, so the toolbar's state does not depend on
    // the window manager giving the list the focus.
    explorer->Panel()->Explore()->OnChildFocus(content);
    explorer->Panel()->OnItemSelected(false);
    EXPECT_FALSE(explorer->Tools()->MoveButtonIsEnabled());
    // Delete being on proves that the selection reached the toolbar, so Move is off because of the
    // member count and not for want of a selected item.
    EXPECT_TRUE(explorer->Tools()->DeleteButtonIsEnabled());
}

// Where the toolkit draws the check box of a row of the list, and the room
// it needs: the column's offset plus the box's cell within the column, in
// the list's coordinates. GTK's headers are not among the build's: its
// documented functions are looked up in the toolkit.
struct CheckBoxCell {
    // The -1 defaults make a failed lookup visible: needed must be above 0 and x at least 0 in the
    // test, so an unfilled cell cannot pass.
    int x = -1;
    int width = -1;
    int needed = -1;
};
// GLib's list node, as its documentation lays it out.
struct GList {
    void* data;
    GList* next;
    GList* prev;
};
// Takes the list's native widget, goes to the view inside it, then to column 0 and its first cell
// renderer, and measures that one. Whatever cannot be found on the way yields a cell with needed
// at -1.
CheckBoxCell CheckBoxCellOf(wxWindow* list)
{
    using BinChild = void* (*)(void* bin);
    using NthColumn = void* (*)(void* view, int n);
    using Cells = GList* (*)(void* layout);
    using PreferredWidth = void (*)(void* renderer, void* widget, int* minimum, int* natural);
    using CellPosition = int (*)(void* column, void* renderer, int* x, int* width);
    using ColumnX = int (*)(void* column);
    using FreeList = void (*)(GList * list);
    // RTLD_DEFAULT searches the libraries already loaded into the process, where wxWidgets has
    // brought in GTK. A name that is not there gives null, which is checked before any of the
    // pointers is called.
    const auto find = [](const char* name) { return dlsym(RTLD_DEFAULT, name); };
    static const auto bin_child = reinterpret_cast<BinChild>(find("gtk_bin_get_child"));
    static const auto nth_column = reinterpret_cast<NthColumn>(find("gtk_tree_view_get_column"));
    static const auto cells = reinterpret_cast<Cells>(find("gtk_cell_layout_get_cells"));
    static const auto preferred =
        reinterpret_cast<PreferredWidth>(find("gtk_cell_renderer_get_preferred_width"));
    static const auto position =
        reinterpret_cast<CellPosition>(find("gtk_tree_view_column_cell_get_position"));
    static const auto column_x = reinterpret_cast<ColumnX>(find("gtk_tree_view_column_get_x_offset"));
    static const auto free_list = reinterpret_cast<FreeList>(find("g_list_free"));
    CheckBoxCell cell;
    if (bin_child == nullptr || nth_column == nullptr || cells == nullptr || preferred == nullptr ||
        position == nullptr || column_x == nullptr || free_list == nullptr)
        return cell;
    // The toolkit's view sits in a scrolled window, the list's own widget.
    void* view = bin_child(list->GetHandle());
    void* column = view != nullptr ? nth_column(view, 0) : nullptr;
    GList* renderers = column != nullptr ? cells(column) : nullptr;
    if (renderers == nullptr)
        return cell;
    // The node's data is read before the list is freed. GTK hands the list itself to the caller
    // but not the renderers in it, so only the nodes are released and the renderer stays usable.
    void* renderer = renderers->data;
    free_list(renderers);
    int natural = 0;
    // The minimum width goes into needed; the natural width is asked for but not used, as the test
    // is about the box being cut, not about spare room.
    preferred(renderer, view, &cell.needed, &natural);
    int x = 0;
    // Zero means the renderer has no place in this column. A fresh cell is returned because needed
    // was already filled in above and would otherwise let the test's first check pass.
    if (position(column, renderer, &x, &cell.width) == 0)
        return {};
    cell.x = column_x(column) + x;
    return cell;
}

// The members panel's check boxes lie wholly inside it: each in a cell at
// least as wide as the box, not left of the list's edge.
TEST_F(MembersPanel, TheCheckBoxesLieWhollyInThePanel)
{
    // Uses the whole explorer instead of Open(), because the room the panel gets there comes from
    // the explorer's own layout and not from a frame sized by the test.
    auto* explorer = new PoolExplorerFrame(nullptr, pool_, std::make_shared<NoOwner>());
    ASSERT_TRUE(PumpUntil([&] { return explorer->IsShownOnScreen(); }));
    VolumesList* list = explorer->Panel()->Members()->List();
    ASSERT_TRUE(PumpUntil([&] { return list->GetItemCount() == 3 && list->AsWindow()->IsShownOnScreen(); }));
    PumpFor(200ms); // laid out and drawn
    const CheckBoxCell cell = CheckBoxCellOf(list->AsWindow());
    ASSERT_GT(cell.needed, 0);
    EXPECT_GE(cell.x, 0);
    EXPECT_GE(cell.width, cell.needed) << "the box is cut";
    TakeScreenshot("MembersPanel.CheckBoxes");
}

} // namespace
} // namespace VP_UI::testing

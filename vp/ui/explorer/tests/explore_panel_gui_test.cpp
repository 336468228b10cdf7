// The explorer's panes on a pool mounted by the real talvekd and kova: what
// the tree and the list show (texts, order, colours, images), sorting by
// the headers, the names the pool never shows, hidden members, a setting the
// pool does not know, a refresh after the selected folder went, opening a
// file that lies on several members.
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

#include <wx/frame.h>

#include "vplib/vp_client.h"
#include "vplib/vp_colours.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_service_contract.h"
#include "vplib/vp_settings.h"
#include "vplib/vp_text_forms.h"
#include "vpui/explorer/explore_panel.h"
#include "vpui_testing/real_pool.h"

namespace VP_UI::testing {
namespace {

namespace fs = std::filesystem;

// What the panes told the explorer window.
struct RecordingHost : ExplorerHost {
    void OnItemSelected(bool singleFolder) override { last = singleFolder ? "folder" : "items"; }
    void OnNoItemSelected() override { last = "none"; }
    void OnFolderStatsSelected() override { commands.push_back("usage"); }
    void OnMoveToSelected() override { commands.push_back("move"); }
    void OnDeleteSelected() override { commands.push_back("delete"); }
    std::string last;
    std::vector<std::string> commands;
};

class ExplorePanes : public RealPool {
  protected:
    ExplorePanes() : RealPool(Sharing::PerSuite) {}
    void Open(std::set<void*> shown)
    {
        shown_ = std::move(shown);
        frame_ = new wxFrame(nullptr, wxID_ANY, wxS("Explorer"), wxDefaultPosition, wxSize(900, 600));
        panel_ = new ExplorePanel(frame_, host_, pool_, &shown_);
        frame_->Show();
        panel_->RefreshExplorer();
        ASSERT_TRUE(PumpUntil([&] { return panel_->Content()->GetItemCount() > 0; }));
    }
    // Column `c` of every row, as the list shows it.
    std::vector<std::string> Column(int c) const
    {
        std::vector<std::string> texts;
        for (long row = 0; row < panel_->Content()->GetItemCount(); ++row)
            texts.push_back(panel_->Content()->GetItemText(row, c).utf8_string());
        return texts;
    }
    long Row(const std::string& label) const
    {
        const auto names = Column(kColumnName);
        const auto at = std::find(names.begin(), names.end(), label);
        return at == names.end() ? -1 : static_cast<long>(at - names.begin());
    }
    int Image(long row) const
    {
        wxListItem item;
        item.SetId(row);
        item.SetColumn(kColumnImage);
        item.SetMask(wxLIST_MASK_IMAGE);
        panel_->Content()->GetItem(item);
        return item.GetImage();
    }
    std::vector<std::string> TreeChildren(const wxTreeItemId& parent) const
    {
        std::vector<std::string> labels;
        wxTreeItemIdValue cookie;
        for (wxTreeItemId c = panel_->Tree()->GetFirstChild(parent, cookie); c.IsOk();
             c = panel_->Tree()->GetNextChild(parent, cookie))
            labels.push_back(panel_->Tree()->GetItemText(c).utf8_string());
        return labels;
    }
    void ClickHeader(int column)
    {
        wxListEvent click(wxEVT_LIST_COL_CLICK, kPoolContentPanelId);
        click.SetEventObject(panel_->Content());
        click.m_col = column;
        panel_->Content()->GetEventHandler()->ProcessEvent(click);
    }
    void Activate(long row)
    {
        wxListEvent activate(wxEVT_LIST_ITEM_ACTIVATED, kPoolContentPanelId);
        activate.SetEventObject(panel_->Content());
        activate.m_itemIndex = row;
        panel_->Content()->GetEventHandler()->ProcessEvent(activate);
    }

    std::set<void*> shown_;
    RecordingHost host_;
    wxFrame* frame_ = nullptr;
    ExplorePanel* panel_ = nullptr;
};

TEST_F(ExplorePanes, ListShowsThePoolsItemsSortedAndColoured)
{
    ASSERT_TRUE(VP::svc_SetVolumeColour(member(0), wxS("FF0000")));
    ASSERT_TRUE(VP::svc_SetVolumeColour(member(1), wxS("0000FF")));
    fs::create_directories(on(0, "Alpha"));
    fs::create_directories(on(1, "beta"));
    fs::create_directories(on(0, "Zed"));
    fs::create_directories(on(1, "Zed/deep"));
    Write(on(0, "apple.txt"), "12345");
    Write(on(0, "Readme"), "a");
    Write(on(1, "readme"), "b"); // case-distinct: another item
    Write(on(1, "both.txt"), "m2");
    Write(on(2, "both.txt"), "m3"); // m3 is hidden from the explorer below
    Write(on(2, "only-hidden.txt"), "m3");
    Write(on(0, ".DS_Store"), "x");        // excluded
    Write(on(0, ".VolumeIcon.icns"), "x"); // a member's own file at the root
    Write(on(0, ".profile"), "x");         // other dot names show
    Write(on(1, "bad\xff\x01.txt"), "x");
    fs::create_directory_symlink("Alpha", on(0, "to-alpha"));
    Write(on(0, "undated.txt"), "x");
    const timespec unknown[2] = {{-1, 0}, {-1, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, on(0, "undated.txt").c_str(), unknown, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_LAST_MODIFIED));
    ASSERT_NO_FATAL_FAILURE(Open({member(0), member(1)}));

    // The tree: the pool's name, its folders in name order (case first).
    const wxTreeItemId root = panel_->Tree()->GetRootItem();
    EXPECT_EQ(panel_->Tree()->GetItemText(root), wxS("P"));
    panel_->Tree()->Expand(root);
    EXPECT_EQ(TreeChildren(root), (std::vector<std::string>{"Alpha", "Zed", "beta"}));
    // The list: folders, then the rest, each without regard to case.
    const std::vector<std::string> ascending = {
        "Alpha",    "beta",   "Zed",    ".profile", "apple.txt",  "bad\xEF\xBF\xBD\\x01.txt",
        "both.txt", "Readme", "readme", "to-alpha", "undated.txt"};
    EXPECT_EQ(Column(kColumnName), ascending);
    EXPECT_EQ(Column(kColumnSize)[Row("apple.txt")], VP::GetSpecConformantHumanReadableSize(5).utf8_string());
    EXPECT_EQ(Column(kColumnSize)[Row("Zed")], "");
    EXPECT_EQ(Column(kColumnDate)[Row("undated.txt")], "N/A");
    EXPECT_NE(Column(kColumnDate)[Row("apple.txt")], "N/A");
    // Images: folders, and a link to a folder as a file; colours by member.
    const int folderImage = Image(Row("Alpha"));
    EXPECT_NE(folderImage, -1);
    EXPECT_NE(Image(Row("to-alpha")), folderImage);
    EXPECT_EQ(Image(Row("to-alpha")), Image(Row("apple.txt")));
    const auto colour = [&](const std::string& name) {
        return panel_->GetColourForItem(panel_->Content()->Items().at(static_cast<std::size_t>(Row(name))));
    };
    EXPECT_EQ(colour("apple.txt"), wxColour(255, 0, 0));
    EXPECT_EQ(colour("readme"), wxColour(0, 0, 255));
    EXPECT_EQ(colour("Zed"), *wxBLACK); // on two members
    // A copy on the hidden member: only the shown member's, in its colour.
    EXPECT_EQ(colour("both.txt"), wxColour(0, 0, 255));
    wxString m2;
    ASSERT_TRUE(VP::svc_GetVolumeName(member(1), m2));
    EXPECT_EQ(Column(kColumnMember)[Row("both.txt")], m2.utf8_string());

    // "Name" reverses, again restores; another header sorts ascending by it.
    ClickHeader(kColumnName);
    EXPECT_EQ(Column(kColumnName), std::vector<std::string>(ascending.rbegin(), ascending.rend()));
    ClickHeader(kColumnName);
    EXPECT_EQ(Column(kColumnName), ascending);
    ClickHeader(kColumnDate);
    EXPECT_EQ(Column(kColumnName).back(), "undated.txt"); // no time: last of the files
    ClickHeader(kColumnName);

    // The selection belongs to the item: it follows it to its new row.
    panel_->Content()->SetItemState(Row("apple.txt"), wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    ClickHeader(kColumnName);
    EXPECT_EQ(panel_->Content()->GetSelectedItems(),
              (std::vector<std::pair<wxString, wxString>>{{wxS("apple.txt"), wxS("apple.txt")}}));
    EXPECT_EQ(host_.last, "items");
    ClickHeader(kColumnName);

    // A name that is not UTF-8 keeps its bytes for every operation.
    const auto& bad =
        panel_->Content()->Items().at(static_cast<std::size_t>(Row("bad\xEF\xBF\xBD\\x01.txt")));
    EXPECT_EQ(VP::BytesFromPath(bad.name), "bad\xff\x01.txt");
}

TEST_F(ExplorePanes, FoldersOpenRefreshAndFailAsTheUserSees)
{
    fs::create_directories(on(0, "Zed/gone/deeper"));
    fs::create_directories(on(1, "Zed/gone"));
    fs::create_directories(on(2, "only-on-hidden/sub"));
    Write(on(0, "Zed/both.txt"), "m1");
    Write(on(1, "Zed/both.txt"), "m2");
    // A folder on another file system is listed and never entered.
    fs::create_directories(on(0, "sealed"));
    ASSERT_EQ(mount("tmpfs", on(0, "sealed").c_str(), "tmpfs", 0, "size=1m"), 0);
    Write(on(0, "sealed/inside.txt"), "x");
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    ASSERT_NO_FATAL_FAILURE(Open({member(0), member(1)}));

    ASSERT_NE(Row("sealed"), -1);
    panel_->DisplayItemsInPath(pool_path("sealed"));
    EXPECT_EQ(panel_->Content()->GetItemCount(), 0);
    panel_->DisplayItemsInPath(pool_path(""));

    // Into a folder by double click, then deeper.
    Activate(Row("Zed"));
    EXPECT_EQ(panel_->GetSelectedPathInTreePanel(), pool_path("Zed"));
    EXPECT_EQ(Column(kColumnName), (std::vector<std::string>{"gone", "both.txt"}));
    ASSERT_TRUE(panel_->SelectSubdirInTreePanel(wxS("gone")));
    EXPECT_EQ(panel_->GetSelectedPathInTreePanel(), pool_path("Zed/gone"));
    EXPECT_TRUE(panel_->Tree()->ItemIsParentOfTheLastSelection(
        panel_->Tree()->GetItemParent(panel_->Tree()->GetSelection())));
    EXPECT_TRUE(panel_->Tree()->ItemIsParentOfTheLastSelection(panel_->Tree()->GetRootItem()));
    const wxArrayString paths = panel_->GetPathsOfSelectedItems();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], pool_path("Zed/gone"));

    // F5 after the selected folder went from every member: its parent.
    fs::remove_all(on(0, "Zed/gone"));
    fs::remove_all(on(1, "Zed/gone"));
    panel_->RefreshExplorer();
    EXPECT_EQ(panel_->GetSelectedPathInTreePanel(), pool_path("Zed"));

    // Opening a file on several members warns first; the pool's path opens.
    script_.Then(DialogAnswer::Press("OK"));
    Activate(Row("both.txt"));
    const DialogRecord warning = script_.Last();
    EXPECT_EQ(warning.title, "Warning");
    EXPECT_NE(warning.text.find("located on multiple pool members"), std::string::npos);
    EXPECT_EQ(Opened(), in_pool("Zed/both.txt"));

    // A folder whose subfolders lie on hidden members has none to show.
    panel_->Tree()->SelectItem(panel_->Tree()->GetRootItem());
    EXPECT_EQ(Row("only-on-hidden"), -1);
    EXPECT_FALSE(panel_->Tree()->ItemIsParentOfTheLastSelection(panel_->Tree()->GetRootItem()));

    // A setting the pool does not know: nothing is listed, and the user is told.
    ASSERT_TRUE(VP::SetAmbiguityResolutionSetting(3));
    panel_->DisplayItemsInPath(pool_path(""));
    EXPECT_EQ(Column(kColumnImage), std::vector<std::string>{"Error showing folder contents"});
    script_.Then(DialogAnswer::Press("OK"));
    panel_->Tree()->Collapse(panel_->Tree()->GetRootItem());
    panel_->Tree()->Expand(panel_->Tree()->GetRootItem());
    EXPECT_EQ(script_.Last().text, "Error showing pool contents");
    EXPECT_FALSE(panel_->Tree()->ItemHasChildren(panel_->Tree()->GetRootItem()));
}

TEST(ExplorerMenus, OfferWhatTheSelectionAllows)
{
    const auto labels = [](const wxMenu& menu) {
        std::vector<std::string> out;
        for (const wxMenuItem* item : menu.GetMenuItems())
            out.push_back(item->IsSeparator()
                              ? "-"
                              : item->GetItemLabelText().utf8_string() + (item->IsEnabled() ? "" : " (off)"));
        return out;
    };
    using L = std::vector<std::string>;
    EXPECT_EQ(labels(*MakeTreeMenu(true, 3)), (L{"Usage...", "-"}));
    EXPECT_EQ(labels(*MakeTreeMenu(false, 2)), (L{"Usage...", "Move To...", "Delete"}));
    EXPECT_EQ(labels(*MakeTreeMenu(false, 1)), (L{"Usage...", "Delete"}));
    EXPECT_EQ(labels(*MakeListMenu(true, false, 2)), (L{"Usage...", "Move To...", "Delete"}));
    EXPECT_EQ(labels(*MakeListMenu(true, true, 2)), (L{"Usage... (off)", "Move To...", "Delete"}));
    EXPECT_EQ(labels(*MakeListMenu(false, false, 1)), (L{"Delete"}));
    // The tree's "Move To..." (4) and the list's "Delete" (3) reach the window.
    RecordingHost host;
    EXPECT_TRUE(RunMenuCommand(host, kTreeMenuMoveTo, kTreeMenuIds));
    EXPECT_TRUE(RunMenuCommand(host, kListMenuDelete, kListMenuIds));
    EXPECT_FALSE(RunMenuCommand(host, kTreeMenuDelete, kListMenuIds));
    EXPECT_EQ(host.commands, (L{"move", "delete"}));
}

} // namespace
} // namespace VP_UI::testing

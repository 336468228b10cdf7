// The explorer window on a pool of three tmpfs members mounted by the real
// talvekd and kova: the tools as the selection changes, a plain click
// selecting its row alone, the keys, the question while the pool is
// optimized, Move To refused for a member being released, the member holding
// a selection, the status bar following the member columns, the settings
// file, and the members' check boxes.
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include <wx/uiaction.h>

#include "private/explorer_settings.h"
#include "private/folder_stats_dialog.h"
#include "private/move_to_dialog.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_service_contract.h"
#include "vplib/vp_settings.h"
#include "vplib_client_testing/other_busy_mark.h"
#include "vpui/explorer/pool_explorer_frame.h"
#include "vpui_testing/explored_pool.h"
#include "vpui_testing/real_pool.h"

namespace VP_UI::testing {
namespace {

namespace fs = std::filesystem;

struct RecordingOwner : ExplorerOwner {
    void RefreshPoolList() override { calls.push_back("pool list"); }
    void RefreshAllExplorers() override { calls.push_back("explorers"); }
    void CloseOpenOptimizationDialogs(const wxString& poolName) override
    {
        calls.push_back("close optimization of " + poolName.utf8_string());
    }
    std::vector<std::string> calls;
};

struct Tools {
    bool usage, move, remove;
    bool operator==(const Tools&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Tools& t)
{
    return out << "{usage " << t.usage << ", move " << t.move << ", delete " << t.remove << "}";
}

// The cases share the service: they change only the pool, its members'
// files, its busy and release marks and the explorer's saved place.
class PoolExplorer : public ExploredPool {
  protected:
    PoolExplorer() : ExploredPool(Sharing::PerSuite) {}
    void TearDown() override
    {
        if (frame_ != nullptr && wxTopLevelWindows.Find(frame_) != nullptr) {
            if (HasFailure())
                TakeScreenshot(::testing::UnitTest::GetInstance()->current_test_info()->name());
            frame_->Destroy();
            PumpUntil([&] { return wxTopLevelWindows.Find(frame_) == nullptr; });
        }
        RealPool::TearDown();
    }
    void Open()
    {
        frame_ = new PoolExplorerFrame(nullptr, pool_, owner_);
        initial_ = Now();
        // The main window's close handler: save, then destroy.
        frame_->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
            ++closed_;
            frame_->Hide();
            frame_->SaveSettingsToFile();
            frame_->Destroy();
        });
        ASSERT_TRUE(PumpUntil([&] { return frame_->IsShownOnScreen() && Content()->GetItemCount() > 0; }));
    }
    PoolExplorerPanel* Panel() const { return frame_->Panel(); }
    PoolContentPanel* Content() const { return Panel()->Explore()->Content(); }
    Tools Now() const
    {
        const ExplorerToolBar* t = frame_->Tools();
        return {t->StatisticsButtonIsEnabled(), t->MoveButtonIsEnabled(), t->DeleteButtonIsEnabled()};
    }
    long Row(const std::string& name) const
    {
        for (long row = 0; row < Content()->GetItemCount(); ++row)
            if (Content()->GetItemText(row, kColumnName).utf8_string() == name)
                return row;
        return -1;
    }
    // Selects these rows of the content list as a user does, the list
    // having the focus; the list reports to the explorer.
    void SelectInList(const std::vector<std::string>& names)
    {
        Content()->SetFocus();
        Panel()->Explore()->OnChildFocus(Content());
        for (long row = 0; row < Content()->GetItemCount(); ++row)
            Content()->SetItemState(row, 0, wxLIST_STATE_SELECTED);
        for (const std::string& name : names) {
            const long row = Row(name);
            ASSERT_GE(row, 0) << name;
            Content()->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        }
        Panel()->OnItemSelected(Content()->OnlyASingleFolderIsSelected());
    }
    void SelectRootInTree()
    {
        PoolTreePanel* tree = Panel()->Explore()->Tree();
        tree->SetFocus();
        Panel()->Explore()->OnChildFocus(tree);
        tree->SelectItem(tree->GetRootItem());
        Panel()->OnItemSelected(true);
    }
    // The key as the panel's key handler gets it; whether it was passed on.
    bool Key(int code, int modifiers = wxMOD_NONE)
    {
        wxKeyEvent key(wxEVT_KEY_DOWN);
        key.m_keyCode = code;
        key.SetControlDown((modifiers & wxMOD_CONTROL) != 0);
        key.SetAltDown((modifiers & wxMOD_ALT) != 0);
        key.SetMetaDown((modifiers & wxMOD_META) != 0);
        key.SetShiftDown((modifiers & wxMOD_SHIFT) != 0);
        Panel()->OnKeyDown(key);
        return key.GetSkipped();
    }
    static wxWindow* OpenFolderStats()
    {
        for (wxWindow* window : wxTopLevelWindows)
            if (dynamic_cast<FolderStatsDialog*>(window) != nullptr && !window->IsBeingDeleted())
                return window;
        return nullptr;
    }

    std::shared_ptr<RecordingOwner> owner_ = std::make_shared<RecordingOwner>();
    PoolExplorerFrame* frame_ = nullptr;
    int closed_ = 0;
    Tools initial_{true, true, true}; // the tools when the window was built
};

TEST_F(PoolExplorer, ToolsFollowTheSelection)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(frame_->GetId(), 6046);
    EXPECT_EQ(frame_->GetTitle(), "Pool Explorer - P");
    const auto tool = [&](int id) { return frame_->Tools()->FindById(id); };
    ASSERT_NE(tool(6051), nullptr);
    EXPECT_EQ(tool(6051)->GetLabel(), "U&sage...");
    EXPECT_EQ(tool(6052)->GetLabel(), "&Move To...");
    EXPECT_EQ(tool(6053)->GetLabel(), "Delete");
    EXPECT_EQ(initial_, (Tools{false, false, false})) << "a new explorer";

    const struct {
        const char* what;
        std::vector<std::string> items; // empty: the root in the tree
        Tools tools;
    } cases[] = {
        {"a folder", {"dir"}, {true, true, true}},
        {"two files", {"a.txt", "b.txt"}, {false, true, true}},
        {"one file", {"c.txt"}, {false, true, true}},
        {"the root", {}, {true, false, false}},
    };
    for (const auto& c : cases) {
        if (c.items.empty())
            ASSERT_NO_FATAL_FAILURE(SelectRootInTree());
        else
            ASSERT_NO_FATAL_FAILURE(SelectInList(c.items));
        EXPECT_EQ(Now(), c.tools) << c.what;
        // The members list taking the focus: no file command applies.
        ASSERT_NO_FATAL_FAILURE(SelectInList({"dir"}));
        wxFocusEvent focus(wxEVT_SET_FOCUS);
        Panel()->Members()->List()->AsWindow()->GetEventHandler()->ProcessEvent(focus);
        ASSERT_TRUE(PumpUntil([&] { return Now() == Tools{false, false, false}; })) << "after " << c.what;
    }
    // After a tool was disabled and enabled again its tooltip is its own.
    ASSERT_NO_FATAL_FAILURE(SelectInList({"dir"}));
    EXPECT_EQ(frame_->Tools()->GetToolShortHelp(6052), ExplorerToolBar::aButtonTooltips[1]);
}

TEST_F(PoolExplorer, TheRootStaysProtectedWhenTheMountPointCannotBeRead)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(SelectInList({"a.txt"}));
    ASSERT_EQ(Now(), (Tools{false, true, true}));
    // The pool unmounted under the window: it has no mount point to compare with.
    ASSERT_NO_FATAL_FAILURE(Unmount());
    Panel()->OnItemSelected(false);
    EXPECT_EQ(Now(), (Tools{false, false, false}));
    // Nor with a selection nobody can tell is the root.
    Panel()->Explore()->OnChildFocus(nullptr);
    Panel()->OnItemSelected(false);
    EXPECT_EQ(Now(), (Tools{false, false, false}));
}

TEST_F(PoolExplorer, KeysActOnlyWhenTheirToolIsOn)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    // Delete off: the three delete codes are taken and do nothing.
    ASSERT_NO_FATAL_FAILURE(SelectRootInTree());
    for (int code : {WXK_DELETE, WXK_NUMPAD_DELETE, WXK_NUMPAD_DECIMAL})
        EXPECT_FALSE(Key(code)) << code;
    EXPECT_TRUE(script_.Dialogs().empty());
    // Move To off at the root: Ctrl+M is taken, nothing opens.
    EXPECT_FALSE(Key('M', wxMOD_CONTROL));
    EXPECT_TRUE(Key('M')) << "without a modifier it is an ordinary key";
    EXPECT_TRUE(Key('X', wxMOD_CONTROL));
    EXPECT_TRUE(Key('M', wxMOD_META)) << "Meta does nothing here";
    EXPECT_TRUE(script_.Dialogs().empty());

    // Delete on: each code asks first (the answer No keeps everything).
    ASSERT_NO_FATAL_FAILURE(SelectInList({"a.txt"}));
    for (int code : {WXK_DELETE, WXK_NUMPAD_DELETE, WXK_NUMPAD_DECIMAL}) {
        script_.Then(DialogAnswer::Press("No"));
        EXPECT_FALSE(Key(code));
        EXPECT_EQ(script_.Last().title, "Confirm Delete");
        EXPECT_EQ(script_.Last().text, "\nAre you sure you want to delete the selected items?");
    }
    EXPECT_TRUE(fs::exists(on(0, "a.txt")));

    // Ctrl or Alt with M opens the move dialog.
    for (int modifier : {wxMOD_CONTROL, wxMOD_ALT}) {
        ASSERT_NO_FATAL_FAILURE(SelectInList({"a.txt"}));
        script_.Then(DialogAnswer::EndWith(wxID_CANCEL));
        const std::size_t seen = script_.Dialogs().size();
        EXPECT_FALSE(Key('M', modifier));
        ASSERT_EQ(script_.Dialogs().size(), seen + 1);
        EXPECT_EQ(script_.Last().title, "Move to Member");
    }
    // Ctrl or Alt with S opens the folder's usage, only for a single folder.
    ASSERT_NO_FATAL_FAILURE(SelectInList({"a.txt"}));
    EXPECT_FALSE(Key('S', wxMOD_CONTROL));
    EXPECT_EQ(OpenFolderStats(), nullptr);
    for (int modifier : {wxMOD_CONTROL, wxMOD_ALT}) {
        ASSERT_NO_FATAL_FAILURE(SelectInList({"dir"}));
        EXPECT_FALSE(Key('S', modifier));
        wxWindow* stats = OpenFolderStats();
        ASSERT_NE(stats, nullptr);
        static_cast<FolderStatsDialog*>(stats)->CloseDialog();
        ASSERT_TRUE(PumpUntil([&] { return OpenFolderStats() == nullptr; }));
    }

    // F5 lists again, members and their figures too.
    Write(on(2, "new.txt"), "n");
    EXPECT_FALSE(Key(WXK_F5));
    EXPECT_GE(Row("new.txt"), 0);
    // Ctrl+W closes, Ctrl+Shift+W does not.
    EXPECT_TRUE(Key('W', wxMOD_CONTROL | wxMOD_SHIFT));
    EXPECT_EQ(closed_, 0);
    EXPECT_FALSE(Key('W', wxMOD_CONTROL));
    EXPECT_EQ(closed_, 1);
    ASSERT_TRUE(PumpUntil([&] { return wxTopLevelWindows.Find(frame_) == nullptr; }));
}

// A plain click on a row selects that row alone, however the selection
// before it came: a right click (its menu dismissed) or F5 keeping a
// selection that moved to another row. A row left selected beside it would
// go with the next Delete.
TEST_F(PoolExplorer, APlainClickSelectsOnlyTheClickedRow)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    wxUIActionSimulator input;
    const auto clickRow = [&](const std::string& name, int button) {
        const long row = Row(name);
        ASSERT_GE(row, 0) << name;
        wxRect rect;
        ASSERT_TRUE(Content()->GetItemRect(row, rect));
        input.MouseMove(
            Content()->ClientToScreen(wxPoint(rect.x + rect.width / 3, rect.y + rect.height / 2)));
        PumpFor(150ms);
        input.MouseClick(button);
        PumpFor(300ms);
    };
    const auto selected = [&] {
        std::vector<std::string> names;
        for (const auto& [display, name] : Content()->GetSelectedItems())
            names.push_back(name.utf8_string());
        return names;
    };
    using Names = std::vector<std::string>;
    // The context menu is dismissed with Escape once it is open.
    bool menuOpen = false;
    Content()->Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent& event) {
        menuOpen = true;
        event.Skip();
    });
    wxTimer dismiss;
    dismiss.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (std::exchange(menuOpen, false))
            input.Char(WXK_ESCAPE);
    });
    dismiss.Start(100);

    ASSERT_NO_FATAL_FAILURE(clickRow("c.txt", wxMOUSE_BTN_LEFT));
    ASSERT_EQ(selected(), Names{"c.txt"});
    ASSERT_NO_FATAL_FAILURE(clickRow("a.txt", wxMOUSE_BTN_RIGHT));
    ASSERT_EQ(selected(), Names{"a.txt"}) << "the right click selects its row";
    ASSERT_NO_FATAL_FAILURE(clickRow("b.txt", wxMOUSE_BTN_LEFT));
    EXPECT_EQ(selected(), Names{"b.txt"}) << "after a right click";

    // A name listed before it moves the kept selection down a row.
    Write(on(1, "0.txt"), "0");
    EXPECT_FALSE(Key(WXK_F5));
    ASSERT_EQ(selected(), Names{"b.txt"}) << "F5 keeps the selection";
    ASSERT_NO_FATAL_FAILURE(clickRow("a.txt", wxMOUSE_BTN_LEFT));
    EXPECT_EQ(selected(), Names{"a.txt"}) << "after F5";
    EXPECT_EQ(Now(), (Tools{false, true, true}));
    dismiss.Stop();
}

TEST_F(PoolExplorer, EscapeAndCtrlWTypedCloseTheWindow)
{
    for (const char* keys : {"Escape", "ctrl+w"}) {
        ASSERT_NO_FATAL_FAILURE(Open());
        const int before = closed_;
        Content()->SetFocus();
        PumpFor(100ms);
        ASSERT_TRUE(PressKeyOver(Content(), keys)) << keys;
        ASSERT_TRUE(PumpUntil([&] { return closed_ > before; })) << keys;
        ASSERT_TRUE(PumpUntil([&] { return wxTopLevelWindows.Find(frame_) == nullptr; }));
        frame_ = nullptr;
    }
}

TEST_F(PoolExplorer, DeletingWhileThePoolIsOptimizedAsksFirst)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    // The optimization's mark, renewed as a run renews it: the service forgets
    // a mark 5 s after its last renewal, however slow the steps below. A
    // renewal that finds no mark means the delete took it away.
    VP::client_testing::OtherBusyMark holder(pool_);
    ASSERT_TRUE(VP::svc_PoolBusyListAdd(pool_, VP_POOL_BUSY_OPTIMIZING));
    ASSERT_EQ(holder.Start(), 0);
    ASSERT_NO_FATAL_FAILURE(SelectInList({"a.txt"}));

    // Cancel: nothing at all.
    script_.Then(DialogAnswer::Press("Cancel"));
    frame_->OnDelete();
    EXPECT_EQ(script_.Last().title, "Warning");
    EXPECT_NE(script_.Last().text.find("The pool P is currently being optimized."), std::string::npos);
    EXPECT_EQ(script_.Dialogs().size(), 1u);
    EXPECT_TRUE(owner_->calls.empty());

    // No: the optimization stays; the delete goes on (here to its question).
    script_.Then(DialogAnswer::Press("No")).Then(DialogAnswer::Press("No"));
    frame_->OnDelete();
    EXPECT_EQ(script_.Last().title, "Confirm Delete");
    EXPECT_TRUE(owner_->calls.empty());

    // Yes: the pool's optimization dialog is closed, then the delete runs
    // (its progress dialog closes by itself).
    script_.Then(DialogAnswer::Press("Yes"))
        .Then(DialogAnswer::Press("Yes"))
        .Then(DialogAnswer::Run([](wxDialog&) {}));
    frame_->OnDelete();
    ASSERT_TRUE(PumpUntil([&] { return !fs::exists(on(0, "a.txt")); }, 60s));
    ASSERT_FALSE(owner_->calls.empty());
    EXPECT_EQ(owner_->calls.front(), "close optimization of P");
    holder.Stop();
    EXPECT_FALSE(holder.Taken());
    EXPECT_TRUE(VP::svc_PoolBusyListRemove(pool_));
}

TEST_F(PoolExplorer, DisabledToolsSayWhy)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(SelectRootInTree());
    script_.Then(DialogAnswer::Press("OK")).Then(DialogAnswer::Press("OK"));
    frame_->OnDelete();
    EXPECT_EQ(script_.Last().title, "Invalid Operation");
    EXPECT_EQ(script_.Last().text, "Delete operation is disabled for this item");
    frame_->OnMove();
    EXPECT_EQ(script_.Last().text, "Move operation is disabled for this item");
    ASSERT_NO_FATAL_FAILURE(SelectInList({"a.txt"}));
    script_.Then(DialogAnswer::Press("OK"));
    frame_->OnStatistics();
    EXPECT_EQ(script_.Last().title, "Invalid operation");
    EXPECT_EQ(script_.Last().text, "Select a single folder to view its usage statistics.");
}

TEST_F(PoolExplorer, NothingMovesFromOrToAMemberBeingReleased)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(VP::svc_SetVolumeBeingReleased(member(0), true));
    // a.txt lies on m1, which is being released.
    ASSERT_NO_FATAL_FAILURE(SelectInList({"a.txt", "b.txt"}));
    script_.Then(DialogAnswer::Press("OK"));
    Panel()->OnMoveToSelected();
    EXPECT_EQ(script_.Last().title, "Error");
    EXPECT_EQ(script_.Last().text,
              "Some of the selected items reside on a member, which is currently being released from the "
              "pool.You can't move items from members where a release operation is in progress.");
    EXPECT_EQ(script_.Dialogs().size(), 1u) << "no move dialog";

    // b.txt lies on m2; the move dialog greys m1, so the service marks the
    // target while the dialog is open, as a release starting then would.
    ASSERT_TRUE(VP::svc_SetVolumeBeingReleased(member(0), false));
    ASSERT_NO_FATAL_FAILURE(SelectInList({"b.txt"}));
    script_.Then(DialogAnswer::Run([&](wxDialog& dialog) {
        wxListCtrl* list = static_cast<MoveToDialog&>(dialog).GetVolumesList();
        for (long row = 0; row < list->GetItemCount(); ++row)
            if (list->GetItemText(row) == "m3")
                list->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        ASSERT_TRUE(VP::svc_SetVolumeBeingReleased(member(2), true));
        wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
        ok.SetEventObject(dialog.FindWindow(wxID_OK));
        wxPostEvent(dialog.FindWindow(wxID_OK), ok);
    }));
    script_.Then(DialogAnswer::Press("OK"));
    Panel()->OnMoveToSelected();
    EXPECT_EQ(script_.Last().text, "The selected member is currently being released from the pool.You can't "
                                   "move items to members where a release operation is in progress.");
    EXPECT_TRUE(fs::exists(on(1, "b.txt")));
    EXPECT_FALSE(fs::exists(on(2, "b.txt")));
    EXPECT_TRUE(VP::svc_SetVolumeBeingReleased(member(2), false));
}

TEST_F(PoolExplorer, TheMemberHoldingTheSelection)
{
    fs::create_directories(on(1, "dir")); // dir on m1 and m2
    Write(on(1, "a2.txt"), "x");
    Write(on(2, "a.txt"), "x"); // a.txt on m1 and m3
    fs::create_directories(on(2, "mixed"));
    Write(on(1, "mixed"), "a file of that name on m2"); // the other kind does not count
    ASSERT_NO_FATAL_FAILURE(Open());
    const struct {
        std::vector<std::string> items;
        void* holder;
    } cases[] = {
        {{"b.txt"}, member(1)},
        {{"b.txt", "a2.txt"}, member(1)},
        {{"b.txt", "c.txt"}, nullptr},   // on two members
        {{"a.txt"}, nullptr},            // one item on two members
        {{"dir"}, nullptr},              // a folder on two members
        {{"mixed"}, member(2)},          // the folder shown; m2's file is another kind
        {{"dir/sub", "a.txt"}, nullptr}, // one on m1, then one on two members
    };
    for (const auto& c : cases) {
        wxArrayString paths;
        for (const std::string& item : c.items)
            paths.Add(pool_path(item));
        void* holder = reinterpret_cast<void*>(1);
        EXPECT_TRUE(Panel()->DetermineParentVolumeOfItems(paths, holder)) << c.items.front();
        EXPECT_EQ(holder, c.holder) << c.items.front() << " ...";
    }
}

TEST_F(PoolExplorer, StatusBarShowsThePoolAndFollowsTheMemberColumns)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    PoolStatusBar* bar = frame_->StatusBar();
    EXPECT_EQ(bar->GetStatusText(0), "P");
    EXPECT_TRUE(bar->ShowsOkIcon());

    frame_->RefreshPoolStats(0, "P", 1000, 250);
    EXPECT_EQ(bar->GetStatusText(1), "1.00 KB");
    EXPECT_EQ(bar->GetStatusText(2), "75.0 %");
    EXPECT_EQ(bar->GetStatusText(3), "250 B");
    EXPECT_TRUE(bar->ShowsOkIcon());
    frame_->RefreshPoolStats(1, "P", 0, 0);
    EXPECT_EQ(bar->GetStatusText(2), "N/A");
    EXPECT_FALSE(bar->ShowsOkIcon());

    // A member column dragged wider: the separators follow at the next idle.
    VolumesList* list = Panel()->Members()->List();
    const auto lineAt = [&](int i) { return bar->Separator(i)->GetPosition().x; };
    ASSERT_TRUE(PumpUntil([&] { return lineAt(0) == list->GetColumnWidth(0); }));
    const int before = list->GetColumnWidth(0);
    const wxPoint header = list->AsWindow()->ClientToScreen(wxPoint(before - 3, 8));
    wxUIActionSimulator mouse;
    mouse.MouseMove(header);
    PumpFor(200ms);
    mouse.MouseDown();
    PumpFor(100ms);
    mouse.MouseMove(header + wxPoint(60, 0));
    PumpFor(100ms);
    mouse.MouseUp();
    ASSERT_TRUE(PumpUntil([&] { return list->GetColumnWidth(0) > before + 20; }))
        << "the drag did not resize";
    ASSERT_TRUE(PumpUntil([&] { return lineAt(0) == list->GetColumnWidth(0); }));
    EXPECT_EQ(lineAt(1), lineAt(0) + list->GetColumnWidth(1));
    EXPECT_EQ(lineAt(2), lineAt(1) + list->GetColumnWidth(2));
    EXPECT_EQ(lineAt(3), lineAt(2) + list->GetColumnWidth(3));
    EXPECT_EQ(bar->Field(1)->GetPosition().x, lineAt(0) + 5);
}

TEST_F(PoolExplorer, CloseAndReopenRestoreTheLayout)
{
    const std::string path = VP::GetExplorerPositionFilePathAsWxString().utf8_string();
    ASSERT_NO_FATAL_FAILURE(Open());
    frame_->SetSize(60, 50, 700, 560);
    PumpFor(200ms);
    Panel()->Splitter()->SetSashPosition(260);
    Panel()->Explore()->SetSashPosition(230);
    Content()->SetColumnWidth(kColumnName, 210);
    Panel()->Members()->List()->SetColumnWidth(1, 90);
    PumpFor(200ms);
    const wxRect rect = frame_->GetRect();
    const int splitter = Panel()->Splitter()->GetSashPosition();
    const int tree = Panel()->Explore()->GetSashPosition();
    const std::vector<int> content = Panel()->Explore()->GetContentPanelColumnsWidth();
    const std::vector<int> members = Panel()->Members()->GetVolumesListColumnsWidth();
    frame_->Close(true);
    ASSERT_TRUE(PumpUntil([&] { return wxTopLevelWindows.Find(frame_) == nullptr; }));

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 69);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const auto saved = ReadExplorerSettings(path);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->maximized);
    EXPECT_EQ(wxRect(saved->x, saved->y, saved->width, saved->height), rect);

    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(frame_->GetRect(), rect);
    EXPECT_EQ(Panel()->Splitter()->GetSashPosition(), splitter);
    EXPECT_EQ(Panel()->Explore()->GetSashPosition(), tree);
    EXPECT_EQ(Panel()->Explore()->GetContentPanelColumnsWidth(), content);
    // The member widths apply once the list is on screen.
    EXPECT_TRUE(PumpUntil([&] { return Panel()->Members()->GetVolumesListColumnsWidth() == members; }))
        << ::testing::PrintToString(Panel()->Members()->GetVolumesListColumnsWidth());
    frame_->Close(true);
    ASSERT_TRUE(PumpUntil([&] { return wxTopLevelWindows.Find(frame_) == nullptr; }));

    // 68 bytes: ignored whole; 70 bytes: the first 69 apply.
    ExplorerSettings moved = *saved;
    moved.x = 140;
    moved.y = 120;
    std::string bytes = moved.Encode();
    for (std::size_t size : {68u, 70u}) {
        std::string file = bytes;
        file.resize(size, '\x7f');
        std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
        ASSERT_NO_FATAL_FAILURE(Open());
        if (size == 68)
            EXPECT_NE(frame_->GetPosition(), wxPoint(140, 120)) << "68 bytes";
        else
            EXPECT_EQ(frame_->GetPosition(), wxPoint(140, 120)) << "70 bytes";
        frame_->Destroy();
        ASSERT_TRUE(PumpUntil([&] { return wxTopLevelWindows.Find(frame_) == nullptr; }));
    }
    frame_ = nullptr;
}

TEST_F(PoolExplorer, UncheckingAMemberHidesItsItemsWithOneListing)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    VolumesList* list = Panel()->Members()->List();
    ASSERT_EQ(Panel()->ShownMembers(), (std::set<void*>{member(0), member(1), member(2)}));
    // m1 is last (priority 2 after m3's 1, m2 before it in the pool's order).
    unsigned m1 = 0;
    for (unsigned row = 0; row < list->GetItemCount(); ++row)
        if (list->RowMember(row) == member(0))
            m1 = row;
    list->CheckItem(m1, false);
    list->AsWindow()->GetEventHandler()->AddPendingEvent(
        CheckedListEvent(VolumesList::kVolumesListId, vpEVT_COMMAND_CHECKEDLIST_ITEM_UNCHECKED, m1));
    ASSERT_TRUE(PumpUntil([&] { return Row("a.txt") < 0; }));
    EXPECT_EQ(Panel()->ShownMembers(), (std::set<void*>{member(1), member(2)}));
    EXPECT_GE(Row("b.txt"), 0);
    // The state survives F5.
    frame_->RefreshPoolExplorer();
    EXPECT_FALSE(list->IsChecked(m1));
    EXPECT_LT(Row("a.txt"), 0);
}

TEST_F(PoolExplorer, AMemberAddedToThePoolJoinsTheListCheckedAndShown)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::string volume = root_.join("Volumes/M4");
    fs::create_directories(volume);
    ASSERT_EQ(::mount("talvek-test", volume.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    void* added = nullptr;
    unsigned result = 0;
    ASSERT_TRUE(VP::svc_AddVolumeToPool(pool_, VP::PathFromBytes(volume), 1, &added, &result));

    frame_->RefreshPoolExplorer();
    VolumesList* list = Panel()->Members()->List();
    int row = -1;
    for (unsigned r = 0; r < list->GetItemCount(); ++r)
        if (list->RowMember(r) == added)
            row = static_cast<int>(r);
    EXPECT_EQ(list->GetItemCount(), 4u);
    ASSERT_GE(row, 0);
    EXPECT_TRUE(list->IsChecked(static_cast<unsigned>(row)));
    EXPECT_EQ(Panel()->ShownMembers().count(added), 1u);

    EXPECT_TRUE(VP::svc_RemoveVolumeFromPool(&added, false));
    frame_->RefreshPoolExplorer();
    EXPECT_EQ(list->GetItemCount(), 3u);
    ::umount2(volume.c_str(), MNT_DETACH);
}

} // namespace
} // namespace VP_UI::testing

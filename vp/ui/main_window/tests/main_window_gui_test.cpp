// The main window under Xvfb against the fake service: the commands' states
// for the selected row, the keys, the guards while a mount runs, deletion,
// explorers, the optimization's conflict check, Help without its guide, the
// size and position, and the ways the window ends.
#include <wx/menu.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log_capture.h"
#include "private/main_window_selection.h"
#include "qx/qx_log.h"
#include "scripted_windows.h"
#include "vplib/vp_paths.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui/shell/app_events.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

using Tool = MainWindowToolBar::ToolId;

// Each test fills the fake service with pools, calls Show to build the real frame around a
// ScriptedFactory, and drives it by keys, panel calls or events. Results are read from the menus,
// the toolbar, the factory's records and the fake. Answers to dialogs are queued in script_ before
// the step that opens them, and are used up in order.
class MainWindow : public GuiTest {
  protected:
    // A fatal failure in SetUp makes googletest skip the test's body, so no window is built on a
    // service that did not start.
    void SetUp() override { ASSERT_TRUE(fake.Started()); }

    // The mount path follows from the name: "Media" gets "/Volumes/Media". In these tests status 1
    // is a mounted pool and 2 one that is not. The returned handle is what the list, the factory
    // and the fake all know the pool by.
    void* AddPool(const std::string& name, unsigned status, std::vector<FakeMember> members)
    {
        return fake.AddPool(FakePool{name, "/Volumes/" + name, status, std::move(members)});
    }
    void Show()
    {
        // The raw pointer is taken before the move, since owned is empty afterwards and the frame
        // gives the tests no other way to the factory.
        auto owned = std::make_unique<ScriptedFactory>();
        factory = owned.get();
        // wx deletes a closed frame by itself, so the tests never delete it, and a later Show just
        // overwrites both pointers.
        frame = new MainWindowFrame(std::move(owned));
        frame->Show();
        ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
        PumpFor(150ms);
    }
    MainWindowPanel& panel() { return frame->Panel(); }
    MainWindowPoolList& list() { return panel().PoolList(); }
    void Select(void* pool)
    {
        // The pool needs a row already: one added to the fake after Show gets its row only when
        // the list is rebuilt. The pump lets the selection's events reach the tools and menus
        // before the test looks at them.
        list().FakeItemMouseSelection(list().GetItemIdForPool(pool));
        PumpFor(50ms);
    }
    // A key as the keyboard gives it, with the pointer over the list.
    void Key(int key, int modifiers = wxMOD_NONE)
    {
        wxUIActionSimulator simulator;
        const wxRect r = list().GetMainWindow()->GetScreenRect();
        simulator.MouseMove(r.x + r.width / 2, r.y + r.height / 2);
        PumpFor(50ms);
        // The simulator sends input through the display, so the command runs inside the pump that
        // follows. A dialog it opens is answered there too, which is why answers are queued before
        // Key is called.
        simulator.Char(key, modifiers);
        PumpFor(200ms);
    }
    bool MenuEnabled(int id) { return frame->GetMenuBar()->IsEnabled(id); }
    wxString MenuLabel(int id) { return frame->GetMenuBar()->GetLabel(id); }
    bool ToolOn(Tool tool) { return frame->ToolBar().ButtonIsEnabled(tool); }
    wxString Tip(Tool tool) { return frame->ToolBar().ButtonToolTip(tool); }

    FakeService fake;
    // Not cleared when the window is destroyed. Tests that close it watch a wxWeakRef instead,
    // which turns null by itself.
    MainWindowFrame* frame = nullptr;
    ScriptedFactory* factory = nullptr; // the frame's; gone with it
};

// Walks one window through four kinds of pool and compares toolbar, menu bar and tooltips with a
// table, so a command that is updated in only one of these places is caught.
TEST_F(MainWindow, SelectingRowsSetsItemsToolsAndTooltips)
{
    void* idle = AddPool("Idle", 2, {{"/V/i", 1, 1}});
    void* mounted = AddPool("Mounted", 1, {{"/V/m", 1, 1}});
    void* busy = AddPool("Busy", 1, {{"/V/b", 1, 1}});
    void* dark = AddPool("Dark", 1, {{"", 1, 1}});
    // Busy has the same status as Mounted, so only this call accounts for the differences between
    // their two rows.
    fake.SetPoolBusy(busy, 1);
    Show();

    struct Case {
        void* pool;
        bool edit, del, mount, explore;
        // The label of the menu's mount item, and also the expected state of the toolbar button:
        // "Mount" stands for the mount state, anything else for dismount.
        const char* face;
        wxString mountTip, exploreTip;
    };
    // Delete is on for the idle pool alone. The busy one, for example, loses Edit, Delete and
    // Mount but can still be explored, and its mount tooltip tells of the optimization.
    const Case cases[] = {
        {idle, true, true, true, false, "Mount", gs_MountButtonDefaultTooltip,
         gs_ExploreButtonNoPoolsTooltip},
        {mounted, true, false, true, true, "Dismount", gs_DismountButtonDefaultTooltip,
         gs_ExploreButtonDefaultTooltip},
        {busy, false, false, false, true, "Dismount", gs_DismountButtonOptimizingPoolTooltip,
         gs_ExploreButtonDefaultTooltip},
        {dark, true, false, true, false, "Dismount", gs_DismountButtonDefaultTooltip, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.face);
        Select(c.pool);
        EXPECT_EQ(list().GetSelectedPool(), c.pool);
        EXPECT_EQ(ToolOn(Tool::kEdit), c.edit);
        EXPECT_EQ(MenuEnabled(MainWindowFrame::kEdit), c.edit);
        EXPECT_EQ(ToolOn(Tool::kDelete), c.del);
        EXPECT_EQ(MenuEnabled(MainWindowFrame::kDelete), c.del);
        EXPECT_EQ(ToolOn(Tool::kMount), c.mount);
        EXPECT_EQ(MenuEnabled(MainWindowFrame::kMount), c.mount);
        EXPECT_EQ(ToolOn(Tool::kExplore), c.explore);
        // These three do not depend on the selected pool, so they have no column in the table.
        EXPECT_TRUE(ToolOn(Tool::kNew) && ToolOn(Tool::kImport) && ToolOn(Tool::kExport));
        EXPECT_EQ(MenuLabel(MainWindowFrame::kMount), c.face);
        EXPECT_EQ(frame->ToolBar().MountButtonIsInMountState(), std::string(c.face) == "Mount");
        EXPECT_EQ(Tip(Tool::kMount), c.mountTip);
        EXPECT_EQ(Tip(Tool::kExplore), c.exploreTip);
    }
    // Nothing selected after a mounted pool: the face stays, the tool goes off.
    frame->OnPoolSelected(nullptr);
    EXPECT_EQ(MenuLabel(MainWindowFrame::kMount), "Dismount");
    EXPECT_FALSE(ToolOn(Tool::kMount));
    EXPECT_FALSE(MenuEnabled(MainWindowFrame::kMount));
    EXPECT_EQ(Tip(Tool::kMount), "");
    EXPECT_EQ(Tip(Tool::kSettings), gs_SettingsButtonDefaultTooltip);
}

// The key must do nothing while Edit is disabled, and open exactly one window for either modifier
// once it is enabled.
TEST_F(MainWindow, EditKeysOpenTheEditWindowOnceWhenEditIsEnabled)
{
    Show();
    ASSERT_EQ(panel().GetPoolsCountInPoolList(), 0u);
    ASSERT_FALSE(ToolOn(Tool::kEdit));
    Key('E', wxMOD_ALT);
    EXPECT_TRUE(factory->editPools.empty());

    // F5 rebuilds the list from the service.
    void* pool = AddPool("Media", 2, {{"/V/m1", 1, 1}});
    Key(WXK_F5);
    ASSERT_TRUE(PumpUntil([&] { return panel().GetPoolsCountInPoolList() == 1; }));
    Select(pool);
    ASSERT_TRUE(ToolOn(Tool::kEdit));
    for (int modifier : {wxMOD_ALT, wxMOD_CONTROL}) {
        SCOPED_TRACE(modifier);
        // Compared with the size afterwards, so that a key handled twice, say by the menu and by
        // the list, shows as before + 2. The 300 ms pump gives a second window time to appear.
        const std::size_t before = factory->editPools.size();
        script_.Then(DialogAnswer::Press("Cancel"));
        Key('E', modifier);
        ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0; }));
        PumpFor(300ms);
        ASSERT_EQ(factory->editPools.size(), before + 1);
        EXPECT_EQ(factory->editPools.back(), pool);
        EXPECT_EQ(script_.Last().title, "Edit Pool");
    }
    // New opens the edit window for a new pool; OK selects the created pool.
    void* created = AddPool("Created", 2, {{"/V/c1", 1, 1}});
    factory->createdPool = created;
    script_.Then(DialogAnswer::Press("OK"));
    Key('N', wxMOD_ALT);
    ASSERT_TRUE(PumpUntil([&] { return list().GetSelectedPool() == created; }));
    // A null pool is how a request for a new pool is recorded, as against the handle recorded for
    // Edit.
    EXPECT_EQ(factory->editPools.back(), nullptr);
    EXPECT_EQ(panel().GetPoolsCountInPoolList(), 2u);
}

TEST_F(MainWindow, WhileAMountRunsOnlyNewHelpShowLogAndF5Act)
{
    void* pool = AddPool("Media", 2, {{"/V/m1", 1, 1}});
    Show();
    Select(pool);
    // The entry alone puts the panel in the state of a running mount, and it lasts until the
    // Remove at the end. Without it Edit, Delete and Mount would be on for this pool, as for the
    // idle one in the first test.
    panel().MountThreads().Add(pool, nullptr);
    for (int key : {'E', 'D', 'L', 'S', 'X', 'I', 'M'})
        Key(key, wxMOD_ALT);
    panel().OnOptimizePool();
    EXPECT_TRUE(factory->editPools.empty());
    EXPECT_EQ(factory->explorersMade, 0);
    EXPECT_TRUE(factory->optimizations.empty());
    EXPECT_TRUE(script_.Dialogs().empty()); // Settings made its dialog and showed nothing
    EXPECT_TRUE(fake.HasPool(pool));

    // Added behind the window's back, so its row can only come from the F5 that follows.
    void* later = AddPool("Later", 2, {{"/V/l1", 1, 1}});
    Key(WXK_F5);
    EXPECT_TRUE(PumpUntil([&] { return list().GetItemIdForPool(later).IsOk(); }));
    script_.Then(DialogAnswer::Press("Cancel"));
    Key('N', wxMOD_ALT);
    ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0; }));
    // Exactly one entry, and a null one: New got through, and none of the earlier keys opened an
    // edit window late.
    EXPECT_EQ(factory->editPools, std::vector<void*>{nullptr});
    panel().MountThreads().Remove(pool);
}

// Run from a build folder the program has no user's guide beside it.
TEST_F(MainWindow, HelpWithoutItsGuideSaysSo)
{
    Show();
    // OnHelp returns only once its message has been answered, so the answer must be waiting and
    // the checks need no pumping.
    script_.Then(DialogAnswer::Press("OK"));
    panel().OnHelp();
    ASSERT_EQ(script_.Dialogs().size(), 1u);
    EXPECT_EQ(script_.Last().title, "Error");
    EXPECT_EQ(script_.Last().text, "Unable to open the Talvek User's Guide.");
}

// Three rounds: No keeps the pool, Yes removes it from the service and then from the list, and a
// Yes that the service refuses ends in an error message.
TEST_F(MainWindow, DeletionAsksNamingThePoolAndRemovesOnYes)
{
    void* keep = AddPool("Keep", 2, {{"/V/k", 1, 1}});
    void* gone = AddPool("Gone", 2, {{"/V/g", 1, 1}});
    Show();

    Select(keep);
    script_.Then(DialogAnswer::Press("No"));
    Key('D', wxMOD_ALT);
    ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0; }));
    EXPECT_EQ(script_.Last().title, "Confirm Deletion");
    EXPECT_EQ(script_.Last().text, "\nAre you sure you want to delete pool Keep?");
    EXPECT_TRUE(fake.HasPool(keep));

    Select(gone);
    script_.Then(DialogAnswer::Press("Yes"));
    Key('D', wxMOD_ALT);
    ASSERT_TRUE(PumpUntil([&] { return !fake.HasPool(gone); }));
    EXPECT_TRUE(PumpUntil([&] { return panel().GetPoolsCountInPoolList() == 1; }));

    // Mounted since it was selected: the service refuses.
    Select(keep);
    // Changed after the selection, so Delete is still enabled from status 2 and the key gets
    // through. Selecting the pool after this line would turn the command off, and the refusal
    // would never be reached.
    fake.SetPoolStatus(keep, 1);
    // Yes goes to the question, OK to the error message.
    script_.Then(DialogAnswer::Press("Yes")).Then(DialogAnswer::Press("OK"));
    Key('D', wxMOD_ALT);
    ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0; }));
    EXPECT_EQ(script_.Last().text, "Error deleting pool.");
    EXPECT_TRUE(fake.HasPool(keep));
}

TEST_F(MainWindow, EachExploreOpensAnotherWindow)
{
    // Status 1, because Explore is off for a pool that is not mounted.
    void* pool = AddPool("Media", 1, {{"/V/m1", 1, 1}});
    Show();
    Select(pool);
    Key('L', wxMOD_ALT);
    Key('L', wxMOD_ALT);
    ASSERT_EQ(factory->explorersMade, 2);
    EXPECT_EQ(panel().ExplorerCount(pool), 2u);
    // F5 of the other programs' refresh reaches both.
    wxWindow* first = nullptr;
    // The explorers are children of the panel among its other controls, so the cast picks them
    // out.
    for (wxWindow* child : panel().GetChildren())
        if (auto* explorer = dynamic_cast<ScriptedExplorer*>(child); explorer != nullptr && first == nullptr)
            first = explorer;
    ASSERT_NE(first, nullptr);
    // Closing one must leave the other open: the count goes from 2 to 1, and just one save is
    // recorded.
    first->Close();
    ASSERT_TRUE(PumpUntil([&] { return panel().ExplorerCount(pool) == 1; }));
    EXPECT_EQ(factory->explorerSaves, 1);
}

TEST_F(MainWindow, OptimizingAPoolThatLostAMemberShowsTheConflictAndLogsIt)
{
    void* pool = AddPool("Media", 1, {{"/V/m1", 1, 1}, {"/V/m2", 1, 2}});
    // One of the two members now belongs to another pool as well, which is the conflict that the
    // check has to find.
    fake.SetMembersOwnedElsewhere(pool, {fake.Member(pool, 1)});
    // The user log must be open before the command runs. Its path lies below the test's root,
    // where the file is read back later.
    ASSERT_FALSE(qx_failed(qx_userlog_init("file:///var/log/talvek.log")));
    Show();
    Select(pool);
    script_.Then(DialogAnswer::Press("Yes")).Then(DialogAnswer::Press("OK"));
    panel().OnOptimizePool();
    ASSERT_EQ(script_.Dialogs().size(), 2u);
    EXPECT_EQ(script_.Dialogs()[0].title, "Confirm Optimization");
    EXPECT_EQ(script_.Last().text,
              "Some of the members in the optimized pool have been added to another pool. "
              "Optimization will be cancelled, please resolve the conflict before optimizing "
              "the pool.");
    // Yes was given to the confirmation, yet no optimization was made: the conflict check comes
    // between the two.
    EXPECT_TRUE(factory->optimizations.empty());
    // Closed before the file is read, so that the logged message is in it.
    qx_userlog_uninit();
    std::ifstream log(root_.join("var/log/talvek.log"));
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(
        text.str().find("The optimized pool Media contains members that have been added to another pool. "
                        "Optimization will be cancelled. Please resolve this conflict."),
        std::string::npos)
        << text.str();
}

TEST_F(MainWindow, SizeIsNeverFlatterThanFourByThreeAndThePositionIsKept)
{
    Show();
    const wxSize size = frame->GetSize();
    // A width of 800 needs a height of at least 600. The cast drops the fraction: 801 gives 600.75
    // and so also 600.
    EXPECT_GE(size.y, static_cast<int>(0.75 * size.x));
    frame->Move(123, 77);
    PumpFor(100ms);
    // Read back instead of taking 123, 77 for granted, so the reopened window is compared with
    // where this one really was.
    const wxPoint at = frame->GetPosition();
    wxWeakRef<wxFrame> gone(frame);
    frame->Close();
    // The old window must be gone and its position file written before the next one starts from
    // it.
    ASSERT_TRUE(PumpUntil([&] { return !gone; }));
    EXPECT_TRUE(std::filesystem::exists(VP::GetMainWindowPositionFilePathAsWxString().utf8_string()));
    Show();
    EXPECT_EQ(frame->GetPosition(), at);
}

// Ends one window by the exit command and a second one by Ctrl+Q.
TEST_F(MainWindow, QuitAndTheCloseBoxEndTheWindow)
{
    Show();
    wxWeakRef<wxFrame> quit(frame);
    wxCommandEvent exit(wxEVT_MENU, wxID_EXIT);
    // wxPostEvent queues a copy, so the local event need not outlive the call.
    wxPostEvent(frame, exit);
    ASSERT_TRUE(PumpUntil([&] { return !quit; }));

    Show();
    wxWeakRef<wxFrame> closed(frame);
    // Key uses the list only before it sends the key, so the window may go away during its last
    // pump.
    Key('Q', wxMOD_CONTROL);
    ASSERT_TRUE(PumpUntil([&] { return !closed; }));
}

TEST_F(MainWindow, NoToTheOptimizationWarningKeepsTheWindow)
{
    void* pool = AddPool("Media", 1, {{"/V/m1", 1, 1}});
    Show();
    Select(pool);
    script_.Then(DialogAnswer::Press("Yes"));
    // Called directly, it returns after the confirmation, with the optimization's own dialog left
    // open. That open dialog is what makes closing the window ask.
    ASSERT_TRUE(panel().DoOptimizePool(&panel(), pool));
    ASSERT_EQ(factory->optimizations.size(), 1u);
    EXPECT_EQ(factory->optimizations[0]->runs, 1);
    ASSERT_TRUE(panel().OptimizationDialogsAreOpen());

    wxWeakRef<wxFrame> alive(frame);
    script_.Then(DialogAnswer::Press("No"));
    frame->Close();
    ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0; }));
    // Had the close gone ahead in spite of the No, the frame would be destroyed in this time and
    // the weak reference would be null.
    PumpFor(200ms);
    ASSERT_TRUE(alive);
    EXPECT_EQ(script_.Last().title, "Warning");
    EXPECT_TRUE(panel().OptimizationDialogsAreOpen());
}

TEST_F(MainWindow, ShutdownEndsAnOpenQuestionAsksAboutOptimizationsAndCloses)
{
    void* pool = AddPool("Media", 1, {{"/V/m1", 1, 1}});
    Show();
    Select(pool);
    script_.Then(DialogAnswer::Press("Yes"));
    ASSERT_TRUE(panel().DoOptimizePool(&panel(), pool));
    ASSERT_TRUE(panel().OptimizationDialogsAreOpen());

    // The deletion's question is open when another program asks to shut
    // down: it is answered No, and the close runs after its loop returned.
    fake.SetPoolStatus(pool, 2);
    Select(pool);
    wxWeakRef<wxFrame> alive(frame);
    // Presses no button: it queues the shutdown request while the question is open. The Yes after
    // it is for the warning about the open optimization.
    script_
        .Then(DialogAnswer::Run([&](wxDialog&) { wxQueueEvent(frame, new wxCommandEvent(ShutDownUIEvent)); }))
        .Then(DialogAnswer::Press("Yes"));
    // The modeless dialog has the focus: the command comes as a posted call.
    panel().CallAfter([this] { panel().OnDeletePool(); });
    ASSERT_TRUE(PumpUntil([&] { return !alive; }));
    // The optimization's confirmation, the deletion's question and the warning, in that order.
    ASSERT_EQ(script_.Dialogs().size(), 3u);
    EXPECT_EQ(script_.Dialogs()[1].title, "Confirm Deletion");
    EXPECT_EQ(script_.Dialogs()[2].title, "Warning");
    // The question was ended by the shutdown and not by a Yes, so the pool must still be there.
    EXPECT_TRUE(fake.HasPool(pool));
}

TEST_F(MainWindow, RefreshRequestsCloseTogetherShareOneRebuild)
{
    void* pool = AddPool("Media", 2, {{"/V/m1", 1, 1}});
    Show();
    const std::size_t calls = fake.Calls();
    // ProcessEvent handles the event before it returns, so the difference in calls is the cost of
    // one rebuild.
    frame->GetEventHandler()->ProcessEvent(*std::make_unique<wxCommandEvent>(RefreshUIEvent));
    const std::size_t perRebuild = fake.Calls() - calls;
    ASSERT_GT(perRebuild, 0u);
    // Added after the measurement: its row appears only once the shared rebuild has run.
    void* later = AddPool("Later", 2, {{"/V/l1", 1, 1}});
    for (int k = 0; k < 50; ++k)
        wxQueueEvent(frame, new wxCommandEvent(RefreshUIEvent));
    PumpFor(200ms);
    EXPECT_FALSE(list().GetItemIdForPool(later).IsOk()); // merged into the one still queued
    ASSERT_TRUE(PumpUntil([&] { return list().GetItemIdForPool(later).IsOk(); }, 5s));
    // The total includes the measured rebuild. At 10 calls each, that one and the shared one make
    // about 20, below the limit of 30, while 50 separate rebuilds would make 500.
    EXPECT_LT(fake.Calls() - calls, 3 * perRebuild);
    (void)pool;
}

TEST_F(MainWindow, APoolWhoseCheckStatusCannotBeReadAtStartIsLogged)
{
    void* pool = AddPool("A", 1, {});
    // Set before the frame is built, because the check is made during its construction.
    fake.Fail("GetPoolAmbiguityCheckStatusForCurrentMachine", pool);
    LogCapture log(root_.path());
    // Built without Show, which would pump events and let the list ask as well.
    frame = new MainWindowFrame(std::make_unique<ScriptedFactory>());
    // Read before the event loop runs: the list has not asked yet.
    const std::string logged = log.text();
    EXPECT_NE(logged.find("Unable to get the ambiguity check status of the pool"), std::string::npos)
        << logged;
    // The list's first fill runs while the service is there.
    frame->Show();
    ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
    PumpFor(150ms);
}

} // namespace
} // namespace VP_UI::testing

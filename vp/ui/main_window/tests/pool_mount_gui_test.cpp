// Mounting and dismounting from the main window under Xvfb against the fake
// service: the Status column's animation during a mount that lasts, a second
// Mount meanwhile and while the end is still queued, the outcome boxes, the
// preferred mount location, an explorer with a dialog, and closing the
// window with a question open.
#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include <chrono>
#include <thread>

#include "scripted_windows.h"
#include "vplib/vp_service_contract.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui/shell/app_events.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

class MountWindow : public GuiTest {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(fake.Started());
        pool = fake.AddPool(FakePool{"Media", "/Volumes/Media", 2, {{"/V/m1", 1, 1}}});
        auto owned = std::make_unique<ScriptedFactory>();
        factory = owned.get();
        frame = new MainWindowFrame(std::move(owned));
        frame->Show();
        ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
        list().FakeItemMouseSelection(list().GetItemIdForPool(pool));
        PumpFor(50ms);
    }
    MainWindowPanel& panel() { return frame->Panel(); }
    MainWindowPoolList& list() { return panel().PoolList(); }
    wxString Status() { return list().Model().Text(list().GetItemIdForPool(pool), 4); }
    // Runs the command and waits until its end was shown: its outcome's box
    // answered and the list rebuilt.
    void MountAndWait()
    {
        panel().OnMountPool();
        ASSERT_TRUE(PumpUntil([&] { return !panel().MountRunning(); }, 30s));
    }

    FakeService fake;
    void* pool = nullptr;
    MainWindowFrame* frame = nullptr;
    ScriptedFactory* factory = nullptr;
};

TEST_F(MountWindow, ALastingMountAnimatesEveryHalfSecondAndASecondMountDoesNothing)
{
    using Clock = std::chrono::steady_clock;
    fake.HoldMounts(pool, true);
    const auto start = Clock::now();
    panel().OnMountPool();
    ASSERT_TRUE(PumpUntil([&] { return fake.Mounts().size() == 1; }));
    panel().OnMountPool();
    std::vector<Clock::time_point> seen;
    for (const char* text : {"Mounting", "Mounting.", "Mounting..", "Mounting...", "Mounting", "Mounting."}) {
        ASSERT_TRUE(PumpUntil([&] { return Status() == text; }, 5s)) << text << " after " << Status();
        seen.push_back(Clock::now());
    }
    fake.HoldMounts(pool, false);
    ASSERT_TRUE(PumpUntil([&] { return Status() == "Mounted"; }, 30s));
    EXPECT_EQ(fake.Mounts().size(), 1u);
    EXPECT_TRUE(script_.Dialogs().empty());
    // The frames never come early: the k-th is seen no sooner than k half
    // seconds after the start. Gaps between two sightings say nothing (a
    // loaded machine may show one frame late and the next on time).
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_GE(seen[i] - start, static_cast<int>(i + 1) * 450ms) << i;
    EXPECT_EQ(frame->GetMenuBar()->GetLabel(MainWindowFrame::kMount), "Dismount");
}

TEST_F(MountWindow, ACommandWhileTheMountsEndIsStillQueuedDoesNothing)
{
    panel().OnMountPool();
    // The loop does not run: the worker ends with its outcome queued.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!panel().MountThreads().Empty() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(panel().MountThreads().Empty());
    ASSERT_EQ(fake.Mounts().size(), 1u);
    EXPECT_TRUE(panel().MountRunning());
    // The pool is mounted by now: a command taken as free would dismount it.
    panel().OnMountPool();
    ASSERT_TRUE(PumpUntil([&] { return !panel().MountRunning(); }, 30s));
    EXPECT_TRUE(fake.Unmounts().empty());
    EXPECT_EQ(Status(), "Mounted");
    EXPECT_EQ(frame->GetMenuBar()->GetLabel(MainWindowFrame::kMount), "Dismount");
}

TEST_F(MountWindow, OutcomesShowTheirBoxesAndTheListFollows)
{
    struct Case {
        unsigned status;
        std::vector<unsigned> mount, unmount;
        const char* title;
        const char* text;
        const char* after;
    };
    const Case cases[] = {
        {2,
         {qx_error(QX_CODE_POOL_EMPTY)},
         {},
         "Error",
         "The pool cannot be mounted because it is empty. You must add some volumes to the pool before you "
         "can "
         "mount it.",
         "Not mounted"},
        {2,
         {qx_success(QX_CODE_MOUNTED_WITHOUT_DISOWNED)},
         {},
         "Warning",
         "Some of the members of the mounted pool have been added to another pool (possibly on another "
         "machine).\nThose members have been removed from the pool and it has been mounted without them.",
         "Mounted"},
        {1,
         {},
         {qx_error(QX_CODE_POOL_OPTIMIZING)},
         "Incorrect Command",
         "The selected pool is being optimized. You cannot dismount pools during optimization.",
         "Mounted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        fake.SetPoolStatus(pool, c.status);
        panel().RefreshPoolList();
        fake.SetMountAnswers(pool, c.mount);
        fake.SetUnmountAnswers(pool, c.unmount);
        script_.Then(DialogAnswer::Press("OK"));
        MountAndWait();
        ASSERT_EQ(script_.AnswersLeft(), 0u);
        EXPECT_EQ(script_.Last().title, c.title);
        EXPECT_EQ(script_.Last().text, c.text);
        EXPECT_EQ(Status(), c.after);
    }
}

TEST_F(MountWindow, AForcedDismountThatFailsAsksOnceThenReportsTheError)
{
    fake.SetPoolStatus(pool, 1);
    panel().RefreshPoolList();
    fake.SetUnmountAnswers(pool, {qx_error(QX_CODE_ACCESS_DENIED), qx_error(QX_CODE_BUSY)});
    script_.Then(DialogAnswer::Press("Yes")).Then(DialogAnswer::Press("OK"));
    MountAndWait();
    ASSERT_EQ(script_.Dialogs().size(), 2u);
    EXPECT_EQ(script_.Dialogs()[0].title, "Unmount Confirmation");
    EXPECT_EQ(script_.Dialogs()[0].text,
              "An application is using files on the pool.\n\nDo you want to dismount it anyway?");
    EXPECT_EQ(script_.Dialogs()[1].text, "Error dismounting pool.");
    EXPECT_EQ(fake.Unmounts(),
              (std::vector<std::pair<void*, unsigned>>{{pool, VP_UNMOUNT_CALLER_ASKS},
                                                       {pool, VP_UNMOUNT_CALLER_ASKS | VP_UNMOUNT_FORCED}}));
    EXPECT_EQ(Status(), "Mounted");
}

TEST_F(MountWindow, OnlyAPreferredMountPointInUseIsAnnouncedAndTheMountGoesOn)
{
    // None chosen: the default place, no box.
    MountAndWait();
    EXPECT_TRUE(script_.Dialogs().empty());
    EXPECT_EQ(fake.Mounts().size(), 1u);

    fake.SetPoolStatus(pool, 2);
    panel().RefreshPoolList();
    fake.SetPreferredMountPoint(pool, "/elsewhere/Media");
    script_.Then(DialogAnswer::Press("OK"));
    MountAndWait();
    ASSERT_EQ(script_.Dialogs().size(), 1u);
    EXPECT_EQ(script_.Last().title, "Invalid Mount Location");
    EXPECT_EQ(script_.Last().text,
              "Preferred mount location of pool Media is in use or invalid. The pool will be "
              "mounted in the default mount location.");
    EXPECT_EQ(fake.Mounts().size(), 2u);
    EXPECT_EQ(Status(), "Mounted");
}

TEST_F(MountWindow, AnExplorerShowingADialogRefusesTheDismountOtherwiseItIsClosed)
{
    fake.SetPoolStatus(pool, 1);
    panel().RefreshPoolList();
    panel().OnExplorePool();
    ASSERT_EQ(panel().ExplorerCount(pool), 1u);
    auto* dialog = new wxDialog(factory->lastExplorer, wxID_ANY, "Folder Info");
    dialog->Show();
    script_.Then(DialogAnswer::Press("OK"));
    panel().OnMountPool();
    ASSERT_EQ(script_.AnswersLeft(), 0u);
    EXPECT_EQ(script_.Last().text,
              "You must close the active dialogs in the pool's explorer before dismounting the pool.");
    EXPECT_TRUE(panel().MountThreads().Empty());
    EXPECT_TRUE(fake.Unmounts().empty());

    dialog->Destroy();
    PumpFor(100ms);
    MountAndWait();
    EXPECT_EQ(panel().ExplorerCount(pool), 0u);
    EXPECT_EQ(factory->explorerSaves, 1);
    EXPECT_EQ(fake.Unmounts().size(), 1u);
    EXPECT_EQ(Status(), "Not mounted");
}

TEST_F(MountWindow, ClosingTheWindowWithTheQuestionOpenEndsItWithoutHanging)
{
    fake.SetMountAnswers(pool, {qx_error(QX_CODE_NOT_ONLINE)});
    wxWeakRef<wxFrame> alive(frame);
    script_.Then(
        DialogAnswer::Run([&](wxDialog&) { wxQueueEvent(frame, new wxCommandEvent(ShutDownUIEvent)); }));
    panel().OnMountPool();
    ASSERT_TRUE(PumpUntil([&] { return !alive; }, 30s));
    ASSERT_EQ(script_.Dialogs().size(), 1u);
    EXPECT_EQ(script_.Last().title, "Mount Confirmation");
    EXPECT_EQ(fake.Mounts(), (std::vector<std::pair<void*, unsigned>>{{pool, 1}}));
}

} // namespace
} // namespace VP_UI::testing

// Mounting and dismounting from the main window under Xvfb with the real
// talvekd and kova and three tmpfs members: each way in (menu, toolbar,
// context menu, Alt+M) switches the pool's status and the Mount face, and a
// file held open on the pool makes the dismount ask before it forces.
#include <fcntl.h>
#include <unistd.h>

#include <wx/menu.h>
#include <wx/uiaction.h>

#include "child_program.h"
#include "qx/qx_log.h"
#include "scripted_windows.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui_testing/real_pool.h"

namespace VP_UI::testing {
namespace {

using Tool = MainWindowToolBar::ToolId;

class RealMountWindow : public RealPool {
  protected:
    RealMountWindow() : RealPool(Sharing::PerSuite) {}
    void SetUp() override
    {
        RealPool::SetUp();
        if (HasFatalFailure())
            return;
        frame = new MainWindowFrame(std::make_unique<ScriptedFactory>());
        frame->Show();
        ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
        ASSERT_TRUE(PumpUntil([&] { return list().GetItemIdForPool(pool_).IsOk(); }));
        list().FakeItemMouseSelection(list().GetItemIdForPool(pool_));
        PumpFor(50ms);
    }
    MainWindowPanel& panel() { return frame->Panel(); }
    MainWindowPoolList& list() { return panel().PoolList(); }
    wxString Status() { return list().Model().Text(list().GetItemIdForPool(pool_), 4); }
    void AltM()
    {
        wxUIActionSimulator simulator;
        const wxRect r = list().GetMainWindow()->GetScreenRect();
        simulator.MouseMove(r.x + r.width / 2, r.y + 8);
        PumpFor(50ms);
        simulator.Char('M', wxMOD_ALT);
    }
    // Waits for the command to end in `status`, the face following.
    void ExpectEnd(const char* status)
    {
        ASSERT_TRUE(PumpUntil([&] { return !panel().MountRunning() && Status() == status; }, 60s))
            << Status() << service_->Output();
        mounted_ = std::string(status) == "Mounted";
        const bool mountFace = !mounted_;
        EXPECT_EQ(frame->ToolBar().MountButtonIsInMountState(), mountFace);
        EXPECT_EQ(frame->GetMenuBar()->GetLabel(MainWindowFrame::kMount), mountFace ? "Mount" : "Dismount");
    }

    MainWindowFrame* frame = nullptr;
};

TEST_F(RealMountWindow, EveryWayInMountsAndDismountsAndTheFaceFollows)
{
    EXPECT_EQ(Status(), "Not mounted");
    wxPostEvent(frame, wxCommandEvent(wxEVT_MENU, MainWindowFrame::kMount));
    ExpectEnd("Mounted");
    EXPECT_TRUE(std::filesystem::is_directory(in_pool("")));
    wxPostEvent(&frame->ToolBar(), wxCommandEvent(wxEVT_TOOL, Tool::kMount));
    ExpectEnd("Not mounted");
    wxPostEvent(&list(), wxCommandEvent(wxEVT_MENU, MainWindowPoolList::kMount));
    ExpectEnd("Mounted");
    AltM();
    ExpectEnd("Not mounted");
    EXPECT_TRUE(script_.Dialogs().empty());
}

// The user log tells of a failed dismount only when the pool stays mounted:
// nothing while the question waits, nothing when Yes forces the dismount,
// one line when No keeps the pool.
TEST_F(RealMountWindow, AFileHeldOpenMakesTheDismountAskAndTheLogTellsOnlyWhatHappened)
{
    Write(on(0, "held.txt"), "open");
    // The program's user log, which the service writes too.
    ASSERT_FALSE(qx_failed(qx_userlog_init("file:///var/log/talvek.log")));
    const std::unique_ptr<void, void (*)(void*)> userLog(this, [](void*) { qx_userlog_uninit(); });
    const std::string failure = "Pool P failed to dismount successfully. Error code 0x8202008D.";
    const auto failures = [&] {
        const std::string log = talvek::testing::read_whole_file(root_.join("var/log/talvek.log"));
        std::size_t count = 0;
        for (std::size_t at = log.find(failure); at != std::string::npos; at = log.find(failure, at + 1))
            ++count;
        return count;
    };
    const struct Case {
        const char* answer;
        const char* status;
        std::size_t failures;
    } cases[] = {{"Yes", "Not mounted", 0}, {"No", "Mounted", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        if (Status() != "Mounted") {
            AltM();
            ExpectEnd("Mounted");
        }
        const std::size_t before = failures();
        const int fd = ::open(in_pool("held.txt").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::size_t whileAsked = std::string::npos; // not asked yet
        script_.Then(DialogAnswer::Press(c.answer, [&](wxDialog&) { whileAsked = failures() - before; }));
        AltM();
        ExpectEnd(c.status);
        ::close(fd);
        EXPECT_EQ(whileAsked, 0u) << "written before the user answered";
        EXPECT_EQ(failures() - before, c.failures);
        ASSERT_FALSE(script_.Dialogs().empty());
        EXPECT_EQ(script_.Last().title, "Unmount Confirmation");
        EXPECT_EQ(script_.Last().text,
                  "An application is using files on the pool.\n\nDo you want to dismount it anyway?");
    }
    EXPECT_NE(talvek::testing::read_whole_file(root_.join("var/log/talvek.log"))
                  .find("Pool P dismounted successfully."),
              std::string::npos);
}

} // namespace
} // namespace VP_UI::testing

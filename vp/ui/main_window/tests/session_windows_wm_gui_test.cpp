// One session on a desktop (openbox) against the real talvekd and kova with
// tmpfs members: the main window, the Edit Pool dialog and two explorers,
// each whole on the screen with every column and panel in view. Their
// screenshots are kept in the artifacts folder. The toolkit logs no warning
// while each of them opens.
#include <wx/listctrl.h>
#include <wx/timer.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vplib/vp_service_contract.h"
#include "vpui/explorer/pool_explorer_frame.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui/main_window/window_factory.h"
#include "vpui/pool_editing/edit_pool_dialog.h"
#include "vpui/pool_editing/general_page.h"
#include "vpui_testing/real_pool.h"
#include "vpui_testing/toolkit_messages.h"
#include "vpui_testing/window_places.h"

namespace VP_UI::testing {
namespace {

// Runs `step` every 100 ms until it answers true (from whichever loop runs:
// a modal dialog's too).
class Poll : private wxTimer {
  public:
    explicit Poll(std::function<bool()> step) : m_step(std::move(step)) { Start(100); }
    ~Poll() override { Stop(); }

  private:
    void Notify() override
    {
        if (m_step())
            Stop();
    }
    std::function<bool()> m_step;
};

// Placed by the window manager and the toolkit agreeing on it, for a while.
bool SettledOnScreen(const wxTopLevelWindow* window, wxRect& last, int& stable)
{
    const wxRect frame = FrameOnScreen(window);
    if (frame.IsEmpty() || window->GetScreenRect() != frame || frame != last) {
        last = frame;
        stable = 0;
        return false;
    }
    return ++stable >= 3;
}

void ExpectColumnsWhole(const wxListCtrl& list, const std::string& which)
{
    int sum = 0;
    for (int c = 0; c < list.GetColumnCount(); ++c) {
        EXPECT_GT(list.GetColumnWidth(c), 0) << which << " column " << c;
        sum += list.GetColumnWidth(c);
    }
    EXPECT_LE(sum, list.GetClientSize().x) << which;
}

class SessionWindows : public RealPool {
  protected:
    SessionWindows() : RealPool(Sharing::PerSuite) {}
    void TearDown() override
    {
        if (HasFailure())
            TakeScreenshot(::testing::UnitTest::GetInstance()->current_test_info()->name());
        DestroyTopLevelWindows();
        RealPool::TearDown();
    }
};

TEST_F(SessionWindows, MainWindowEditPoolAndTwoExplorersShowWhole)
{
    Write(on(0, "a.txt"), "a");
    Write(on(1, "b.txt"), "b");
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    const wxRect screen = ScreenOnDisplay();

    auto* frame = new MainWindowFrame(MakeApplicationWindowFactory());
    frame->Show();
    ASSERT_TRUE(PumpUntilPlaced(frame));
    MainWindowPoolList& list = frame->Panel().PoolList();
    ASSERT_TRUE(PumpUntil([&] { return list.GetItemIdForPool(pool_).IsOk(); }));
    list.FakeItemMouseSelection(list.GetItemIdForPool(pool_));
    PumpFor(300ms);
    EXPECT_TRUE(screen.Contains(FrameOnScreen(frame)));
    EXPECT_FALSE(TakeScreenshot("SessionWindows.MainWindow").empty());

    // The Edit Pool dialog (of a new pool), kept open until it has been seen whole.
    bool seen = false;
    std::unique_ptr<Poll> poll;
    script_.Then(DialogAnswer::Run([&](wxDialog& dialog) {
        auto last = std::make_shared<wxRect>();
        auto stable = std::make_shared<int>(0);
        poll = std::make_unique<Poll>([&dialog, &seen, &screen, last, stable] {
            if (!SettledOnScreen(&dialog, *last, *stable))
                return false;
            auto* edit = dynamic_cast<EditPoolDialog*>(&dialog);
            EXPECT_NE(edit, nullptr) << dialog.GetClassInfo()->GetClassName() << " " << dialog.GetTitle();
            if (edit != nullptr)
                ExpectColumnsWhole(*edit->General().Members, "Edit Pool members");
            EXPECT_TRUE(screen.Contains(FrameOnScreen(&dialog)));
            EXPECT_FALSE(TakeScreenshot("SessionWindows.EditPoolDialog").empty());
            seen = true;
            dialog.EndModal(wxID_CANCEL);
            return true;
        });
    }));
    wxPostEvent(frame, wxCommandEvent(wxEVT_MENU, MainWindowFrame::kNew));
    ASSERT_TRUE(PumpUntil([&] { return seen && script_.AnswersLeft() == 0; }, 30s));
    PumpFor(200ms);

    // Two explorers of the pool, one after the other.
    std::vector<PoolExplorerFrame*> explorers;
    for (int k = 0; k < 2; ++k) {
        const std::size_t before = wxTopLevelWindows.size();
        wxPostEvent(frame, wxCommandEvent(wxEVT_MENU, MainWindowFrame::kExplore));
        ASSERT_TRUE(PumpUntil([&] { return wxTopLevelWindows.size() > before; }));
        PoolExplorerFrame* explorer = nullptr;
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* e = dynamic_cast<PoolExplorerFrame*>(window);
                e != nullptr && std::find(explorers.begin(), explorers.end(), e) == explorers.end())
                explorer = e;
        ASSERT_NE(explorer, nullptr);
        explorers.push_back(explorer);
        ASSERT_TRUE(PumpUntilPlaced(explorer));
        ASSERT_TRUE(PumpUntil([&] { return explorer->Panel()->Explore()->Content()->GetItemCount() > 0; }));
        wxRect last;
        int stable = 0;
        ASSERT_TRUE(PumpUntil([&] {
            PumpFor(100ms);
            return SettledOnScreen(explorer, last, stable);
        }));
        const std::string which = "explorer " + std::to_string(k + 1);
        EXPECT_TRUE(screen.Contains(FrameOnScreen(explorer))) << which;
        PoolExplorerPanel* panel = explorer->Panel();
        EXPECT_TRUE(panel->Members()->IsShownOnScreen()) << which;
        EXPECT_GE(panel->Members()->GetSize().y, panel->Members()->CalcPanelHeight()) << which;
        EXPECT_TRUE(panel->GetScreenRect().Contains(panel->Members()->GetScreenRect())) << which;
        for (int field = 0; field < 4; ++field)
            EXPECT_FALSE(explorer->StatusBar()->GetStatusText(field).empty()) << which << " field " << field;
        ExpectColumnsWhole(*panel->Explore()->Content(), which + " content");
        EXPECT_FALSE(TakeScreenshot("SessionWindows.Explorer" + std::to_string(k + 1)).empty());
        // The first leaves the screen for the next, as a user closes one.
        if (k == 0) {
            explorer->Close(true);
            ASSERT_TRUE(PumpUntil([&] { return wxTopLevelWindows.Find(explorer) == nullptr; }));
            explorers.clear();
        }
    }
}

// Each window as the application opens it, from its creation until the window
// manager and the toolkit agree on its place: the main window first (the
// toolkit treats a process's first window apart), then the others from it.
TEST_F(SessionWindows, OpenWithoutWarningsFromTheToolkit)
{
    Write(on(0, "a.txt"), "a");
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    MainWindowFrame* frame = nullptr;
    const auto newWindow = [](std::size_t before) {
        return PumpUntil([&] { return wxTopLevelWindows.size() > before; }) ? wxTopLevelWindows.back()
                                                                            : nullptr;
    };
    struct Step {
        const char* window;
        std::function<bool()> open; // true once it is placed
    };
    const Step steps[] = {
        {"main window",
         [&] {
             frame = new MainWindowFrame(MakeApplicationWindowFactory());
             frame->Show();
             return PumpUntilPlaced(frame);
         }},
        {"Edit Pool dialog",
         [&] {
             bool placed = false;
             std::unique_ptr<Poll> poll;
             script_.Then(DialogAnswer::Run([&](wxDialog& dialog) {
                 auto last = std::make_shared<wxRect>();
                 auto stable = std::make_shared<int>(0);
                 poll = std::make_unique<Poll>([&dialog, &placed, last, stable] {
                     if (!SettledOnScreen(&dialog, *last, *stable))
                         return false;
                     placed = true;
                     dialog.EndModal(wxID_CANCEL);
                     return true;
                 });
             }));
             wxPostEvent(frame, wxCommandEvent(wxEVT_MENU, MainWindowFrame::kNew));
             return PumpUntil([&] { return placed && script_.AnswersLeft() == 0; }, 30s);
         }},
        {"explorer",
         [&] {
             MainWindowPoolList& list = frame->Panel().PoolList();
             if (!PumpUntil([&] { return list.GetItemIdForPool(pool_).IsOk(); }))
                 return false;
             list.FakeItemMouseSelection(list.GetItemIdForPool(pool_));
             const std::size_t before = wxTopLevelWindows.size();
             wxPostEvent(frame, wxCommandEvent(wxEVT_MENU, MainWindowFrame::kExplore));
             const auto* explorer = dynamic_cast<PoolExplorerFrame*>(newWindow(before));
             return explorer != nullptr && PumpUntilPlaced(explorer);
         }},
    };
    ToolkitMessages messages;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.window);
        ASSERT_TRUE(step.open());
        EXPECT_EQ(messages.Take(), std::vector<std::string>());
    }
}

} // namespace
} // namespace VP_UI::testing

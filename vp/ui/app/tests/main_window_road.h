// The main window's explorers opened as a user opens them on a desktop
// (openbox): a click on the main window's title bar (it may lie under an
// explorer), a click on the pool's row, a click on the Explore tool.
#pragma once

#include <gtest/gtest.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "vpui/explorer/pool_explorer_frame.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui/main_window/main_window_toolbar.h"
#include "vpui/main_window/window_factory.h"
#include "vpui_testing/gui_run.h"
#include "vpui_testing/window_places.h"

namespace VP_UI::testing {

inline constexpr int kExploreTool = 4; // the main window's toolbar: New, Edit, Delete, Mount, Explore, ...

// A real click at `at` on the screen.
inline void ClickAt(const wxPoint& at)
{
    wxUIActionSimulator input;
    input.MouseMove(at);
    PumpFor(100ms);
    input.MouseClick();
}

// Placed by the window manager and the toolkit agreeing on it, for a while
// (a maximized window's frame alone: the toolkit may not know its extents).
inline bool SettledOnScreen(const wxTopLevelWindow* window, wxRect& last, int& stable)
{
    const wxRect frame = FrameOnScreen(window);
    const wxRect toolkit = window->IsMaximized() ? frame : window->GetScreenRect();
    if (frame.IsEmpty() || toolkit != frame || frame != last) {
        last = frame;
        stable = 0;
        return false;
    }
    return ++stable >= 3;
}

// The main window as the program opens it, placed by the window manager.
inline MainWindowFrame* OpenMainWindow()
{
    auto* frame = new MainWindowFrame(MakeApplicationWindowFactory());
    frame->Show();
    EXPECT_TRUE(PumpUntilPlaced(frame));
    return frame;
}

// The new explorer of `pool`, once it lists the pool and the window manager
// has settled it; null when it did not open.
inline PoolExplorerFrame* ExploreThroughMainWindow(MainWindowFrame* main, void* pool)
{
    MainWindowPanel& panel = main->Panel();
    MainWindowPoolList& list = panel.PoolList();
    if (!main->IsActive()) {
        const std::optional<wxPoint> title = VisibleTitlePoint(main);
        if (!title)
            return nullptr;
        ClickAt(*title);
    }
    if (!PumpUntil([&] { return main->IsActive(); }) ||
        !PumpUntil([&] { return list.GetItemIdForPool(pool).IsOk(); }))
        return nullptr;
    const wxDataViewItem row = list.GetItemIdForPool(pool);
    list.EnsureVisible(row);
    PumpFor(50ms);
    const wxRect cell = list.GetItemRect(row, list.GetColumn(1));
    ClickAt(list.GetMainWindow()->ClientToScreen(cell.GetPosition() + cell.GetSize() / 2));
    if (!PumpUntil([&] {
            return list.GetSelection() == row &&
                   main->GetToolBar()->GetToolEnabled(MainWindowToolBar::kExplore);
        }))
        return nullptr;
    std::vector<wxWindow*> before(wxTopLevelWindows.begin(), wxTopLevelWindows.end());
    const std::size_t count = panel.ExplorerCount(pool);
    ClickAt(ToolCentreOnScreen(main->GetToolBar(), kExploreTool));
    if (!PumpUntil([&] { return panel.ExplorerCount(pool) > count; }))
        return nullptr;
    PoolExplorerFrame* explorer = nullptr;
    for (wxWindow* window : wxTopLevelWindows)
        if (auto* e = dynamic_cast<PoolExplorerFrame*>(window);
            e != nullptr && std::find(before.begin(), before.end(), window) == before.end())
            explorer = e;
    if (explorer == nullptr)
        return nullptr;
    wxRect last;
    int stable = 0;
    if (!PumpUntil([&] { return explorer->IsShownOnScreen() && !FrameOnScreen(explorer).IsEmpty(); }) ||
        !PumpUntil([&] { return explorer->Panel()->Explore()->Content()->GetItemCount() > 0; }) ||
        !PumpUntil([&] {
            PumpFor(100ms);
            return SettledOnScreen(explorer, last, stable);
        }))
        return nullptr;
    return explorer;
}

} // namespace VP_UI::testing

// What the pool list's window tests share: a recording owner, a frame with
// the list, real clicks and keys on its rows, and the context menu as the
// user sees it.
#pragma once

#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include <functional>
#include <string>
#include <vector>

#include "vpui/pool_list/pool_list.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {

class RecordingOwner : public PoolListOwner {
  public:
    void OnPoolSelected(void* pool) override { selected.push_back(pool); }
    void OnNewPool() override { commands.push_back("New"); }
    void OnImportPool() override { commands.push_back("Import"); }
    void OnSettings(int page) override { commands.push_back("Settings " + std::to_string(page)); }
    void OnMountPool() override { commands.push_back("Mount"); }
    void OnEditPool(bool highlight) override { commands.push_back(highlight ? "Edit member" : "Edit"); }
    void OnDeletePool() override { commands.push_back("Delete"); }
    void OnExportPool() override { commands.push_back("Export"); }
    void OnExplorePool() override { commands.push_back("Explore"); }
    void OnOptimizePool() override { commands.push_back("Optimize"); }
    void StartAmbiguityAnalysis(void*) override { commands.push_back("Start analysis"); }
    void StopAmbiguityAnalysis(void*) override { commands.push_back("Stop analysis"); }
    void UpdateAmbiguityAnalysisIfNeeded(void*) override { commands.push_back("Update analysis"); }

    std::vector<void*> selected;
    std::vector<std::string> commands;
};

class PoolListWindow : public GuiTest {
  protected:
    // Shows a frame holding the list; the rows come from the service.
    void ShowList()
    {
        frame = new wxFrame(nullptr, wxID_ANY, "pools", wxPoint(20, 20), wxSize(760, 560));
        list = new MainWindowPoolList(frame, owner);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(list, 1, wxEXPAND);
        frame->SetSizer(sizer);
        frame->Show();
        frame->Layout();
        ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
        list->SetColumnsSize();
        list->RefreshList();
        PumpFor(150ms);
    }

    wxPoint RowCentre(const wxDataViewItem& item)
    {
        list->EnsureVisible(item);
        PumpFor(50ms);
        const wxRect rect = list->GetItemRect(item, list->GetColumn(1));
        return list->GetMainWindow()->ClientToScreen(rect.GetPosition() + rect.GetSize() / 2);
    }
    // Below the last row.
    wxPoint EmptyArea()
    {
        const wxRect r = list->GetMainWindow()->GetScreenRect();
        return {r.x + r.width / 2, r.y + r.height - 20};
    }
    void Click(const wxPoint& at, int button = wxMOUSE_BTN_LEFT, bool twice = false)
    {
        wxUIActionSimulator simulator;
        simulator.MouseMove(at);
        PumpFor(80ms);
        if (twice)
            simulator.MouseDblClick(button);
        else
            simulator.MouseClick(button);
        PumpFor(150ms);
    }
    void Key(int key)
    {
        // The pointer comes in from outside, so the window hears it enter
        // and takes the keyboard.
        wxUIActionSimulator simulator;
        simulator.MouseMove(frame->GetScreenPosition() - wxPoint(10, 10));
        PumpFor(50ms);
        simulator.MouseMove(list->GetMainWindow()->GetScreenRect().GetPosition() + wxPoint(5, 5));
        PumpFor(50ms);
        list->SetFocus();
        PumpFor(50ms);
        simulator.Char(key);
        PumpFor(150ms);
    }

    // Right-clicks at `at` and answers the menu shown, one line an item
    // ("-" a separator, " (off)" after a disabled item); empty when none came.
    // `whileOpen` runs once the menu is on screen, before it is dismissed.
    std::vector<std::string> MenuAt(const wxPoint& at, const std::function<void()>& whileOpen = {})
    {
        std::vector<std::string> items;
        bool opened = false;
        bool closed = false;
        auto on_open = [&](wxMenuEvent& event) {
            event.Skip();
            if (event.GetMenu() == nullptr || opened)
                return;
            opened = true;
            for (const wxMenuItem* item : event.GetMenu()->GetMenuItems())
                items.push_back(item->IsSeparator() ? std::string("-")
                                                    : item->GetItemLabelText().ToStdString() +
                                                          (item->IsEnabled() ? "" : " (off)"));
            if (whileOpen)
                whileOpen();
            list->CallAfter([] { wxUIActionSimulator().Char(WXK_ESCAPE); });
        };
        auto on_close = [&](wxMenuEvent& event) {
            event.Skip();
            closed = true;
        };
        list->Bind(wxEVT_MENU_OPEN, on_open);
        list->Bind(wxEVT_MENU_CLOSE, on_close);
        Click(at, wxMOUSE_BTN_RIGHT);
        PumpUntil([&] { return closed; }, 5s);
        list->Unbind(wxEVT_MENU_OPEN, on_open);
        list->Unbind(wxEVT_MENU_CLOSE, on_close);
        PumpFor(100ms);
        return items;
    }

    // The rows as shown: a pool's text, its members' indented, all columns
    // with " | " between them.
    std::vector<std::string> Rows(bool allColumns = false)
    {
        std::vector<std::string> rows;
        PoolListModel& model = list->Model();
        auto text = [&](const wxDataViewItem& item) {
            std::string line = model.Text(item, 0).ToStdString();
            for (unsigned c = 1; allColumns && c < kPoolListColumns; ++c)
                line += " | " + model.Text(item, c).ToStdString();
            return line;
        };
        for (std::size_t k = 0; k < model.PoolCount(); ++k) {
            rows.push_back(text(model.PoolAt(k)));
            for (const auto& member : model.Members(model.PoolAt(k)))
                rows.push_back("  " + text(member));
        }
        return rows;
    }

    RecordingOwner owner;
    wxFrame* frame = nullptr;
    MainWindowPoolList* list = nullptr;
};

} // namespace VP_UI::testing

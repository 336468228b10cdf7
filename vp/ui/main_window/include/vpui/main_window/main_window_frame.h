// The main window: a fixed-size frame with the menu bar, the main toolbar and
// the panel. It turns menu commands, tool clicks and the other programs'
// requests (show, shut down, refresh) into calls of the panel, keeps the
// commands' states with the selected pool, remembers its position, and
// decides what closing does.
#pragma once

#include <wx/frame.h>
#include <wx/modalhook.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <chrono>
#include <memory>
#include <vector>

#include "vpui/main_window/main_window_toolbar.h"
#include "vpui/main_window/window_factory.h"

class wxDialog;

namespace VP_UI {

class MainWindowPanel;

// The frame's size: never flatter than 4 : 3.
wxSize MainWindowSizeFor(const wxSize& fitted);

class MainWindowFrame : public wxFrame {
  public:
    enum MenuId : int {
        kImport = 6015,
        kExport = 6016,
        kLog = 6017,
        kNew = 6018,
        kEdit = 6019,
        kDelete = 6020,
        kMount = 6021,
        kExplore = 6022,
        kHelp = 6023,
    };
    // Refresh requests closer together than this share one rebuild.
    static constexpr std::chrono::milliseconds kRefreshInterval{1000};

    explicit MainWindowFrame(std::unique_ptr<WindowFactory> factory);
    ~MainWindowFrame() override;

    // The selected pool (or null) sets the commands' states, the Mount
    // face and the tooltips.
    void OnPoolSelected(void* pool);
    void SetMountButton();
    void SetUnmountButton();
    // A command's menu item (when it has one) and its tool.
    void SetCommandEnabledState(MainWindowToolBar::ToolId tool, bool enabled);
    bool GetCommandEnabledState(MainWindowToolBar::ToolId tool) const;
    void RefreshAllExplorers();

    MainWindowToolBar& ToolBar() const { return *m_toolBar; }
    MainWindowPanel& Panel() const { return *m_panel; }

  private:
    // Which modal dialogs are inside their loops, innermost last, so that a
    // shutdown closes the frame only once every ended loop has returned.
    class ModalLoops : public wxModalDialogHook {
      public:
        explicit ModalLoops(MainWindowFrame& frame) : m_frame(frame) {}
        std::vector<wxWeakRef<wxDialog>> open;
        std::vector<wxDialog*> ending; // loops a shutdown ended that have not returned yet

      private:
        int Enter(wxDialog* dialog) override;
        void Exit(wxDialog* dialog) override;
        MainWindowFrame& m_frame;
    };

    void CreateMenuBar();
    void OnClose(wxCloseEvent& event);
    void OnShowUI(wxCommandEvent& event);
    void OnShutDownUI(wxCommandEvent& event);
    void OnRefreshUI(wxCommandEvent& event);
    void OnRefreshTimer(wxTimerEvent& event);
    void RefreshNow();
    void OnCommand(wxCommandEvent& event);

    MainWindowToolBar* m_toolBar = nullptr;
    MainWindowPanel* m_panel = nullptr;
    ModalLoops m_modalLoops{*this};
    bool m_shuttingDown = false;
    wxTimer m_refreshTimer;
    std::chrono::steady_clock::time_point m_lastRefresh{};
};

} // namespace VP_UI

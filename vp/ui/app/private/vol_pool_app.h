// The application object of TalvekUI: it decides at start whether this
// process carries out its command-line options, hands over to the window
// that already runs, or becomes the window; and it undoes at the end every
// step that start-up completed.
#pragma once

#include <wx/app.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>

#include "private/app_gui_server.h"
#include "private/app_libraries.h"
#include "private/command_line_options.h"

namespace VP_UI {

class VolPoolApp : public wxApp, public GuiRequestTarget {
  public:
    VolPoolApp();

    bool OnInit() override;
    int OnExit() override;

    // Called on the server's worker threads: each queues its request for
    // the main window; false when there is no main window.
    bool ShowUI() override { return m_requests.ShowUI(); }
    bool ShutDownUI() override { return m_requests.ShutDownUI(); }
    bool RefreshUI() override { return m_requests.RefreshUI(); }

    // The process's exit status when OnInit ended it: 0 when its options
    // ran or the running window was asked to show itself, else 1.
    static int ExitStatus() { return s_exitStatus; }
    // The start was refused: OnInit only shows why.
    static void SetRefused() { s_refused = true; }

  private:
    bool Start();
    void InitializeUIServer();
    bool CreateUI();
    void ShowRefusal();
    void StartStopSignalWatch();
    void StopStopSignalWatch();
    void OnQueryEndSession(wxCloseEvent& event);
    void OnEndSession(wxCloseEvent& event);

    std::unique_ptr<AppGUIServer> m_server;
    OptionList m_options;
    AppLibraries m_libraries;
    MainWindowRequests m_requests;
    // Unnamed threads of the process before start-up began: the exit waits
    // for the detached workers' tails to leave before the toolkit goes.
    std::size_t m_threadsAtStart = 0;
    std::thread m_signalWatch;
    std::atomic<bool> m_exited{false};

    static inline int s_exitStatus = 1;
    static inline bool s_refused = false;
};

} // namespace VP_UI

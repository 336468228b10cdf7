// The main window's event-log pane: the text area of the newest events with
// the "Show Log..." button beside it, and the watcher that adds every new
// entry at the top. The main window's panel places it (proportion 0,
// expand), calls Start once it is built, and forwards its Show Log command
// and key to OnShowLog.
#pragma once

#include <wx/panel.h>

#include "vpui/event_log/event_log.h"
#include "vpui/event_log/log_thread.h"

namespace VP_UI {

class TextBitmapButton;

class EventLogPane : public wxPanel, public LogWatchReceiver {
  public:
    enum : int { ID_SHOW_LOG = 6011 };

    explicit EventLogPane(wxWindow* parent);
    ~EventLogPane() override;

    // Starts the watcher (logging "Unable to monitor the log" when it does
    // not start), then shows the newest entries.
    void Start();

    // A notice of the watcher: the new entries at the top, newest first.
    void OnLogUpdated(wxThreadEvent& event);
    // Opens a "Talvek Log" dialog, modeless.
    void OnShowLog(wxCommandEvent& event);

    MainWindowEventLog* GetEventLog() const { return m_eventLog; }
    TextBitmapButton* GetShowLogButton() const { return m_showLog; }

  private:
    MainWindowEventLog* m_eventLog = nullptr;
    TextBitmapButton* m_showLog = nullptr;
};

} // namespace VP_UI

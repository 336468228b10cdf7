// The "Talvek Log" dialog: the user log's entries of a chosen period, newest
// first, as the log was when the dialog opened, and saved to a text file on
// demand. It keeps the log open rather than a copy of it, and reads the
// chosen period's entries from it at each choice. Modeless from the main
// window; several may be open at once.
#pragma once

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>

#include "vpui/event_log/event_log.h"
#include "vpui/event_log/log_reader.h"

namespace VP_UI {

class EventLogDialog : public wxDialog {
  public:
    enum : int { ID_FILTER = 6024, ID_SAVE_AS = 6025, ID_CLOSE = 6026 };

    explicit EventLogDialog(wxWindow* parent);

    // Opens the user log as it is now, for every period chosen later.
    bool GetLoggedMessages();
    // Shows the entries of the chosen period, newest first, from the top.
    void RefreshLog();
    void SetToolTips();

    MainWindowEventLog* GetEventLog() const { return m_eventLog; }
    wxChoice* GetFilter() const { return m_filter; }

  private:
    void OnClose(wxCommandEvent& event);
    void OnSaveAs(wxCommandEvent& event);
    void OnEventFilterSelected(wxCommandEvent& event);
    void OnCloseButtonCaption(wxCloseEvent& event);
    void DoCloseDialog();
    void ShowReadError();

    MainWindowEventLog* m_eventLog = nullptr;
    wxChoice* m_filter = nullptr;
    wxButton* m_saveAs = nullptr;
    LogSnapshot m_log;

    wxDECLARE_EVENT_TABLE();
};

} // namespace VP_UI

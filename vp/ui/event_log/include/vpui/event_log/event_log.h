// The event log's text area: the main window's pane of the newest events and
// the log dialog's text. Read-only, multi-line, 84 pixels high at least.
#pragma once

#include <wx/textctrl.h>

namespace VP_UI {

class MainWindowEventLog : public wxTextCtrl {
  public:
    explicit MainWindowEventLog(wxWindow* parent);

    // Puts `text` (a newline added when it has none at its end) at the very
    // beginning. An empty text is only logged.
    void AddEntry(const wxString& text);
    // The newest entries of the user log, at most 4, newest first, appended.
    void ShowLastLogEntries();

  private:
    // Scrolls the area to its first line, where the newest entry is.
    void ShowTop();
};

} // namespace VP_UI

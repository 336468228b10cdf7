// The main window's event-log pane.
#include "vpui/event_log/event_log_pane.h"

#include <wx/bitmap.h>
#include <wx/sizer.h>

#include "private/event_log_dialog.h"
#include "qx/qx_log.h"
#include "vpui/shell/click_tooltips.h"
#include "vpui/shell/custom_widgets.h"
#include "vpui/shell/ui_resources.h"
#include "vpui/shell/window_place.h"

namespace VP_UI {

// Builds the text area and its button, then turns the watcher's notices into text at the top of
// that area. Start launches the watcher and fills in the newest entries; after that, new lines
// arrive through OnLogUpdated as queued events, so the log is read and the controls change on the
// thread that handles this panel's events. The receiver base posts to this very panel, which is
// why the destructor has to stop the watcher first.
EventLogPane::EventLogPane(wxWindow* parent)
    : wxPanel(parent, wxID_ANY), LogWatchReceiver(static_cast<wxEvtHandler&>(*this))
{
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_eventLog = new MainWindowEventLog(this);
    row->Add(m_eventLog, 1, wxEXPAND);
    row->AddSpacer(16);
    m_showLog = new TextBitmapButton(this, ID_SHOW_LOG, wxBitmap(g_resources.mainShowLog), wxS("Show Log..."),
                                     wxDefaultPosition, wxDefaultSize, wxBU_AUTODRAW);
    m_showLog->SetToolTip(wxS("View information about Talvek events."));
    KeepToolTipAwayAfterClick(*m_showLog);
    row->Add(m_showLog, 0, wxALIGN_BOTTOM | wxTOP, 14);
    row->AddSpacer(16);
    SetSizer(row);

    Bind(LogUpdatedEvent, &EventLogPane::OnLogUpdated, this);
    Bind(wxEVT_BUTTON, &EventLogPane::OnShowLog, this, ID_SHOW_LOG);
}

EventLogPane::~EventLogPane()
{
    // The watcher posts to this window: it ends before the window goes.
    StopLogNotificationThread();
}

void EventLogPane::Start()
{
    if (!StartLogMonitoring())
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to monitor the log");
    // Runs even when the watcher did not start: the pane then still shows the latest entries.
    m_eventLog->ShowLastLogEntries();
}

void EventLogPane::OnLogUpdated(wxThreadEvent& event)
{
    LogMessages messages;
    ReadNotifiedEntries(event, messages);
    const wxString text = messages.DisplayText();
    // A notice counts bytes, not lines, so it may announce just a half-written line that yields no
    // entry.
    if (!text.empty())
        m_eventLog->AddEntry(text);
}

void EventLogPane::OnShowLog(wxCommandEvent&)
{
    auto* dialog = new EventLogDialog(this);
    PlaceTopLevelWindow(dialog, {std::nullopt, this});
    dialog->Show();
}

} // namespace VP_UI

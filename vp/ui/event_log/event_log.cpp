// The event log's text area.
#include "vpui/event_log/event_log.h"

#include "qx/qx_log.h"
#include "vpui/event_log/log_reader.h"

namespace VP_UI {
namespace {

constexpr int kPaneHeight = 84;
constexpr std::size_t kEntriesAtStart = 4;

} // namespace

MainWindowEventLog::MainWindowEventLog(wxWindow* parent)
    : wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                 wxTE_MULTILINE | wxTE_READONLY)
{
    SetMinSize(wxSize(GetBestSize().GetWidth(), kPaneHeight));
}

void MainWindowEventLog::AddEntry(const wxString& text)
{
    if (text.empty()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Empty string passed as log entry");
        return;
    }
    SetInsertionPoint(0);
    if (text.EndsWith(wxS("\n")))
        WriteText(text);
    else
        WriteText(text + wxS("\n"));
    ShowTop();
}

void MainWindowEventLog::ShowLastLogEntries()
{
    // From the end of the file: the pane costs the same for any size of log.
    LogMessages messages;
    ReadLastLogEntries(UserLogPath(), kEntriesAtStart, messages);
    AppendText(messages.DisplayText());
    ShowTop();
}

void MainWindowEventLog::ShowTop()
{
    // The newest entry is the first: writing leaves the view at the end of
    // what was written, which may be below it.
    SetInsertionPoint(0);
    ShowPosition(0);
}

} // namespace VP_UI

// The "Talvek Log" dialog.
#include "private/event_log_dialog.h"

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <string>

#include "platform/atomic_file.h"
#include "qx/qx_log.h"
#include "vpui/event_log/log_reader.h"
#include "vpui/shell/click_tooltips.h"
#include "vpui/shell/message_boxes.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {
namespace {

// Half the screen's height and 0.4 of its width at least. Also the size the
// dialog is made with: a size left to the toolkit asks the X server for the
// screen's work area, a round trip at every opening.
wxSize SmallestSize()
{
    const wxSize screen = wxGetDisplaySize();
    // A screen of 1920 by 1080 gives 768 by 540.
    return wxSize(static_cast<int>(0.4 * screen.GetWidth()), screen.GetHeight() / 2);
}

} // namespace

// The Close button and the title bar's close box have separate handlers, and both end in
// DoCloseDialog.
wxBEGIN_EVENT_TABLE(EventLogDialog, wxDialog) EVT_BUTTON(EventLogDialog::ID_CLOSE, EventLogDialog::OnClose)
    EVT_BUTTON(EventLogDialog::ID_SAVE_AS, EventLogDialog::OnSaveAs)
        EVT_CHOICE(EventLogDialog::ID_FILTER, EventLogDialog::OnEventFilterSelected)
            EVT_CLOSE(EventLogDialog::OnCloseButtonCaption) wxEND_EVENT_TABLE()

                EventLogDialog::EventLogDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, wxS("Talvek Log"), wxDefaultPosition, SmallestSize(),
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER)
{
    auto* column = new wxBoxSizer(wxVERTICAL);
    m_eventLog = new MainWindowEventLog(this);
    column->Add(m_eventLog, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, nStandardPlatformMargin);
    column->AddSpacer(nStandardPlatformMargin);

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticText(this, wxID_ANY, wxS("S&how:")), 0, wxTOP, 3);
    row->AddSpacer(10);
    // The texts are added in the order of the enum, so entry 0 is the first period. RefreshLog
    // turns the selected text back into a period, so each text must be one that LogPeriodOfText
    // knows.
    wxArrayString periods;
    for (std::size_t i = 0; i < kLogPeriodCount; ++i)
        periods.Add(LogPeriodText(static_cast<LogPeriod>(i)));
    m_filter = new wxChoice(this, ID_FILTER, wxDefaultPosition, wxDefaultSize, periods);
    m_filter->SetSelection(0);
    row->Add(m_filter);
    // A stretching gap, at least 50 wide, that pushes the two buttons to the right edge.
    row->Add(50, 0, 1);
    m_saveAs = new wxButton(this, ID_SAVE_AS, wxS("&Save As..."));
    row->Add(m_saveAs, 0, wxLEFT | wxRIGHT, 12);
    auto* close = new wxButton(this, ID_CLOSE, wxS("Close"));
    row->Add(close);
    column->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);

    SetSizerAndFit(column);
    SetToolTips();

    // Fitting may have made the dialog smaller than SmallestSize. IncTo raises only the dimension
    // that falls short: 900 by 200 becomes 900 by 540 on a 1920 by 1080 screen.
    wxSize size = GetSize();
    size.IncTo(SmallestSize());
    SetSize(size);

    // The text after the size: laid out at its final width, not once more.
    if (GetLoggedMessages())
        RefreshLog();
    else
        ShowReadError();

    // Escape acts as a press of the Close button and so goes through OnClose.
    SetEscapeId(ID_CLOSE);
    close->SetFocus();
}

bool EventLogDialog::GetLoggedMessages()
{
    // Called once, by the constructor. RefreshLog then reads through m_log at each change of
    // period without opening it again, so it depends on this having succeeded.
    return m_log.Open(UserLogPath());
}

void EventLogDialog::RefreshLog()
{
    const LogPeriod period = LogPeriodOfText(m_filter->GetStringSelection());
    LogMessages messages;
    // The start of the period is counted back from the moment of this call, so choosing a period
    // again later moves the limit.
    if (!m_log.Read(LogPeriodStart(period, wxDateTime::Now()), messages)) {
        ShowReadError();
        return;
    }
    // AddEntry inserts at the top and keeps what is there, so the old period's text has to go
    // first. For an empty text AddEntry adds nothing, and the area stays blank.
    m_eventLog->Clear();
    m_eventLog->AddEntry(messages.DisplayText());
}

void EventLogDialog::ShowReadError()
{
    QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the logged messages");
    m_eventLog->Clear();
    m_eventLog->AddEntry(wxS("Error reading system log"));
}

void EventLogDialog::SetToolTips()
{
    m_saveAs->SetToolTip(wxS("Save the Talvek event log as a text file with \".log\" extension."));
    KeepToolTipAwayAfterClick(*m_saveAs);
    m_filter->SetToolTip(wxS("Limit the entries shown in the event log by selecting one of the options."));
    m_eventLog->SetToolTip(
        wxS("Shows you the Talvek events for the time interval selected in the Show drop-down box."));
}

void EventLogDialog::OnClose(wxCommandEvent&)
{
    DoCloseDialog();
}

void EventLogDialog::OnSaveAs(wxCommandEvent&)
{
    wxFileDialog chooser(this, wxS("Save As"), wxEmptyString, wxEmptyString, wxS("*.log"),
                         wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (chooser.ShowModal() != wxID_OK)
        return;
    wxFileName name(chooser.GetPath());
    // "notes" becomes "notes.log", while "notes.txt" keeps its own extension and needs no second
    // question.
    if (!name.HasExt()) {
        name.SetExt(wxS("log"));
        // The chooser asked about the name as given, not this one.
        if (name.FileExists() &&
            ShowMessageBoxAddingDialogAsChildToParent(
                wxString::Format(wxS("A file named \"%s\" already exists. Do you want to replace it?"),
                                 name.GetFullName()),
                wxS("Save As"), wxYES_NO | wxICON_QUESTION, this) != wxYES)
            return;
    }
    const wxString path = name.GetFullPath();
    // What is saved is the text now shown, so only the selected period, written as UTF-8. Any
    // result other than 0 is a failure, which is logged and shown.
    if (talvek::replace_file(std::string(path.fn_str()), m_eventLog->GetValue().utf8_string()) != 0) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to save the log to file %s",
               static_cast<const char*>(path.utf8_str()));
        ShowMessageBoxAddingDialogAsChildToParent(wxS("Error saving the log to file."), wxS("Error"),
                                                  wxOK | wxICON_ERROR, nullptr);
    }
}

void EventLogDialog::OnEventFilterSelected(wxCommandEvent&)
{
    RefreshLog();
}

void EventLogDialog::OnCloseButtonCaption(wxCloseEvent&)
{
    DoCloseDialog();
}

void EventLogDialog::DoCloseDialog()
{
    // A modal dialog only ends its loop here, and the caller of ShowModal still owns it. One
    // opened with Show has no such caller, so it destroys itself; Destroy delays the deletion of a
    // top-level window, which lets the running handler return first.
    if (IsModal()) {
        EndModal(wxID_OK);
        return;
    }
    Hide();
    Destroy();
}

} // namespace VP_UI

// The progress dialog: layout, the report handlers and the close.
#include "vpui/progress/progress_dialog.h"

#include <wx/button.h>
#include <wx/control.h>
#include <wx/dcclient.h>
#include <wx/sizer.h>

#include "vpui/progress/confirmation_dialog.h"
#include "vpui/progress/progress_events.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {

namespace {

// Shows a worker's reports in a label, an item line and a gauge, and closes when the worker's
// completion event arrives. The reports come through the event table on the GUI thread; m_state
// works out texts and counts, and the handlers copy them into the controls. Cancel and a close
// request only stop the worker: the completion it queues on ending leads through
// OnOperationCompleted to DoCloseDialog. Questions go through AnswerQuestion to AskUser.
constexpr int kMargin = 12; // the standard platform margin
constexpr int kGaugeRange = 1000;

} // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(ProgressDialog, wxDialog)
    wx__DECLARE_EVT0(ProcessingItemUpdateEvent, wxThreadEventHandler(ProgressDialog::OnProcessingItemUpdate))
    wx__DECLARE_EVT0(ProcessedItemUpdateEvent, wxThreadEventHandler(ProgressDialog::OnProcessedItemUpdate))
    wx__DECLARE_EVT0(ProgressUpdateEvent, wxThreadEventHandler(ProgressDialog::OnProgressUpdate))
    wx__DECLARE_EVT0(OperationChangeEvent, wxThreadEventHandler(ProgressDialog::OnOperationChange))
    wx__DECLARE_EVT0(ConfirmationEvent, wxThreadEventHandler(ProgressDialog::ConfirmationAsked))
    wx__DECLARE_EVT0(OperationCompleteEvent, wxThreadEventHandler(ProgressDialog::OnOperationCompleted))
    EVT_BUTTON(wxID_CANCEL, ProgressDialog::OnCancel)
    EVT_CLOSE(ProgressDialog::OnClose)
wxEND_EVENT_TABLE()
    // clang-format on

    ProgressDialog::ProgressDialog(wxWindow* parent, const wxString& title, const wxString& message,
                                   std::int64_t total, OperationThread* worker)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxCAPTION),
      OperationReceiver(static_cast<wxEvtHandler&>(*this)), m_state(message, total)
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->AddSpacer(12);
    m_operationLabel = new wxStaticText(this, wxID_ANY, m_state.OperationLabel());
    top->Add(m_operationLabel, 0, wxLEFT | wxRIGHT, 8);
    top->AddSpacer(12);
    m_currentItemLabel =
        new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE);
    top->Add(m_currentItemLabel, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
    top->AddSpacer(10);
    // Both labels get a font two points smaller, 9 instead of 11 for example, before
    // SetSizerAndFit measures them.
    wxFont font = m_currentItemLabel->GetFont();
    font.SetPointSize(font.GetPointSize() - 2);
    m_currentItemLabel->SetFont(font);
    m_operationLabel->SetFont(font);

    // The gauge is 40 letters wide and one high: a letter of 8 by 16 pixels gives 320 by 16. Its
    // width is also the limit for item names.
    const wxSize letter = GetTextSize("A", this);
    m_gauge = new wxGauge(this, wxID_ANY, kGaugeRange, wxDefaultPosition, wxSize(40 * letter.x, letter.y),
                          wxGA_HORIZONTAL | wxGA_SMOOTH);
    if (m_state.Pulsing())
        m_gauge->Pulse();
    else
        m_gauge->SetValue(0);
    top->Add(m_gauge, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
    top->AddSpacer(10);
    top->Add(new wxButton(this, wxID_CANCEL), 0, wxALIGN_RIGHT | wxRIGHT, 4);
    top->AddSpacer(kMargin);
    SetSizerAndFit(top);
    CenterWindowOnScreen(this);

    // Comes last, since the report handlers use the labels and the gauge. If the thread cannot
    // run, the deleted worker still queues its completion, which closes the dialog.
    StartOperationThread(worker);
}

ProgressDialog::~ProgressDialog()
{
    // Done here, while the members the handlers use still exist; ~OperationReceiver runs only
    // after they are gone.
    StopOperationThread();
}

void ProgressDialog::OnOperationChange(wxThreadEvent& event)
{
    m_operationLabel->SetLabel(
        m_state.OperationChanged(event.GetString(), event.GetInt(), event.GetExtraLong()));
    if (m_state.Pulsing()) {
        m_gauge->Pulse();
    } else {
        // Setting a value also takes the gauge out of pulse mode when the new phase has a total.
        m_gauge->SetRange(kGaugeRange);
        m_gauge->SetValue(0);
    }
}

void ProgressDialog::OnProcessedItemUpdate(wxThreadEvent& event)
{
    wxClientDC dc(m_currentItemLabel);
    // Ellipsize measures with this DC, so it needs the label's own font to cut at the right width.
    dc.SetFont(m_currentItemLabel->GetFont());
    m_currentItemLabel->SetLabel(wxControl::Ellipsize(event.GetString(), dc, wxELLIPSIZE_MIDDLE,
                                                      m_gauge->GetSize().x, wxELLIPSIZE_FLAGS_DEFAULT));
    // Tests whether there is a label at all: in pulse mode there is none, and each item report
    // moves the gauge one step instead.
    if (const auto label = m_state.ItemsProcessed(event.GetInt()))
        m_operationLabel->SetLabel(*label);
    else
        m_gauge->Pulse();
    Refresh();
}

void ProgressDialog::OnProgressUpdate(wxThreadEvent& event)
{
    // Progress comes every cycle even if unchanged, so equal values are skipped; in pulse mode a
    // value would end the pulsing.
    if (!m_state.Pulsing() && m_gauge->GetValue() != event.GetInt())
        m_gauge->SetValue(event.GetInt());
}

void ProgressDialog::OnProcessingItemUpdate(wxThreadEvent& /*event*/)
{
    m_operationLabel->SetLabel(m_state.NextAnimationStep());
}

void ProgressDialog::OnConfirmationAsked(wxThreadEvent& event)
{
    // A total of 1, or -1 in pulse mode, makes AnswerQuestion drop the two "to all" choices.
    AnswerQuestion(event, m_state.Total());
}

int ProgressDialog::AskUser(const wxString& title, const wxString& message, unsigned appearance)
{
    ConfirmationDialog dialog(this, title, message, appearance);
    return dialog.ShowModal();
}

void ProgressDialog::OnOperationCompleted(wxThreadEvent& event)
{
    if (!m_state.Pulsing()) {
        m_gauge->SetValue(m_gauge->GetRange());
        Refresh();
    }
    DoCloseDialog(event.GetInt(), event.GetString());
}

void ProgressDialog::OnClosingDialog(int /*code*/, const wxString& /*message*/) {}

void ProgressDialog::DoCloseDialog(int code, const wxString& message)
{
    StopOperationThread();
    OnClosingDialog(code, message);
    // A modal dialog hands the code to its ShowModal caller, who still owns it; otherwise Destroy
    // defers the deletion until the running handler has returned.
    if (IsModal()) {
        EndModal(code);
    } else {
        Hide();
        Destroy();
    }
}

void ProgressDialog::OnCancel(wxCommandEvent& /*event*/)
{
    // Blocks the GUI thread until the worker's next stop check lets it end.
    StopOperationThread();
}

void ProgressDialog::OnClose(wxCloseEvent& /*event*/)
{
    StopOperationThread();
}

} // namespace VP_UI

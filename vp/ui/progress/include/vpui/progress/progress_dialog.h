// The dialog that follows a worker: the operation with its count, the item
// just finished, a gauge and Cancel. It answers the worker's questions and
// closes itself when the worker has ended.
#pragma once

#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/stattext.h>

#include <cstdint>

#include "vpui/progress/operation_receiver.h"
#include "vpui/progress/progress_state.h"

namespace VP_UI {

class OperationThread;

class ProgressDialog : public wxDialog, public OperationReceiver {
  public:
    // Total -1: no total (the gauge pulses). The worker must have been
    // created (wxThread::Create); it runs from here on.
    ProgressDialog(wxWindow* parent, const wxString& title, const wxString& message, std::int64_t total,
                   OperationThread* worker);
    ~ProgressDialog() override;

    // Stops the worker, reports the result to OnClosingDialog and closes.
    void DoCloseDialog(int code, const wxString& message);

  protected:
    virtual void OnConfirmationAsked(wxThreadEvent& event);
    virtual void OnClosingDialog(int code, const wxString& message);

    int AskUser(const wxString& title, const wxString& message, unsigned appearance) override;

  private:
    void ConfirmationAsked(wxThreadEvent& event) { OnConfirmationAsked(event); }
    void OnOperationChange(wxThreadEvent& event);
    void OnProcessedItemUpdate(wxThreadEvent& event);
    void OnProgressUpdate(wxThreadEvent& event);
    void OnProcessingItemUpdate(wxThreadEvent& event);
    void OnOperationCompleted(wxThreadEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);

    ProgressState m_state;
    wxStaticText* m_operationLabel = nullptr;
    wxStaticText* m_currentItemLabel = nullptr;
    wxGauge* m_gauge = nullptr;

    wxDECLARE_EVENT_TABLE();
};

} // namespace VP_UI

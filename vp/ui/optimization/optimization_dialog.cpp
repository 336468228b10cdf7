// The optimization dialog: its layouts, the thread's start and end, and the
// engine's events.
#include "vpui/optimization/optimization_dialog.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <chrono>

#include "private/optimization_messages.h"
#include "private/summary_dialog.h"
#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_service_contract.h"
#include "vplib/vp_settings.h"
#include "vpui/shell/message_boxes.h"
#include "vpui/shell/window_helpers.h"
#include "vpui/shell/window_place.h"

namespace VP_UI {

namespace {

// Runs one engine thread and shows how it gets on. The constructor picks the working or the error
// layout; Run creates and starts the thread, whose events then arrive on the GUI thread and move
// the labels and the bar. The analysis and final reports hand over to a SummaryDialog, which
// answers through ContinueWithOptimization or Signal. Both threads share the thread reference and
// the flag for its last event, under m_threadLock. An error or the done event posts a close, and
// OnClose stops the thread and waits for it before the dialog is destroyed.
const wxString AnalyzeStageString = "Analyzing ";
const wxString OptimizeStageString = "Optimizing ";
const wxString DoneStageString = "Finished optimizing ";
const wxString kPropertiesError = "\nError getting pool properties";
// How long a stop sleeps between looks at the thread reference, in case a
// wake-up is missed.
constexpr auto kStopPoll = std::chrono::milliseconds(50);

void ShowRunFailure(wxWindow* parent, const char* what, int error)
{
    QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to %s the optimization thread, error code = %d", what,
           error);
    ShowMessageBoxAddingDialogAsChildToParent("Error executing the optimization algorithm.", "Error",
                                              wxOK | wxICON_ERROR, parent);
}

} // namespace

OptimizationThreadFactory DefaultOptimizationThreadFactory()
{
    return [](VP_POOL_HANDLE pool, const wxString& folder, wxEvtHandler* receiver, int receiverId) {
        return new VP_OPT::OptimizationThread(wxTHREAD_DETACHED, pool, folder, receiver, receiverId, nullptr);
    };
}

OptimizationDialog::OptimizationDialog(wxWindow* parent, VP_POOL_HANDLE pool, const wxString& folder,
                                       OptimizationThreadFactory factory)
    : wxDialog(parent, wxID_ANY, "Pool Optimization", wxDefaultPosition, wxDefaultSize, wxCAPTION),
      m_pool(pool), m_folder(folder), m_factory(std::move(factory))
{
    wxString error;
    wxString icon = wxART_ERROR;
    wxString mountPoint;
    if (!VP::svc_GetPoolName(m_pool, m_poolName)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the optimized pool's name");
        error = kPropertiesError;
    } else if (!VP::svc_GetPoolMountPoint(m_pool, mountPoint)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the optimized pool's mount point");
        error = kPropertiesError;
    } else {
        // A folder equal to the mount point stands for the whole pool. With pool P mounted at /p,
        // folder /p gives "pool P" and /p/a gives "folder /p/a on pool P"; the stage labels and
        // error messages build on this text.
        m_description = m_folder == mountPoint
                            ? "pool " + m_poolName
                            : wxString::Format("folder %s on pool %s", m_folder, m_poolName);
        unsigned status = VP_POOL_NOT_BUSY;
        if (!VP::svc_PoolBusyListQuery(m_pool, status)) {
            const wxScopedCharBuffer name = m_poolName.utf8_str();
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to determine if pool %s is being optimized",
                   name.data());
            // A failed query counts as not busy: it is logged but does not keep the user from
            // optimizing.
            status = VP_POOL_NOT_BUSY;
        }
        icon = wxART_INFORMATION;
        if (status == VP_POOL_BUSY_RELEASING_MEMBER)
            error = "\nYou cannot optimize the pool because a release operation is in progress on it.";
        else if (status == VP_POOL_BUSY_OPTIMIZING)
            error = "\nThis pool is already being optimized.";
        else
            MakeOptimizationLayout();
    }
    // An empty text means the optimization layout was built, so a refusal above has to set one.
    // m_error then keeps Run from starting a thread whose events would reach labels that are null.
    if (!error.empty()) {
        m_error = true;
        MakeErrorLayout(error, icon);
    }
    m_dotCounter = 0;
    if (m_operationLabel != nullptr)
        m_baseOperationText = m_operationLabel->GetLabel();

    Bind(wxEVT_BUTTON, &OptimizationDialog::OnCancel, this, wxID_CANCEL);
    Bind(wxEVT_BUTTON, &OptimizationDialog::OnCancel, this, wxID_CLOSE);
    Bind(wxEVT_CLOSE_WINDOW, &OptimizationDialog::OnClose, this);
    Bind(VP_OPT::OperationUpdateEvent, &OptimizationDialog::OnOperationUpdate, this);
    Bind(VP_OPT::ProcessingItemUpdateEvent, &OptimizationDialog::OnProcessingItemUpdate, this);
    Bind(VP_OPT::ProgressBarUpdateEvent, &OptimizationDialog::OnProgressBarUpdate, this);
    Bind(VP_OPT::AnalysisReportEvent, &OptimizationDialog::OnAnalysisReport, this);
    Bind(VP_OPT::OptimizationReportEvent, &OptimizationDialog::OnOptimizationReport, this);
    Bind(VP_OPT::OptimizationErrorEvent, &OptimizationDialog::OnOptimizationError, this);
    Bind(VP_OPT::OptimizationDoneEvent, &OptimizationDialog::OnOptimizationDone, this);
    CenterWindowOnScreen(this);
}

OptimizationDialog::~OptimizationDialog()
{
    // The ending thread uses the mutex, the condition variable and the event queue of this object,
    // so it must be gone before the members are destroyed. After OnClose this returns at once.
    DeleteOptimizationThread();
}

void OptimizationDialog::MakeOptimizationLayout()
{
    const int margin = nStandardPlatformMargin;
    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_operationLabel = new wxStaticText(this, wxID_ANY, AnalyzeStageString + m_description);
    m_percentageLabel =
        new wxStaticText(this, wxID_ANY, "99 %", wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT);
    row->Add(m_operationLabel, 1, wxALL, 4);
    row->Add(m_percentageLabel, 0, wxALL, 4);
    column->Add(row, 0, wxEXPAND | wxALL, margin);
    // Seven times the text's width: a text 60 pixels wide gives a bar of 420. OnProgressBarUpdate
    // shortens item names to the bar's width.
    const int barWidth = 7 * GetTextSize("Analyzing", nullptr).GetWidth();
    m_progressBar = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxSize(barWidth, -1),
                                wxGA_HORIZONTAL | wxGA_SMOOTH);
    column->Add(m_progressBar, 0, wxEXPAND | wxALL, margin);
    m_itemLabel =
        new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE);
    column->Add(m_itemLabel, 0, wxEXPAND | wxALL, margin);
    column->AddSpacer(4);
    auto* buttons = new wxStdDialogButtonSizer();
    buttons->AddButton(new wxButton(this, wxID_CANCEL));
    buttons->Realize();
    column->Add(buttons, 0, wxEXPAND | wxALL, 3);
    column->AddSpacer(4);
    // The width holds while the bar is hidden too, when the window is fitted again on showing.
    column->SetMinSize(wxSize(barWidth + 2 * margin, -1));
    SetSizerAndFit(column);
    m_percentageLabel->Hide();
    m_progressBar->Hide();
}

// Leaves the three labels and the bar null. The button's wxID_CLOSE reaches OnCancel, which closes
// at once because m_error is set.
void OptimizationDialog::MakeErrorLayout(const wxString& message, const wxString& icon)
{
    const int margin = nStandardPlatformMargin;
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->AddSpacer(10);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetBitmap(icon, wxART_OTHER),
                                wxDefaultPosition, wxDefaultSize, wxBORDER_NONE));
    row->Add(new wxStaticText(this, wxID_ANY, message), 0, wxLEFT, 5);
    column->Add(row, 0, wxLEFT | wxRIGHT, 10);
    column->AddSpacer(20);
    column->Add(new wxButton(this, wxID_CLOSE), 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT | wxBOTTOM,
                margin);
    SetSizerAndFit(column);
}

void OptimizationDialog::Run()
{
    if (m_error)
        return;
    VP_OPT::OptimizationThread* thread = m_factory(m_pool, m_folder, this, GetId());
    {
        // Both are set before Create, because deleting a thread that failed to start ends it
        // through the same callbacks. The lock is given up before that: ForgetOptimizationThread
        // and QueueEvent take it again, and a std::mutex must not be locked twice by one thread.
        std::lock_guard lock(m_threadLock);
        m_thread = thread;
        m_threadQueuesDone = true;
    }
    if (const wxThreadError error = thread->Create(); error != wxTHREAD_NO_ERROR) {
        ShowRunFailure(this, "create", error);
        delete thread; // its end clears the reference and closes this dialog
        return;
    }
    Show();
    // Once Run succeeds the detached thread may end and delete itself at any moment, so `thread`
    // is not touched after that; a thread that could not be run has to be deleted here.
    if (const wxThreadError error = thread->Run(); error != wxTHREAD_NO_ERROR) {
        ShowRunFailure(this, "run", error);
        delete thread;
    }
}

void OptimizationDialog::ContinueWithOptimization(bool proceed)
{
    // The lock is held during the call, so the ending thread cannot get through
    // ForgetOptimizationThread and be deleted meanwhile. A null reference means there is no thread
    // to answer, and the call does nothing.
    std::lock_guard lock(m_threadLock);
    if (m_thread != nullptr)
        m_thread->ContinueWithOptimization(proceed);
}

void OptimizationDialog::Signal()
{
    std::lock_guard lock(m_threadLock);
    if (m_thread != nullptr)
        m_thread->ReleaseOptimizationReport();
}

void OptimizationDialog::DeleteOptimizationThread()
{
    // The wait gives the lock up while it sleeps, which lets ForgetOptimizationThread and
    // QueueEvent come in and change the two conditions. Without a started thread both are already
    // false and this returns at once. On the GUI thread it holds up the event loop, so events
    // queued meanwhile are handled after the return.
    std::unique_lock lock(m_threadLock);
    if (m_thread != nullptr)
        m_thread->RequestStop();
    // The ending thread clears the reference and then queues its done event
    // here; only after both does it no longer touch this dialog.
    while (m_thread != nullptr || m_threadQueuesDone)
        m_threadGone.wait_for(lock, kStopPoll);
}

void OptimizationDialog::ForgetOptimizationThread(VP_OPT::OptimizationThread* thread)
{
    std::lock_guard lock(m_threadLock);
    if (m_thread == thread)
        m_thread = nullptr;
    m_threadGone.notify_all();
}

void OptimizationDialog::QueueEvent(wxEvent* event)
{
    // The type is read first: the base call takes the event over, and the GUI thread may handle
    // and delete it before that call returns.
    const bool done = event->GetEventType() == VP_OPT::OptimizationDoneEvent;
    wxDialog::QueueEvent(event);
    if (done) {
        // Notified under the lock: a waiting stop may free this dialog as
        // soon as the lock is released.
        std::lock_guard lock(m_threadLock);
        m_threadQueuesDone = false;
        m_threadGone.notify_all();
    }
}

void OptimizationDialog::OnCancel(wxCommandEvent&)
{
    // Before the moves (stage 0 means no stage event yet) the dialog closes directly. In the later
    // stages the thread is stopped instead, and the done event it has queued closes the dialog
    // through PostClose.
    if (m_currentStage == VP_OPT::OptimizationThread::STAGE_ANALYSIS || m_currentStage == 0 || m_error) {
        Close();
        return;
    }
    DeleteOptimizationThread();
}

void OptimizationDialog::OnClose(wxCloseEvent&)
{
    // The done event and a button may both ask; the parent hears once.
    if (m_closed)
        return;
    m_closed = true;
    // A thread waiting for the answer to the analysis is told no first, so that the stop below
    // does not wait for one that still expects a reply.
    ContinueWithOptimization(false);
    DeleteOptimizationThread();
    if (IsModal()) {
        EndModal(wxID_CLOSE);
        return;
    }
    if (wxWindow* parent = GetParent(); parent != nullptr) {
        auto* closed = new wxCommandEvent(OptimizationDialogCloseEvent, 0);
        closed->SetEventObject(this);
        parent->GetEventHandler()->QueueEvent(closed);
    }
    Hide();
    Destroy();
}

void OptimizationDialog::OnOperationUpdate(wxThreadEvent& event)
{
    m_currentStage = event.GetInt();
    wxString base;
    switch (m_currentStage) {
    case VP_OPT::OptimizationThread::STAGE_ANALYSIS:
        base = AnalyzeStageString;
        m_percentageLabel->Hide();
        m_progressBar->Show();
        m_progressBar->Pulse();
        m_itemLabel->SetLabel("Initializing analysis...");
        break;
    case VP_OPT::OptimizationThread::STAGE_OPTIMIZATION:
        base = OptimizeStageString;
        SetPercentage("0 %");
        m_progressBar->SetRange(static_cast<int>(event.GetExtraLong()));
        m_progressCount = -1; // the first item reported is the one being moved
        m_progressBar->SetValue(0);
        m_progressBar->Show();
        break;
    case VP_OPT::OptimizationThread::STAGE_DONE:
        base = DoneStageString;
        SetPercentage("100 %");
        m_progressBar->SetValue(m_progressBar->GetRange());
        m_progressBar->Show();
        break;
    default:
        wxFAIL_MSG("Incorrect string value");
        break;
    }
    m_operationLabel->SetLabel(base + m_description);
    // Kept without dots, so OnProcessingItemUpdate appends to the plain text and not to its own
    // last result.
    m_baseOperationText = m_operationLabel->GetLabel();
    m_dotCounter = 0;
    Layout();
    Refresh();
}

void OptimizationDialog::OnProcessingItemUpdate(wxThreadEvent&)
{
    // The dots count 1, 2, 3, 4 and start over: counter 3 gives 3 % 4 + 1 = 4 dots, counter 4
    // gives 1.
    m_operationLabel->SetLabel(m_baseOperationText + wxString('.', m_dotCounter % 4 + 1));
    ++m_dotCounter;
}

void OptimizationDialog::OnProgressBarUpdate(wxThreadEvent& event)
{
    wxClientDC dc(m_itemLabel);
    dc.SetFont(m_itemLabel->GetFont());
    m_itemLabel->SetLabel(
        wxControl::Ellipsize(event.GetString(), dc, wxELLIPSIZE_MIDDLE, m_progressBar->GetSize().GetWidth()));
    if (m_currentStage == VP_OPT::OptimizationThread::STAGE_OPTIMIZATION) {
        const int range = m_progressBar->GetRange();
        // Summed in 64 bits so that a large step cannot overflow, then held at the range. With
        // range 4 and steps of 1 the count goes from -1 to 0, 1 and on: the first item shows 0 %,
        // the second 25 %, the fifth 100 %.
        const long long reached = static_cast<long long>(m_progressCount) + event.GetInt();
        if (reached > range) {
            m_progressCount = range;
            m_progressBar->SetValue(range);
            SetPercentage("100 %");
        } else {
            m_progressCount = static_cast<int>(reached);
            m_progressBar->SetValue(m_progressCount);
            // Nothing scheduled is all done.
            const long long percent =
                range == 0 ? 100 : static_cast<long long>(m_progressCount) * 100 / range;
            SetPercentage(wxString::Format("%lld %%", percent));
        }
    } else if (m_currentStage == VP_OPT::OptimizationThread::STAGE_ANALYSIS) {
        m_progressBar->Pulse();
    }
    Refresh();
}

void OptimizationDialog::SetPercentage(const wxString& text)
{
    m_percentageLabel->SetLabel(text);
    m_percentageLabel->Show();
    Layout();
}

void OptimizationDialog::OnAnalysisReport(wxThreadEvent& event)
{
    // The engine's summary lives only until it is answered.
    const VP_OPT::SummaryInfo summary = *event.GetPayload<VP_OPT::SummaryInfo*>();
    // With the summary switched off and files to move, the engine goes on unasked. With no files
    // to move the dialog is shown in spite of the setting, so the user learns that there is
    // nothing to move.
    if (!VP::GetDisplayOptimizationAnalysisSetting() && summary.Files != 0) {
        ContinueWithOptimization(true);
        return;
    }
    Hide();
    auto* dialog = new SummaryDialog(this, "Optimization Analysis Summary", true, summary.ReportPath,
                                     static_cast<int>(summary.Files), static_cast<int>(summary.OtherFiles),
                                     summary.Members);
    // Both counts 0 give the information layout, whose lists and labels are null, so the filling
    // calls are skipped.
    if (summary.Files != 0 || summary.OtherFiles != 0) {
        dialog->PopulateOptimizedVolumes();
        dialog->SetOptimizedVolumesColumnsWidth();
        dialog->SetEstimatedTime(summary);
        dialog->ShowWarningMessages(summary.Warnings);
    }
    dialog->Show();
}

void OptimizationDialog::OnOptimizationReport(wxThreadEvent& event)
{
    Hide();
    // Copied through the pointer while the thread still waits; Signal, sent when the summary
    // closes, lets it go on.
    const VP_OPT::SummaryInfo summary = *event.GetPayload<VP_OPT::SummaryInfo*>();
    auto* dialog = new SummaryDialog(this, "Optimization Summary", false, summary.ReportPath,
                                     static_cast<int>(summary.Files), static_cast<int>(summary.OtherFiles),
                                     summary.Members);
    dialog->PopulateOptimizedVolumes();
    dialog->SetOptimizedVolumesColumnsWidth();
    dialog->SetStartTimeAndDurationTxt(summary.StartTime, summary.Duration);
    dialog->ShowWarningMessages(summary.Warnings);
    PlaceTopLevelWindow(dialog, {std::nullopt, this});
    dialog->Show();
}

void OptimizationDialog::OnOptimizationError(wxThreadEvent& event)
{
    ShowMessageBoxAddingDialogAsChildToParent(
        OptimizationErrorMessage(event.GetInt(), m_poolName, m_description), "Error", wxOK | wxICON_ERROR,
        this);
    // The done event may ask for a close as well; OnClose acts on the first and ignores later
    // ones.
    PostClose();
}

void OptimizationDialog::OnOptimizationDone(wxThreadEvent&)
{
    PostClose();
}

void OptimizationDialog::PostClose()
{
    // Queued and not called directly, so OnClose, which waits for the thread and destroys the
    // dialog, runs after the current handler has returned.
    auto* close = new wxCloseEvent(wxEVT_CLOSE_WINDOW, GetId());
    close->SetEventObject(this);
    GetEventHandler()->QueueEvent(close);
}

} // namespace VP_UI

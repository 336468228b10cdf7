// The receiving end of a worker: start, stop, answers and the end.
#include "vpui/progress/operation_receiver.h"

#include "qx/qx_log.h"
#include "vpui/progress/confirmation_dialog.h"
#include "vpui/progress/operation_thread.h"
#include "vpui_progress_log.h"

namespace VP_UI {

OperationReceiver::OperationReceiver(wxEvtHandler& events) : m_events(events) {}

OperationReceiver::~OperationReceiver()
{
    // The derived receiver stops its worker first, since the worker posts to
    // it; this only catches one that did not.
    StopOperationThread();
}

bool OperationReceiver::StartOperationThread(OperationThread* worker)
{
    worker->SetMasterDialog(this);
    {
        std::lock_guard lock(m_threadLock);
        m_thread = worker;
    }
    if (const wxThreadError error = worker->Run(); error != wxTHREAD_NO_ERROR) {
        VPUI_LOG(QX_LOG_ERROR, "Unable to run the operation thread, error code = %d",
                 static_cast<int>(error));
        // A detached thread that never ran is the caller's to delete; its
        // end is reported like any other.
        delete worker;
        return false;
    }
    return true;
}

OperationThread* OperationReceiver::GetOperationThread()
{
    std::lock_guard lock(m_threadLock);
    return m_thread;
}

void OperationReceiver::StopOperationThread()
{
    std::unique_lock lock(m_threadLock);
    if (m_thread == nullptr)
        return;
    // The worker cannot end while its pointer is held here: its destructor
    // takes this lock first.
    m_thread->RequestStop();
    m_threadEnded.wait(lock, [&] { return m_thread == nullptr; });
}

void OperationReceiver::OperationEnded(wxEvent* completion)
{
    std::lock_guard lock(m_threadLock);
    m_thread = nullptr;
    wxQueueEvent(&m_events, completion);
    m_threadEnded.notify_all();
}

void OperationReceiver::AnswerQuestion(const wxThreadEvent& event, std::int64_t total)
{
    {
        // A question that a stop has answered meanwhile is not shown.
        std::lock_guard lock(m_threadLock);
        if (m_thread == nullptr || !m_thread->QuestionPending())
            return;
    }
    const wxString text = event.GetString();
    const int split = text.Find('#');
    const wxString title = split == wxNOT_FOUND ? text : text.Left(split);
    const wxString message = split == wxNOT_FOUND ? wxString() : text.Mid(split + 1);
    unsigned appearance = static_cast<unsigned>(event.GetInt());
    if (total < 2)
        appearance &= ~(ConfirmationDialog::APPEARANCE_YES_TO_ALL | ConfirmationDialog::APPEARANCE_NO_TO_ALL);

    const int returnCode = AskUser(title, message, appearance);

    std::lock_guard lock(m_threadLock);
    if (m_thread != nullptr)
        m_thread->StoreAnswer(returnCode);
}

} // namespace VP_UI

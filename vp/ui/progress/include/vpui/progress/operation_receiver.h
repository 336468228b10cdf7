// The receiving end of a worker: what the progress dialog is to its worker,
// in wx base terms, so that console event loops can stand in for the dialog.
// It starts the worker, stops it, answers its questions and learns of its end.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace VP_UI {

class OperationThread;

class OperationReceiver {
  public:
    virtual ~OperationReceiver();
    OperationReceiver(const OperationReceiver&) = delete;
    OperationReceiver& operator=(const OperationReceiver&) = delete;

    // The worker, or null once it has ended.
    OperationThread* GetOperationThread();
    // Asks the worker to stop, answers a question it waits on with No, and
    // waits until its end has been reported. At once when it has ended.
    void StopOperationThread();

    // Where the worker's and the dispatcher's events go.
    wxEvtHandler& EventTarget() { return m_events; }

  protected:
    explicit OperationReceiver(wxEvtHandler& events);

    // Makes this the worker's receiver and runs it (created by the caller).
    // False when it would not run: the worker is then gone.
    bool StartOperationThread(OperationThread* worker);
    // The answer to a ConfirmationEvent: splits title and message at the
    // first "#", offers no "to All" when the total is below 2, asks with
    // AskUser and hands the answer to the worker, which then goes on.
    void AnswerQuestion(const wxThreadEvent& event, std::int64_t total);
    // Shows the question; answers a ConfirmationDialog::ReturnCode.
    virtual int AskUser(const wxString& title, const wxString& message, unsigned appearance) = 0;

  private:
    friend class OperationThread;
    // From the worker's destructor: forgets the worker and queues its
    // completion in one hold of the thread lock, so that a receiver freed
    // as soon as the wait in StopOperationThread ends is never touched again.
    void OperationEnded(wxEvent* completion);

    wxEvtHandler& m_events;
    std::mutex m_threadLock;
    std::condition_variable m_threadEnded;
    OperationThread* m_thread = nullptr;
};

} // namespace VP_UI

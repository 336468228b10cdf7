// The worker of a long file operation: a detached wxThread that never
// touches a window. It counts finished items, stores its progress and asks
// questions; its update dispatcher turns the counters into events for the
// receiver (the progress dialog) at a fixed pace.
#pragma once

#include <wx/event.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "qx/qx_periodic_thread.h"

namespace VP_UI {

class OperationReceiver;

class OperationThread : public wxThread {
  public:
    enum ConfirmationFlags : unsigned {
        CONFIRM_YES_TO_ALL = 1,
        CONFIRM_NO_TO_ALL = 2,
        CONFIRM_QUESTION_ICON = 4,
    };

    // The dispatcher's pace: one item and one progress report per period,
    // an animation step every divisor-th period.
    static constexpr std::uint32_t kUpdatePeriodMs = 120;

    // GUI thread: a detached thread whose dispatcher runs from now on (it
    // sends nothing until a receiver is set).
    OperationThread();
    // Runs on the worker thread after Entry: stops the dispatcher, then
    // tells the receiver (see OperationReceiver).
    ~OperationThread() override;

    // A stop was asked for (any thread).
    bool TestDestroy() override;

    // Asks the receiver's user and waits for the answer; without a receiver
    // the last answer at once. A stop, before or while asking, answers No.
    // The title must not contain "#".
    virtual bool ProceedWithOperation(const wxString& title, const wxString& message, unsigned flags);

    // Called only by the receiver, before the worker runs.
    void SetMasterDialog(OperationReceiver* receiver);
    // A receiver can show questions (and reports): false for a headless run.
    bool HasMasterDialog() const { return m_receiver.load() != nullptr; }

    void NotifyDialogAboutProgress(int thousandths);
    void NotifyDialogAboutCurrentObject(const wxString& item);
    void NotifyDialogAboutOperationChange(const wxString& text, int total, int done);
    void AddProcessedItem(const wxString& item);

    // The dispatcher's three steps, one cycle's worth each.
    void SendUpdateEventForProcessedObjects();
    void SendUpdateEventForProgress();
    void SendUpdateEventForProcessingObject();

    int resultCode = 0;
    wxString resultMessage;
    // The last answer (true: proceed) and whether to ask again; written by
    // the receiver while the worker waits for it.
    bool answer = true;
    bool askAgain = true;

  protected:
    // A worker with another dispatcher period; 0: no dispatcher (tests call
    // its steps themselves).
    explicit OperationThread(std::uint32_t updatePeriodMs);

    // A question of a subclass's own through the same hand-off: queues
    // `event` to the receiver and waits until StoreOwnAnswer. False when a
    // stop came before or while waiting (nobody answers then) and without a
    // receiver; the event is then not sent or its answer ignored.
    bool AskOwnQuestion(wxEvent* event);
    // GUI thread: `store` writes the answer under the confirmation mutex and
    // the worker goes on; nothing when no question waits.
    void StoreOwnAnswer(const std::function<void()>& store);
    // A notice of a subclass's own for the receiver, queued without waiting;
    // dropped without a receiver.
    void PostToReceiver(std::unique_ptr<wxEvent> event);

  private:
    friend class OperationReceiver;

    // Receiver side, under the receiver's thread lock.
    void RequestStop();
    bool QuestionPending();
    void StoreAnswer(int returnCode);

    bool InitializeUpdateEventsDispatching(std::uint32_t periodMs);
    void DeinitializeUpdateEventsDispatching();
    void Post(wxEvent* event);

    std::atomic<OperationReceiver*> m_receiver{nullptr};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_progress{0};

    std::mutex m_itemsMutex;
    wxString m_lastItem;
    int m_itemCount = 0;

    std::mutex m_confirmationMutex;
    std::condition_variable m_confirmation;
    bool m_questionPending = false;
    bool m_answered = false;

    talvek::qx::threads::DispatcherSlot m_dispatcher;
};

} // namespace VP_UI

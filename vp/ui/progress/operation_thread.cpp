// The worker's side of the framework: counters, the update dispatcher, the
// question hand-off and the end.
#include "vpui/progress/operation_thread.h"

#include <utility>

#include "qx/qx_log.h"
#include "qx/qx_periodic_thread.h"
#include "vpui/progress/confirmation_dialog.h"
#include "vpui/progress/operation_receiver.h"
#include "vpui/progress/progress_events.h"
#include "vpui_progress_log.h"

namespace VP_UI {

using talvek::qx::threads::UpdateDispatcher;

// Lets an operation on a detached thread report to a receiver on the GUI side and put questions to
// it. The worker only stores item names and progress; a dispatcher thread turns them into events
// cycle by cycle, so a fast operation does not flood the event queue. Phase changes and questions
// are posted at once, and a question blocks the worker until StoreAnswer, StoreOwnAnswer or
// RequestStop releases it. m_itemsMutex guards the item count and m_confirmationMutex the question
// flags. The destructor joins the dispatcher and then hands over the completion event.
OperationThread::OperationThread() : OperationThread(kUpdatePeriodMs) {}

OperationThread::OperationThread(std::uint32_t updatePeriodMs) : wxThread(wxTHREAD_DETACHED)
{
    // With a period of 0 there is no dispatcher: item, progress and animation reports then go out
    // only when the SendUpdateEvent methods are called directly.
    if (updatePeriodMs != 0)
        (void)InitializeUpdateEventsDispatching(updatePeriodMs);
}

bool OperationThread::InitializeUpdateEventsDispatching(std::uint32_t periodMs)
{
    // The steps capture this and can run before SetMasterDialog has been called, so each Send
    // method has to check for a receiver itself.
    auto dispatcher = std::make_unique<UpdateDispatcher>(
        periodMs, UpdateDispatcher::DivisorForPeriod(periodMs),
        UpdateDispatcher::Steps{[this] {
                                    SendUpdateEventForProcessedObjects();
                                    SendUpdateEventForProgress();
                                },
                                [this] { SendUpdateEventForProcessingObject(); },
                                [this] { return m_stop.load(); }});
    // The operation runs without item, progress and animation reports when
    // the dispatcher cannot start; changes, questions and the end still work.
    if (const int error = dispatcher->Start(); error != 0) {
        VPUI_LOG(QX_LOG_ERROR, "Unable to run the update events dispatch thread, error code = %d", error);
        return false;
    }
    m_dispatcher.Set(std::move(dispatcher));
    return true;
}

void OperationThread::DeinitializeUpdateEventsDispatching()
{
    // A join: everything the dispatcher posted is queued before the end.
    m_dispatcher.Stop();
}

OperationThread::~OperationThread()
{
    // Goes first because the steps use this object's mutex and counters, and because a report
    // queued behind the completion would reach a dialog that is already closing.
    DeinitializeUpdateEventsDispatching();
    if (OperationReceiver* receiver = m_receiver.load()) {
        auto* completion = new wxThreadEvent(OperationCompleteEvent, 0);
        completion->SetInt(resultCode);
        completion->SetString(resultMessage.Clone());
        // The last use of the receiver: once OperationEnded has cleared its thread pointer, a
        // waiting StopOperationThread returns and the receiver may be destroyed.
        receiver->OperationEnded(completion);
    }
}

bool OperationThread::TestDestroy()
{
    // wx answers its own flag only on the thread itself.
    return m_stop.load() || (wxThread::This() == this && wxThread::TestDestroy());
}

void OperationThread::SetMasterDialog(OperationReceiver* receiver)
{
    m_receiver.store(receiver);
}

void OperationThread::Post(wxEvent* event)
{
    wxQueueEvent(&m_receiver.load()->EventTarget(), event);
}

void OperationThread::PostToReceiver(std::unique_ptr<wxEvent> event)
{
    // Without a receiver the event stays with the unique_ptr and is deleted on return.
    if (m_receiver.load() != nullptr)
        Post(event.release());
}

void OperationThread::NotifyDialogAboutProgress(int thousandths)
{
    if (m_receiver.load() != nullptr)
        m_progress.store(thousandths, std::memory_order_relaxed);
}

void OperationThread::NotifyDialogAboutCurrentObject(const wxString& item)
{
    if (m_receiver.load() != nullptr)
        AddProcessedItem(item);
}

void OperationThread::AddProcessedItem(const wxString& item)
{
    std::lock_guard lock(m_itemsMutex);
    // Only the newest name is kept, with a count: 10000 items between two cycles become one report
    // with the last name and 10000.
    m_lastItem = item;
    ++m_itemCount;
}

void OperationThread::NotifyDialogAboutOperationChange(const wxString& text, int total, int done)
{
    if (m_receiver.load() == nullptr)
        return;
    auto* event = new wxThreadEvent(OperationChangeEvent, 0);
    // Clone makes a deep copy, so the worker and the GUI thread share no string data.
    event->SetString(text.Clone());
    event->SetInt(total);
    event->SetExtraLong(done);
    // Posted under the items mutex: items of the old phase are either
    // reported before the change or not at all.
    std::lock_guard lock(m_itemsMutex);
    m_itemCount = 0;
    Post(event);
}

void OperationThread::SendUpdateEventForProcessedObjects()
{
    if (m_receiver.load() == nullptr)
        return;
    std::lock_guard lock(m_itemsMutex);
    if (m_itemCount > 0) {
        auto* event = new wxThreadEvent(ProcessedItemUpdateEvent, 0);
        event->SetString(m_lastItem.Clone());
        event->SetInt(m_itemCount);
        Post(event);
        // Zeroed under the same lock as the read, so an item added meanwhile counts for the next
        // report and none is counted twice.
        m_itemCount = 0;
    }
}

void OperationThread::SendUpdateEventForProgress()
{
    if (m_receiver.load() == nullptr)
        return;
    auto* event = new wxThreadEvent(ProgressUpdateEvent, 0);
    event->SetInt(m_progress.load(std::memory_order_relaxed));
    Post(event);
}

void OperationThread::SendUpdateEventForProcessingObject()
{
    if (m_receiver.load() == nullptr)
        return;
    Post(new wxThreadEvent(ProcessingItemUpdateEvent, 0));
}

bool OperationThread::ProceedWithOperation(const wxString& title, const wxString& message, unsigned flags)
{
    if (m_receiver.load() == nullptr)
        return answer;
    unsigned appearance = ConfirmationDialog::APPEARANCE_YES | ConfirmationDialog::APPEARANCE_NO;
    if (flags & CONFIRM_YES_TO_ALL)
        appearance |= ConfirmationDialog::APPEARANCE_YES_TO_ALL;
    if (flags & CONFIRM_NO_TO_ALL)
        appearance |= ConfirmationDialog::APPEARANCE_NO_TO_ALL;
    if (flags & CONFIRM_QUESTION_ICON)
        appearance |= ConfirmationDialog::APPEARANCE_QUESTION_ICON;

    std::unique_lock lock(m_confirmationMutex);
    if (m_stop.load()) {
        // Nobody would answer after a stop: it is a No.
        answer = false;
        return answer;
    }
    auto* event = new wxThreadEvent(ConfirmationEvent, 0);
    event->SetString(title + "#" + message);
    event->SetInt(static_cast<int>(appearance));
    m_questionPending = true;
    m_answered = false;
    Post(event);
    // The mutex is held from setting the flags until this wait releases it, so an answer cannot
    // slip in before the worker listens.
    m_confirmation.wait(lock, [&] { return m_answered; });
    m_questionPending = false;
    return answer;
}

bool OperationThread::AskOwnQuestion(wxEvent* event)
{
    // Takes ownership at once, so the early returns delete the event; release() passes it to the
    // queue only when it is really posted.
    std::unique_ptr<wxEvent> owned(event);
    if (m_receiver.load() == nullptr)
        return false;
    std::unique_lock lock(m_confirmationMutex);
    if (m_stop.load())
        return false;
    m_questionPending = true;
    m_answered = false;
    Post(owned.release());
    m_confirmation.wait(lock, [&] { return m_answered; });
    m_questionPending = false;
    // False also when a stop arrived after a stored answer, so the caller must not use the answer
    // then.
    return !m_stop.load();
}

void OperationThread::StoreOwnAnswer(const std::function<void()>& store)
{
    std::lock_guard lock(m_confirmationMutex);
    if (!m_questionPending || m_answered)
        return;
    // Runs under the mutex while the worker still waits, so what it writes is visible to the
    // worker when it wakes.
    store();
    m_answered = true;
    m_confirmation.notify_all();
}

void OperationThread::RequestStop()
{
    // Set before the mutex is taken: a question either sees the flag and is never posted, or is
    // already pending and is answered below. With the order reversed, one could be posted in
    // between and wait forever.
    m_stop.store(true);
    {
        std::lock_guard lock(m_confirmationMutex);
        if (m_questionPending && !m_answered) {
            // The GUI thread is about to wait for this worker: it cannot
            // show the question any more.
            askAgain = true;
            answer = false;
            m_answered = true;
            m_confirmation.notify_all();
        }
    }
    m_dispatcher.Wake();
}

bool OperationThread::QuestionPending()
{
    std::lock_guard lock(m_confirmationMutex);
    return m_questionPending && !m_answered;
}

void OperationThread::StoreAnswer(int returnCode)
{
    std::lock_guard lock(m_confirmationMutex);
    // Drops an answer that comes after a stop has already given its No.
    if (!m_questionPending || m_answered)
        return;
    switch (returnCode) {
    case ConfirmationDialog::RETURN_YES:
        askAgain = true;
        answer = true;
        break;
    case ConfirmationDialog::RETURN_NO:
        askAgain = true;
        answer = false;
        break;
    case ConfirmationDialog::RETURN_YES_TO_ALL:
        askAgain = false;
        answer = true;
        break;
    case ConfirmationDialog::RETURN_NO_TO_ALL:
        askAgain = false;
        answer = false;
        break;
    default:
        wxFAIL_MSG("Incorrect value returned from ConfirmationDialog");
        break;
    }
    // Reached for an unknown code too: askAgain and answer keep their values, but the worker is
    // still released.
    m_answered = true;
    m_confirmation.notify_all();
}

} // namespace VP_UI

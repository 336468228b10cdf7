// The mount and dismount worker and its question rendezvous.
#include "vpui/pool_mount/pool_mount_thread.h"

#include <wx/log.h>

#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_user_log_lines.h"
#include "vpui/pool_mount/pool_mount_threads.h"

namespace VP_UI {

// Runs one mount or dismount on a detached thread and reports to the owner through queued events.
// Entry starts the loop; each question passes through AskForConfirmation, which queues a
// ConfirmMountEvent and blocks in the rendezvous until an answer or Abandon wakes it. Worker and
// payload share the rendezvous, so either may go first. The finished event is queued before the
// destructor takes the pool out of the map.
wxDEFINE_EVENT(ConfirmMountEvent, MountEvent);
wxDEFINE_EVENT(MountFinishedEvent, MountEvent);

MountEvent::MountEvent(wxEventType type, std::unique_ptr<wxClientData> payload)
    : wxEvent(0, type), m_payload(std::move(payload))
{
}

wxEvent* MountEvent::Clone() const
{
    // wxQueueEvent delivers the event object itself, so the payload arrives; wxPostEvent would
    // queue a clone and lose it.
    return new MountEvent(GetEventType(), nullptr);
}

bool MountQuestionRendezvous::Ask(const std::function<void(std::uint64_t number)>& post)
{
    std::unique_lock<std::mutex> hold(m_lock);
    if (m_abandoned)
        return false;
    // Numbers start at 1, so the initial m_answerTo of 0 matches no question.
    const std::uint64_t number = ++m_asked;
    // This may only queue: an Answer from inside it, even through a payload's destructor, would
    // lock m_lock a second time on this thread.
    post(number);
    m_answered.wait(hold, [&] { return m_abandoned || m_answerTo == number; });
    // Abandon wins even over a Yes that came before the worker woke.
    return !m_abandoned && m_answer;
}

void MountQuestionRendezvous::Answer(std::uint64_t number, bool yes)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // The first answer counts. With question 2 waiting, an answer to 1 is dropped, and so is a
        // second answer to 2.
        if (number != m_asked || m_answerTo == number)
            return;
        m_answer = yes;
        m_answerTo = number;
    }
    m_answered.notify_all();
}

void MountQuestionRendezvous::Abandon()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Never reset, so later questions return No without being posted.
        m_abandoned = true;
    }
    m_answered.notify_all();
}

ConfirmMountData::ConfirmMountData(std::shared_ptr<MountQuestionRendezvous> rendezvous, std::uint64_t number,
                                   const MountQuestion& question)
    : m_rendezvous(std::move(rendezvous)), m_number(number), m_question(question)
{
}

ConfirmMountData::~ConfirmMountData()
{
    Answer(false);
}

void ConfirmMountData::Answer(bool yes)
{
    if (m_rendezvous)
        m_rendezvous->Answer(m_number, yes);
    // Released only after the call, as this may be the last reference; the destructor's No then
    // does nothing.
    m_rendezvous.reset();
}

MountService& ClientMountService()
{
    struct Client final : MountService {
        bool Mount(void* pool, unsigned flags, qx_result& result) override
        {
            return VP::svc_MountPool(pool, flags, &result);
        }
        bool Unmount(void* pool, unsigned flags, qx_result& result) override
        {
            return VP::svc_UnmountPool(pool, flags, &result);
        }
        void LogDismountFailure(void* pool, qx_result refused) override
        {
            wxString name;
            const std::string shown = VP::svc_GetPoolName(pool, name) ? VP::BytesFromPath(name)
                                                                      : std::string("<Unknown Pool Name>");
            vp_LogPoolDismountFailure(QX_LOG_CAT_MAIN, "UnmountPool", shown.c_str(), refused);
        }
    };
    static Client client;
    return client;
}

PoolMountThread::PoolMountThread(wxEvtHandler& owner, PoolMountThreads& threads, void* pool,
                                 MountOperation operation, MountService& service)
    : wxThread(wxTHREAD_DETACHED), m_owner(owner), m_threads(threads), m_pool(pool), m_operation(operation),
      m_service(service)
{
}

PoolMountThread::~PoolMountThread()
{
    // Remove waits for the map's lock, so an AbandonQuestions in progress finishes before the
    // members go. Afterwards the map itself may be gone, so nothing may use it here.
    m_threads.Remove(m_pool);
}

wxThread::ExitCode PoolMountThread::Entry()
{
    wxLogNull quiet;
    qx_result result = 0;
    bool success = false;
    switch (m_operation) {
    case MountOperation::kMount:
        success = MountPool(result);
        break;
    case MountOperation::kDismount:
        success = UnmountPool(result);
        break;
    default:
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Incorrect operation type: %d", static_cast<int>(m_operation));
        // Success stays false, and the owner still gets its finished event.
        result = qx_error(QX_CODE_INVALID_ARGUMENT);
        break;
    }
    // The owner must exist until this is queued; waiting for the pool's entry to leave the map
    // ensures that.
    wxQueueEvent(&m_owner, new MountEvent(MountFinishedEvent, std::make_unique<MountFinishedData>(
                                                                  m_pool, success, result, m_operation)));
    return nullptr;
}

bool PoolMountThread::MountPool(qx_result& result)
{
    const bool ok = RunMountLoop(
        MountOperation::kMount,
        [this](unsigned flags, qx_result& r) { return m_service.Mount(m_pool, flags, r); },
        [this](const MountQuestion& q) { return AskForConfirmation(q); }, result);
    // A No from the user comes back as ok and logs no warning.
    if (!ok)
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to mount pool %p Result is %_r (%_z)", m_pool,
               &result, &result);
    return ok;
}

bool PoolMountThread::UnmountPool(qx_result& result)
{
    // Keeps the last refusal, because the loop overwrites result with a success code when the user
    // says No.
    qx_result refused = 0;
    const bool ok = RunMountLoop(
        MountOperation::kDismount,
        [&](unsigned flags, qx_result& r) {
            const bool done = m_service.Unmount(m_pool, flags, r);
            if (!done)
                refused = r;
            return done;
        },
        [this](const MountQuestion& q) { return AskForConfirmation(q); }, result);
    // Tests the outcome, not refused, which is also set when a forced second call succeeded.
    if (MountLoopDeclinedDismount(MountOperation::kDismount, ok, result))
        m_service.LogDismountFailure(m_pool, refused);
    return ok;
}

bool PoolMountThread::AskForConfirmation(const MountQuestion& question)
{
    return m_rendezvous->Ask([&](std::uint64_t number) {
        wxQueueEvent(&m_owner, new MountEvent(ConfirmMountEvent, std::make_unique<ConfirmMountData>(
                                                                     m_rendezvous, number, question)));
    });
}

} // namespace VP_UI

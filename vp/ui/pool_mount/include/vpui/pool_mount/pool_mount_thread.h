// The worker that mounts or dismounts one pool. It runs the loop of
// pool_mount_loops.h against the service; a question goes to the owner as a
// queued ConfirmMountEvent and the worker waits for the answer; the end goes
// to the owner as a queued MountFinishedEvent. The worker touches no window.
#pragma once

#include <wx/clntdata.h>
#include <wx/event.h>
#include <wx/thread.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "vpui/pool_mount/pool_mount_loops.h"

namespace VP_UI {

class PoolMountThreads;

// One question at a time between a worker and the main thread. An answer
// is taken only for the question it was given to; once abandoned (the
// owner goes), the waiting question and every later one are answered No.
class MountQuestionRendezvous {
  public:
    // Worker: `post` hands the question (numbered `number`) to the main
    // thread; called with the lock held, so no answer can come before the
    // wait. Answers the user's answer.
    bool Ask(const std::function<void(std::uint64_t number)>& post);
    // Main thread.
    void Answer(std::uint64_t number, bool yes);
    void Abandon();

  private:
    std::mutex m_lock;
    std::condition_variable m_answered;
    std::uint64_t m_asked = 0;    // the number of the question waiting
    std::uint64_t m_answerTo = 0; // the question the answer belongs to
    bool m_answer = false;
    bool m_abandoned = false;
};

// The payload of ConfirmMountEvent. Deleted unanswered (the event never
// handled), it answers No, so the worker never waits for nobody.
class ConfirmMountData : public wxClientData {
  public:
    ConfirmMountData(std::shared_ptr<MountQuestionRendezvous> rendezvous, std::uint64_t number,
                     const MountQuestion& question);
    ~ConfirmMountData() override;
    // Main thread: the answer, once.
    void Answer(bool yes);
    const MountQuestion& Question() const { return m_question; }

  private:
    std::shared_ptr<MountQuestionRendezvous> m_rendezvous;
    std::uint64_t m_number;
    MountQuestion m_question;
};

// The payload of MountFinishedEvent.
struct MountFinishedData : wxClientData {
    MountFinishedData(void* pool_, bool success_, qx_result result_, MountOperation operation_)
        : pool(pool_), success(success_), result(result_), operation(operation_)
    {
    }
    void* pool;
    bool success;
    qx_result result;
    MountOperation operation;
};

// The worker's events (id 0), wx base only. Each owns its payload until a
// handler takes it, so an event dropped unhandled takes its payload with it.
class MountEvent : public wxEvent {
  public:
    MountEvent(wxEventType type, std::unique_ptr<wxClientData> payload);
    // A copy carries no payload: there is one owner.
    wxEvent* Clone() const override;
    wxEventCategory GetEventCategory() const override { return wxEVT_CATEGORY_THREAD; }
    // The payload, once; null when taken already or of another kind.
    template <class T> std::unique_ptr<T> Take()
    {
        if (dynamic_cast<T*>(m_payload.get()) == nullptr)
            return nullptr;
        return std::unique_ptr<T>(static_cast<T*>(m_payload.release()));
    }

  private:
    std::unique_ptr<wxClientData> m_payload;
};

wxDECLARE_EVENT(ConfirmMountEvent, MountEvent);
wxDECLARE_EVENT(MountFinishedEvent, MountEvent);

// What the worker asks of the service (any thread).
class MountService {
  public:
    virtual ~MountService() = default;
    virtual bool Mount(void* pool, unsigned flags, qx_result& result) = 0;
    virtual bool Unmount(void* pool, unsigned flags, qx_result& result) = 0;
    // The user log's line of a dismount refused with `refused` that the user
    // declined to force: the pool stays mounted.
    virtual void LogDismountFailure(void* pool, qx_result refused) = 0;
};
// The client API's.
MountService& ClientMountService();

class PoolMountThread : public wxThread {
  public:
    // Main thread. Detached: once run, it deletes itself when it ends, and
    // its destructor removes the pool's entry from `threads`.
    PoolMountThread(wxEvtHandler& owner, PoolMountThreads& threads, void* pool, MountOperation operation,
                    MountService& service = ClientMountService());
    ~PoolMountThread() override;

    // Main thread, under the map's lock (the thread is then still there):
    // the owner goes; questions are answered No.
    void AbandonQuestions() { m_rendezvous->Abandon(); }

  protected:
    ExitCode Entry() override;

  private:
    bool MountPool(qx_result& result);
    bool UnmountPool(qx_result& result);
    bool AskForConfirmation(const MountQuestion& question);

    wxEvtHandler& m_owner;
    PoolMountThreads& m_threads;
    void* m_pool;
    MountOperation m_operation;
    MountService& m_service;
    std::shared_ptr<MountQuestionRendezvous> m_rendezvous = std::make_shared<MountQuestionRendezvous>();
};

} // namespace VP_UI

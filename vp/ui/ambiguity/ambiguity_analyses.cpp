// The map of running analyses and the stored statuses.
#include "vpui/ambiguity/ambiguity_analyses.h"

#include <memory>

#include "qx/qx_log.h"
#include "vplib/vp_service_contract.h"

namespace VP_UI {

// Carries a worker's result to OnCompleted: the pool as payload, the status as the event's integer
// and the report as its string.
wxDEFINE_EVENT(AmbiguityAnalysisCompletedEvent, wxThreadEvent);

AmbiguityAnalyses::AmbiguityAnalyses(wxEvtHandler& events, AmbiguityService& service)
    : m_events(events), m_service(service)
{
}

// Workers call back into this object through ThreadEnded, so it must outlive them. Cancelling
// first keeps the wait from lasting as long as the analyses would.
AmbiguityAnalyses::~AmbiguityAnalyses()
{
    CancelAll();
    WaitForAll();
}

// Replaces a run of the same pool: the old worker is told to stop but not waited for, so for a
// while both may be in m_live while m_threads points to the new one.
bool AmbiguityAnalyses::Start(void* pool)
{
    if (!Stop(pool))
        return false;
    auto thread = std::make_unique<AmbiguitiesAnalysisThread>(*this);
    {
        // Registered before Run, since a worker that ended at once would otherwise call
        // ThreadEnded first and leave a dangling pointer behind.
        std::lock_guard<std::mutex> lock(m_lock);
        m_threads[pool] = thread.get();
        m_live.insert(thread.get());
    }
    // Until it runs, the worker is ours: its destructor removes the entry.
    if (!thread->Init(pool))
        return false;
    {
        std::lock_guard<std::mutex> lock(m_statusLock);
        unsigned status = 0;
        wxString report;
        // The earlier report is written back unchanged beside the new status, because Stop works
        // out the settled status from it.
        if (!m_service.GetStatus(pool, status, report) ||
            !m_service.SetStatus(pool, VP_AMBIGUITY_CHECK_IN_PROGRESS, report))
            return false;
        m_statusChanged = true;
    }
    if (const wxThreadError error = thread->Run(); error != wxTHREAD_NO_ERROR) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to create the ambiguity check thread, error code = %d",
               static_cast<int>(error));
        return false;
    }
    thread.release(); // wx deletes a detached thread when it ends
    return true;
}

// Returns true without touching the status when the pool has no worker. The entry stays until
// ThreadEnded, so IsInProgress can still be true afterwards. m_lock is released before
// m_statusLock is taken; no method here holds both.
bool AmbiguityAnalyses::Stop(void* pool)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto entry = m_threads.find(pool);
        if (entry == m_threads.end())
            return true;
        // A request only: the worker ends at its next check.
        entry->second->Delete();
    }
    std::lock_guard<std::mutex> lock(m_statusLock);
    unsigned status = 0;
    wxString report;
    if (!m_service.GetStatus(pool, status, report))
        return false;
    // In progress has overwritten the previous status, so the kept report decides: empty gives
    // none found, any text gives found.
    if (!m_service.SetStatus(pool, report.empty() ? VP_AMBIGUITY_CHECK_NONE_FOUND : VP_AMBIGUITY_CHECK_FOUND,
                             report))
        return false;
    m_statusChanged = true;
    return true;
}

bool AmbiguityAnalyses::UpdateIfNeeded(void* pool)
{
    // A running analysis is started afresh. Otherwise a pool with 0 or 1 members is settled as
    // none found, and one with 2 or more keeps its stored status.
    if (IsInProgress(pool))
        return Start(pool);
    unsigned count = 0;
    if (!m_service.CountMembers(pool, count)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the number of members of pool %p", pool);
        return false;
    }
    if (count < 2)
        SetAmbiguityCheckStatus(pool, VP_AMBIGUITY_CHECK_NONE_FOUND);
    return true;
}

bool AmbiguityAnalyses::IsInProgress(void* pool) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_threads.count(pool) != 0;
}

bool AmbiguityAnalyses::SetAmbiguityCheckStatus(void* pool, int status)
{
    // Both ends are accepted. The comparison is signed so that a negative value is rejected before
    // the cast to unsigned could make it huge.
    if (status < static_cast<int>(VP_AMBIGUITY_CHECK_NONE_FOUND) ||
        status > static_cast<int>(VP_AMBIGUITY_CHECK_IN_PROGRESS)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unexpected ambiguity check status status - %d", status);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_statusLock);
    unsigned stored = 0;
    wxString report;
    if (!m_service.GetStatus(pool, stored, report)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get ambiguity check status for pool %p", pool);
        return false;
    }
    if (!m_service.SetStatus(pool, static_cast<unsigned>(status), report)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to set ambiguity check status for pool %p", pool);
        return false;
    }
    m_statusChanged = true;
    return true;
}

void AmbiguityAnalyses::ResumeInterrupted()
{
    void* pool = nullptr;
    for (;;) {
        // The pool just handled is passed back in to get the next one, starting from null; null
        // coming back ends the loop.
        if (!m_service.NextPool(&pool)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to iterate through the loaded pools");
            return;
        }
        if (pool == nullptr)
            return;
        unsigned status = 0;
        wxString report;
        if (!m_service.GetStatus(pool, status, report)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the ambiguity check status of the pool");
            continue;
        }
        // m_statusLock must not be held here, as Start locks it itself and std::mutex is not
        // recursive.
        if (status == VP_AMBIGUITY_CHECK_IN_PROGRESS && !Start(pool))
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to start ambiguity analysis of the pool");
    }
}

void AmbiguityAnalyses::CancelAll()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Walks m_live rather than m_threads, which no longer lists replaced workers. Holding m_lock
    // keeps ThreadEnded from changing the set during the loop.
    for (AmbiguitiesAnalysisThread* thread : m_live)
        thread->Delete();
}

void AmbiguityAnalyses::WaitForAll()
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_ended.wait(lock, [this] { return m_live.empty(); });
}

void AmbiguityAnalyses::OnCompleted(const wxThreadEvent& event)
{
    void* pool = event.GetPayload<void*>();
    {
        std::lock_guard<std::mutex> lock(m_statusLock);
        if (!m_service.SetStatus(pool, static_cast<unsigned>(event.GetInt()), event.GetString()))
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to set ambiguity check status for pool %p", pool);
    }
    m_statusChanged = true;
}

std::vector<void*> AmbiguityAnalyses::Running() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<void*> pools;
    for (const auto& entry : m_threads)
        pools.push_back(entry.first);
    return pools;
}

void AmbiguityAnalyses::ThreadEnded(void* pool, AmbiguitiesAnalysisThread* thread)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto entry = m_threads.find(pool);
    // A replaced worker may end after its successor was registered under the same pool; comparing
    // pointers keeps the successor's entry.
    if (entry != m_threads.end() && entry->second == thread)
        m_threads.erase(entry);
    m_live.erase(thread);
    // Notifying under m_lock keeps WaitForAll from returning, and the destructor from destroying
    // m_ended, before this call is done.
    m_ended.notify_all();
}

} // namespace VP_UI

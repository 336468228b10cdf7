// The optimization thread's companions: a periodic loop whose sleep is a
// condition wait that a stop ends at once.
#include "vpopt_thread_companions.h"

#include <chrono>

#include "vpopt/vpopt_optimization_thread.h"
#include "vpopt_thread_services.h"

namespace VP_OPT {

CompanionThread::CompanionThread(std::uint32_t periodMs)
    : wxThread(wxTHREAD_JOINABLE), m_periodMs(periodMs), m_condition(m_mutex)
{
}

wxThreadError CompanionThread::Start(bool& failedInRun)
{
    failedInRun = false;
    wxThreadError error = Create();
    if (error != wxTHREAD_NO_ERROR)
        return error;
    error = Run();
    if (error != wxTHREAD_NO_ERROR) {
        failedInRun = true;
        Delete(); // a created thread that never ran still has to end
    }
    return error;
}

void CompanionThread::Wake()
{
    wxMutexLocker lock(m_mutex);
    m_woken = true;
    m_condition.Broadcast();
}

void CompanionThread::Stop()
{
    {
        wxMutexLocker lock(m_mutex);
        m_stop = true;
        m_condition.Broadcast();
    }
    Wait();
}

bool CompanionThread::TestDestroy()
{
    {
        wxMutexLocker lock(m_mutex);
        if (m_stop)
            return true;
    }
    return OwnerStopped() || wxThread::TestDestroy();
}

void CompanionThread::Sleep()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_periodMs);
    wxMutexLocker lock(m_mutex);
    while (!m_stop && !m_woken) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        (void)m_condition.WaitTimeout(static_cast<unsigned long>(left.count()));
    }
    m_woken = false;
}

wxThread::ExitCode CompanionThread::Entry()
{
    for (std::uint64_t tick = 1;; ++tick) {
        Tick(tick); // at least once: the first heartbeat follows the mark at once
        Sleep();
        if (TestDestroy())
            break;
    }
    return nullptr;
}

UpdateEventsDispatchThread::UpdateEventsDispatchThread(OptimizationThread& owner, std::uint32_t periodMs,
                                                       std::shared_ptr<std::atomic<bool>> stopRequest)
    : CompanionThread(periodMs), m_owner(owner), m_everyNth(periodMs <= 1000 ? 1000 / periodMs : 1),
      m_stopRequest(std::move(stopRequest))
{
}

void UpdateEventsDispatchThread::Tick(std::uint64_t tick)
{
    wxString item;
    int count = 0;
    m_owner.GetProcessedItemsInfo(item, count);
    if (count > 0)
        m_owner.SendUpdateObjectEventToDialog(item, count);
    if (tick % m_everyNth == 0)
        m_owner.SendUpdateEventToDialogForProcessingItem();
}

bool UpdateEventsDispatchThread::OwnerStopped() const
{
    return m_stopRequest->load(std::memory_order_relaxed);
}

OptimizationHeartbeatThread::OptimizationHeartbeatThread(ThreadServices& services, VP_POOL_HANDLE pool,
                                                         std::uint32_t periodMs)
    : CompanionThread(periodMs), m_services(services), m_pool(pool)
{
}

void OptimizationHeartbeatThread::Tick(std::uint64_t /*tick*/)
{
    (void)m_services.BusyListHeartbeat(m_pool);
}

} // namespace VP_OPT

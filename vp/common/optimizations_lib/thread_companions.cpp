// The optimization thread's companions: a periodic loop whose sleep is a
// condition wait that a stop ends at once.
#include "vpopt_thread_companions.h"

#include <chrono>
#include <system_error>

#include "vpopt/vpopt_optimization_thread.h"
#include "vpopt_thread_services.h"

namespace VP_OPT {

CompanionThread::CompanionThread(std::uint32_t periodMs) : m_periodMs(periodMs) {}

CompanionThread::~CompanionThread()
{
    // The owner stops it first (the loop calls into the derived part); this
    // only keeps a forgotten one from ending the process.
    if (m_thread.joinable())
        Stop();
}

int CompanionThread::Start()
{
    try {
        m_thread = std::thread([this] { Loop(); });
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

void CompanionThread::Wake()
{
    std::lock_guard lock(m_mutex);
    m_woken = true;
    m_condition.notify_all();
}

void CompanionThread::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_condition.notify_all();
    }
    if (m_thread.joinable())
        m_thread.join();
}

bool CompanionThread::SleepAndTest()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_periodMs);
    std::unique_lock lock(m_mutex);
    m_condition.wait_until(lock, deadline, [&] { return m_stop || m_woken; });
    m_woken = false;
    return m_stop || OwnerStopped();
}

void CompanionThread::Loop()
{
    for (std::uint64_t tick = 1;; ++tick) {
        Tick(tick); // at least once: the first heartbeat follows the mark at once
        if (SleepAndTest())
            return;
    }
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

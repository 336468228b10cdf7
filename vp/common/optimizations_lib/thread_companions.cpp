// The optimization thread's heartbeat companion.
#include "vpopt_thread_companions.h"

#include "vpopt/vpopt_thread_services.h"

namespace VP_OPT {

OptimizationHeartbeatThread::OptimizationHeartbeatThread(ThreadServices& services, VP_POOL_HANDLE pool,
                                                         std::uint32_t periodMs)
    : PeriodicThread(periodMs), m_services(services), m_pool(pool)
{
}

// A failed beat is dropped without a report and the cycle number plays no part, so each Tick makes
// the same single call for m_pool.
void OptimizationHeartbeatThread::Tick(std::uint64_t /*cycle*/)
{
    (void)m_services.BusyListHeartbeat(m_pool);
}

} // namespace VP_OPT

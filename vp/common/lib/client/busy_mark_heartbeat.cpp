/*
 * Renews a pool's busy mark on each tick of a periodic thread, through the caller's function or,
 * when that is empty, the service's heartbeat call.
 */
#include "vplib/vp_busy_mark_heartbeat.h"

#include <utility>

#include "vplib/vp_client.h"

namespace VP {

BusyMarkHeartbeat::BusyMarkHeartbeat(void* pool, std::uint32_t periodMs, Beat beat)
    : PeriodicThread(periodMs), m_pool(pool), m_beat(std::move(beat))
{
    if (!m_beat)
        m_beat = [](void* p) { (void)svc_PoolBusyListHeartbeat(p); };
}

void BusyMarkHeartbeat::Tick(std::uint64_t /*cycle*/)
{
    m_beat(m_pool);
}

} // namespace VP

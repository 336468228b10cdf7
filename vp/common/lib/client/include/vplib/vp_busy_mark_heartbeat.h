// The heartbeat of a pool's busy mark: every operation that marks a pool
// busy (an optimization, a member release) renews the mark on this periodic
// thread while it runs; the service forgets a mark after 5000 ms without one.
#pragma once

#include <cstdint>
#include <functional>

#include "qx/qx_periodic_thread.h"

namespace VP {

class BusyMarkHeartbeat final : public talvek::qx::threads::PeriodicThread {
  public:
    static constexpr std::uint32_t kPeriodMs = 2000;
    // Renews the mark of one pool; its result is not looked at.
    using Beat = std::function<void(void* pool)>;

    // Without `beat`, the service's svc_PoolBusyListHeartbeat. Beats once
    // per period after Start, until Stop or the destructor.
    explicit BusyMarkHeartbeat(void* pool, std::uint32_t periodMs = kPeriodMs, Beat beat = {});
    ~BusyMarkHeartbeat() override { Stop(); }

  private:
    void Tick(std::uint64_t cycle) override;

    void* m_pool;
    Beat m_beat;
};

} // namespace VP

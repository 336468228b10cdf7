// The optimization thread's heartbeat companion: the busy-list mark renewed
// every 2000 ms on a periodic thread of the runtime (the update dispatcher
// is the runtime's own).
#pragma once

#include <cstdint>

#include "qx/qx_periodic_thread.h"
#include "vplib/vp_handles.h"

namespace VP_OPT {

class ThreadServices;

// Beats until its owner stops it: the mark must outlive a stopped run's
// last step, or the pool would read as idle while a move still finishes.
class OptimizationHeartbeatThread final : public talvek::qx::threads::PeriodicThread {
  public:
    static constexpr std::uint32_t kPeriodMs = 2000;

    OptimizationHeartbeatThread(ThreadServices& services, VP_POOL_HANDLE pool, std::uint32_t periodMs);
    ~OptimizationHeartbeatThread() override { Stop(); }

  private:
    void Tick(std::uint64_t cycle) override;

    ThreadServices& m_services;
    VP_POOL_HANDLE m_pool;
};

} // namespace VP_OPT

// For tests only: another operation's busy mark on a pool, renewed as its
// holder renews it. The service forgets a mark 5 s after its last renewal,
// so a mark the test only added would go by itself under a slow run; this
// one stays until Stop. A renewal that finds no mark means the code under
// test took another's mark away: Taken() says so.
#pragma once

#include <atomic>

#include "vplib/vp_busy_mark_heartbeat.h"
#include "vplib/vp_client.h"

namespace VP::client_testing {

class OtherBusyMark {
  public:
    // The mark itself is added by the test (svc_PoolBusyListAdd) before Start.
    explicit OtherBusyMark(void* pool)
        : m_beat(pool, 500, [this](void* marked) {
              if (!VP::svc_PoolBusyListHeartbeat(marked))
                  m_taken = true;
          })
    {
    }

    int Start() { return m_beat.Start(); }
    void Stop() { m_beat.Stop(); }
    bool Taken() const { return m_taken; }

  private:
    std::atomic<bool> m_taken{false};
    VP::BusyMarkHeartbeat m_beat;
};

} // namespace VP::client_testing

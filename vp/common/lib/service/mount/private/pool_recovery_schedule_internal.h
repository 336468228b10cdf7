// The pools that the recovery after an ended kova is still to mount again,
// each with its next try and the time after which it gives up
// (pool_recovery_schedule.cpp). The kova watch's thread tries them; a
// dismount, on any thread, ends a pool's recovery.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "qx/qx_guid.h"

namespace talvek::service {

using RecoveryClock = std::chrono::steady_clock;

// The first retry comes a second after a failed try, each later one twice as
// late, at most half a minute; three minutes after the recovery began (or
// began again) it gives up.
inline constexpr std::chrono::seconds kRecoveryFirstDelay{1};
inline constexpr std::chrono::seconds kRecoveryLongestDelay{30};
inline constexpr std::chrono::minutes kRecoveryTime{3};

// Begins the pool's recovery, or begins it again: due at once, with the
// whole time ahead.
void begin_recovery(const QXGUID& pool, RecoveryClock::time_point now);
// Ends it; true when the pool was waiting to be mounted again.
bool end_recovery(const QXGUID& pool);
bool recovering(const QXGUID& pool);
bool any_recovery();

// The number of the pool's try when one is due at `now`, counted from 1.
std::optional<unsigned> due_try(const QXGUID& pool, RecoveryClock::time_point now);

// After a failed try, what comes next.
struct RecoveryNext {
    bool ended = false;            // a dismount ended the recovery meanwhile
    bool given_up = false;         // the time ran out; the recovery ended
    bool when_kova_serves = false; // kova ended during the try: begun again
    std::chrono::seconds delay{0}; // else: the wait until the next try
};
RecoveryNext failed_try(const QXGUID& pool, bool kova_ended, RecoveryClock::time_point now);

// Ends the recoveries whose time ran out (while kova does not serve, no
// failed try ends them) and gives their pools.
std::vector<QXGUID> end_expired_recoveries(RecoveryClock::time_point now);

} // namespace talvek::service

// The recovery schedule of the pools an ended kova left dismounted: one
// entry a pool, under one mutex (the kova watch and dismounts share it).
#include <algorithm>
#include <mutex>
#include <vector>

#include "pool_recovery_schedule_internal.h"

namespace talvek::service {
namespace {

// Both times are set when a recovery begins or restarts; tries is not reset by a restart, so the
// numbering of tries goes on.
struct Recovery {
    QXGUID pool{};
    RecoveryClock::time_point next;  // the next try is due
    RecoveryClock::time_point until; // no try begins after
    std::chrono::seconds delay{kRecoveryFirstDelay};
    unsigned tries = 0;
};

// The functions outside this namespace take the mutex; find and restart expect it held and must
// not lock it again, as it is not recursive.
std::mutex g_mutex;
std::vector<Recovery> g_recoveries;

std::vector<Recovery>::iterator find(const QXGUID& pool)
{
    return std::find_if(g_recoveries.begin(), g_recoveries.end(),
                        [&](const Recovery& r) { return qx_guid_equal(&r.pool, &pool) != 0; });
}

void restart(Recovery& r, RecoveryClock::time_point now)
{
    r.next = now;
    r.until = now + kRecoveryTime;
    r.delay = kRecoveryFirstDelay;
}

} // namespace

// A pool already in the schedule keeps its single entry, which gets a full recovery time again and
// is due at once.
void begin_recovery(const QXGUID& pool, RecoveryClock::time_point now)
{
    std::lock_guard guard(g_mutex);
    auto found = find(pool);
    if (found == g_recoveries.end()) {
        found = g_recoveries.insert(g_recoveries.end(), Recovery{});
        found->pool = pool;
    }
    restart(*found, now);
}

bool end_recovery(const QXGUID& pool)
{
    std::lock_guard guard(g_mutex);
    const auto found = find(pool);
    if (found == g_recoveries.end())
        return false;
    g_recoveries.erase(found);
    return true;
}

bool recovering(const QXGUID& pool)
{
    std::lock_guard guard(g_mutex);
    return find(pool) != g_recoveries.end();
}

bool any_recovery()
{
    std::lock_guard guard(g_mutex);
    return !g_recoveries.empty();
}

// Asking counts the try, so call it only when a try follows. The entry stays due until failed_try
// moves it or end_recovery removes it.
std::optional<unsigned> due_try(const QXGUID& pool, RecoveryClock::time_point now)
{
    std::lock_guard guard(g_mutex);
    const auto found = find(pool);
    if (found == g_recoveries.end() || found->next > now)
        return std::nullopt;
    return ++found->tries;
}

RecoveryNext failed_try(const QXGUID& pool, bool kova_ended, RecoveryClock::time_point now)
{
    std::lock_guard guard(g_mutex);
    const auto found = find(pool);
    // The recovery was ended while the try ran, for example by a dismount, so nothing is
    // scheduled.
    if (found == g_recoveries.end())
        return RecoveryNext{.ended = true};
    if (kova_ended) {
        restart(*found, now);
        return RecoveryNext{.when_kova_serves = true};
    }
    // Gives up early when the next try would fall past the limit: with a delay of 8 s and 5 s
    // left, the entry goes now.
    if (now + found->delay > found->until) {
        g_recoveries.erase(found);
        return RecoveryNext{.given_up = true};
    }
    const RecoveryNext next{.delay = found->delay};
    found->next = now + found->delay;
    // The wait just answered is the one before doubling: 2 s now means 4 s after the next failure,
    // up to the longest delay.
    found->delay = std::min<std::chrono::seconds>(found->delay * 2, kRecoveryLongestDelay);
    return next;
}

// Returns the removed pools so that the caller can log them after the mutex is released.
std::vector<QXGUID> end_expired_recoveries(RecoveryClock::time_point now)
{
    std::lock_guard guard(g_mutex);
    std::vector<QXGUID> ended;
    std::erase_if(g_recoveries, [&](const Recovery& r) {
        if (r.until > now)
            return false;
        ended.push_back(r.pool);
        return true;
    });
    return ended;
}

} // namespace talvek::service

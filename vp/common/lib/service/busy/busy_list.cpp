// The pool busy list and the volume list.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <mutex>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vplib/vp_busy_list.h"

namespace {

// Keeps two independent in-memory lists, each behind its own mutex: pools marked busy with a
// status and a heartbeat time, and volume GUIDs mapped to context pointers. An add or a heartbeat
// stamps a pool's entry from the uptime clock, and a query compares that stamp with the present.
// No timer runs here: a stale entry stays until a query finds it, undoes what its status stood for
// and erases it. The volume list has no expiry and only stores, finds and erases entries.
struct BusyEntry {
    VP_POOL_HANDLE pool;
    std::uint32_t status;
    qx_time heartbeat;
    // False when the clock could not be read at the last add or heartbeat; such an entry does not
    // expire until a later heartbeat reads the clock.
    bool heartbeat_valid;
};

// Lock order: this mutex before the store's lock (the expiry action).
std::mutex g_busy_mutex;
// Holds at most one entry for each pool, because an add removes the old one under the same lock;
// guarded by g_busy_mutex.
std::list<BusyEntry> g_busy;
std::atomic<talvek::service::UptimeClock> g_clock{nullptr};

bool read_clock(qx_time* now)
{
    // Loaded once, so the null test and the call use the same pointer even if the clock is
    // replaced in between.
    talvek::service::UptimeClock clock = g_clock.load();
    return qx_succeeded(clock != nullptr ? clock(now) : qx_time_get_uptime(now));
}

// Milliseconds from `then` to now; false when any step cannot be computed.
bool age_ms(const qx_time& then, std::uint64_t* ms)
{
    qx_time now{};
    qx_time diff{};
    std::int32_t sign = 0;
    if (!read_clock(&now))
        return false;
    const qx_result r = qx_time_diff(&then, &now, &diff, &sign);
    if (qx_failed(r))
        return false;
    // A clock that has not moved past the heartbeat counts as age 0, which keeps the entry alive.
    if (sign <= 0) {
        *ms = 0;
        return true;
    }
    const qx_result ms_result = qx_time_getMilliseconds(&diff, ms);
    if (qx_is_code(ms_result, QX_CODE_ZERO)) { // under a millisecond
        *ms = 0;
        return true;
    }
    return qx_succeeded(ms_result);
}

// A member release that stopped sending heartbeats: its members take new
// files again.
void handle_busy_status_timeout(VP_POOL_HANDLE pool, std::uint32_t status)
{
    // Other statuses set nothing on the members that would need undoing, so their entries are just
    // dropped by the caller.
    if (status != VP_POOL_BUSY_RELEASING_MEMBER)
        return;
    // vp_PoolBusyListQuery calls this with g_busy_mutex held, and that mutex is not recursive, so
    // nothing called from here may enter the pool busy list again.
    vpd_AcquireVPDefLock();
    VP_MEMBER_HANDLE member = nullptr;
    // A null handle starts the walk, each call moves it on to the next member, and null again ends
    // it; a failing step ends it too.
    while (qx_succeeded(vpd_GetMember(pool, &member)) && member != nullptr) {
        qx_result r = vpd_SetMemberBeingReleased(member, 0);
        // One member's failure is only logged, so the remaining members still get their flag
        // cleared.
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Can't reset being released status of member %p Result is %_r (%_z)",
                   static_cast<void*>(member), &r, &r);
    }
    vpd_ReleaseVPDefLock();
}

struct VolumeEntry {
    QXGUID guid;
    // Borrowed: the list hands this pointer back but does not free it, so its owner must keep it
    // alive while the entry exists.
    void* context;
};
std::recursive_mutex g_volume_mutex;
// Duplicates are kept in order of adding, and lookups take the first: after adding one GUID with
// contexts A then B, a lookup gives A, and B after one remove.
std::list<VolumeEntry> g_volumes;

} // namespace

namespace talvek::service {
void set_busy_list_clock(UptimeClock clock)
{
    g_clock = clock;
}
} // namespace talvek::service

qx_result vp_InitPoolBusyList()
{
    vp_PoolBusyListClear();
    return qx_success();
}

void vp_UninitPoolBusyList()
{
    vp_PoolBusyListClear();
}

qx_result vp_PoolBusyListAdd(VP_POOL_HANDLE pool, std::uint32_t status)
{
    BusyEntry entry{pool, status, {}, false};
    entry.heartbeat_valid = read_clock(&entry.heartbeat);
    const qx_result r = qx_guard_allocation([&] {
        std::list<BusyEntry> node{entry}; // allocated before the hold
        std::lock_guard<std::mutex> lock(g_busy_mutex);
        // Removing and splicing happen under one hold and neither allocates, so a query cannot see
        // the pool without an entry in between, and a failed allocation leaves the old entry in
        // place.
        g_busy.remove_if([&](const BusyEntry& e) { return e.pool == pool; });
        g_busy.splice(g_busy.end(), node);
    });
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to allocate memory for the new pool node Result is %_r (%_z)", &r, &r);
    return r;
}

qx_result vp_PoolBusyListRemove(VP_POOL_HANDLE pool)
{
    std::lock_guard<std::mutex> lock(g_busy_mutex);
    const std::size_t removed = g_busy.remove_if([&](const BusyEntry& e) { return e.pool == pool; });
    return removed != 0 ? qx_success() : qx_error(QX_CODE_NOT_FOUND);
}

qx_result vp_PoolBusyListHeartbeat(VP_POOL_HANDLE pool)
{
    std::lock_guard<std::mutex> lock(g_busy_mutex);
    const auto found =
        std::find_if(g_busy.begin(), g_busy.end(), [&](const BusyEntry& e) { return e.pool == pool; });
    // A heartbeat does not create an entry, so an operation whose entry a query has already
    // dropped must add it again.
    if (found == g_busy.end())
        return qx_error(QX_CODE_GENERIC);
    found->heartbeat_valid = read_clock(&found->heartbeat);
    return qx_success();
}

qx_result vp_PoolBusyListQuery(VP_POOL_HANDLE pool, std::uint32_t* status)
{
    std::uint32_t answer = VP_POOL_NOT_BUSY;
    {
        std::lock_guard<std::mutex> lock(g_busy_mutex);
        const auto found =
            std::find_if(g_busy.begin(), g_busy.end(), [&](const BusyEntry& e) { return e.pool == pool; });
        if (found != g_busy.end()) {
            answer = found->status;
            std::uint64_t ms = 0;
            // With a heartbeat at 10,000 ms, a query at 15,000 finds an age of 5,000 and keeps the
            // status, while one at 15,001 reaches 5,001 and expires it. An age that cannot be
            // computed also keeps the entry.
            if (found->heartbeat_valid && age_ms(found->heartbeat, &ms) && ms >= VP_POOL_BUSY_EXPIRY_MS) {
                answer = VP_POOL_NOT_BUSY;
                // Done before the erase and under the same hold, so a new add for this pool cannot
                // slip in while the old release is being undone.
                handle_busy_status_timeout(found->pool, found->status);
                g_busy.erase(found);
            }
        }
    }
    // With a null status the query still drops an expired entry.
    if (status != nullptr)
        *status = answer;
    return qx_success();
}

void vp_PoolBusyListClear()
{
    std::lock_guard<std::mutex> lock(g_busy_mutex);
    // Entries vanish without the expiry action, so being-released flags on members stay as they
    // are.
    g_busy.clear();
}

qx_result vp_volume_list_initialize()
{
    std::lock_guard<std::recursive_mutex> lock(g_volume_mutex);
    g_volumes.clear();
    return qx_success();
}

qx_result vp_volume_list_uninitialize()
{
    return vp_volume_list_initialize();
}

qx_result vp_volume_list_add(const QXGUID& guid, void* context)
{
    // The lock is taken inside the guarded call, so a throwing push_back releases it while
    // unwinding and leaves the list unchanged.
    const qx_result r = qx_guard_allocation([&] {
        std::lock_guard<std::recursive_mutex> lock(g_volume_mutex);
        g_volumes.push_back({guid, context});
    });
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "qx_memory_allocate failed! Result is %_r (%_z)", &r, &r);
    return r;
}

namespace {
// The caller must hold g_volume_mutex for the search and for as long as it uses the iterator;
// end() means no entry matched.
std::list<VolumeEntry>::iterator find_volume(const QXGUID& guid)
{
    return std::find_if(g_volumes.begin(), g_volumes.end(), [&](const VolumeEntry& e) {
        return std::memcmp(e.guid.bytes, guid.bytes, sizeof guid.bytes) == 0;
    });
}
} // namespace

qx_result vp_volume_list_get_context(const QXGUID& guid, void** context)
{
    std::lock_guard<std::recursive_mutex> lock(g_volume_mutex);
    const auto found = find_volume(guid);
    if (found == g_volumes.end())
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    // A null context turns the call into a plain test for the GUID.
    if (context != nullptr)
        *context = found->context;
    return qx_success();
}

qx_result vp_volume_list_remove(const QXGUID& guid)
{
    std::lock_guard<std::recursive_mutex> lock(g_volume_mutex);
    const auto found = find_volume(guid);
    if (found == g_volumes.end())
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    g_volumes.erase(found);
    return qx_success();
}

// The automount threads: one per pool while it waits for its members, each
// naming its pool by GUID, all ended and joined at the host's stop.
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "qx/qx_log.h"
#include "store_hold.h"
#include "vplib/vp_pool_mount.h"
#include "vplib/vp_volume_events.h"

namespace {

using talvek::service::StoreHold;

// Runs one background thread per waiting pool that polls until the pool's members are online and
// then mounts it. start_automount_thread adds a thread to g_threads, and the thread claims the
// pool through a flag in the store, waits, mounts and releases the flag. The pool is looked up by
// GUID at each step, so its removal ends the work early. g_threads_lock guards the thread list,
// the done marks and the stopping flag, and must not be held while joining. The mount and
// availability functions are replaceable hooks held in atomics.
std::atomic<talvek::service::PoolMount> g_mount{nullptr};
// Null selects count_availability, which counts the members in the store.
std::atomic<talvek::service::MembersAvailability> g_availability{nullptr};
std::atomic<std::uint32_t> g_interval_ms{300};
// 5000000 / 300 is 16666.7, rounded up to 16667 polls, so the full wait is 5000100 ms or about 83
// minutes, plus the time the polls themselves take.
std::atomic<std::uint32_t> g_polls{16667}; // a budget of 5000000 ms at 300 ms a poll

// The running thread keeps a pointer to its done mark, so an entry must not change its address. A
// std::list guarantees that, even when entries are spliced into another list.
struct AutomountThread {
    std::thread thread;
    bool done = false; // under g_threads_lock
};

std::mutex g_threads_lock;
// Serves two kinds of waiters: pollers watching for a stop and wait_for_automount_threads watching
// for done marks. That is why it is signalled with notify_all.
std::condition_variable g_stop_changed;
bool g_stopping = false;
std::list<AutomountThread> g_threads;

bool stopping()
{
    std::lock_guard guard(g_threads_lock);
    return g_stopping;
}

// Waits one poll interval; false when the threads are being stopped.
bool wait_one_poll()
{
    std::unique_lock guard(g_threads_lock);
    // wait_for returns the predicate's value, so the negation gives true after a plain timeout. A
    // wake-up caused by another thread ending does not cut the interval short.
    return !g_stop_changed.wait_for(guard, std::chrono::milliseconds(g_interval_ms.load()),
                                    [] { return g_stopping; });
}

bool count_availability(void*, VP_POOL_HANDLE pool, std::uint32_t* availability)
{
    StoreHold hold;
    // No members is tested first, because 0 online of 0 would otherwise read as all online. With 4
    // members, 4 online gives 0, none gives 2 and 1 to 3 online give 1.
    std::uint32_t members = 0, online = 0;
    if (qx_failed(vpd_GetNumberOfMembers(pool, &members)) ||
        qx_failed(vpd_GetNumberOfOnlineMembers(pool, &online)))
        return false;
    *availability = members == 0 ? 3 : online == members ? 0 : online == 0 ? 2 : 1;
    return true;
}

bool members_availability(VP_POOL_HANDLE pool, std::uint32_t* availability)
{
    // Loaded once, so the pointer that is tested is also the one called if the hook is changed
    // meanwhile.
    const talvek::service::MembersAvailability ask = g_availability.load();
    return (ask != nullptr ? ask : count_availability)(nullptr, pool, availability);
}

// Step 1: the pool's automount-thread flag set by this thread, or false.
bool claim_pool(const QXGUID& guid)
{
    // The flag is read and set under one hold, so that two threads for the same pool do not both
    // find it clear.
    StoreHold hold;
    const VP_POOL_HANDLE pool = talvek::service::pool_with_guid(guid);
    if (pool == nullptr)
        return false;
    std::int32_t running = 0;
    qx_result r = vpd_GetPoolAutomountThreadPreferenceForCurrentMachine(pool, &running);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Failed to get automount thread status for pool (%p). Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
        return false;
    }
    if (running != 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Automount thread is already running for this pool (%p)",
               static_cast<void*>(pool));
        return false;
    }
    r = vpd_SetPoolAutomountThreadPreferenceForCurrentMachine(pool, 1);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Failed to set autoumount thread status for pool (%p). Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
        return false;
    }
    return true;
}

// To be called just by the thread whose claim_pool succeeded; otherwise it would clear the flag of
// another thread that is still waiting.
void release_pool(const QXGUID& guid)
{
    StoreHold hold;
    const VP_POOL_HANDLE pool = talvek::service::pool_with_guid(guid);
    if (pool == nullptr)
        return;
    qx_result r = vpd_SetPoolAutomountThreadPreferenceForCurrentMachine(pool, 0);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Failed to set autoumount thread status for pool (%p). Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Exiting automount pool %p thread.", static_cast<void*>(pool));
}

// Step 2: true once every member is online or the budget ran out; false when
// the pool is gone, its availability unknown, or the threads are stopping.
bool wait_for_members(const QXGUID& guid)
{
    const std::uint32_t polls = g_polls.load();
    // Any availability other than 0 keeps the loop going, including 3 for a pool without members.
    // With a poll count of 0 the loop is skipped and the mount is tried at once.
    for (std::uint32_t poll = 0; poll < polls; ++poll) {
        const VP_POOL_HANDLE pool = talvek::service::pool_with_guid(guid);
        if (pool == nullptr)
            return false;
        std::uint32_t availability = 0;
        if (!members_availability(pool, &availability)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "vp_GetPoolMembersAvailability() failed.");
            return false;
        }
        if (availability == 0) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "All pool (%p) members are available.",
                   static_cast<void*>(pool));
            return true;
        }
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG,
               "Not all pool (%p) members are available. Waiting for members to appear....",
               static_cast<void*>(pool));
        if (!wait_one_poll())
            return false;
    }
    // The budget is spent. The mount is still attempted with the members that are present, unless
    // a stop came in.
    return !stopping();
}

void mount_if_ok(const QXGUID& guid)
{
    const VP_POOL_HANDLE pool = talvek::service::pool_with_guid(guid);
    if (pool == nullptr)
        return;
    bool ok = false;
    qx_result r = vp_PoolIsOkForAutomount(pool, &ok);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to determine if pool %p should be automounted Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
        return;
    }
    if (!ok)
        return;
    // A handle of a pool removed meanwhile is refused (QX_CODE_INVALID_HANDLE): handles are never reused.
    r = talvek::service::mount_pool(nullptr, pool, 0);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Failed to mount pool %p from automount thread. Result is %_r (%_z)", static_cast<void*>(pool),
               &r, &r);
}

void reap_finished()
{
    std::list<AutomountThread> finished;
    {
        std::lock_guard guard(g_threads_lock);
        for (auto it = g_threads.begin(); it != g_threads.end();) {
            // The successor is taken before the splice, because afterwards the iterator belongs to
            // the other list.
            auto next = std::next(it);
            if (it->done)
                finished.splice(finished.end(), g_threads, it);
            it = next;
        }
    }
    // Joined outside the lock so that other threads are not held up. The wait is short, as a
    // thread marked done has just its notification left.
    for (AutomountThread& t : finished)
        t.thread.join();
}

} // namespace

void vp_PoolAutoMountThread(QXGUID pool)
{
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Automount thread for pool %p started.",
           static_cast<void*>(talvek::service::pool_with_guid(pool)));
    // A refused claim returns without release_pool, leaving the flag to its holder.
    if (!claim_pool(pool)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Exiting autoumount thread for pool (%p)",
               static_cast<void*>(talvek::service::pool_with_guid(pool)));
        return;
    }
    if (wait_for_members(pool))
        mount_if_ok(pool);
    release_pool(pool);
}

void vp_StopAutoMountThreads()
{
    // The entries move here under the lock and are joined after it is released: the threads need
    // that lock to see the stop and to set their done marks, so joining under it would deadlock.
    // The local list keeps those marks alive until the last join.
    std::list<AutomountThread> all;
    {
        std::lock_guard guard(g_threads_lock);
        g_stopping = true;
        all.splice(all.end(), g_threads);
    }
    g_stop_changed.notify_all();
    for (AutomountThread& t : all)
        t.thread.join();
    std::lock_guard guard(g_threads_lock);
    // Cleared after the last join; until then start_automount_thread refuses new threads.
    g_stopping = false;
}

namespace talvek::service {

void set_pool_mount(PoolMount mount)
{
    g_mount = mount;
}

qx_result mount_pool(void* context, VP_POOL_HANDLE pool, std::uint32_t flags)
{
    const PoolMount mount = g_mount.load();
    return mount != nullptr ? mount(context, pool, flags) : qx_error(QX_CODE_NOT_IMPLEMENTED);
}

void set_members_availability(MembersAvailability availability)
{
    g_availability = availability;
}

// Running threads pick up a new interval at their next wait, but a new poll count affects just
// those that have not yet begun waiting.
void set_automount_polling(std::uint32_t interval_ms, std::uint32_t polls)
{
    g_interval_ms = interval_ms;
    g_polls = polls;
}

qx_result start_automount_thread(const QXGUID& pool)
{
    reap_finished();
    std::lock_guard guard(g_threads_lock);
    if (g_stopping)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // The entry is added and its thread assigned under one lock, so a concurrent stop never finds
    // an entry without a thread. The GUID is captured by value because the caller's copy may be
    // gone before the thread reads it.
    AutomountThread& t = g_threads.emplace_back();
    try {
        t.thread = std::thread([pool, done = &t.done] {
            vp_PoolAutoMountThread(pool);
            {
                std::lock_guard finished(g_threads_lock);
                *done = true;
            }
            g_stop_changed.notify_all();
        });
    } catch (const std::system_error& e) {
        // Without a thread the entry must go, since joining it later would throw.
        g_threads.pop_back();
        return qx_errno_failure(e.code().value());
    }
    return qx_success();
}

bool wait_for_automount_threads(std::uint32_t timeout_ms)
{
    std::unique_lock guard(g_threads_lock);
    // An empty list counts as finished. Threads are neither stopped nor joined here, and entries
    // already taken by vp_StopAutoMountThreads are not seen.
    return g_stop_changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [] {
        for (const AutomountThread& t : g_threads)
            if (!t.done)
                return false;
        return true;
    });
}

} // namespace talvek::service

/*
 * Keeps pool members that live on network shares usable by polling them from one thread. A pass
 * works on a map from member to a reachable flag: it is filled by probing, corrected after
 * connection attempts with stored credentials, and then compared with each member's mount path to
 * announce volumes that came or went. Pools touched on the way are collected in a set and
 * remounted once the locks are dropped. The calls that switch polling off and on reach the running
 * loop through a shared context pointer. A separate entry point connects every network member
 * once, outside the loop.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vplib/vp_kova_calls.h"
#include "vplib/vp_network_paths.h"
#include "vplib/vp_share_connections.h"
#include "vplib/vp_share_polling.h"
#include "vplib/vp_stored_credentials.h"
#include "vplib/vp_volume_environment.h"

namespace {

// Set just before the loop takes its exit mutex and cleared as it ends; while it is null,
// disabling and enabling have no effect.
std::atomic<VP_SHARE_POLLING_THREAD_CONTEXT*> g_pNetworkSharePollingThreadParams{nullptr};
std::atomic<talvek::service::PoolRemountFunction> g_remount{nullptr};
// Read once after each pass to set the end of the wait, so a new value does not shorten a wait
// already under way.
std::atomic<std::uint32_t> g_interval_ms{2000};

// A store text, freed when it goes.
struct Text {
    // Filled through its address by calls that hand out a text. Pass a Text by pointer, because a
    // copy would free the same text twice.
    qx_char* p = nullptr;
    ~Text() { qx_memory_deallocate(p); }
    bool empty() const { return p == nullptr || *p == '\0'; }
};

// Each get call replaces the handle it is given with the next one, starting from null. A failed
// call ends the walk just as the end of the list does. Both users run it with the store's lock
// held, so the lists stay put between steps.
template <typename F> void for_each_member(F f)
{
    VP_POOL_HANDLE pool = nullptr;
    while (qx_succeeded(vpd_GetPool(&pool)) && pool != nullptr) {
        // Null again for each pool, so the inner walk starts at that pool's first member.
        VP_MEMBER_HANDLE member = nullptr;
        while (qx_succeeded(vpd_GetMember(pool, &member)) && member != nullptr)
            f(pool, member);
    }
}

// A URL is first turned into its local mount path, and failure to do so counts as unreachable. A
// plain path is probed as it stands.
bool CheckShareAccess(const qx_char* path)
{
    Text mount;
    const qx_char* where = path;
    if (qx_is_code(vplib_CheckIfUrl(path), QX_CODE_YES)) {
        qx_result r = vplib_GetMountPathForURL(path, &mount.p);
        if (qx_is_code(r, QX_CODE_NOT_FOUND)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "No mount found for '%s'.", path);
            return false;
        }
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "Failed to get mount path for url '%s'. Result is %_r (%_z)", path, &r, &r);
            return false;
        }
        where = mount.p;
    }
    qx_result r = vpd_GetStatusOfGuidFileOnVolume(where);
    // Just these two codes mean unreachable. Any other outcome, even a different error from the
    // probe, counts as reachable.
    return !qx_is_code(r, QX_CODE_NOT_ONLINE) && !qx_is_code(r, QX_CODE_ACCESS_DENIED);
}

// Walks the stored credentials by index and uses the first entry whose share equals stored_share
// exactly. The result of that one attempt is final: later entries are not tried if it fails. With
// no entry matching, the answer is QX_CODE_GENERIC.
qx_result ConnectToShare(const qx_char* member_path, const std::string& stored_share)
{
    std::uint32_t count = 0;
    qx_result r = vp_GetStoredNetworkShareCredentialsCount(&count);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the number of stored credentials Result is %_r (%_z)", &r, &r);
        return qx_error(QX_CODE_GENERIC);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        qx_char* share = nullptr;
        qx_char* user = nullptr;
        qx_char* password = nullptr;
        r = vp_AcquireNetworkShareCredentials(i, &share, &user, &password);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to acquire the credentials at index %u Result is %_r (%_z)", i, &r, &r);
            // Nothing was acquired at this index, so there is nothing to release before moving on.
            continue;
        }
        if (stored_share == share) {
            r = vp_MakeConnectionToNetworkShare(member_path, user, password, false);
            if (qx_failed(r))
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG,
                       "Unable to establish a connection to share %_s Result is %_r (%_z)", member_path, &r,
                       &r);
            // Released only after the attempt and its log line, since user and password are
            // borrowed until then.
            vp_ReleaseNetworkShareCredentials(share, user, password);
            return r;
        }
        vp_ReleaseNetworkShareCredentials(share, user, password);
    }
    return qx_error(QX_CODE_GENERIC);
}

void suggested_path(VP_MEMBER_HANDLE member, Text* path)
{
    if (qx_failed(vpd_GetMemberSuggestedPath(member, &path->p))) {
        // The pointer must become null after this, or the Text destructor would free it a second
        // time. Callers then see a failed read as an empty path.
        qx_memory_deallocate(path->p);
        path->p = nullptr;
    }
}

void vp_NetworkShareGetAllMembersStatus(VP_SHARE_ACCESS_MAP* access)
{
    for_each_member([access](VP_POOL_HANDLE, VP_MEMBER_HANDLE member) {
        Text path;
        suggested_path(member, &path);
        // Members that are not on a network volume never enter the map, so the later steps leave
        // them alone.
        if (!path.empty() && qx_is_code(vp_PathIsANetworkVolume(path.p), QX_CODE_YES))
            (*access)[member] = CheckShareAccess(path.p);
    });
}

void vp_NetworkShareTryConnectInaccessibleMembers(VP_SHARE_ACCESS_MAP* access)
{
    // The flag is bound by reference, so the new probe result is written straight into the map
    // that the following steps read.
    for (auto& [member, reachable] : *access) {
        if (reachable)
            continue;
        Text path;
        suggested_path(member, &path);
        std::string stored;
        // The empty check comes first so that the lookup is never handed a null path.
        if (path.empty() || qx_failed(CredentialsCacheGetServerForUNCPath(path.p, &stored)) || stored.empty())
            continue;
        // The connection result is dropped on purpose of the next line: the fresh probe alone
        // decides the flag.
        ConnectToShare(path.p, stored);
        reachable = CheckShareAccess(path.p);
    }
}

bool has_mount_path(VP_MEMBER_HANDLE member, Text* mount)
{
    return qx_succeeded(vpd_GetMemberMountPath(member, &mount->p)) && !mount->empty();
}

// Acts on members that are reachable but have no mount path yet. A member that is reachable and
// already mounted is skipped, so a settled share causes no work.
void vp_NetworkShareVolumeAppearForAccessibleMembers(const VP_SHARE_ACCESS_MAP& access, VP_POOL_SET* pools)
{
    for (const auto& [member, reachable] : access) {
        Text mount;
        if (!reachable || has_mount_path(member, &mount))
            continue;
        VP_POOL_HANDLE pool = nullptr;
        // Collected before the path is examined, so the pool of a member with a non-URL path is
        // remounted too, although no volume is announced for it.
        if (qx_succeeded(vpd_GetMemberParentPool(member, &pool)) && pool)
            pools->insert(pool);
        Text path;
        suggested_path(member, &path);
        if (path.empty() || !qx_is_code(vplib_CheckIfUrl(path.p), QX_CODE_YES))
            continue;
        Text found;
        qx_result r = vplib_GetMountPathForURL(path.p, &found.p);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG,
                   "Failed to get mount path for url '%s'. Result is %_r (%_z)", path.p, &r, &r);
            continue;
        }
        vpd_VolumeAppear(found.p, 1, nullptr);
    }
}

// The counterpart for members that have a mount path but can no longer be reached. The recorded
// mount path is announced as gone, so no URL lookup is needed.
void vp_NetworkShareVolumeDisappearForInaccessibleMembers(const VP_SHARE_ACCESS_MAP& access,
                                                          VP_POOL_SET* pools)
{
    for (const auto& [member, reachable] : access) {
        Text mount;
        if (reachable || !has_mount_path(member, &mount))
            continue;
        VP_POOL_HANDLE pool = nullptr;
        if (qx_succeeded(vpd_GetMemberParentPool(member, &pool)) && pool)
            pools->insert(pool);
        vpd_VolumeDisappear(mount.p);
    }
}

// Runs with no lock held: a remount takes the store's lock and others of its own.
void vp_NetworkShareUpdateDriverInformation(const VP_POOL_SET& pools)
{
    for (VP_POOL_HANDLE pool : pools) {
        std::uint32_t status = 0;
        qx_result r = talvek::service::pool_mount_status(pool, &status);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the status of pool %p Result is %_r (%_z)",
                   static_cast<void*>(pool), &r, &r);
            // One pool's failure does not keep the others from being remounted.
            continue;
        }
        if (status != 1)
            continue;
        r = talvek::service::remount_pool(pool);
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to change the members mount paths in pool %p Result is %_r (%_z)",
                   static_cast<void*>(pool), &r, &r);
    }
}

} // namespace

namespace talvek::service {
void set_pool_remount_function(PoolRemountFunction function)
{
    g_remount = function;
}
qx_result remount_pool(VP_POOL_HANDLE pool)
{
    // Loaded once, so the null test and the call use the same pointer even if another thread sets
    // a new function in between.
    const PoolRemountFunction remount = g_remount.load();
    return remount != nullptr ? remount(pool) : qx_error(QX_CODE_NOT_IMPLEMENTED);
}
void set_share_polling_interval_ms(std::uint32_t milliseconds)
{
    // With 0 the wait loop ends at once and passes follow each other without a pause.
    g_interval_ms = milliseconds;
}
} // namespace talvek::service

// The order matters: probing fills the map, connecting corrects it, and announcing relies on the
// corrected flags. Failures of single members do not show in the result, which is an error only
// for a null argument. The polling loop calls this with the store's lock held.
qx_result vp_TryToMakeNetworkMembersAvailable(VP_SHARE_ACCESS_MAP* access, VP_POOL_SET* pools)
{
    if (!access || !pools)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    vp_NetworkShareGetAllMembersStatus(access);
    vp_NetworkShareTryConnectInaccessibleMembers(access);
    vp_NetworkShareVolumeAppearForAccessibleMembers(*access, pools);
    return qx_success();
}

qx_result vp_ConnectToAllNetworkShares()
{
    // The share of each member's server is found under the store's lock; the
    // exchanges with the daemon, which may wait for a mount, run without it.
    std::vector<std::pair<std::string, std::string>> connections; // member path, stored share
    qx_result result = qx_success();
    vpd_AcquireVPDefLock();
    for_each_member([&](VP_POOL_HANDLE, VP_MEMBER_HANDLE member) {
        Text path;
        suggested_path(member, &path);
        if (path.empty() || !qx_is_code(vp_PathIsANetworkVolume(path.p), QX_CODE_YES))
            return;
        Text server;
        qx_result r = vp_ExtractServerFromNetworkPath(&server.p, path.p);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "Unable to extract server from network path '%s'. Result is %_r (%_z)", path.p, &r, &r);
            // The last failure wins and a later success does not clear it. If the second of three
            // members fails, its result is what the caller gets.
            result = r;
            return;
        }
        Text stored;
        r = vp_FindStoredCredentialsForServer(&stored.p, server.p);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "Failed to find stored cred for server '%s'. Result is %_r (%_z)", server.p, &r, &r);
            result = r;
        }
        // Copied into strings because path and stored are freed when the lambda returns. A member
        // without stored credentials is kept with an empty share, so that the second loop reports
        // it.
        connections.emplace_back(path.p, stored.empty() ? std::string() : std::string(stored.p));
    });
    vpd_ReleaseVPDefLock();
    for (const auto& [path, stored] : connections) {
        // A server without stored credentials fails here with QX_CODE_GENERIC.
        const qx_result r = stored.empty() ? qx_error(QX_CODE_GENERIC) : ConnectToShare(path.c_str(), stored);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to connect to share %_s Result is %_r (%_z)",
                   path.c_str(), &r, &r);
            result = r;
        }
    }
    return result;
}

void vp_NetworkSharePollingThreadProc(VP_SHARE_POLLING_THREAD_CONTEXT* context)
{
    if (!context || !context->stop || !context->exit_mutex || !context->pass_mutex)
        return;
    g_pNetworkSharePollingThreadParams = context;
    // Held for the whole run, so a thread that locks this mutex waits until the loop has ended and
    // the shared pointer is null again.
    std::lock_guard exit_guard(*context->exit_mutex);
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Starting network shares polling thread");
    while (*context->stop == 0) {
        // Declared outside the locked block so that it outlives both locks. In a disabled pass it
        // stays empty and nothing is remounted.
        VP_POOL_SET pools;
        {
            std::lock_guard pass(*context->pass_mutex);
            if (context->disabled == 0) {
                VP_SHARE_ACCESS_MAP access;
                // The pass mutex is taken before the store's lock. Code that already holds the
                // store's lock must not wait for the pass mutex, or the two threads can block each
                // other.
                vpd_AcquireVPDefLock();
                vp_TryToMakeNetworkMembersAvailable(&access, &pools);
                // Runs after the connection attempts, so a share regained in this pass is not
                // announced as gone.
                vp_NetworkShareVolumeDisappearForInaccessibleMembers(access, &pools);
                vpd_ReleaseVPDefLock();
            }
        }
        // The pools are remounted after both locks are released.
        vp_NetworkShareUpdateDriverInformation(pools);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_interval_ms.load());
        // Sleeping in 50 ms slices lets a stop request end the wait early; at the default 2000 ms
        // that is about 40 checks.
        while (*context->stop == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Exiting network shares polling thread");
    g_pNetworkSharePollingThreadParams = nullptr;
}

namespace {
void set_disabled(std::uint32_t value)
{
    VP_SHARE_POLLING_THREAD_CONTEXT* context = g_pNetworkSharePollingThreadParams;
    if (!context || *context->stop != 0)
        return;
    // Waits for a pass in progress, so the flag never changes halfway through one. Remounts happen
    // after the mutex is released and are not waited for.
    std::lock_guard pass(*context->pass_mutex);
    context->disabled = value;
}
} // namespace

// A plain flag, not a counter: one enable undoes any number of disables.
void vp_NetworkSharePollingThreadProcTempDisable()
{
    set_disabled(1);
}

void vp_NetworkSharePollingThreadProcTempEnable()
{
    set_disabled(0);
}

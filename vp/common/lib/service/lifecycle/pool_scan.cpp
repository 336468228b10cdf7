// Loading the pool definitions, matching the mounted volumes to the loaded
// pools and importing a definition file.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vplib/vp_network_paths.h"
#include "vplib/vp_pool_lifecycle.h"
#include "vplib/vp_share_polling.h"

// Loads pool definitions from the definition folder, binds members to the volumes that carry them,
// and imports single definition files. A reload runs vp_impl_ReadVPDs and then vp_impl_Scan: the
// scan announces each enumerated volume, tries suggested paths for members still without a mount
// path, and only then announces the pools. An import does the same matching for one new pool, by
// comparing GUIDs volume by volume, and ends with a pass over the network members. All of it works
// on the state held behind the vpd_ calls, so the order of the steps matters.
qx_result vp_lifecycle_enum_volumes(void* context, QX_VP_VOLUMES_INFO_TABLE** table);

namespace {

// Null selects the built-in reconnect_share_members. It is atomic because it may be set while an
// import reads it.
std::atomic<talvek::service::NetworkReconnectPass> g_reconnect{nullptr};

// The table comes from the enumeration as one raw allocation, so it must go back through
// qx_memory_deallocate and not through delete.
struct TableDeleter {
    void operator()(QX_VP_VOLUMES_INFO_TABLE* table) const { qx_memory_deallocate(table); }
};
using TablePtr = std::unique_ptr<QX_VP_VOLUMES_INFO_TABLE, TableDeleter>;

// One pass of connecting and binding the share members, as share polling
// runs it: the store's lock held around it, the pools it finds changed left
// to polling (the imported pool is not mounted).
qx_result reconnect_share_members()
{
    // Required outputs of the pass; their contents are dropped on return.
    VP_SHARE_ACCESS_MAP access;
    VP_POOL_SET pools;
    vpd_AcquireVPDefLock();
    const qx_result r = vp_TryToMakeNetworkMembersAvailable(&access, &pools);
    vpd_ReleaseVPDefLock();
    return r;
}

// Binds a member that no volume claimed through its suggested path. Answers
// true when the member was dropped from its pool, so the walk must restart.
bool bind_by_suggested_path(VP_POOL_HANDLE pool, VP_MEMBER_HANDLE member, qx_result* result)
{
    (void)pool;
    // Of the failures in this function, only a failed lookup of the suggested path reaches the
    // caller's result. The later ones are logged, and the member just stays offline.
    qx_char* raw = nullptr;
    qx_result r = vpd_GetMemberSuggestedPath(member, &raw);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the suggested path for member %p Result is %_r (%_z)",
               static_cast<void*>(member), &r, &r);
        *result = r;
        return false;
    }
    qx_memory_ptr<qx_char> suggested(raw);
    if (!suggested)
        return false;
    // Declared outside the URL branch because path may point into it until vpd_VolumeAppear and
    // the log call are done.
    qx_memory_ptr<qx_char> share_mount;
    const qx_char* path = suggested.get();
    const qx_result url = vplib_CheckIfUrl(path);
    if (qx_failed(url)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "vplib_CheckIfUrl failed for '%s'. Result is %_r (%_z)",
               path, &url, &url);
        return false;
    }
    // A share is remembered by its URL, but binding needs a local directory, so the URL is
    // exchanged for the place where the share is mounted now. If it is not mounted, the member is
    // left as it is.
    if (qx_is_code(url, QX_CODE_YES)) {
        qx_char* mounted = nullptr;
        const qx_result m = vplib_GetMountPathForURL(path, &mounted);
        share_mount.reset(mounted);
        if (qx_failed(m) || !share_mount) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "vplib_GetMountPathForURL failed for '%s'. Result is %_r (%_z)", path, &m, &m);
            return false;
        }
        path = share_mount.get();
    }
    const qx_result appear = vpd_VolumeAppear(path, 1, nullptr);
    // Only the result code of the lookup matters; the GUID written here is not read.
    QXGUID still{};
    // A later pool's member bound to the same volume can hide the drop from
    // the answer: a member handle gone invalid restarts the walk as well.
    if (qx_is_code(appear, QX_CODE_VOLUME_REMOVED) ||
        qx_is_code(vpd_GetMemberGUID(member, &still), QX_CODE_INVALID_HANDLE)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Current member has been moved to another pool");
        return true;
    }
    if (qx_failed(appear))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG,
               "vpd_VolumeAppear failed for suggested path %_s of member %p Result is %_r (%_z)", path,
               static_cast<void*>(member), &appear, &appear);
    return false;
}

// Members without a mount path, bound through their suggested paths.
void bind_offline_members(VP_POOL_HANDLE pool, qx_result* result)
{
    VP_MEMBER_HANDLE member = nullptr;
    for (;;) {
        qx_result r = vpd_GetMember(pool, &member);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to iterate through the members of pool %p Result is %_r (%_z)",
                   static_cast<void*>(pool), &r, &r);
            *result = r;
            return;
        }
        if (member == nullptr)
            return;
        qx_char* raw = nullptr;
        const qx_result bound = vpd_GetMemberMountPath(member, &raw);
        const qx_memory_ptr<qx_char> mount_path(raw);
        // A failed lookup and an empty string count as offline, just like a null path. Members
        // bound earlier are skipped here, which also keeps a restarted walk from binding them
        // again.
        if (qx_succeeded(bound) && mount_path && mount_path.get()[0] != '\0')
            continue;
        if (bind_by_suggested_path(pool, member, result))
            member = nullptr; // the dropped member's handle is gone: start again
    }
}

// Why the loader refused a file, for people; null when the fault may not
// be the file's (reading it failed, memory ran out): it then stays in place.
const char* refusal_reason(qx_result r)
{
    // Adding a code to this table means that files refused with it are renamed by
    // set_aside_refused, so only codes that blame the file itself belong here.
    static constexpr std::pair<std::uint32_t, const char*> kReasons[] = {
        {QX_CODE_INVALID_DEFINITION, "it is not a valid pool definition"},
        {QX_CODE_VERSION_MISMATCH, "it was written by a newer version"},
        {QX_CODE_POOL_NAME_EXISTS, "another pool has the same name"},
        {QX_CODE_POOL_GUID_EXISTS, "another pool has the same GUID"},
        {QX_CODE_ALREADY_POOLED, "its members belong to another pool"},
    };
    for (const auto& [code, reason] : kReasons)
        if (qx_is_code(r, code))
            return reason;
    return nullptr;
}

// A refused definition is moved aside under a name the loader skips
// ("<file>.refused", then ".refused.2", ...), never replacing anything, so
// it is neither loaded again nor lost, and the user log says where it went.
void set_aside_refused(const std::string& path, qx_result r)
{
    const char* reason = refusal_reason(r);
    if (reason == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR | QX_LOG_USER,
               "The pool definition %_s could not be read and was not loaded.", path.c_str());
        return;
    }
    constexpr int kAttempts = 100;
    for (int n = 1; n <= kAttempts; ++n) {
        // For "a.vpd" the names tried are "a.vpd.refused", "a.vpd.refused.2" and so on up to
        // "a.vpd.refused.100". None ends in ".vpd", so the pattern in vp_impl_ReadVPDs passes over
        // them.
        const std::string aside = path + ".refused" + (n == 1 ? std::string() : "." + std::to_string(n));
        // RENAME_NOREPLACE makes the existence check and the move one atomic step, so a file
        // created in between cannot be overwritten.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "The refused pool definition %_s was moved to %_s (%s) Result is %_r (%_z)", path.c_str(),
                   aside.c_str(), reason, &r, &r);
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR | QX_LOG_USER,
                   "The pool definition %_s was not loaded: %s. It was moved to %_s.", path.c_str(), reason,
                   aside.c_str());
            return;
        }
        // Only a taken name is worth another attempt; an error such as a read-only file system
        // would hit the next name as well.
        if (errno != EEXIST)
            break;
    }
    // Saved before logging, which may change errno. When all 100 names are taken, the value
    // reported is EEXIST.
    const int error = errno;
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR | QX_LOG_USER,
           "The pool definition %_s was not loaded: %s. It could not be moved aside (errno %d).",
           path.c_str(), reason, error);
}

} // namespace

namespace talvek::service {
// Replaces the pass that ends an import; null brings back the built-in one.
void set_network_reconnect_pass(NetworkReconnectPass pass)
{
    g_reconnect.store(pass);
}
} // namespace talvek::service

qx_result vp_impl_ReadVPDs()
{
    // Clearing comes first, so it has taken effect even when the folder is unset or cannot be
    // opened.
    vpd_Clear();
    const qx_char* folder = vpd_GetVPDDirectory();
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "VPDDir is \"%_s\"", folder != nullptr ? folder : "");
    // No configured folder simply means there are no stored pools, which is not an error.
    if (folder == nullptr || folder[0] == '\0')
        return qx_success();
    const std::string base(folder);
    DIR* dir = ::opendir(base.c_str());
    if (dir == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to open the VPD dir \"%s\" for traversing",
               base.c_str());
        return qx_error(QX_CODE_UNEXPECTED);
    }
    // readdir gives no fixed order, so when two files clash by name or GUID, the one read first is
    // loaded and the other is refused.
    while (const dirent* entry = ::readdir(dir)) {
        if (::fnmatch("*.vpd", entry->d_name, 0) != 0)
            continue;
        const std::string path = base + "/" + entry->d_name;
        qx_result r = vpd_ReadVPD(path.c_str(), nullptr);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to load pool %_s Result is %_r (%_z)",
                   path.c_str(), &r, &r);
            // One bad file does not stop the load or change the result. The rename happens during
            // the directory walk; should the new name turn up in it, the pattern above skips it.
            set_aside_refused(path, r);
        }
    }
    ::closedir(dir);
    return qx_success();
}

qx_result vp_impl_Scan(void* context)
{
    QX_VP_VOLUMES_INFO_TABLE* raw = nullptr;
    // Enumerating before the mount paths are cleared means that a failure here leaves the existing
    // bindings as they were.
    qx_result r = vp_lifecycle_enum_volumes(context, &raw);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to enum volumes Result is %_r (%_z)", &r, &r);
        return r;
    }
    const TablePtr table(raw);
    vpd_ClearMembersMountPath();
    for (std::uint32_t i = 0; i < table->count; ++i) {
        const char* path = table->entries[i].mount_path;
        const qx_result appear = vpd_VolumeAppear(path, 1, nullptr);
        if (qx_failed(appear))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "vpd_VolumeAppear failed for volume %_s Result is %_r (%_z)", path, &appear, &appear);
    }
    qx_result result = qx_success();
    VP_POOL_HANDLE pool = nullptr;
    // Runs after all volumes were announced, so suggested paths are tried only for members that no
    // mounted volume claimed.
    while (qx_succeeded(vpd_GetPool(&pool)) && pool != nullptr)
        bind_offline_members(pool, &result);
    pool = nullptr;
    // A separate loop, because binding a member of one pool can drop a member from another; the
    // pools are announced once the membership has settled.
    while (qx_succeeded(vpd_GetPool(&pool)) && pool != nullptr) {
        const qx_result appear = vpd_PoolAppear(pool);
        if (qx_failed(appear))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "vpd_PoolAppear failed for pool %p Result is %_r (%_z)",
                   static_cast<void*>(pool), &appear, &appear);
    }
    // Carries the last failure from the offline members. Failures to announce a volume or a pool
    // are only logged.
    return result;
}

qx_result vp_impl_ReloadAllPools(void* context)
{
    qx_result result = vp_impl_ReadVPDs();
    if (qx_failed(result))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to read VPDs Result is %_r (%_z)", &result, &result);
    // The scan runs even if reading failed, and its error takes precedence over the read error.
    const qx_result scan = vp_impl_Scan(context);
    if (qx_failed(scan)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to scan volumes Result is %_r (%_z)", &scan, &scan);
        return scan;
    }
    return result;
}

namespace {

// Binds or drops the imported pool's member carried by one volume. False
// when the member walk failed (the result is set).
bool import_volume(VP_POOL_HANDLE pool, const QXGUID& pool_guid, const char* path, qx_result* result)
{
    QXGUID volume{};
    QXGUID owner{};
    // The result is needed beyond success or failure: its code tells an unpooled volume from an
    // owned one further down.
    const qx_result info = vpd_GetMemberInfoForVolume(path, &volume, &owner, nullptr, nullptr);
    if (qx_failed(info))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Unable to get member info for volume %_s Result is %_r (%_z)", path, &info, &info);
    // A pool that is not loaded still names the volume's owner.
    if (qx_is_code(info, QX_CODE_NOT_MARKED) || qx_guid_is_null(&volume))
        return true;
    VP_MEMBER_HANDLE member = nullptr;
    for (;;) {
        qx_result r = vpd_GetMember(pool, &member);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to traverse all members from pool %p Result is %_r (%_z)",
                   static_cast<void*>(pool), &r, &r);
            *result = r;
            return false;
        }
        // No member has this volume's GUID, so the volume does not concern the imported pool and
        // the caller goes on to the next.
        if (member == nullptr)
            return true;
        QXGUID guid{};
        r = vpd_GetMemberGUID(member, &guid);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to get the guid of member %p from the imported pool Result is %_r (%_z)",
                   static_cast<void*>(member), &r, &r);
            *result = r;
            return false;
        }
        if (std::memcmp(guid.bytes, volume.bytes, sizeof guid.bytes) == 0)
            break;
    }
    // Three cases for the matching member. A volume in no pool is bound and gets the pool's
    // information written to it; a volume owned by another pool costs the imported pool that
    // member; a volume already naming this pool only needs its mount path set.
    if (qx_is_code(info, QX_CODE_NOT_POOLED)) {
        (void)vpd_SetMemberMountPath(member, path);
        const qx_result r = vpd_UpdatePoolInfoForMember(member);
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "Unable to update the pool info on imported member %p Result is %_r (%_z)",
                   static_cast<void*>(member), &r, &r);
    } else if (std::memcmp(owner.bytes, pool_guid.bytes, sizeof owner.bytes) != 0) {
        const qx_result r = vpd_RemoveMemberFromPool(&member, 0);
        if (qx_failed(r))
            QX_LOG(
                QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                "Unable to remove imported member that now participates in another pool Result is %_r (%_z)",
                &r, &r);
    } else {
        const qx_result r = vpd_SetMemberMountPath(member, path);
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to set the mount point of imported member Result is %_r (%_z)", &r, &r);
    }
    return true;
}

} // namespace

qx_result vp_impl_ImportVPD(const qx_char* path, void* context)
{
    // The import's check first (a name its mount folder cannot hold), which
    // a load of a stored definition does not make.
    VP_POOL_HANDLE same_name = nullptr, same_guid = nullptr;
    // Only the result is used; the two conflicting handles are required outputs that are not read
    // afterwards.
    qx_result r = vpd_TestVPDForConflicts(path, &same_name, &same_guid, nullptr);
    VP_POOL_HANDLE pool = nullptr;
    if (qx_succeeded(r))
        r = vpd_ReadVPD(path, &pool);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to parse the imported VPD %_s Result is %_r (%_z)",
               path, &r, &r);
        return r;
    }
    if (pool == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "The imported VPD does not contain any pool definition");
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    }
    QXGUID pool_guid{};
    // import_volume compares this GUID with the owner recorded on each volume.
    r = vpd_GetPoolGUID(pool, &pool_guid);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the GUID of the imported pool Result is %_r (%_z)", &r, &r);
        return r;
    }
    // From here on the pool is loaded and stays so: later failures are returned, but they do not
    // undo the import.
    qx_result result = qx_success();
    QX_VP_VOLUMES_INFO_TABLE* raw = nullptr;
    r = vp_lifecycle_enum_volumes(context, &raw);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to enumerate physical volumes Result is %_r (%_z)", &r,
               &r);
        result = r;
    } else {
        const TablePtr table(raw);
        for (std::uint32_t i = 0; i < table->count; ++i)
            if (!import_volume(pool, pool_guid, table->entries[i].mount_path, &result))
                break;
    }
    // Runs even if the enumeration failed, since network members are found by another route. Its
    // result is ignored, so an unreachable share does not fail the import.
    if (const talvek::service::NetworkReconnectPass pass = g_reconnect.load())
        (void)pass();
    else
        (void)reconnect_share_members();
    return result;
}

// The second mount step, reached from mount.kova through the service RPC:
// the descriptor, the network members' check, hiding the members and the
// pool file system's mount over the mount point, recorded in the store.
#include <sys/mount.h>

#include <optional>
#include <span>
#include <string>

#include "platform/mountinfo.h"
#include "pool_mount_lock_internal.h"
#include "pool_mount_support_internal.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vpcore/vpcore_descriptor.h"
#include "vplib/vp_hide_volumes.h"
#include "vplib/vp_network_paths.h"
#include "vplib/vp_pool_descriptor.h"
#include "vplib/vp_pool_mount.h"
#include "vplib/vp_share_connections.h"
#include "vplib/vp_store.h"
#include "vplib/vp_stored_credentials.h"

namespace {

// The share mounted for the check, found by the reference the daemon gave
// (a number made of its mount id), is taken off again.
void unmount_checked_share(std::int16_t reference)
{
    // A share's reference is (mount id - 1) % 32767 + 1, so it lies in 1 to 32767, fits an int16
    // and is not 0 for a real mount. Mount id 40000, for example, gives 39999 % 32767 + 1 = 7233.
    // The same sum is done here for each table entry to get from the reference back to a mount
    // point.
    std::vector<talvek::MountEntry> mounts;
    if (talvek::read_mountinfo(&mounts))
        for (const talvek::MountEntry& mount : mounts)
            if (mount.mount_id > 0 && (mount.mount_id - 1) % 32767 + 1 == reference) {
                // MNT_DETACH takes the share out of the tree even while something still uses it,
                // and UMOUNT_NOFOLLOW keeps a symbolic link at the mount point from being
                // followed.
                if (::umount2(mount.mount_point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0)
                    return;
                break;
            }
    // Reached when the table cannot be read, when no entry matches and when the unmount fails. The
    // caller gets no result, so this line is the only trace.
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Failed to unmount share used for user name checking %d. BAD.",
           static_cast<int>(reference));
}

// Proves that a member can be mounted by really connecting to its share with the stored
// credentials and then taking the share off again. The first step to fail ends the check, and its
// result goes back unchanged.
qx_result check_network_member(const vpcore_member_record_view& member)
{
    const std::string path(member.mount_path);
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Check if mountable network volume '%_g' mount_path:'%_s'.",
           &member.guid, path.c_str());
    qx_char* url = nullptr;
    qx_result r = vp_ExtractNetworkLocationFromMountPath(&url, path.c_str());
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "vp_ExtractNetworkLocationFromMountPath failed for '%s'. Result is %_r (%_z)", path.c_str(),
               &r, &r);
        return r;
    }
    // From here the location is freed on each return, while url stays usable as the plain pointer
    // for the calls and log lines below.
    qx_memory_ptr<qx_char> owned_url(url);
    qx_char* user = nullptr;
    qx_char* password = nullptr;
    r = vp_GetStoredCredentialsForShare(url, &user, &password);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Unable to get the stored credentials for '%s'. Result is %_r (%_z)", url, &r, &r);
        return r;
    }
    std::int16_t reference = 0;
    r = vp_DoMakeConnectionToNetworkShareHelper(url, user, password, 1, true, &reference);
    // The credentials are given back before the result is looked at, so a failed connection
    // releases them too. The release must not overwrite r, which still holds the connection's
    // result.
    vp_ReleaseNetworkShareCredentials(nullptr, user, password);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Failed to connect to share '%s'. Result is %_r (%_z)", url,
               &r, &r);
        return r;
    }
    // A share that stays mounted is only logged: the connection worked, so the member still counts
    // as mountable.
    unmount_checked_share(reference);
    return qx_success();
}

} // namespace

// Goes through the members in descriptor order and stops at the first network member that fails,
// so later ones are not tried. A descriptor without network members succeeds without any
// connection being made.
qx_result vplib_check_network_volumes_mountable(const std::uint8_t* descriptor, std::size_t size)
{
    vpcore_pool_descriptor_view view;
    qx_result r = vpcore_descriptor_parse(std::span<const std::uint8_t>(descriptor, size), &view);
    if (qx_failed(r))
        return r;
    for (const vpcore_member_record_view& member : view.members) {
        if (member.type != VP_MEMBER_TYPE_NETWORK || member.mount_path.empty())
            continue;
        r = check_network_member(member);
        if (qx_failed(r))
            return r;
    }
    return qx_success();
}

// The steps run in an order that keeps undoing small: the network check changes nothing lasting
// and comes before the members are hidden, and hiding comes before the mount. Each failure after
// the hiding shows the members again and returns the error of the step that failed, not that of
// the undoing.
qx_result vplib_mount_pool_internal(VP_POOL_HANDLE pool, const qx_char* device_path,
                                    const qx_char* mount_point, std::uint32_t flags)
{
    void* const handle = static_cast<void*>(pool);
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "pool handle is %p", handle);
    if (device_path == nullptr || mount_point == nullptr || mount_point[0] != '/')
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Our own mount(8): the first step's hold and the facts it read. Else the
    // pool is read here, once for the whole step.
    std::optional<talvek::service::SecondStepHold> hold;
    // This constructor does not wait. It only looks for a first step that is admitting this very
    // pool, device and resolved mount point, and leaves facts() null when there is none.
    hold.emplace(pool, device_path, mount_point);
    talvek::service::PoolFacts own;
    qx_result r = qx_success();
    if (hold->facts() == nullptr) {
        hold.reset();
        r = talvek::service::read_pool_facts(pool, true, &own);
        if (qx_failed(r))
            return r;
        // This constructor can wait: until the pool is free, or until its holder admits a second
        // step for the same device and mount point. In the latter case facts() is set after all,
        // and the member stats need not be read here.
        hold.emplace(own.guid, device_path, mount_point);
        if (hold->facts() == nullptr)
            talvek::service::read_member_stats(nullptr, &own.members, false);
    }
    // The first step's facts stay valid while hold lives, since closing the second step waits for
    // the admission to end.
    const talvek::service::PoolFacts& facts = hold->facts() != nullptr ? *hold->facts() : own;
    const QXGUID& guid = facts.guid;
    if (!hold->admitted()) {
        // Not our own mount(8): the device must still be this pool's disk (a
        // late call after a failed first step finds the disk gone).
        std::string bsd_name;
        r = talvek::service::pool_disk_bsd_name(guid, &bsd_name);
        if (qx_failed(r) || device_path != "/dev/" + bsd_name) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Device '%s' is not the disk of pool %p", device_path,
                   handle);
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        }
    }
    const std::string name = facts.display_name();

    std::uint8_t* table = nullptr;
    r = talvek::service::pool_descriptor_of(facts, &table);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Unable to construct a pool table for pool %p Result is %_r (%_z)", handle, &r, &r);
        return r;
    }
    qx_memory_ptr<std::uint8_t> descriptor(table);
    // The table begins with its own length as a little-endian 32-bit number, so the bytes 00 02 00
    // 00 mean 512. The check, the hiding and the mount all get this length.
    const std::uint32_t size = qx_get_le32(table);

    r = vplib_check_network_volumes_mountable(table, size);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Not all network volumes for pool '%_s' can be mounted. Abort. Result is %_r (%_z)",
               name.c_str(), &r, &r);
        return r;
    }
    const int force = (flags & VP_MOUNT_FORCE) != 0 ? 1 : 0;
    r = vplib_hide_show_volumes(table, size, 1, force);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Unable to hide the members of pool '%_s' Result is %_r (%_z)", name.c_str(), &r, &r);
        return r;
    }
    r = qx_fs_mount(VP_POOL_FS_TYPE, device_path, mount_point, 0, &guid, size, table);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to mount pool '%_s' to '%s' Result is %_r (%_z)",
               name.c_str(), mount_point, &r, &r);
        // The result is dropped so that the caller sees why the mount failed.
        vplib_hide_show_volumes(table, size, 0, force);
        return r;
    }
    r = vpd_SetPoolMountPoint(pool, mount_point);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Unable to set the mount point in the definition of pool '%s' Result is %_r (%_z)",
               name.c_str(), &r, &r);
        // The file system is already mounted here, so the undoing runs backwards: unmount first,
        // then show the members. A failed unmount is logged, and the store's error is still what
        // is returned.
        const qx_result undo = talvek::service::unmount_pool_fs(guid, mount_point, VP_UNMOUNT_FORCE);
        if (qx_failed(undo))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "Unable to revert mounting of pool '%s' Result is %_r (%_z)", name.c_str(), &undo, &undo);
        vplib_hide_show_volumes(table, size, 0, force);
        return r;
    }
    return qx_success();
}

// The seams by which lower rooms reach the operations of higher ones, filled
// here at the top so that no room links a room above it.
#include "vplib/vp_hide_volumes.h"
#include "vplib/vp_pool_lifecycle.h"
#include "vplib/vp_pool_mount.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_share_polling.h"
#include "vplib/vp_volume_events.h"
#include "vplib/vp_volume_notify.h"
#include "vplib/vp_vplib_init.h"

namespace talvek::service {

void connect_rooms()
{
    // Removing pools unmounts them.
    set_pool_unmount(vp_impl_UmountPool);
    // Share polling and the driver updates of mounted pools remount them.
    set_pool_remount_function([](VP_POOL_HANDLE pool) { return vp_UpdatePoolPropertiesInDriver(pool, 1); });
    set_pool_properties_update(vp_UpdatePoolPropertiesInDriver);
    // Automount mounts them.
    set_pool_mount(vp_impl_MountPool);
    set_members_availability(vp_GetPoolMembersAvailability);
    // Volumes that come and go on the machine reach the pools.
    set_volume_reactions(vp_OnVolumeAppear, vp_OnVolumeDisappear);
}

} // namespace talvek::service

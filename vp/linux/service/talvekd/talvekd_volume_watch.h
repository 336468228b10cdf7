// talvekd's watch over volumes and pools: the monitor thread and volume
// notification, started once the pool definitions are loaded and stopped
// before the library goes down.
#pragma once

#include "vplib/vp_volume_notify.h"

namespace talvek::talvekd {

// The pool-disk call-backs of volume notification (vplib_isPool,
// vplib_processExternalMount, vplib_processExternalUnmount once the pool
// mount code provides them); null ones leave pool disks to the volume path.
struct PoolDiskCallbacks {
    vp_volume_notify_callback is_pool = nullptr;
    vp_volume_notify_callback pool_mounted = nullptr;
    vp_volume_notify_callback pool_unmounted = nullptr;
};
extern PoolDiskCallbacks g_pool_disk_callbacks;

// Starts the monitor thread and volume notification, clears the pool mounts
// an ended kova left and reads back the mount points of live ones, mounts
// every pool that should be mounted, then starts the watch that does the
// same for a kova that ends later (once a second, acting once kova is back).
void start_volume_watch();
// Stops the kova watch, volume notification, the monitor thread and any
// automount thread.
void stop_volume_watch();

} // namespace talvek::talvekd

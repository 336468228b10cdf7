// The pool file-system process's own parts: module start and stop, the mount
// hooks, the kernel calls and the mount control socket.
#pragma once

#include "cp/qx_cp_sink.h"
#include "qx/qx_result.h"

// kova_init answers KOVA_KERN_SUCCESS or KOVA_KERN_FAILURE; kova_uninit
// KOVA_KERN_SUCCESS, or KOVA_KERN_ABORTED while pools are mounted.
inline constexpr int KOVA_KERN_SUCCESS = 0;
inline constexpr int KOVA_KERN_FAILURE = 5;
inline constexpr int KOVA_KERN_ABORTED = 14;

int kova_init();
int kova_uninit();

extern qx_cp_sink* kova_g_cp2vfs_sink_ptr;
extern qx_cp_sink* kova_g_core_sink_ptr;

// The kernel calls of talvek_fs.lpc (ids 4 to 9).
qx_result volpool_sysctl_init();
qx_result volpool_sysctl_uninit();

// The control socket <root>/run/talvek/kova_mount.sock, served on its own thread.
qx_result kova_control_start();
void kova_control_stop();

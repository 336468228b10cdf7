// The pool file system on FUSE: registration, mounts and locked files.
//
// A mount is one libfuse low-level session whose multi-threaded loop runs on
// its own thread inside this process. The loop ends when the kernel ends the
// connection (umount(2), a forced unmount aborts it); the session's thread
// then runs the unmount path itself: the remaining nodes go to the close
// queue, the pool's volume is disconnected and the unmount call-back runs.
//
// The process never makes a system call on its own mounts: mount points and
// paths inside a live mount are refused with EINVAL.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cp/qx_cp_sink.h"
#include "qx/qx_guid.h"
#include "qx/qx_result.h"

struct qx_vfs2cp_fs_mount;

// The pool core's hooks. `pool_guid` is the mount's GUID; `private_data` the
// hooks' own per-mount pointer.
struct qx_vfs2cp_mount_callbacks {
    qx_result (*mount)(const QXGUID* pool_guid, const char* source, std::span<const std::uint8_t> descriptor,
                       void** private_data);
    qx_result (*remount)(const QXGUID* pool_guid, void** private_data, const char* source,
                         std::span<const std::uint8_t> descriptor);
    qx_result (*unmount)(const QXGUID* pool_guid, void* private_data);
};

// Registration: the sink every mount calls, the machine GUID given to
// volume_connect and the hooks. QX_CODE_GENERIC when it fails.
qx_result qx_vfs2cp_init(const char* fs_name, const QXGUID* machine_guid, const qx_cp_sink* sink,
                         const qx_vfs2cp_mount_callbacks& callbacks);
// QX_CODE_NO ("No") while mounts are alive; nothing changes then.
qx_result qx_vfs2cp_uninit();
std::uint32_t qx_vfs2cp_mount_count();
// Asks the kernel to forget the nodes of every mount that nothing uses, so
// their member descriptors close (kova runs short of them): without `wait`
// the run is only asked for; with it, true once a run that began after the
// call has ended (false on a kernel that cannot be asked, or after 2 s).
bool qx_vfs2cp_forget_unused_nodes(bool wait);

struct qx_vfs2cp_mount_request {
    QXGUID pool_guid{};
    std::string source; // empty: "network"
    std::span<const std::uint8_t> descriptor;
    std::string mount_point;
    bool read_only = false;
};

// Mounts and answers once the session serves requests. errno.
int qx_vfs2cp_vfs_mount(const qx_vfs2cp_mount_request& request);
// The mount at `mount_point` (whose GUID must be the request's) takes the new
// descriptor; then its nodes are checked: stale ones are dropped from the
// kernel's caches, folders are re-read. errno (the call-back's when it fails).
int qx_vfs2cp_vfs_remount(const qx_vfs2cp_mount_request& request);
// umount2 of every mount (MNT_FORCE|MNT_DETACH) and waits until each session
// has run its unmount path.
void qx_vfs2cp_unmount_all();
// 0 when `path` (lexically normalised, absolute) is neither a live mount
// point nor inside one; else EINVAL.
int qx_vfs2cp_check_outside_mounts(const std::string& path);

// Locked files: `path` is "<mount point>/<path in the pool>", resolved
// through the bridge's own nodes. QX_CODE_INVALID_ARGUMENT for a path outside every mount,
// QX_CODE_UNEXPECTED when locked twice, QX_CODE_BUSY while open, QX_CODE_DOES_NOT_EXIST when not locked
// (unlock, notify). Notify's event 1 (deletion) marks the nodes close-pending and tells the kernel the name
// is gone; other events invalidate its caches.
qx_result qx_vfs2cp_file_object_lock(const char* path);
qx_result qx_vfs2cp_file_object_unlock(const char* path);
qx_result qx_vfs2cp_file_object_notify(const char* path, std::uint32_t event_type);
inline constexpr std::uint32_t QX_VFS2CP_FSE_DELETE = 1;

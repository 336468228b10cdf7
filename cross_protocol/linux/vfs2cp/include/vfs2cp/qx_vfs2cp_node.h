// Nodes of a mounted pool and the id cache.
//
// A tnode stands for one FUSE inode: the pool object (object id, stream
// kind) and the sink handle with which it was found. Its FUSE node id is
// its object id (the root is FUSE_ROOT_ID with object id 2) with the
// mount's generation (0 for the root), so the kernel's file handles outlive
// the node; st_ino is the object id.
//
// The id cache maps (mount, object id, stream kind) to the live node, so one
// object never has two live nodes. A node lives while the kernel knows it
// (its lookup count: +1 for each entry reply, minus what forgets give back)
// or while one of our own operations holds it (a request in flight, an open
// file, a listing). When both reach 0 it is reclaimed: marked reclaiming
// (lookups of its key wait), its handles handed to the close queue, removed
// from the cache and freed. Counts, holds and the id-cache flags change only
// under the id-cache mutex, so a lookup racing the last forget gets either
// the live node with its count raised or a new node.
//
// Lock order: node locks (several by ascending address), then the id-cache
// mutex, a leaf never held across a sink call.
#pragma once

#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cp/qx_cp_sink.h"
#include "qx/qx_result.h"
#include "vfs2cp/qx_vfs2cp_mount.h"

struct qx_rwlock;

// tnode flags (node lock).
inline constexpr std::uint32_t QX_VFS2CP_TNODE_DELETED = 1;
inline constexpr std::uint32_t QX_VFS2CP_TNODE_FINDER_INFO_VALID = 2;
inline constexpr std::uint32_t QX_VFS2CP_TNODE_CLOSE_PENDING = 4;
inline constexpr std::uint32_t QX_VFS2CP_TNODE_LOCKED = 8;
// The lookup handle was swapped for an open of the object (its name went
// while the file was open): it holds an open file of the member.
inline constexpr std::uint32_t QX_VFS2CP_TNODE_HANDLE_OPEN = 16;
// Id-cache flags (id-cache mutex).
inline constexpr std::uint32_t QX_VFS2CP_IDCACHE_CREATING = 1;
inline constexpr std::uint32_t QX_VFS2CP_IDCACHE_RECLAIMING = 2;
inline constexpr std::uint32_t QX_VFS2CP_IDCACHE_WAITERS = 4;
inline constexpr std::uint32_t QX_VFS2CP_IDCACHE_DELETED = 8;

inline constexpr std::uint32_t QX_VFS2CP_STREAM_DATA = 0;
inline constexpr std::uint32_t QX_VFS2CP_STREAM_RESOURCE_FORK = 1;

struct tnode {
    std::uint64_t nodeid = 0; // 0 until published
    qx_cp_handle lookup_handle{};
    std::uint64_t object_id = 0;
    qx_vfs2cp_mount_data* mount = nullptr;
    std::uint32_t stream_kind = 0;
    qx_rwlock* node_lock = nullptr;
    // Guarded by the node lock.
    std::uint64_t parent_id = 0;
    std::uint32_t open_count = 0;
    std::uint8_t finder_info[32] = {};
    std::uint32_t flags = 0;
    std::uint64_t data_size = 0;
    // The S_IFMT bits of the object the lookup handle reaches (it never
    // reaches another); 0 when not known. Set before the node is published.
    std::uint32_t type = 0;
    // A symbolic link's target, read from the sink at most once.
    bool link_cached = false;
    std::string link_target;
    // Size and modification time at the last open: an open that finds them
    // unchanged lets the kernel keep the file's cached pages.
    bool opened_before = false;
    std::uint64_t open_size = 0;
    timespec open_mtime{};
    // While the node has opens: the kernel's backing id of the member's file
    // when they are passthrough opens (the kernel reads and writes the member
    // itself), -1 when they go through kova. Chosen by the first open, closed
    // by the last release.
    std::int32_t backing_id = -1;
    // A folder: when a listing read from the pool was last served to its
    // end, how many entries it had, and the folder's change count then. The
    // kernel gets no copy of a listing for a folder changed through the
    // mount since that listing, nor for one with more entries than the
    // limit; an opendir within the attribute time-out lets it keep its copy.
    bool listed = false;
    std::chrono::steady_clock::time_point listed_at{};
    std::uint64_t listed_entries = 0;
    std::uint64_t listed_changes = 0;
    // A folder: requests that change its names (create, mkdir, symlink,
    // unlink, rmdir, rename, exchange) count up here, whatever their result.
    std::atomic<std::uint64_t> changes{0};
    // Mode and group at the last attribute read, and when: a create in a
    // folder read within the attribute time-out takes the folder's
    // set-group-ID rule from here, as the kernel's own checks use its copy.
    std::uint32_t mode = 0;
    std::uint32_t gid = 0;
    std::chrono::steady_clock::time_point attributes_at{};
    // The rest of the attributes last read, with the size above: an object
    // the pool itself removed answers them, with no links left, to a caller
    // that reached it by a name taken before (a stat racing an unlink or a
    // rename over the name), as a local file system does.
    std::uint32_t uid = 0;
    std::uint64_t blocks = 0;
    timespec atime{}, mtime{}, ctime{};
    // Guarded by the id-cache mutex.
    std::uint32_t idcache_flags = 0;
    std::uint64_t lookup_count = 0;
    std::uint32_t holds = 0;
};

// A request is about to change the names in `folder`: its next listing is
// not worth a kernel copy.
inline void qx_vfs2cp_folder_changing(tnode* folder)
{
    folder->changes.fetch_add(1, std::memory_order_relaxed);
}

// Who asks: the owner and group the plain attribute conversion reports.
struct qx_vfs2cp_caller {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// ---- The id cache (one for all mounts) ----
qx_result qx_vfs2cp_idcache_init();
qx_result qx_vfs2cp_idcache_uninit();
// The live node with its lookup count raised (*created false), or a new
// node in the creating state with the key fields set (*created true), which
// the caller publishes with qx_vfs2cp_idcache_publish or drops with
// qx_vfs2cp_idcache_abort. Waits while a node of the key is being created
// or reclaimed. QX_CODE_OUT_OF_MEMORY when memory runs out.
qx_result qx_vfs2cp_idcache_lookup_create(qx_vfs2cp_mount_data* mount, std::uint64_t object_id,
                                          std::uint32_t stream_kind, tnode** node, bool* created);
// Gives a created node its node id (FUSE_ROOT_ID for `root`, else its
// object id), its first lookup count (`lookups`) and its first holds,
// clears creating and wakes the waiters. QX_CODE_OUT_OF_MEMORY when the node
// table cannot grow, QX_CODE_ALREADY_EXISTS when a node holds that id (the
// node stays creating; abort it).
qx_result qx_vfs2cp_idcache_publish(tnode* node, bool root, std::uint64_t lookups, std::uint32_t holds);
void qx_vfs2cp_idcache_abort(tnode* node);
void qx_vfs2cp_idcache_wakeup(tnode* node, std::uint32_t bits);
void qx_vfs2cp_idcache_mark_deleted(tnode* node);

// ---- Life of a node ----
// Finds or creates the node of an object found through `handle` and fills
// `entry` (ino = node id, attributes with st_ino = object id, timeouts).
// The object id is 2 with `root`, else the id of `name` under `parent`, else
// `object_id`. The node's lookup count is raised by one: a caller whose
// reply fails gives it back with qx_vfs2cp_forget(node, 1). On success the
// handle is consumed (kept by a new node, or closed on an id-cache hit, a
// failed close being logged only); on failure it stays with the caller.
// `known`: the object's attributes read in this request already (a create's
// new object), so they are not read again.
int qx_vfs2cp_get_vnode(qx_vfs2cp_mount_data* mount, tnode* parent, std::uint64_t object_id,
                        std::uint32_t stream_kind, const qx_char* name, bool root, qx_cp_handle handle,
                        const qx_vfs2cp_caller& caller, fuse_entry_param* entry, tnode** node,
                        const struct stat* known = nullptr);
// The node of a FUSE node id with a hold taken; null when unknown or being
// reclaimed. Every hold is given back with qx_vfs2cp_node_release.
tnode* qx_vfs2cp_node_hold(qx_vfs2cp_mount_data* mount, std::uint64_t nodeid);
void qx_vfs2cp_node_hold_again(tnode* node);
// The live node of an object with a hold taken, or null; never creates one.
tnode* qx_vfs2cp_node_hold_by_object(qx_vfs2cp_mount_data* mount, std::uint64_t object_id,
                                     std::uint32_t stream_kind);
// The node ids of a mount as they are now.
qx_result qx_vfs2cp_node_ids(qx_vfs2cp_mount_data* mount, std::vector<std::uint64_t>* ids);
void qx_vfs2cp_node_release(tnode* node);
// Gives back `count` lookups (forget, forget_multi, a failed entry reply).
void qx_vfs2cp_forget(tnode* node, std::uint64_t count);
void qx_vfs2cp_forget_nodeid(qx_vfs2cp_mount_data* mount, std::uint64_t nodeid, std::uint64_t count);
// Lookup count and holds as they are now (tests and diagnostics).
void qx_vfs2cp_node_counts(tnode* node, std::uint64_t* lookups, std::uint32_t* holds);

qx_result qx_vfs2cp_tnode_init(qx_vfs2cp_mount_data* mount, tnode* node, std::uint64_t parent_id,
                               std::uint64_t data_size, const std::uint8_t* finder_info, qx_cp_handle handle);
void qx_vfs2cp_tnode_uninit(tnode* node);
// Id-cache flag 8 and node flag 1; the object id is released from the
// mount's map, so a later lookup of the name makes a new node with a new id
// and handles of this object answer ESTALE. The caller holds the node lock
// for writing.
void qx_vfs2cp_tnode_mark_deleted(tnode* node);
// Flag 4; deleted at once while nothing is open. `write_locked` as in
// qx_vfs2cp_update_vnode_data.
void qx_vfs2cp_tnode_mark_close_pending(tnode* node, bool* write_locked);

// ---- Attributes ----
// With the mount's "posix" flag: the member's mode, owner, group, size,
// blocks and nanosecond times. Without it: the plain conversion of the
// sink's attribute record (the caller as owner and group). st_ino is the
// object id. QX_CODE_STALE answers ESTALE; other failures their errno.
int qx_vfs2cp_get_vnode_attributes(qx_vfs2cp_mount_data* mount, std::uint64_t object_id, struct stat* st,
                                   qx_cp_handle handle, const qx_vfs2cp_caller& caller);
// The same from a "posix" attribute record the sink handed over already
// (key 305).
void qx_vfs2cp_vnode_attributes_of_record(qx_vfs2cp_mount_data* mount, std::uint64_t object_id,
                                          const std::uint8_t* record, struct stat* st);
// `to_set`: FUSE_SET_ATTR_* bits of `values`. Mode, owner and group need
// the "posix" flag (else EOPNOTSUPP, never a silent success).
int qx_vfs2cp_set_vnode_attributes(qx_vfs2cp_mount_data* mount, const struct stat* values, int to_set,
                                   qx_cp_handle handle);
// The attributes a node removed through the pool answers (flag 1 without
// flag 4): those last read, with no links. False for any other node.
bool qx_vfs2cp_removed_node_attributes(const tnode* node, struct stat* st);
// Stores the attributes (and Finder information when given) in the node; the
// caller holds the node lock for reading (*write_locked false, upgraded
// here) or writing.
void qx_vfs2cp_update_vnode_data(tnode* node, const struct stat* st, const std::uint8_t* finder_info,
                                 bool* write_locked);

// ---- Node locks ----
void qx_vfs2cp_lock_read(tnode* node);
void qx_vfs2cp_lock_write(tnode* node);
void qx_vfs2cp_unlock(tnode* node, bool write_locked);
void qx_vfs2cp_lock_pair_write(tnode* a, tnode* b);
void qx_vfs2cp_unlock_pair_write(tnode* a, tnode* b);
void qx_vfs2cp_lock_four_write(tnode* a, tnode* b, tnode* c, tnode* d);
void qx_vfs2cp_unlock_four_write(tnode* a, tnode* b, tnode* c, tnode* d);

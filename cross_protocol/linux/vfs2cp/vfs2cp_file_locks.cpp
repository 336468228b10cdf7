// Files locked for user space: the service's kernel calls lock a pool file
// by its path, unlock it and post events for it.
#include <cassert>
#include <cstring>
#include <string>
#include <vector>

#include "cp/qx_cp_posix.h"
#include "platform/path_components.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vfs2cp_fs_internal.h"

namespace {

// Keeps a list of pool files locked on behalf of user space, and lets a caller lock, unlock or
// report an event for one by path. Locking walks the path to a node, sets the locked flag under
// the node's lock and then records the node; unlocking removes the record first and clears the
// flag afterwards. The record owns a hold on its node, which passes to whoever removes it, either
// the unlock call or the dropping of a mount's locks. Calls at work on a mount are counted in
// service_calls under the mounts lock, and the node lock is taken only after that lock is
// released.
constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;

// The path is kept exactly as the caller of lock wrote it, and unlock and notify compare it as
// plain text: a file locked as "/a//b" is not found as "/a/b".
struct LockedFile {
    std::string path;
    qx_vfs2cp_fs_mount* mount;
    tnode* node; // held
};

// Guarded by the registration's mounts lock (a leaf; never held with a node lock).
std::vector<LockedFile> g_locked;

// The node of `path` with a hold, found through the bridge's own nodes
// (sink opens under each parent), never through the kernel. On success the
// call counts as at work on the mount (end_service_call ends it).
qx_result resolve(const char* path, qx_vfs2cp_fs_mount** mount, tnode** out, std::uint64_t* parent_nodeid,
                  std::string* last_name)
{
    auto* reg = talvek::vfs2cp::registration();
    if (reg == nullptr || path == nullptr || path[0] != '/')
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::string text(path);
    // Refused before the path is normalised, because the walk below takes each component as the
    // name of a child and has no step for going up or staying put.
    if (talvek::has_dot_component(text))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::vector<std::string> parts;
    std::string rest;
    qx_kcondvar_lock(reg->mounts_lock);
    qx_vfs2cp_fs_mount* m = talvek::vfs2cp::mount_of_path_locked(talvek::vfs2cp::normalised(text), &rest);
    tnode* node = nullptr;
    // A mount that is finishing is treated as if the path belonged to no mount, so no new work
    // starts on it.
    if (m != nullptr && m->finishing)
        m = nullptr;
    if (m != nullptr) {
        // Counted under the same lock as the finishing test, so no gap lies between finding the
        // mount usable and being counted on it. The root gets its own hold because the walk
        // releases each node it leaves.
        ++m->service_calls;
        node = m->data->root;
        qx_vfs2cp_node_hold_again(node);
    }
    qx_kcondvar_unlock(reg->mounts_lock);
    if (m == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Splits the rest at slashes: for "a/b", at = 0 finds the slash at 1 and yields "a", then at =
    // 2 runs to the end and yields "b", and at = 4 ends the loop.
    for (std::size_t at = 0; at < rest.size();) {
        std::size_t end = rest.find('/', at);
        if (end == std::string::npos)
            end = rest.size();
        parts.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    *parent_nodeid = 0;
    // At the top of each pass, node is held by this call. The pass opens one name relative to it
    // and swaps the hold for one on the child, so a single hold is left at the end.
    for (const std::string& name : parts) {
        qx_cp_context call = nullptr;
        qx_cp_handle handle = qx_g_handle_invalid_value;
        qx_result r = qx_cp_context_create(&call);
        if (qx_succeeded(r))
            r = qx_cp_context_set_flag(call, QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_LOOKUP_ONLY);
        if (qx_succeeded(r))
            r = qx_cp_open(reg->sink, m->volume, call, name.c_str(), QX_CP_OPEN_READ, &handle,
                           node->lookup_handle);
        qx_cp_context_destroy(call);
        tnode* child = nullptr;
        if (qx_succeeded(r)) {
            // No FUSE request stands behind this lookup, hence the blank caller and the null
            // entry. Object id 0 is passed because the walk knows only the parent and the name.
            const int error = qx_vfs2cp_get_vnode(m->data, node, 0, QX_VFS2CP_STREAM_DATA, name.c_str(),
                                                  false, handle, qx_vfs2cp_caller{}, nullptr, &child);
            if (error != 0) {
                // When no node was made, the opened handle still belongs to this call and has to
                // be closed here.
                qx_cp_close(reg->sink, m->volume, nullptr, handle);
                r = qx_errno_to_result(error);
            }
        }
        // A failed open and a failed node creation both end here, giving back the hold on the
        // current node and the count on the mount, so the caller has nothing to release.
        if (qx_failed(r)) {
            qx_vfs2cp_node_release(node);
            talvek::vfs2cp::end_service_call(m);
            return r;
        }
        // Ours, not the kernel's: a hold in place of the lookup count.
        qx_vfs2cp_node_hold_again(child);
        // The order matters: the hold is taken before the lookup count is given back, so the child
        // is not left without a reference in between.
        qx_vfs2cp_forget(child, 1);
        *parent_nodeid = node->nodeid;
        qx_vfs2cp_node_release(node);
        node = child;
    }
    *mount = m;
    *out = node;
    *last_name = parts.empty() ? std::string() : parts.back();
    // For the mount point itself the loop makes no pass, and the root comes back held, with parent
    // 0 and an empty last name.
    return qx_success();
}

} // namespace

namespace talvek::vfs2cp {

// Releases what the records of one mount still hold. It works in two steps, because node locks
// must not be taken under the mounts lock: records are removed under that lock, then each node is
// unflagged and released. A record removed here can no longer be found by unlock, so its hold is
// released once.
void drop_locks_of(qx_vfs2cp_fs_mount* m)
{
    auto* reg = registration();
    std::vector<tnode*> nodes;
    qx_kcondvar_lock(reg->mounts_lock);
    for (auto it = g_locked.begin(); it != g_locked.end();) {
        if (it->mount == m) {
            nodes.push_back(it->node);
            it = g_locked.erase(it);
        } else {
            ++it;
        }
    }
    qx_kcondvar_unlock(reg->mounts_lock);
    for (tnode* node : nodes) {
        qx_vfs2cp_lock_write(node);
        // N7: locked the whole time, so nothing was opened meanwhile.
        assert((node->flags & QX_VFS2CP_TNODE_LOCKED) != 0 && node->open_count == 0);
        node->flags &= ~QX_VFS2CP_TNODE_LOCKED;
        qx_vfs2cp_unlock(node, true);
        qx_vfs2cp_node_release(node);
    }
}

} // namespace talvek::vfs2cp

// Only a data stream that is neither locked nor open can be locked; an open file gives a busy
// result and a second lock an unexpected one. On success the hold from resolve stays with the
// record until unlock or unmount.
qx_result qx_vfs2cp_file_object_lock(const char* path)
{
    qx_vfs2cp_fs_mount* m = nullptr;
    tnode* node = nullptr;
    std::uint64_t parent = 0;
    std::string name;
    qx_result r = resolve(path, &m, &node, &parent, &name);
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_WARNING, "vnode_lookup() failed for '%s'. Result is %_r (%_z)", path, &r, &r);
        return r;
    }
    qx_vfs2cp_lock_write(node);
    if (node->stream_kind != QX_VFS2CP_STREAM_DATA) {
        r = qx_error(QX_CODE_INVALID_ARGUMENT);
    } else if (node->flags & QX_VFS2CP_TNODE_LOCKED) {
        QX_LOG(kLog, QX_LOG_ERROR, "Vnode with file path '%s' is already locked.", path);
        r = qx_error(QX_CODE_UNEXPECTED);
    } else if (node->open_count != 0) {
        r = qx_error(QX_CODE_BUSY);
    } else {
        node->flags |= QX_VFS2CP_TNODE_LOCKED; // N7: unlocked and closed -> locked
    }
    qx_vfs2cp_unlock(node, true);
    if (qx_succeeded(r)) {
        auto* reg = talvek::vfs2cp::registration();
        qx_kcondvar_lock(reg->mounts_lock);
        // Copying the path and growing the list can both run out of memory; the guard turns that
        // into a result, so the flag set above can be taken back.
        r = qx_guard_allocation([&] { g_locked.insert(g_locked.begin(), LockedFile{path, m, node}); });
        qx_kcondvar_unlock(reg->mounts_lock);
        if (qx_succeeded(r)) {
            talvek::vfs2cp::end_service_call(m); // the record keeps the hold; the unmount path drops it
            return r;
        }
        // Without its record the lock could not be found again by path, so the flag is cleared
        // before the failure is returned.
        qx_vfs2cp_lock_write(node);
        node->flags &= ~QX_VFS2CP_TNODE_LOCKED;
        qx_vfs2cp_unlock(node, true);
    }
    // Reached by every failure after resolve succeeded: the hold and the count it took are given
    // back here.
    qx_vfs2cp_node_release(node);
    talvek::vfs2cp::end_service_call(m);
    return r;
}

// Finds the file by its record alone and does not walk the path, so it makes no sink calls to look
// it up. A path that is not recorded gives a does-not-exist result.
qx_result qx_vfs2cp_file_object_unlock(const char* path)
{
    auto* reg = talvek::vfs2cp::registration();
    if (reg == nullptr || path == nullptr)
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    tnode* node = nullptr;
    qx_vfs2cp_fs_mount* m = nullptr;
    bool ending = false;
    qx_kcondvar_lock(reg->mounts_lock);
    for (auto it = g_locked.begin(); it != g_locked.end(); ++it) {
        if (it->path == path) {
            m = it->mount;
            // An ending mount's unmount path lets its locked files go itself.
            ending = m->finishing;
            if (!ending) {
                node = it->node;
                // With the record erased, its hold belongs to this call, and a second unlock of
                // the same path finds nothing. The count is raised before the lock is released, to
                // cover the work on the node that follows.
                ++m->service_calls;
                g_locked.erase(it);
            }
            break;
        }
    }
    qx_kcondvar_unlock(reg->mounts_lock);
    // A success without touching the node: the record stays in the list for the unmount path.
    if (ending)
        return qx_success();
    if (node == nullptr) {
        QX_LOG(kLog, QX_LOG_WARNING, "qx_vfs2cp_file_objects_find_locked() failed for '%s'. Result is %d",
               path, ENOENT);
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    }
    qx_vfs2cp_lock_write(node);
    // N7: the record's node stayed locked, with nothing open, until now.
    assert((node->flags & QX_VFS2CP_TNODE_LOCKED) != 0 && node->open_count == 0);
    if ((node->flags & QX_VFS2CP_TNODE_LOCKED) == 0)
        QX_LOG(kLog, QX_LOG_ERROR, "Unlocking vnode with file path '%s' which is not locked.", path);
    node->flags &= ~QX_VFS2CP_TNODE_LOCKED;
    qx_vfs2cp_unlock(node, true);
    qx_vfs2cp_node_release(node);
    talvek::vfs2cp::end_service_call(m);
    return qx_success();
}

// Tells the kernel of a change to a locked file; the file stays locked and its record stays in
// place. Files that are not locked, or whose mount is finishing, give a does-not-exist result.
qx_result qx_vfs2cp_file_object_notify(const char* path, std::uint32_t event_type)
{
    auto* reg = talvek::vfs2cp::registration();
    if (reg == nullptr || path == nullptr)
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    tnode* node = nullptr;
    qx_vfs2cp_fs_mount* m = nullptr;
    qx_kcondvar_lock(reg->mounts_lock);
    for (auto& locked : g_locked) {
        if (locked.path == path && !locked.mount->finishing) {
            node = locked.node;
            m = locked.mount;
            ++m->service_calls;
            // The record's own hold is not enough here, since an unlock on another thread may
            // remove the record and release it while the event is still being delivered.
            qx_vfs2cp_node_hold_again(node);
            break;
        }
    }
    qx_kcondvar_unlock(reg->mounts_lock);
    if (node == nullptr) {
        QX_LOG(kLog, QX_LOG_WARNING, "qx_vfs2cp_file_objects_find_locked() failed for '%s'. Result is %d",
               path, ENOENT);
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    }
    if (event_type == QX_VFS2CP_FSE_DELETE) {
        bool write_locked = true;
        qx_vfs2cp_lock_write(node);
        // The call gets write_locked by pointer and may change it, so the unlock below passes on
        // its value rather than assuming a write lock.
        qx_vfs2cp_tnode_mark_close_pending(node, &write_locked);
        // Read while the node is locked, for use after the lock is gone.
        const std::uint64_t parent_id = node->parent_id;
        qx_vfs2cp_unlock(node, write_locked);
        // Told to the kernel outside every node lock.
        const std::string text(path);
        // The kernel wants the entry's name within its parent: "/mnt/a/b.txt" has its last slash
        // at 6, so the name starts at 7 and is "b.txt".
        const std::string name = text.substr(text.find_last_of('/') + 1);
        // The kernel is told by way of the parent's node id. If the bridge has no node for the
        // parent, no notice is sent and the call still succeeds.
        if (tnode* parent = qx_vfs2cp_node_hold_by_object(m->data, parent_id, QX_VFS2CP_STREAM_DATA)) {
            fuse_lowlevel_notify_delete(m->session, parent->nodeid, node->nodeid, name.c_str(), name.size());
            qx_vfs2cp_node_release(parent);
        }
    } else {
        // Every event other than a delete comes here. Offset 0 with length 0 covers the whole
        // file, so the kernel drops its cached data as well as the attributes.
        fuse_lowlevel_notify_inval_inode(m->session, node->nodeid, 0, 0);
    }
    qx_vfs2cp_node_release(node);
    talvek::vfs2cp::end_service_call(m);
    return qx_success();
}

namespace talvek::vfs2cp {

// Must be the caller's last use of the mount, which is no longer kept busy by this call once the
// count drops. All waiters on the mounts lock are woken, so that one waiting for the count can
// test it again.
void end_service_call(qx_vfs2cp_fs_mount* m)
{
    auto* reg = registration();
    qx_kcondvar_lock(reg->mounts_lock);
    --m->service_calls;
    qx_kcondvar_unlock_wakeup_all(reg->mounts_lock);
}

} // namespace talvek::vfs2cp

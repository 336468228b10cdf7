// Finding or creating the node of an object, its fields, its marks and its
// reclaim.
#include <sys/stat.h>

#include <cassert>
#include <cstring>

#include "cp/object_id_map.h"
#include "cp/qx_cp_posix.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_rwlock.h"
#include "vfs2cp/qx_vfs2cp_close_queue.h"
#include "vfs2cp_internal.h"

namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;

const char* shown(const qx_char* name, bool root)
{
    return root ? "<root>" : (name != nullptr ? name : "?");
}

// The node lock is held for writing, or the node is not published yet.
void keep_attributes(tnode* node, const struct stat& st)
{
    node->data_size = static_cast<std::uint64_t>(st.st_size);
    node->mode = st.st_mode;
    node->uid = st.st_uid;
    node->gid = st.st_gid;
    node->blocks = static_cast<std::uint64_t>(st.st_blocks);
    node->atime = st.st_atim;
    node->mtime = st.st_mtim;
    node->ctime = st.st_ctim;
    node->attributes_at = std::chrono::steady_clock::now();
}

void fill_entry(const tnode* node, const struct stat& st, fuse_entry_param* entry)
{
    std::memset(entry, 0, sizeof *entry);
    entry->ino = node->nodeid;
    // Ids are never handed out twice by one map; the generation tells maps apart.
    entry->generation = node->nodeid == FUSE_ROOT_ID ? 0 : node->mount->ids.generation;
    entry->attr = st;
    entry->attr_timeout = node->mount->options.attr_timeout;
    entry->entry_timeout = node->mount->options.entry_timeout;
}

} // namespace

namespace talvek::vfs2cp {

void reclaim(tnode* node)
{
    // Node life cycle N4 (docs/life-cycles.md): only a node marked reclaiming
    // with no lookups and no holds gets here. The flags are not checked here:
    // a waiting lookup still sets its waiter bit under the id-cache lock.
    assert(node->lookup_count == 0 && node->holds == 0);
    // N7: a lock record keeps a hold, so a locked node never gets here (the
    // flags' last writer gave its hold back before this).
    assert((node->flags & QX_VFS2CP_TNODE_LOCKED) == 0);
    // Marked reclaiming and out of the node table already: no one else reaches it.
    // A file's or a link's lookup handle holds no open file: closed here,
    // without waking the queue; a folder's (and a kept open) go in order.
    const bool holds_file =
        node->type == 0 || S_ISDIR(node->type) || (node->flags & QX_VFS2CP_TNODE_HANDLE_OPEN);
    if (!qx_cp_handle_is_null(node->lookup_handle) && holds_file)
        qx_vfs2cp_close_queue_add_handle(node->mount->close_queue, node->lookup_handle);
    else if (!qx_cp_handle_is_null(node->lookup_handle))
        qx_vfs2cp_close_queue_close_now(node->mount->close_queue, node->lookup_handle);
    node->lookup_handle = qx_g_handle_invalid_value;
    remove_from_cache(node);
    qx_vfs2cp_tnode_uninit(node);
    delete node;
}

} // namespace talvek::vfs2cp

qx_result qx_vfs2cp_tnode_init(qx_vfs2cp_mount_data* mount, tnode* node, std::uint64_t parent_id,
                               std::uint64_t data_size, const std::uint8_t* finder_info, qx_cp_handle handle)
{
    if (node->mount != mount)
        return qx_errno_failure(ENOTSUP);
    qx_result r = qx_rwlock_create(&node->node_lock);
    if (qx_failed(r))
        return r;
    node->lookup_handle = handle;
    node->parent_id = parent_id;
    node->data_size = data_size;
    node->open_count = 0;
    node->flags = 0;
    if (finder_info != nullptr) {
        std::memcpy(node->finder_info, finder_info, sizeof node->finder_info);
        node->flags |= QX_VFS2CP_TNODE_FINDER_INFO_VALID;
    }
    return qx_success();
}

void qx_vfs2cp_tnode_uninit(tnode* node)
{
    if (node->node_lock != nullptr)
        qx_rwlock_destroy(node->node_lock);
    node->node_lock = nullptr;
}

int qx_vfs2cp_get_vnode(qx_vfs2cp_mount_data* mount, tnode* parent, std::uint64_t object_id,
                        std::uint32_t stream_kind, const qx_char* name, bool root, qx_cp_handle handle,
                        const qx_vfs2cp_caller& caller, fuse_entry_param* entry, tnode** out,
                        const struct stat* known)
{
    std::uint64_t id = object_id;
    std::uint64_t parent_id = 0;
    const auto id_of_name = [&]() -> int {
        qx_result r = qx_object_id_map_get_id_by_name(mount->id_map, parent->object_id, name, &id);
        if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_ERROR, "Failed to get id for \"%s\".", shown(name, root));
            // The folder went stale (its id left the map) while this ran.
            if (qx_is_code(r, QX_CODE_DOES_NOT_EXIST))
                return ESTALE;
            return qx_is_code(r, QX_CODE_OUT_OF_MEMORY) ? ENOMEM : EIO;
        }
        return 0;
    };
    if (root) {
        id = QX_OBJECT_ID_ROOT;
        parent_id = 1;
    } else if (parent != nullptr) {
        if (const int error = id_of_name(); error != 0)
            return error;
        parent_id = parent->object_id;
    } else if (qx_failed(qx_object_id_map_get_parent_id_by_id(mount->id_map, id, &parent_id))) {
        parent_id = 0;
    }

    // The attributes come through the handle at hand, before the cache decides
    // whether it is kept.
    struct stat st;
    if (known != nullptr) {
        st = *known;
        st.st_ino = static_cast<ino_t>(id);
    } else if (const int error = qx_vfs2cp_get_vnode_attributes(mount, id, &st, handle, caller); error != 0) {
        return error;
    }

    tnode* node = nullptr;
    // A name's id changes only as often as other requests mark its node
    // deleted meanwhile (below).
    for (int attempt = 0;; ++attempt) {
        bool created = false;
        qx_result r = qx_vfs2cp_idcache_lookup_create(mount, id, stream_kind, &node, &created);
        if (qx_failed(r))
            return ENOMEM;
        // The name leads to another member object than its node's now (a
        // remount's rule or members, a change on a member underneath): the
        // node keeps its object for whoever holds it, and the name gets a
        // node of its own, so that a node's attributes, pages and backing
        // file all come from one object.
        const bool again = attempt < 8 && parent != nullptr;
        if (!created && again && !S_ISDIR(st.st_mode) &&
            talvek::vfs2cp::name_left_node(mount, node, handle)) {
            qx_vfs2cp_forget(node, 1); // this call's lookup
            if (const int error = id_of_name(); error != 0)
                return error;
            st.st_ino = static_cast<ino_t>(id);
            continue;
        }
        if (!created) {
            QX_LOG(kLog, QX_LOG_DEBUG, "Id cache hit for \"%s\". Close additional handle.",
                   shown(name, root));
            r = qx_cp_close(mount->sink, mount->volume, nullptr, handle);
            if (qx_failed(r)) // the live node is the answer all the same
                QX_LOG(kLog, QX_LOG_ERROR, "Failed to close object for \"%s\". Result is %_r (%_z)",
                       shown(name, root), &r, &r);
            bool write_locked = false;
            qx_vfs2cp_lock_read(node);
            qx_vfs2cp_update_vnode_data(node, &st, nullptr, &write_locked);
            qx_vfs2cp_unlock(node, write_locked);
            break;
        }
        QX_LOG(kLog, QX_LOG_DEBUG, "Id cache miss for \"%s\". Create new node.", shown(name, root));
        r = qx_vfs2cp_tnode_init(mount, node, parent_id, static_cast<std::uint64_t>(st.st_size), nullptr,
                                 handle);
        if (qx_succeeded(r)) {
            node->type = st.st_mode & S_IFMT;
            keep_attributes(node, st);
            r = qx_vfs2cp_idcache_publish(node, root, 1, root ? 1 : 0);
        }
        if (qx_succeeded(r)) {
            QX_LOG(kLog, QX_LOG_DEBUG, "Created vnode for \"%s\".", shown(name, root));
            break;
        }
        qx_vfs2cp_idcache_abort(node);
        qx_vfs2cp_tnode_uninit(node);
        delete node;
        // The id this found left the map meanwhile, with its node (marked
        // deleted, still known to the kernel): the name has a new one.
        const std::uint64_t before = id;
        if (again && qx_is_code(r, QX_CODE_ALREADY_EXISTS) && id_of_name() == 0 && id != before) {
            st.st_ino = static_cast<ino_t>(id);
            continue;
        }
        QX_LOG(kLog, QX_LOG_ERROR, "Failed to create vnode for \"%s\".", shown(name, root));
        return qx_result_to_errno(r);
    }
    if (entry != nullptr)
        fill_entry(node, st, entry);
    if (out != nullptr)
        *out = node;
    return 0;
}

namespace talvek::vfs2cp {

bool other_member_objects(qx_vfs2cp_mount_data* mount, qx_cp_handle held, qx_cp_handle reached)
{
    qx_cp_posix_sink* posix = mount->posix;
    std::uint64_t device[2] = {};
    std::uint64_t inode[2] = {};
    if (posix == nullptr ||
        qx_failed(posix->identity(posix->context, mount->volume, nullptr, reached, &device[1], &inode[1])))
        return false;
    // A held handle that answers nothing reaches an object gone (stale).
    return qx_failed(posix->identity(posix->context, mount->volume, nullptr, held, &device[0], &inode[0])) ||
           device[0] != device[1] || inode[0] != inode[1];
}

bool name_left_node(qx_vfs2cp_mount_data* mount, tnode* node, qx_cp_handle reached)
{
    // Read-locked: every look-up of a known name asks.
    const auto left = [&] {
        return !S_ISDIR(node->type) && other_member_objects(mount, node->lookup_handle, reached);
    };
    bool write_locked = false;
    qx_vfs2cp_lock_read(node);
    bool leaves = left();
    if (leaves) {
        qx_rwlock_read_to_write(node->node_lock);
        write_locked = true;
        leaves = left(); // another writer may have come in between
        if (leaves)
            qx_vfs2cp_tnode_mark_deleted(node); // its id leaves the map with it
    }
    qx_vfs2cp_unlock(node, write_locked);
    return leaves;
}

} // namespace talvek::vfs2cp

void qx_vfs2cp_tnode_mark_deleted(tnode* node)
{
    // The id goes first: a lookup that finds the node deleted then finds the
    // name's new id (qx_vfs2cp_get_vnode).
    if ((node->flags & QX_VFS2CP_TNODE_DELETED) == 0 && node->object_id != QX_OBJECT_ID_ROOT &&
        node->stream_kind == QX_VFS2CP_STREAM_DATA) {
        // Released already by an unlink or a replacing rename.
        const qx_result r = qx_object_id_map_release_id(node->mount->id_map, node->object_id);
        if (qx_failed(r) && !qx_is_code(r, QX_CODE_DOES_NOT_EXIST))
            QX_LOG(kLog, QX_LOG_ERROR, "qx_object_id_map_release_id failed for %ll_u. Result is %_r (%_z)",
                   node->object_id, &r, &r);
    }
    qx_vfs2cp_idcache_mark_deleted(node);
    node->flags |= QX_VFS2CP_TNODE_DELETED;
}

void qx_vfs2cp_tnode_mark_close_pending(tnode* node, bool* write_locked)
{
    if (!*write_locked) {
        qx_rwlock_read_to_write(node->node_lock);
        *write_locked = true;
    }
    node->flags |= QX_VFS2CP_TNODE_CLOSE_PENDING;
    if (node->open_count == 0)
        qx_vfs2cp_tnode_mark_deleted(node);
    // N6: close pending with nothing open is deleted.
    assert(node->open_count != 0 || (node->flags & QX_VFS2CP_TNODE_DELETED) != 0);
}

bool qx_vfs2cp_removed_node_attributes(const tnode* node, struct stat* st)
{
    // Every node is published with the attributes its lookup read.
    if ((node->flags & (QX_VFS2CP_TNODE_DELETED | QX_VFS2CP_TNODE_CLOSE_PENDING)) != QX_VFS2CP_TNODE_DELETED)
        return false;
    std::memset(st, 0, sizeof *st);
    st->st_ino = static_cast<ino_t>(node->object_id);
    st->st_mode = node->mode;
    st->st_nlink = 0;
    st->st_uid = node->uid;
    st->st_gid = node->gid;
    st->st_size = static_cast<off_t>(node->data_size);
    st->st_blocks = static_cast<blkcnt_t>(node->blocks);
    st->st_blksize = static_cast<blksize_t>(node->mount->options.block_size);
    st->st_atim = node->atime;
    st->st_mtim = node->mtime;
    st->st_ctim = node->ctime;
    return true;
}

void qx_vfs2cp_update_vnode_data(tnode* node, const struct stat* st, const std::uint8_t* finder_info,
                                 bool* write_locked)
{
    if (st == nullptr && finder_info == nullptr)
        return;
    if (!*write_locked) {
        qx_rwlock_read_to_write(node->node_lock);
        *write_locked = true;
    }
    if (st != nullptr)
        keep_attributes(node, *st);
    if (finder_info != nullptr) {
        std::memcpy(node->finder_info, finder_info, sizeof node->finder_info);
        node->flags |= QX_VFS2CP_TNODE_FINDER_INFO_VALID;
    }
}

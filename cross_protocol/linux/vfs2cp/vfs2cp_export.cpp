// Export by file handle. The kernel's handle of a pool object is its node
// id (the object id) and the mount's generation; when the kernel no longer
// knows the node it asks for "." under that node id, and for ".." under a
// folder's, and the object is found again by its path from the pool's root
// through the pool sink, whichever member holds it.
#include <cstring>

#include "cp/object_id_map.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vfs2cp_vnodeops.h"

namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;

// A lookup-only handle on the object `id` by its path from the root.
int open_by_id(qx_vfs2cp_fs_mount* m, std::uint64_t id, qx_cp_handle* handle)
{
    qx_char* path = nullptr;
    qx_result r = qx_object_id_map_get_path_by_id(m->data->id_map, id, &path);
    if (qx_failed(r)) {
        // Released (removed or replaced) or never handed out by this map.
        QX_LOG(kLog, QX_LOG_DEBUG, "No path for object id %ll_u. Result is %_r (%_z)", id, &r, &r);
        return qx_is_code(r, QX_CODE_OUT_OF_MEMORY) ? ENOMEM : ESTALE;
    }
    qx_cp_context call = nullptr;
    r = qx_cp_context_create(&call);
    if (qx_succeeded(r))
        r = qx_cp_context_set_flag(call, QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_LOOKUP_ONLY);
    if (qx_succeeded(r)) {
        // The map's path form is the cp form with a leading separator.
        r = qx_cp_open(m->data->sink, m->volume, call, path + 1, QX_CP_OPEN_READ, handle,
                       qx_g_handle_invalid_value);
        if (qx_failed(r))
            QX_LOG(kLog, qx_is_code(r, QX_CODE_DOES_NOT_EXIST) ? QX_LOG_DEBUG : QX_LOG_ERROR,
                   "Failed to open object with id %ll_u Result is %_r (%_z)", id, &r, &r);
    }
    qx_cp_context_destroy(call);
    qx_memory_deallocate(path);
    if (qx_is_code(r, QX_CODE_DOES_NOT_EXIST) || qx_is_code(r, QX_CODE_STALE))
        return ESTALE;
    return qx_failed(r) ? talvek::vfs2cp::errno_of(r) : 0;
}

} // namespace

namespace talvek::vfs2cp {

bool is_handle_lookup(const char* name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

int lookup_by_id(qx_vfs2cp_fs_mount* m, std::uint64_t id, const qx_vfs2cp_caller& caller,
                 fuse_entry_param* entry, tnode** node)
{
    if (id == QX_OBJECT_ID_ROOT) {
        qx_cp_handle root = qx_g_handle_invalid_value;
        const qx_result r = qx_cp_open(m->data->sink, m->volume, nullptr, nullptr, QX_CP_OPEN_READ, &root,
                                       qx_g_handle_invalid_value);
        if (qx_failed(r))
            return errno_of(r);
        const int error = qx_vfs2cp_get_vnode(m->data, nullptr, id, QX_VFS2CP_STREAM_DATA, nullptr, true,
                                              root, caller, entry, node);
        if (error != 0)
            qx_cp_close(m->data->sink, m->volume, nullptr, root);
        return error;
    }
    qx_cp_handle handle = qx_g_handle_invalid_value;
    int error = open_by_id(m, id, &handle);
    if (error != 0)
        return error;
    error = qx_vfs2cp_get_vnode(m->data, nullptr, id, QX_VFS2CP_STREAM_DATA, nullptr, false, handle, caller,
                                entry, node);
    if (error != 0) {
        QX_LOG(kLog, QX_LOG_ERROR, "Failed to create vnode with id %ll_u. Result is %d", id, error);
        const qx_result r = qx_cp_close(m->data->sink, m->volume, nullptr, handle);
        if (qx_failed(r))
            QX_LOG(kLog, QX_LOG_ERROR, "Failed to close object with id %ll_u. Result is %_r (%_z)", id, &r,
                   &r);
    }
    return error;
}

void lookup_handle(fuse_req_t req, fuse_ino_t nodeid, const char* name)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    std::uint64_t id = qx_vfs2cp_object_id_of(nodeid);
    int error = id == 0 ? ESTALE : 0;
    if (error == 0 && std::strcmp(name, "..") == 0) {
        std::uint64_t parent = 0;
        const qx_result r = qx_object_id_map_get_parent_id_by_id(m->data->id_map, id, &parent);
        if (qx_failed(r))
            error = ESTALE;
        id = parent;
    }
    fuse_entry_param entry{};
    tnode* node = nullptr;
    if (error == 0)
        error = lookup_by_id(m, id, caller_of(req), &entry, &node);
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    if (fuse_reply_entry(req, &entry) != 0)
        qx_vfs2cp_forget(node, 1);
}

} // namespace talvek::vfs2cp

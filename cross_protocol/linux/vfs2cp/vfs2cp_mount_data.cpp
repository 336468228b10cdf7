// The per-mount record: made with the root node and the close queue, and
// swept at the end of a mount.
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vfs2cp/qx_vfs2cp_close_queue.h"
#include "vfs2cp_internal.h"

namespace {

// Builds the state behind one mount and takes it apart again, both at unmount and when building
// fails halfway. Creation settles the optional sink tables, then the id map, then the close queue,
// and last opens the root and makes its node. Teardown reclaims the nodes while the queue can
// still take their handles, and frees the record afterwards. The id map can be moved out at
// teardown and handed to a later create, so ids carry over.
constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;
constexpr qx_char kSeparator = 0x01;
constexpr qx_char kEscape = 0x03;

void free_parts(qx_vfs2cp_mount_data* mount, bool force, qx_vfs2cp_object_ids* keep)
{
    qx_vfs2cp_close_queue_destroy(mount->close_queue, force);
    // Moving the ids out leaves an empty set behind, so the destroy below frees nothing the caller
    // now owns.
    if (keep != nullptr)
        *keep = std::exchange(mount->ids, qx_vfs2cp_object_ids{});
    qx_vfs2cp_object_ids_destroy(&mount->ids);
    qx_memory_deallocate(mount->posix);
    qx_memory_deallocate(mount->eattr);
    delete mount;
}

} // namespace

qx_result qx_vfs2cp_object_ids_create(bool case_insensitive, qx_vfs2cp_object_ids* ids)
{
    *ids = qx_vfs2cp_object_ids{};
    qx_result r = qx_object_id_map_create_factory(0, kSeparator, kEscape, &ids->factory);
    if (qx_succeeded(r))
        r = qx_object_id_map_create(ids->factory, nullptr, QX_OBJECT_ID_ROOT,
                                    case_insensitive ? QX_OBJECT_ID_MAP_CASE_INSENSITIVE
                                                     : QX_OBJECT_ID_MAP_CASE_SENSITIVE,
                                    &ids->map);
    if (qx_failed(r)) {
        // The factory may exist without a map here; destroy tests each pointer and leaves *ids
        // empty for the caller.
        qx_vfs2cp_object_ids_destroy(ids);
        return r;
    }
    std::random_device random;
    // Zero is drawn again, so a finished set has a non-zero generation; fill_entry sends it with
    // each id except the root's.
    while (ids->generation == 0)
        ids->generation = static_cast<std::uint32_t>(random());
    ids->case_insensitive = case_insensitive;
    return qx_success();
}

void qx_vfs2cp_object_ids_destroy(qx_vfs2cp_object_ids* ids)
{
    if (ids->map != nullptr)
        qx_object_id_map_destroy(ids->map);
    if (ids->factory != nullptr)
        qx_object_id_map_destroy_factory(ids->factory);
    *ids = qx_vfs2cp_object_ids{};
}

// A non-root object whose id equals FUSE_ROOT_ID would pass for the root, so it gets 0: with
// FUSE_ROOT_ID being 1, such an object 1 gives 0, while an ordinary object 57 stays 57.
std::uint64_t qx_vfs2cp_nodeid_of(std::uint64_t object_id)
{
    if (object_id == QX_OBJECT_ID_ROOT)
        return FUSE_ROOT_ID;
    return object_id == FUSE_ROOT_ID ? 0 : object_id;
}

std::uint64_t qx_vfs2cp_object_id_of(std::uint64_t nodeid)
{
    if (nodeid == FUSE_ROOT_ID)
        return QX_OBJECT_ID_ROOT;
    return nodeid == QX_OBJECT_ID_ROOT ? 0 : nodeid;
}

// *out is set only on success. Once the record is allocated, *kept is emptied whatever the
// outcome: its map is either adopted or destroyed, and a later failure frees an adopted map too.
qx_result qx_vfs2cp_mount_data_create(const qx_cp_sink* sink, qx_cp_volume_handle volume,
                                      const qx_vfs2cp_mount_options& options, qx_vfs2cp_object_ids* kept,
                                      qx_vfs2cp_mount_data** out)
{
    auto* mount = new (std::nothrow) qx_vfs2cp_mount_data;
    if (mount == nullptr)
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    mount->sink = sink;
    mount->volume = volume;
    mount->options = options;
    if (mount->options.block_size == 0)
        mount->options.block_size = 4096;
    qx_result r = qx_success();
    if ((options.extension_flags & QX_CP_EXTENSION_FLAG_POSIX) != 0) {
        void* table = nullptr;
        r = qx_cp_get_extension(sink, QX_CP_EXTENSION_POSIX, &table);
        if (qx_failed(r)) {
            // The volume has it but the sink hands out no table: the plain
            // conversion serves.
            QX_LOG(kLog, QX_LOG_DEBUG, "The sink has no posix table. Result is %_r (%_z)", &r, &r);
            mount->options.extension_flags &= static_cast<std::uint8_t>(~QX_CP_EXTENSION_FLAG_POSIX);
            r = qx_success();
        } else {
            mount->posix = static_cast<qx_cp_posix_sink*>(table);
        }
    }
    if ((options.extension_flags & QX_CP_EXTENSION_FLAG_EATTR) != 0) {
        void* table = nullptr;
        r = qx_cp_get_extension(sink, QX_CP_EXTENSION_EATTR, &table);
        if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_DEBUG, "The sink has no eattr table. Result is %_r (%_z)", &r, &r);
            mount->options.extension_flags &= static_cast<std::uint8_t>(~QX_CP_EXTENSION_FLAG_EATTR);
            // A missing table is no failure. The reset matters when kept ids are adopted, since
            // nothing then sets r again before the queue step tests it.
            r = qx_success();
        } else {
            mount->eattr = static_cast<qx_cp_eattr_sink*>(table);
        }
    }
    // A map is reused only under the same case rule: one that treats "A" and "a" as one name
    // cannot serve a mount that tells them apart.
    if (kept != nullptr && kept->map != nullptr && kept->case_insensitive == options.case_insensitive) {
        mount->ids = std::exchange(*kept, qx_vfs2cp_object_ids{});
    } else {
        if (kept != nullptr)
            qx_vfs2cp_object_ids_destroy(kept);
        r = qx_vfs2cp_object_ids_create(options.case_insensitive, &mount->ids);
    }
    mount->id_map = mount->ids.map;
    if (qx_succeeded(r))
        r = qx_vfs2cp_close_queue_create(sink, volume, &mount->close_queue);
    if (qx_failed(r)) {
        free_parts(mount, true, nullptr);
        return r;
    }
    qx_cp_handle root = qx_g_handle_invalid_value;
    r = qx_cp_open(sink, volume, nullptr, nullptr, QX_CP_OPEN_READ, &root, qx_g_handle_invalid_value);
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "Failed to open the root. Result is %_r (%_z)", &r, &r);
        free_parts(mount, true, nullptr);
        return r;
    }
    const int error = qx_vfs2cp_get_vnode(mount, nullptr, QX_OBJECT_ID_ROOT, QX_VFS2CP_STREAM_DATA, nullptr,
                                          true, root, qx_vfs2cp_caller{}, nullptr, &mount->root);
    if (error != 0) {
        // qx_vfs2cp_get_vnode takes over the handle only when it succeeds, so after a failure the
        // root handle is closed here.
        qx_cp_close(sink, volume, nullptr, root);
        free_parts(mount, true, nullptr);
        return qx_errno_to_result(error);
    }
    *out = mount;
    return qx_success();
}

qx_result qx_vfs2cp_mount_data_destroy(qx_vfs2cp_mount_data* mount, bool force, qx_vfs2cp_object_ids* keep)
{
    if (mount == nullptr)
        return qx_success();
    // No request runs any more: every node left, the root included, is
    // reclaimed now and its handles closed by the queue before it stops.
    std::vector<tnode*> sweep;
    qx_kcondvar_lock(talvek::vfs2cp::idcache_lock());
    sweep.reserve(mount->nodes.size());
    // The pointers are copied first because beginning a reclaim can take a node out of
    // mount->nodes, which would upset a loop over that table.
    std::vector<tnode*> all;
    all.reserve(mount->nodes.size());
    for (auto& [id, node] : mount->nodes)
        all.push_back(node);
    for (tnode* node : all) {
        node->lookup_count = 0;
        node->holds = 0;
        if (talvek::vfs2cp::begin_reclaim_locked(node))
            sweep.push_back(node);
    }
    qx_kcondvar_unlock(talvek::vfs2cp::idcache_lock());
    for (tnode* node : sweep)
        talvek::vfs2cp::reclaim(node);
    mount->root = nullptr;
    // This comes after the sweep because reclaim hands handles to the close queue, which is
    // destroyed here.
    free_parts(mount, force, keep);
    return qx_success();
}

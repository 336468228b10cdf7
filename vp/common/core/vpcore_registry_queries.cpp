// What the kernel calls ask of a pool: its status, a member's disk-full
// record, and the revalidation of every open pool file of one path.
#include "cp/cp_path.h"
#include "qx/qx_memory.h"
#include "qx/qx_rwlock.h"
#include "qx/qx_spinlock.h"
#include "vpcore_content_switch.h"
#include "vpcore_log.h"
#include "vpcore_pool.h"
#include "vpcore_registry_internal.h"
#include "vpcore_revalidate.h"

namespace {

// True when `id` is `ancestor` or lies beneath it in the pool's map.
bool is_within(qx_object_id_map* map, std::uint64_t id, std::uint64_t ancestor)
{
    for (int depth = 0; depth < 4096; ++depth) {
        if (id == ancestor)
            return true;
        if (id == QX_OBJECT_ID_ROOT)
            return false;
        std::uint64_t parent = 0;
        if (qx_failed(qx_object_id_map_get_parent_id_by_id(map, id, &parent)) || parent == id)
            return false;
        id = parent;
    }
    return false;
}

} // namespace

qx_result vpcore_get_pool_status(qx_vpcore_context* core, const QXGUID* pool_guid, std::uint32_t* status)
{
    vpcore_pool_volume* pool = nullptr;
    if (qx_failed(vpcore_find_pool(core, pool_guid, &pool))) {
        *status = VPCORE_POOL_NOT_CONNECTED;
        return qx_success(QX_CODE_VOLUME_NOT_FOUND);
    }
    qx_rwlock_lock_read(pool->pool_lock);
    *status = pool->connected ? VPCORE_POOL_CONNECTED : VPCORE_POOL_NOT_CONNECTED;
    qx_rwlock_unlock_read(pool->pool_lock);
    vpcore_release_pool(pool);
    return qx_success();
}

qx_result vpcore_get_and_reset_volume_disk_full_status(qx_vpcore_context* core, const QXGUID* pool_guid,
                                                       const QXGUID* member_guid, std::uint64_t* free_bytes)
{
    vpcore_pool_volume* pool = nullptr;
    qx_result r = vpcore_find_pool(core, pool_guid, &pool);
    if (qx_failed(r)) {
        VPCORE_LOG_E("vpcore_pool_volume() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    qx_rwlock_lock_read(pool->pool_lock);
    std::uint32_t index = 0;
    r = get_volume_index_by_guid(pool, member_guid, &index);
    if (qx_failed(r)) {
        VPCORE_LOG_E("GetVolumeIndex failed! Result is %_r (%_z)", &r, &r);
    } else {
        auto& entry = pool->native_volumes->entries[index];
        qx_spinlock_guard hold(pool->native_volume_lock);
        *free_bytes = entry.disk_full;
        entry.disk_full = VPCORE_NO_DISK_FULL;
    }
    qx_rwlock_unlock_read(pool->pool_lock);
    vpcore_release_pool(pool);
    return r;
}

qx_result vpcore_revalidate_pool_handles_by_full_path(qx_vpcore_context* core, const QXGUID* pool_guid,
                                                      std::uint32_t length, const qx_char* path)
{
    vpcore_pool_volume* pool = nullptr;
    qx_result r = vpcore_find_pool(core, pool_guid, &pool);
    if (qx_failed(r)) {
        VPCORE_LOG_W("Failed to find pool with guid '%_g'. Result is %_r (%_z)", pool_guid, &r, &r);
        return r;
    }
    qx_rwlock_lock_read(pool->pool_lock);
    std::uint64_t id = QX_OBJECT_ID_ROOT;
    if (path != nullptr && length > 1 && path[0] != '\0') {
        qx_char* cp_path = nullptr;
        r = qx_cp_native_to_cp_path_with_len(path, length - 1, &cp_path);
        if (qx_is_code(r, QX_CODE_IS_ROOT)) {
            r = qx_success(); // "/" names the root as well
        } else if (qx_failed(r)) {
            VPCORE_LOG_W("Failed to convert path '%_s' to cp path. Result is %_r (%_z)", path, &r, &r);
        } else {
            r = qx_object_id_map_get_id_by_path(pool->id_map, cp_path, &id);
            if (qx_failed(r))
                VPCORE_LOG_W("Failed to file id for cp path '%_s'. Result is %_r (%_z)", cp_path, &r, &r);
        }
        qx_memory_deallocate(cp_path);
    }
    if (qx_succeeded(r)) {
        // Each pool file is held while it is worked on outside the list
        // lock, so a close meanwhile cannot free it under us.
        auto files = vpcore_pool_file_snapshot(pool, id);
        for (auto* file : files) {
            qx_result v = qx_vpcore_revalidate_pool_handle(pool, core->member_sink, file, 1);
            if (qx_failed(v) && !qx_is_code(v, QX_CODE_STALE))
                VPCORE_LOG_W("qx_vpcore_revalidate_pool_handle() failed. Result is %_r (%_z)", &v, &v);
            vpcore_pool_file_release(core, pool, file);
        }
        // A path nobody has open leaves no id behind, unless an open pool
        // file below it still needs it to find its own path.
        if (files.empty() && id != QX_OBJECT_ID_ROOT) {
            bool needed = false;
            auto open = vpcore_pool_file_snapshot(pool, 0);
            for (auto* file : open) {
                needed = needed || is_within(pool->id_map, file->object_id, id);
                vpcore_pool_file_release(core, pool, file);
            }
            if (!needed)
                qx_object_id_map_release_id(pool->id_map, id);
        }
        r = qx_success();
    }
    qx_rwlock_unlock_read(pool->pool_lock);
    vpcore_release_pool(pool);
    return r;
}

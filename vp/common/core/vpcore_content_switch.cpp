// Switching a connected pool to a new member set on a remount: members that
// stay keep their connections and open objects, new ones are connected,
// dropped ones are disconnected, and a failure puts everything back.
#include "vpcore_content_switch.h"
#include "qx/qx_memory.h"
#include "vpcore_log.h"
#include "vpcore_member_lookup.h"
#include "vpcore_pool.h"

namespace {

vpcore_native_volume* entry_with_guid(vpcore_native_volume_table* table, const QXGUID& guid)
{
    if (table == nullptr)
        return nullptr;
    for (auto& e : table->entries)
        if (vpcore_guid_equal(e.guid, guid))
            return &e;
    return nullptr;
}

// Points every native file of `file` at the entry of `table` with its member's GUID.
void repoint(vpcore_pool_file* file, vpcore_native_volume_table* table)
{
    for (auto& nf : file->native_files)
        if (auto* e = entry_with_guid(table, nf.volume->guid))
            nf.volume = e;
}

void disconnect(const qx_cp_sink* sink, vpcore_native_volume& e)
{
    qx_result r = qx_cp_volume_disconnect(sink, e.volume, nullptr);
    if (qx_failed(r))
        VPCORE_LOG_E("qx_cp_volume_disconnect() failed for volume with guid '%_g'. Result is %_r (%_z)",
                     &e.guid, &r, &r);
    e.volume = nullptr;
}

void drop_listing(vpcore_pool_file* file)
{
    file->listing_cache.clear();
    file->listing_position = 0;
}

} // namespace

qx_result vpcore_close_dirty_native_handles(qx_vpcore_context* core, vpcore_pool_volume* /*pool*/,
                                            vpcore_pool_file* file, std::uint32_t force)
{
    const qx_cp_sink* sink = core->member_sink;
    auto& files = file->native_files;
    if (vpcore_pool_file_is_stale(file))
        return qx_success(QX_CODE_INVALID_HANDLE);
    auto dirty = [](const vpcore_native_file& nf) { return nf.volume->volume != nullptr; };
    auto close = [&](const vpcore_native_file& nf) {
        qx_result r = qx_cp_close(sink, nf.volume->volume, nullptr, nf.handle);
        if (qx_failed(r))
            VPCORE_LOG_E("qx_cp_close() failed. Result is %_r (%_z)", &r, &r);
    };
    if (files.front().type != QX_CP_OBJECT_FOLDER) {
        if (dirty(files.front())) {
            if (!force)
                return qx_error(QX_CODE_BUSY);
            close(files.front());
            files.clear(); // the pool file is stale from now on
        }
        return qx_success();
    }
    // A folder: refuse before closing anything, so a refused switch leaves it whole.
    if (!force)
        for (const auto& nf : files)
            if (dirty(nf))
                return qx_error(QX_CODE_BUSY);
    std::vector<vpcore_native_file> kept;
    kept.reserve(files.size());
    for (const auto& nf : files) {
        if (dirty(nf))
            close(nf);
        else
            kept.push_back(nf);
    }
    files.swap(kept);
    // The member set changed: the next listing starts afresh.
    drop_listing(file);
    return qx_success();
}

qx_result vpcore_revalidate_pool(qx_vpcore_context* core, vpcore_pool_volume* pool,
                                 std::unique_ptr<vpcore_native_volume_table>& table, std::uint32_t force)
{
    const qx_cp_sink* sink = core->member_sink;
    vpcore_native_volume_table* current = pool->native_volumes.get();
    vpcore_native_volume_table* next = table.get();

    for (auto& e : next->entries)
        e.volume = nullptr;
    // Carry members over with their connection and disk-full record.
    if (current != nullptr) {
        for (auto& cur : current->entries) {
            if (auto* e = entry_with_guid(next, cur.guid)) {
                e->reserved = cur.reserved;
                e->disk_full = cur.disk_full;
                e->volume = cur.volume;
                e->case_insensitive = cur.case_insensitive;
                cur.volume = nullptr;
                VPCORE_LOG_D("Volume with guid %_g is found in the new pool content", &cur.guid);
            } else {
                VPCORE_LOG_D("Volume with guid %_g is not in the new pool content", &cur.guid);
            }
        }
    }

    qx_result result = qx_success();
    // Connect the new members.
    for (auto& e : next->entries) {
        if (e.volume != nullptr)
            continue;
        VPCORE_LOG_D("Connecting native volume with guid %_g", &e.guid);
        qx_cp_vol_properties* properties = nullptr;
        result = qx_cp_volume_connect(sink, e.guid.bytes, nullptr, pool->connecting_guid.bytes, &e.volume,
                                      &properties);
        if (qx_succeeded(result))
            vpcore_note_member_properties(&e, properties);
        qx_memory_deallocate(properties);
        if (qx_failed(result)) {
            e.volume = nullptr;
            VPCORE_LOG_E("qx_cp_volume_connect() failed for volume with guid '%_g'. Result is %_r (%_z)",
                         &e.guid, &result, &result);
            break;
        }
    }

    // Re-point the open pool files; objects on dropped members are closed
    // (force) or refuse the switch.
    std::vector<vpcore_pool_file*> files;
    if (qx_succeeded(result)) {
        files = vpcore_pool_file_snapshot(pool, 0);
        std::size_t done = 0;
        for (; done < files.size(); ++done) {
            qx_result r = vpcore_close_dirty_native_handles(core, pool, files[done], force);
            if (qx_failed(r)) {
                VPCORE_LOG_E("vpcore_close_dirty_native_handles() failed. Result is %_r (%_z)", &r, &r);
                result = r;
                break;
            }
            repoint(files[done], next);
        }
        if (qx_failed(result))
            for (std::size_t i = 0; i < done; ++i)
                repoint(files[i], current);
    }

    if (qx_succeeded(result)) {
        // Disconnect the members that left.
        if (current != nullptr) {
            for (auto& cur : current->entries) {
                if (cur.volume == nullptr)
                    continue;
                VPCORE_LOG_D("Disconnecting old native volume wiht guid %_g", &cur.guid);
                disconnect(sink, cur);
            }
        }
        pool->native_volumes = std::move(table);
        qx_vpcore_update_pool_generation_number(pool);
    } else {
        // Undo: carried members go back, the ones connected here are let go.
        if (current != nullptr) {
            for (auto& cur : current->entries) {
                if (cur.volume != nullptr)
                    continue;
                if (auto* e = entry_with_guid(next, cur.guid)) {
                    cur.volume = e->volume;
                    e->volume = nullptr;
                }
            }
        }
        for (auto& e : next->entries) {
            if (e.volume == nullptr)
                continue;
            VPCORE_LOG_D("Disconection native volume with guid %_g", &e.guid);
            disconnect(sink, e);
        }
    }
    for (auto* f : files)
        vpcore_pool_file_release(core, pool, f);
    return result;
}

// The native volume table: built from the descriptor, sorted by priority, and
// looked up by member GUID or by the member sink's volume handle.
#include <cstring>
#include <new>

#include "cp/qx_cp_records.h"
#include "pool_rules/vp_pool_rules.h"
#include "qx/qx_rwlock.h"
#include "qx/qx_spinlock.h"
#include "vpcore_content_switch.h"
#include "vpcore_log.h"
#include "vpcore_pool.h"

// Builds a pool's table of member volumes and installs it, then answers questions about it: which
// entry has a given GUID or handle, whether names fold case, which extensions hold and how much
// space a member has. The table is filled from member records in priority order, and an entry's
// position is the index other functions use. Before connecting, a new table simply replaces the
// old one; a connected pool goes through vpcore_revalidate_pool. Space readings are cached in the
// entries under native_volume_lock, shared by the lookup and the disk-full path.
qx_result vpcore_build_native_volumes(const std::vector<vpcore_member_record_view>& members,
                                      std::unique_ptr<vpcore_native_volume_table>* table)
{
    return qx_guard_allocation(
        [&] {
            // The table is filled aside and handed over last, so an allocation that throws leaves
            // *table as it was.
            auto built = std::make_unique<vpcore_native_volume_table>();
            std::vector<std::uint32_t> priorities;
            priorities.reserve(members.size());
            for (const auto& m : members)
                priorities.push_back(m.priority);
            // order[i] is the position in members of the record for slot i: with order {2, 0, 1},
            // entry 0 is filled from members[2].
            const std::vector<std::size_t> order = talvek::pool_rules::member_order(priorities);
            built->entries.resize(order.size());
            for (std::size_t i = 0; i < order.size(); ++i) {
                const auto* m = &members[order[i]];
                auto& e = built->entries[i];
                e.guid = m->guid;
                e.priority = m->priority;
                e.type = m->type;
                e.flags = m->flags;
                e.soft_limit = m->soft_limit;
                e.affinity.assign(m->affinity);
            }
            *table = std::move(built);
        },
        [](qx_result r) {
            VPCORE_LOG_E(
                "qx_memory_allocate() failed to allocate memory native_volume_buffer. Result is %_r (%_z)",
                &r, &r);
        });
}

// Destroys the old table with its entries. Pool files hold pointers to entries, so none may still
// be in use when this runs.
void replace_native_volumes_table(vpcore_pool_volume* pool, std::unique_ptr<vpcore_native_volume_table> table)
{
    pool->native_volumes = std::move(table);
}

void vpcore_clear_native_volumes(vpcore_pool_volume* pool)
{
    pool->native_volumes.reset();
}

qx_result vpcore_set_native_volumes(qx_vpcore_context* core,
                                    const std::vector<vpcore_member_record_view>& members,
                                    std::uint32_t force, vpcore_pool_volume* pool)
{
    std::unique_ptr<vpcore_native_volume_table> table;
    qx_result r = vpcore_build_native_volumes(members, &table);
    // A failed build returns before the pool is touched, so its current table stays.
    if (qx_failed(r))
        return r;
    // With no member connected there are no handles to carry over, so a plain swap is enough.
    if (!pool->connected) {
        replace_native_volumes_table(pool, std::move(table));
        return qx_success();
    }
    r = vpcore_revalidate_pool(core, pool, table, force);
    if (qx_failed(r))
        VPCORE_LOG_E("vpcore_revalidate_pool() failed. Result is %_r (%_z)", &r, &r);
    return r;
}

// Null properties leave the flag unchanged, so the caller sets its default first; connecting sets
// it to false.
void vpcore_note_member_properties(vpcore_native_volume* entry, const qx_cp_vol_properties* properties)
{
    if (properties != nullptr)
        entry->case_insensitive = (properties->flags & QX_CP_VOL_CASE_SENSITIVE) == 0;
}

// One exact member makes the whole pool exact: with two folding members and one exact, the answer
// is false. A pool without members is exact too.
bool vpcore_pool_names_fold_case(const vpcore_pool_volume* pool)
{
    if (!pool->native_volumes || pool->native_volumes->count() == 0)
        return false;
    for (const auto& e : pool->native_volumes->entries)
        if (!e.case_insensitive)
            return false;
    return true;
}

qx_result get_volume_index_by_guid(const vpcore_pool_volume* pool, const QXGUID* guid, std::uint32_t* index)
{
    if (pool->native_volumes) {
        const auto& entries = pool->native_volumes->entries;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // The first match wins. When nothing matches, *index is not written.
            if (vpcore_guid_equal(entries[i].guid, *guid)) {
                *index = std::uint32_t(i);
                return qx_success();
            }
        }
    }
    return qx_error(QX_CODE_VOLUME_NOT_FOUND);
}

qx_result get_volume_index_by_context(const vpcore_pool_volume* pool, qx_cp_volume_handle volume,
                                      std::uint32_t* index)
{
    // Disconnected entries have a null handle, so a null argument would otherwise match the first
    // of them.
    if (pool->native_volumes && volume != nullptr) {
        const auto& entries = pool->native_volumes->entries;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].volume == volume) {
                *index = std::uint32_t(i);
                return qx_success();
            }
        }
    }
    return qx_error(QX_CODE_VOLUME_NOT_FOUND);
}

// The caller holds pool_lock. The first member to fail ends the check and its result is returned;
// a pool without a table passes.
qx_result vpcore_check_pool_volumes_extension_locked(const qx_cp_sink* sink, vpcore_pool_volume* pool,
                                                     const qx_char* name)
{
    if (!pool->native_volumes)
        return qx_success();
    for (auto& e : pool->native_volumes->entries) {
        qx_result r = qx_cp_volume_check_extension(sink, e.volume, name);
        if (qx_failed(r))
            return r;
    }
    return qx_success();
}

qx_result vpcore_pool_check_extension(const qx_cp_sink* sink, vpcore_pool_volume* pool, const qx_char* name)
{
    qx_rwlock_lock_read(pool->pool_lock);
    qx_result r = vpcore_check_pool_volumes_extension_locked(sink, pool, name);
    qx_rwlock_unlock_read(pool->pool_lock);
    return r;
}

namespace {

qx_result read_member_space(const qx_cp_sink* sink, qx_cp_volume_handle volume, std::uint64_t* total,
                            std::uint64_t* free)
{
    qx_cp_vol_attr* record = nullptr;
    qx_result r = qx_cp_get_vol_attr(sink, volume, nullptr, &record);
    // Success with no record counts as a failure too, so callers can rely on both numbers being
    // set whenever the result is success.
    if (qx_failed(r) || record == nullptr) {
        if (qx_succeeded(r))
            r = qx_error(QX_CODE_UNEXPECTED);
        VPCORE_LOG_E("qx_cp_get_vol_attr() failed! Result is %_r (%_z)", &r, &r);
        qx_memory_deallocate(record);
        return r;
    }
    *total = record->total_bytes;
    *free = record->free_bytes;
    qx_memory_deallocate(record);
    return qx_success();
}

void keep_member_space(vpcore_pool_volume* pool, std::uint32_t index, std::uint64_t total, std::uint64_t free)
{
    // Total, free and time change under one lock, so a reader cannot pair the total of one reading
    // with the free space of another.
    qx_spinlock_guard hold(pool->native_volume_lock);
    auto& e = pool->native_volumes->entries[index];
    e.space_total = total;
    e.space_free = free;
    e.space_read_at = vpcore_steady_now_ns();
}

} // namespace

// Needs an existing table and an index within it; neither is checked here.
qx_result vpcore_member_space(const qx_cp_sink* sink, vpcore_pool_volume* pool, std::uint32_t index,
                              std::uint64_t* total, std::uint64_t* free)
{
    auto& e = pool->native_volumes->entries[index];
    {
        qx_spinlock_guard hold(pool->native_volume_lock);
        // A cached reading serves only if one was made, it is younger than the period and its free
        // space reaches the threshold. A nearly full member is therefore asked again each time,
        // however recent the reading.
        if (e.space_read_at != 0 && vpcore_steady_now_ns() - e.space_read_at < VPCORE_SPACE_PERIOD_NS &&
            e.space_free >= VPCORE_SPACE_TRUSTED_FREE) {
            *total = e.space_total;
            *free = e.space_free;
            return qx_success();
        }
    }
    // The member is asked with the spinlock released, so other users of the lock don't wait for
    // its answer. Two callers may ask at once; the later store stays.
    const qx_result r = read_member_space(sink, e.volume, total, free);
    if (qx_succeeded(r))
        keep_member_space(pool, index, *total, *free);
    return r;
}

void register_disk_full_condition(const qx_cp_sink* sink, vpcore_pool_volume* pool,
                                  qx_cp_volume_handle volume)
{
    std::uint32_t index = 0;
    qx_result r = get_volume_index_by_context(pool, volume, &index);
    if (qx_failed(r)) {
        VPCORE_LOG_W("get_volume_index() failed! Result is %_r (%_z)", &r, &r);
        return;
    }
    std::uint64_t total = 0;
    std::uint64_t free_bytes = 0;
    // Reads the member directly, past the cache, because a recent reading may predate the full
    // disk. On failure the cached space is kept and free_bytes remains 0.
    if (qx_succeeded(read_member_space(sink, volume, &total, &free_bytes)))
        keep_member_space(pool, index, total, free_bytes);
    // Taken only now because keep_member_space takes and releases this same lock itself.
    qx_spinlock_guard hold(pool->native_volume_lock);
    pool->native_volumes->entries[index].disk_full = free_bytes;
}

// Connecting and disconnecting a pool's members (pool lock held for writing).
#include "vpcore_op_common.h"
#include "vpcore_rename_record.h"

using namespace talvek::vpcore::ops;

namespace {

// The file-system type name the pool reports.
constexpr const char* kPoolFsType = "kova";

// Disconnects the first `count` members in table order; the first failure is
// kept. `announce` (may be null) is a debug line written before each member.
qx_result disconnect_members(const qx_cp_sink* sink, vpcore_pool_volume* pool, qx_cp_context call,
                             std::size_t count, const char* announce, const char* message)
{
    qx_result first = qx_success();
    auto& entries = pool->native_volumes->entries;
    for (std::size_t i = 0; i < count && i < entries.size(); ++i) {
        auto& e = entries[i];
        if (e.volume == nullptr)
            continue;
        if (announce != nullptr)
            VPCORE_LOG_D(announce, &e.guid);
        qx_result r = qx_cp_volume_disconnect(sink, e.volume, call);
        if (qx_failed(r)) {
            VPCORE_LOG_E(message, &e.guid, &r, &r);
            keep_first_failure(&first, r);
        }
        // The member's handle is given up either way: the pool no longer uses it.
        e.volume = nullptr;
    }
    return first;
}

// Names map to ids under the pool's case rule, which is only known once the
// members have reported theirs. Nothing of the pool is open while it connects
// (disconnect closed every pool file), so a map made under the other rule is
// replaced by a fresh one.
qx_result match_id_map_case_rule(qx_vpcore_context* core, vpcore_pool_volume* pool, bool fold_case)
{
    if (pool->id_map != nullptr && pool->id_map_folds_case == fold_case)
        return qx_success();
    qx_object_id_map* map = nullptr;
    qx_result r = qx_object_id_map_create(
        core->id_factory, pool->pool_guid.bytes, QX_OBJECT_ID_ROOT,
        fold_case ? QX_OBJECT_ID_MAP_CASE_INSENSITIVE : QX_OBJECT_ID_MAP_CASE_SENSITIVE, &map);
    if (qx_failed(r)) {
        VPCORE_LOG_E("qx_object_id_map_create() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    if (pool->id_map != nullptr)
        qx_object_id_map_destroy(pool->id_map);
    pool->id_map = map;
    pool->id_map_folds_case = fold_case;
    return qx_success();
}

} // namespace

qx_result vpcore_volume_connect_internal(qx_vpcore_context* core, vpcore_pool_volume* pool,
                                         qx_cp_context call, const QXGUID* connecting_guid,
                                         qx_cp_vol_properties** properties)
{
    const qx_cp_sink* sink = core->member_sink;
    if (pool->connected) {
        VPCORE_LOG_W("Pool with guid '%_g' is already connected.", &pool->pool_guid);
        return qx_success(QX_CODE_ALREADY_CONNECTED);
    }
    if (connecting_guid == nullptr || properties == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    static const char* const kUndo =
        "qx_cp_volume_disconnect() failed for volume with guid %_g. Result is %_r (%_z)";
    const std::size_t count = pool->native_volumes ? pool->native_volumes->count() : 0;
    for (std::size_t i = 0; i < count; ++i) {
        auto& e = pool->native_volumes->entries[i];
        VPCORE_LOG_D("Connecting native volume with guid %_g", &e.guid);
        qx_cp_vol_properties* member_properties = nullptr;
        qx_cp_volume_handle volume = nullptr;
        qx_result r = qx_cp_volume_connect(sink, e.guid.bytes, call, connecting_guid->bytes, &volume,
                                           &member_properties);
        // A member that reports nothing is taken as exact, the Linux rule.
        e.case_insensitive = false;
        if (qx_succeeded(r))
            vpcore_note_member_properties(&e, member_properties);
        qx_memory_deallocate(member_properties);
        if (qx_failed(r)) {
            VPCORE_LOG_E("qx_cp_volume_connect() failed for volume with guid %_g. Result is %_r (%_z)",
                         &e.guid, &r, &r);
            disconnect_members(sink, pool, call, i, nullptr, kUndo);
            return r;
        }
        e.volume = volume;
    }
    const bool fold_case = vpcore_pool_names_fold_case(pool);
    qx_result r = match_id_map_case_rule(core, pool, fold_case);
    if (qx_failed(r)) {
        disconnect_members(sink, pool, call, count, nullptr, kUndo);
        return r;
    }
    // Before anything is served: no folder stays split by a rename a crash cut short.
    if (count != 0)
        vpcore_finish_interrupted_renames(core, pool, call);
    qx_cp_vol_properties* made = nullptr;
    // The pool answers names the way its members do: exactly, unless every
    // member folds case.
    r = qx_cp_vol_properties_allocate(fold_case ? 0 : QX_CP_VOL_CASE_SENSITIVE, kPoolFsType, &made);
    if (qx_failed(r)) {
        VPCORE_LOG_E("Cannot allocate memory for struct qx_cp_vol_properties. Result is %_r (%_z)", &r, &r);
        disconnect_members(sink, pool, call, count, nullptr, kUndo);
        return r;
    }
    pool->connecting_guid = *connecting_guid;
    pool->connected = 1;
    *properties = made;
    return qx_success();
}

qx_result vpcore_volume_disconnect_internal(qx_vpcore_context* core, vpcore_pool_volume* pool,
                                            qx_cp_context call)
{
    if (!pool->connected) {
        VPCORE_LOG_W("Cannot discconted pool with guid '%_g', it is not connected.", &pool->pool_guid);
        return qx_success();
    }
    pool->connected = 0;
    bool announced = false;
    for (;;) {
        vpcore_pool_file* file = nullptr;
        {
            qx_spinlock_guard hold(pool->files_lock);
            file = pool->open_files;
        }
        if (file == nullptr)
            break;
        if (!announced) {
            VPCORE_LOG_W("Disconnecting pool with guid '%_g' that has open handles.", &pool->pool_guid);
            announced = true;
        }
        // Close unlinks it, so the loop always moves on.
        vpcore_close_internal(core, pool, call, file);
    }
    const std::size_t count = pool->native_volumes ? pool->native_volumes->count() : 0;
    return disconnect_members(
        core->member_sink, pool, call, count, "Disconnecting native volume with guid '%_g'",
        "qx_cp_volume_disconnect() failed for volume with guid '%_g'. Result is %_r (%_z)");
}

qx_result vpcore_get_vol_attr_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                       qx_cp_vol_attr** record)
{
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    if (pool->native_volumes) {
        for (const auto& e : pool->native_volumes->entries) {
            qx_cp_vol_attr* member = nullptr;
            qx_result r = qx_cp_get_vol_attr(core->member_sink, e.volume, call, &member);
            if (qx_failed(r) || member == nullptr) {
                if (!qx_failed(r))
                    r = qx_error(QX_CODE_UNEXPECTED);
                VPCORE_LOG_E("qx_cp_get_vol_attr() failed for volume with guid %_g. Result is %_r (%_z)",
                             &e.guid, &r, &r);
                return r;
            }
            std::uint64_t member_total = 0;
            std::uint64_t member_free = 0;
            const qx_char* member_name = nullptr;
            r = qx_cp_vol_attr_decode(member, member->record_size, &member_total, &member_free, &member_name);
            if (qx_failed(r)) {
                qx_memory_deallocate(member);
                VPCORE_LOG_E("qx_cp_get_vol_attr() failed for volume with guid %_g. Result is %_r (%_z)",
                             &e.guid, &r, &r);
                return r;
            }
            VPCORE_LOG_D("Volume '%s': total size: %ll_u , free size: %ll_u", member_name,
                         static_cast<unsigned long long>(member_total),
                         static_cast<unsigned long long>(member_free));
            // Saturating: a sum past 2^64 bytes reads as "all".
            total = member_total > ~total ? ~std::uint64_t(0) : total + member_total;
            free = member_free > ~free ? ~std::uint64_t(0) : free + member_free;
            qx_memory_deallocate(member);
        }
    }
    qx_result r = qx_cp_vol_attr_allocate(total, free, pool->name, record);
    if (qx_failed(r))
        VPCORE_LOG_E("Cannot allocate memory for volume attributes. Result is %_r (%_z)", &r, &r);
    return r;
}

qx_result vpcore_set_vol_attr_internal(qx_vpcore_context*, vpcore_pool_volume*, qx_cp_context, std::uint32_t,
                                       const qx_cp_vol_attr*)
{
    return qx_error(QX_CODE_ACCESS_DENIED);
}

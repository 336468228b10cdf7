/*
 * Allocates and duplicates volume tables, whose size in bytes follows from their entry count. Both
 * functions set the out pointer to null before anything can fail, so after a failure the caller
 * holds null and not a stale address.
 */
#include <cstring>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vplib/vp_volumes_table.h"

qx_result qx_vp_AllocateVolumeTable(QX_VP_VOLUMES_INFO_TABLE** out, std::uint32_t count)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *out = nullptr;
    const std::uint64_t size = qx_vp_volume_table_size(count);
    void* memory = nullptr;
    qx_result r = qx_memory_allocate(&memory, size);
    if (qx_failed(r))
        return r;
    // Entries start out as zero bytes, so a caller needs to fill in only the fields it uses.
    std::memset(memory, 0, size);
    *out = static_cast<QX_VP_VOLUMES_INFO_TABLE*>(memory);
    (*out)->count = count;
    return qx_success();
}

qx_result qx_vp_CopyVolumeTable(QX_VP_VOLUMES_INFO_TABLE** out, const QX_VP_VOLUMES_INFO_TABLE* table)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *out = nullptr;
    if (table == nullptr)
        return qx_success();
    std::uint32_t count = 0;
    std::memcpy(&count, table, sizeof count); // tables may lie unaligned in a received buffer
    // The size comes from the source's own count, so the caller must know that many bytes are
    // readable: a count of 3 reads 3920.
    const std::uint64_t size = qx_vp_volume_table_size(count);
    void* memory = nullptr;
    qx_result r = qx_memory_allocate(&memory, size);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to allocate table copy Result is %_r (%_z)", &r, &r);
        return r;
    }
    std::memcpy(memory, table, size);
    *out = static_cast<QX_VP_VOLUMES_INFO_TABLE*>(memory);
    return qx_success();
}

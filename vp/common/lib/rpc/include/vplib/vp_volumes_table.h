// The table of mounted volumes that the service hands to clients: a count,
// four alignment bytes and max(count, 1) entries of 1304 bytes, one
// allocation (qx_memory_allocate), little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qx/qx_result.h"

#pragma pack(push, 1)
// One volume (1304 bytes). Packed: tables are read in place from received
// buffers, which give no alignment.
struct QX_VP_VOLUME_INFO {
    char mount_path[260];      // NUL-terminated UTF-8
    char displayed_name[766];  // NUL-terminated UTF-8
    char device_name[260];     // empty on this platform
    std::int8_t unused;        // 0
    std::uint8_t alignment;    // 0
    std::uint64_t total_bytes; // block size x block count
    std::uint32_t volume_type; // VP_MEMBER_TYPE code
    std::uint32_t may_be_pooled;
};
struct QX_VP_VOLUMES_INFO_TABLE {
    std::uint32_t count; // entries that carry data
    std::uint32_t alignment;
    QX_VP_VOLUME_INFO entries[1]; // max(count, 1) of them
};
#pragma pack(pop)

static_assert(sizeof(QX_VP_VOLUME_INFO) == 1304);
static_assert(offsetof(QX_VP_VOLUME_INFO, displayed_name) == 260);
static_assert(offsetof(QX_VP_VOLUME_INFO, device_name) == 1026);
static_assert(offsetof(QX_VP_VOLUME_INFO, unused) == 1286);
static_assert(offsetof(QX_VP_VOLUME_INFO, total_bytes) == 1288);
static_assert(offsetof(QX_VP_VOLUME_INFO, volume_type) == 1296);
static_assert(offsetof(QX_VP_VOLUME_INFO, may_be_pooled) == 1300);
static_assert(sizeof(QX_VP_VOLUMES_INFO_TABLE) == 1312);
static_assert(offsetof(QX_VP_VOLUMES_INFO_TABLE, entries) == 8);

inline constexpr std::uint64_t QX_VP_VOLUMES_TABLE_HEADER_SIZE = 8;
inline constexpr std::uint64_t QX_VP_VOLUME_INFO_SIZE = 1304;

// Bytes of a table of `count` entries: 8 + 1304 x max(count, 1), in 64 bits
// so that no count wraps to a small size.
constexpr std::uint64_t qx_vp_volume_table_size(std::uint32_t count)
{
    return QX_VP_VOLUMES_TABLE_HEADER_SIZE +
           QX_VP_VOLUME_INFO_SIZE * (count == 0 ? 1u : std::uint64_t{count});
}

// An allocated table for `count` entries, zero-filled, its count set.
qx_result qx_vp_AllocateVolumeTable(QX_VP_VOLUMES_INFO_TABLE** out, std::uint32_t count);
// An allocated copy of `table` (null copies as null); the receiver frees it
// with qx_memory_deallocate. `out` must not be null.
qx_result qx_vp_CopyVolumeTable(QX_VP_VOLUMES_INFO_TABLE** out, const QX_VP_VOLUMES_INFO_TABLE* table);

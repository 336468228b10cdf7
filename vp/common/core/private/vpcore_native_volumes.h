// The native volume table of a pool (its members, sorted by priority):
// building and installing it, member by GUID or volume handle, extension
// checks and disk-full records (vpcore_native_volumes.cpp). The lookups of
// names over the members are in vpcore_member_lookup.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cp/qx_cp_context.h"
#include "cp/qx_cp_sink.h"
#include "qx/qx_guid.h"
#include "qx/qx_result.h"
#include "vpcore/vpcore_descriptor.h"

struct qx_vpcore_context;
struct vpcore_pool_volume;
struct vpcore_pool_file;

// One member of a pool.
struct vpcore_native_volume {
    QXGUID guid{};
    std::uint32_t priority = 0;
    std::uint32_t type = 0;       // VP_MEMBER_TYPE; 1 local
    std::uint32_t flags = 0;      // bit 0: no new files
    std::uint32_t soft_limit = 0; // percent
    std::uint32_t reserved = 0;   // carried over with the member at a content switch
    std::uint64_t disk_full =
        ~std::uint64_t(0);                // free bytes at the last out-of-space failure; all ones: none
    qx_cp_volume_handle volume = nullptr; // member sink's handle while connected
    bool case_insensitive = false;        // learnt at connect: the member folds name case
    std::string affinity;
    // The member's space as placement last read it (native volume lock):
    // read again once older than the space period or after a member ran
    // out of space, so a create asks no member for its figures.
    std::uint64_t space_total = 0;
    std::uint64_t space_free = 0;
    std::int64_t space_read_at = 0; // steady-clock nanoseconds; 0: not read
};

// How long placement trusts a member's space figures, and the room below
// which it trusts them not at all: a member filled past the pool (or by a
// passthrough writer kova does not see) within the period would otherwise
// still be offered new files it has no room for.
inline constexpr std::int64_t VPCORE_SPACE_PERIOD_NS = 1'000'000'000;
inline constexpr std::uint64_t VPCORE_SPACE_TRUSTED_FREE = std::uint64_t(1) << 30;

// The table: entries in ascending priority order. Entries never move once
// the table is built (native files point at them).
struct vpcore_native_volume_table {
    std::vector<vpcore_native_volume> entries;
    std::size_t count() const { return entries.size(); }
};

// One member's object behind a pool file.
struct vpcore_native_file {
    vpcore_native_volume* volume = nullptr;
    qx_cp_handle handle{};
    std::uint32_t type = 0; // 1 file, 2 folder, 3 link
};

// Builds a table from the descriptor's members, ordered as `qx_qsort` orders
// them by ascending priority (equal priorities in the order its swaps leave).
qx_result vpcore_build_native_volumes(const std::vector<vpcore_member_record_view>& members,
                                      std::unique_ptr<vpcore_native_volume_table>* table);
// Builds and installs a new table (pool lock held for writing); a connected
// pool switches to it through the content switch. On failure the pool keeps
// its table.
qx_result vpcore_set_native_volumes(qx_vpcore_context* core,
                                    const std::vector<vpcore_member_record_view>& members,
                                    std::uint32_t force, vpcore_pool_volume* pool);
void replace_native_volumes_table(vpcore_pool_volume* pool,
                                  std::unique_ptr<vpcore_native_volume_table> table);
void vpcore_clear_native_volumes(vpcore_pool_volume* pool);

// Keeps what a member's connect reported that the pool needs (its case rule).
void vpcore_note_member_properties(vpcore_native_volume* entry, const qx_cp_vol_properties* properties);
// True when every member folds name case (names then compare ignoring ASCII
// case); false for an empty table. Linux members compare exactly.
bool vpcore_pool_names_fold_case(const vpcore_pool_volume* pool);

// QX_CODE_VOLUME_NOT_FOUND when no entry matches.
qx_result get_volume_index_by_guid(const vpcore_pool_volume* pool, const QXGUID* guid, std::uint32_t* index);
qx_result get_volume_index_by_context(const vpcore_pool_volume* pool, qx_cp_volume_handle volume,
                                      std::uint32_t* index);

// Success when every member accepts the extension; the first refusal otherwise.
qx_result vpcore_check_pool_volumes_extension_locked(const qx_cp_sink* sink, vpcore_pool_volume* pool,
                                                     const qx_char* name);
qx_result vpcore_pool_check_extension(const qx_cp_sink* sink, vpcore_pool_volume* pool, const qx_char* name);

// Member `index`'s total and free bytes for placement: the figures read
// within the space period, else read now through the member sink's
// get_vol_attr and kept.
qx_result vpcore_member_space(const qx_cp_sink* sink, vpcore_pool_volume* pool, std::uint32_t index,
                              std::uint64_t* total, std::uint64_t* free);

// Records the member's free bytes after it ran out of space (and keeps them
// as its space figures).
void register_disk_full_condition(const qx_cp_sink* sink, vpcore_pool_volume* pool,
                                  qx_cp_volume_handle volume);

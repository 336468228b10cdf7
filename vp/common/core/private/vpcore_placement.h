// Placement: which member receives a new file of a pool.
//
// The decision itself is pure: it works on the facts of the members (flags,
// soft limit, affinity, and the members that hold the parent folder) and asks
// a space query for a member's total and free bytes when a step needs them.
// The strategy manager feeds it from the native volume table and the member
// sink's volume attributes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "cp/qx_cp_sink.h"
#include "qx/qx_result.h"

struct vpcore_pool_volume;
struct vpcore_pool_file;

inline constexpr std::uint32_t VPCORE_STRATEGY_HARMONIZE = 1;
inline constexpr std::uint32_t VPCORE_STRATEGY_SEQUENTIAL = 2;
inline constexpr std::uint32_t VPCORE_STRATEGY_AFFINITY = 3;
inline constexpr std::uint32_t VPCORE_STRATEGY_NEARLINE = 4;

// A parent member that is no longer in the table.
inline constexpr std::uint32_t VPCORE_PLACEMENT_NOT_IN_TABLE = 0xFFFFFFFFu;
// The fill of a member that reports no capacity: never usable.
inline constexpr std::uint32_t VPCORE_FILL_FULL = 0xFFFFFFFFu;

struct vpcore_member_facts {
    std::uint32_t flags = 0;      // bit 0: no new files
    std::uint32_t soft_limit = 0; // percent
    std::string_view affinity;    // extensions with their dots, single spaces between
};

struct vpcore_placement_request {
    std::uint32_t strategy = VPCORE_STRATEGY_SEQUENTIAL;
    std::uint32_t secondary_strategy = 0;
    std::span<const vpcore_member_facts> members; // table order
    bool parent_is_root = false;
    // Table indexes of the members holding the parent folder, in the parent's
    // native-file order (VPCORE_PLACEMENT_NOT_IN_TABLE for a member gone).
    std::span<const std::uint32_t> parent_members;
    std::string_view name; // the new file's name or cp path; empty for a folder
};

// Total and free bytes of member `index`; a failure fails the placement.
using vpcore_space_query =
    std::function<qx_result(std::uint32_t index, std::uint64_t* total, std::uint64_t* free)>;

// 100 minus the free share rounded down; VPCORE_FILL_FULL when total is 0.
std::uint32_t vpcore_fill_percentage(std::uint64_t total, std::uint64_t free);
// Whole-token, ASCII case-insensitive match of the name's extension.
bool has_affinity(std::string_view affinity, std::string_view name);

// The member index for a new file. QX_CODE_VOLUME_NOT_FOUND for no members, QX_CODE_INVALID_ARGUMENT for an
// unknown strategy; a failed space query is returned as it came.
qx_result vpcore_place_file(const vpcore_placement_request& request, const vpcore_space_query& space,
                            std::uint32_t* index);
// The same for a new folder: harmonize without the flag, else fill-up.
qx_result vpcore_place_folder(const vpcore_placement_request& request, const vpcore_space_query& space,
                              std::uint32_t* index);

// ---------------------------------------------------------------------------
// The strategy manager: placement over a pool's table through the member sink.
// The caller holds the pool lock and the revalidation lock for reading.
qx_result vpcore_strategy_manager_get_file_distribution(const qx_cp_sink* sink, vpcore_pool_volume* pool,
                                                        const vpcore_pool_file* parent, const qx_char* name,
                                                        std::uint32_t* index);
qx_result vpcore_strategy_manager_get_folder_distribution(const qx_cp_sink* sink, vpcore_pool_volume* pool,
                                                          const vpcore_pool_file* parent,
                                                          std::uint32_t* index);
// Non-failure QX_CODE_YES or QX_CODE_NO; QX_CODE_INVALID_ARGUMENT for an unknown strategy.
qx_result vpcore_strategy_manager_does_pool_strategies_require_parent(const vpcore_pool_volume* pool);
qx_result vpcore_strategy_manager_does_strategy_require_parent(std::uint32_t strategy);

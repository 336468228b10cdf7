// The values the service's RPC carries beside results: pool and member
// status, mount and unmount flags, strategies, member types and the busy
// list's states. Clients read these names here; the service and the store use
// the same ones, so no program keeps a copy of its own.
#pragma once

#include <cstdint>

#include "qx/qx_result.h"

// ---- The store's pool and member settings ----
enum VP_MEMBER_TYPE : std::uint32_t {
    VP_MEMBER_TYPE_LOCAL = 1,
    VP_MEMBER_TYPE_NETWORK = 2,
    VP_MEMBER_TYPE_OSTRANE = 3,
    VP_MEMBER_TYPE_QUELLAN = 4,
    VP_MEMBER_TYPE_UNKNOWN = 5,
    VP_MEMBER_TYPE_POOL = 6,
};

enum VP_POOL_STRATEGY : std::uint32_t {
    VP_POOL_STRATEGY_HARMONIZE = 1,
    VP_POOL_STRATEGY_FILL_UP = 2,
    VP_POOL_STRATEGY_FILE_TYPE = 3,
    VP_POOL_STRATEGY_NEAR_LINE = 4,
};

enum VP_AMBIGUITY_RESOLUTION : std::uint32_t {
    VP_AMBIGUITY_RESOLUTION_SHOW_FIRST = 1,
    VP_AMBIGUITY_RESOLUTION_SHOW_LAST_MODIFIED = 2,
};

// ---- Status answers ----
// VP_MEMBER_STATUS (GetMemberStats)
enum VP_MEMBER_STATUS : std::uint32_t {
    VP_MEMBER_ONLINE = 1,
    VP_MEMBER_NOT_ONLINE = 2,
    VP_MEMBER_IDENTITY_MISSING = 3,
    VP_MEMBER_ACCESS_DENIED = 4,
};
// VP_POOL_MOUNT_STATUS (GetPoolStats)
enum VP_POOL_MOUNT_STATUS : std::uint32_t {
    VP_POOL_MOUNTED = 1,
    VP_POOL_NOT_MOUNTED = 2,
};
// VP_MEMBERS_AVAILABILITY
enum VP_MEMBERS_AVAILABILITY : std::uint32_t {
    VP_MEMBERS_ALL_ONLINE = 0,
    VP_MEMBERS_SOME_OFFLINE = 1,
    VP_MEMBERS_NONE_ONLINE = 2,
    VP_MEMBERS_NONE = 3,
};
// VP_POOL_BUSY_STATUS (PoolBusyListQuery, PoolBusyListAdd)
enum VP_POOL_BUSY_STATUS : std::uint32_t {
    VP_POOL_NOT_BUSY = 0,
    VP_POOL_BUSY_OPTIMIZING = 1,
    VP_POOL_BUSY_RELEASING_MEMBER = 2,
};

// VP_AMBIGUITY_CHECK_STATUS (GetPoolAmbiguityCheckStatusForCurrentMachine)
enum VP_AMBIGUITY_CHECK_STATUS : std::uint32_t {
    VP_AMBIGUITY_CHECK_NONE_FOUND = 1,
    VP_AMBIGUITY_CHECK_FOUND = 2,
    VP_AMBIGUITY_CHECK_FAILED = 3,
    VP_AMBIGUITY_CHECK_IN_PROGRESS = 4,
};

// ---- Flags of MountPool and UmountPool ----
// VP_MOUNT_FLAGS
enum : std::uint32_t {
    VP_MOUNT_REFUSE_SOME_MISSING = 1,
    VP_MOUNT_REFUSE_ALL_MISSING = 2,
    VP_MOUNT_FORCE = 4,
};
// VP_UNMOUNT_FLAGS
enum : std::uint32_t {
    VP_UNMOUNT_KEEP_AUTOMOUNT = 1,
    VP_UNMOUNT_FORCED = 2,
    // The caller asks its user whether to force a dismount refused for files
    // in use: that refusal is its question, not the outcome, and the service
    // leaves the user log's failure line to the caller, who writes it when
    // the pool stays mounted.
    VP_UNMOUNT_CALLER_ASKS = 4,
};

// A dismount refused because files on the pool are in use (QX_CODE_ACCESS_DENIED
// from the service, QX_CODE_BUSY from the platform step): a refusal a forced
// dismount overrides.
inline bool vp_unmount_refused_for_files_in_use(qx_result r)
{
    return qx_is_code(r, QX_CODE_ACCESS_DENIED) || qx_result_code(r) == QX_CODE_BUSY;
}

// The pool definition store: every pool this machine knows, with its
// members, kept in memory under one recursive lock and saved as one ".vpd"
// file per pool in the definitions folder.
//
// Pools and members are named by opaque 8-byte handles. A handle holds an id
// that is never reused, so a handle of a removed pool or member is answered
// 0x7f (QX_CODE_INVALID_HANDLE) and never names another record. Every vpd_
// function takes the store's lock except vpd_InitVPDef, vpd_UninitVPDef,
// vpd_GetVPDDirectory and vpd_SetVPDDirectory; callers that enumerate or
// decide from several reads hold it with vpd_AcquireVPDefLock.
#pragma once

#include <cstdint>

#include "qx/qx_guid.h"
#include "qx/qx_result.h"
#include "qx/qx_types.h"

struct VP_POOL_HANDLE_opaque;
struct VP_MEMBER_HANDLE_opaque;
typedef VP_POOL_HANDLE_opaque* VP_POOL_HANDLE;
typedef VP_MEMBER_HANDLE_opaque* VP_MEMBER_HANDLE;
static_assert(sizeof(VP_POOL_HANDLE) == 8 && sizeof(VP_MEMBER_HANDLE) == 8, "handles travel as 8 bytes");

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

// ---- Life cycle ----
// Prepares the lock, the lists and the folder; reads no file. The support
// folder is made too, so the pending-removal list can be written.
qx_result vpd_InitVPDef(const qx_char* folder);
// Frees everything; nothing on a store that is not initialised.
void vpd_UninitVPDef();
// Frees every pool; the store stays initialised.
void vpd_Clear();

void vpd_AcquireVPDefLock();
void vpd_ReleaseVPDefLock();

// The stored folder itself (not a copy); null before vpd_InitVPDef.
const qx_char* vpd_GetVPDDirectory();
qx_result vpd_SetVPDDirectory(const qx_char* folder);

// ---- Cursors ----
// Null starts at the first pool; after the last, null. An invalid handle
// ends the enumeration (null).
qx_result vpd_GetPool(VP_POOL_HANDLE* pool);
// The same over one pool's members in file order; an invalid cursor is 0x7f
// and stays as it was.
qx_result vpd_GetMember(VP_POOL_HANDLE pool, VP_MEMBER_HANDLE* member);

// ---- Reading definition files ----
// Parses the file and compares its pool with the loaded ones without
// changing the store: a pool with the same name or GUID is named in the
// outputs (not a failure); `path_in_store` (optional) receives where the pool's
// file belongs in the definitions folder. Failures: 0x9c an invalid file,
// 0x9b a newer version, 0x9d members already pooled or repeated.
qx_result vpd_TestVPDForConflicts(const qx_char* path, VP_POOL_HANDLE* same_name, VP_POOL_HANDLE* same_guid,
                                  qx_char** path_in_store);
// Tests the file and loads the very records it tested: 0x9e a loaded pool
// has the name, 0x9f the GUID. A refused file changes neither the store nor
// the file. A pool whose members lack priorities or colours is loaded with
// its members numbered in file order and saved back. `pool` is optional and
// null when the file holds no pool.
qx_result vpd_ReadVPD(const qx_char* path, VP_POOL_HANDLE* pool);

// ---- Definition file ----
// Replaces the pool's element in its file with one built from memory; the
// machine part is kept.
qx_result vpd_WriteVPD(VP_POOL_HANDLE pool);

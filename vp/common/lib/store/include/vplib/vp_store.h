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

// ---- Members ----
// Takes the member out and rewrites the definition first (a failure puts it
// back in its place). With `clear`, the member's pool information is then
// removed at the volume (or the member pool's definition), or its GUID queued
// when it is offline; when not even that works the member goes back and the
// failure is returned. The handle becomes null.
qx_result vpd_RemoveMemberFromPool(VP_MEMBER_HANDLE* member, std::int32_t clear);
// Writes the member's pool into its identity file (type 1..5) or into the
// member pool's definition (type 6).
qx_result vpd_UpdatePoolInfoForMember(VP_MEMBER_HANDLE member);

// ---- Volumes ----
// A volume was mounted at `mount_path`: matched to its member by identity.
// 0xa9 / 0xaa member of a mounted / unmounted pool, 0x3c its member was
// dropped from a pool because the volume joined another, 0xac no member.
// Bit 0 of `flags`: verbose. `member` (optional) receives the matched member.
qx_result vpd_VolumeAppear(const qx_char* mount_path, std::uint32_t flags, VP_MEMBER_HANDLE* member);
// Members mounted there go offline: 0xa9 / 0xaa by the last one's pool, 0xac none.
qx_result vpd_VolumeDisappear(const qx_char* mount_path);
void vpd_ClearMembersMountPath();
// A loaded pool became available: its queued parent information is removed,
// or the members that are this pool are bound to it.
qx_result vpd_PoolAppear(VP_POOL_HANDLE pool);
// 0xa9, 0xaa, 0xab (pool not loaded), 0xac, 0x6d (no identity file).
qx_result vpd_GetMemberInfoForVolume(const qx_char* mount_path, QXGUID* volume, QXGUID* pool,
                                     qx_char** pool_name, std::uint32_t* address);
qx_result vpd_VolumeIsAlreadyPooled(const qx_char* mount_path, std::int32_t* pooled, QXGUID* volume,
                                    QXGUID* pool, qx_char** pool_name, std::uint32_t* address);
qx_result vpd_PoolIsAlreadyPooled(VP_POOL_HANDLE pool, std::int32_t* pooled, QXGUID* guid,
                                  qx_char** parent_name, std::uint32_t* parent_address);
// 0xb5 well formed, 0x9c damaged, 0x7b none, 0x7e refused, 0x32 unreachable.
qx_result vpd_GetStatusOfGuidFileOnVolume(const qx_char* mount_path);
std::int32_t vpd_IsPoolConsistent(VP_POOL_HANDLE pool);
bool vpd_IsMemberOnline(VP_MEMBER_HANDLE member);
bool vpd_IsPoolOnline(VP_POOL_HANDLE pool);
bool vpd_MemberIsIdenticalToPool(VP_MEMBER_HANDLE member, VP_POOL_HANDLE pool);
bool vpd_MemberIsIdenticalToVolume(VP_MEMBER_HANDLE member, const qx_char* mount_path);
// 0x1f yes, 0x20 the volume names another pool, 0x32 offline.
qx_result vpd_MemberIsOwnedByParentPool(VP_MEMBER_HANDLE member);
qx_result vpd_GetMemberOwnerDetails(VP_MEMBER_HANDLE member, QXGUID* pool, qx_char** pool_name,
                                    std::uint32_t* address);

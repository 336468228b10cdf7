// The pool definition store: every pool this machine knows, with its
// members, kept in memory under one recursive lock and saved as one ".vpd"
// file per pool in the definitions folder.
//
// Pools and members are named by opaque 8-byte handles. A handle holds an id
// that is never reused, so a handle of a removed pool or member is answered
// QX_CODE_INVALID_HANDLE and never names another record. Every vpd_
// function takes the store's lock except vpd_InitVPDef, vpd_UninitVPDef,
// vpd_GetVPDDirectory and vpd_SetVPDDirectory; callers that enumerate or
// decide from several reads hold it with vpd_AcquireVPDefLock.
#pragma once

#include <cstdint>

#include "qx/qx_guid.h"
#include "qx/qx_result.h"
#include "qx/qx_types.h"
#include "vplib/vp_handles.h"
#include "vplib/vp_service_contract.h" // member types, strategies, ambiguity resolution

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
// The same over one pool's members in file order; an invalid cursor is QX_CODE_INVALID_HANDLE
// and stays as it was.
qx_result vpd_GetMember(VP_POOL_HANDLE pool, VP_MEMBER_HANDLE* member);

// ---- Reading definition files ----
// Parses the file and compares its pool with the loaded ones without
// changing the store: a pool with the same name or GUID is named in the
// outputs (not a failure); `path_in_store` (optional) receives where the pool's
// file belongs in the definitions folder. It is the import's check: a pool
// whose name its mount folder cannot hold (`VP::kPoolNameMaxBytes`) is an
// invalid file here, though vpd_ReadVPD loads a stored one. Failures:
// QX_CODE_INVALID_DEFINITION an invalid file, QX_CODE_VERSION_MISMATCH a newer version,
// QX_CODE_ALREADY_POOLED members already pooled or repeated.
qx_result vpd_TestVPDForConflicts(const qx_char* path, VP_POOL_HANDLE* same_name, VP_POOL_HANDLE* same_guid,
                                  qx_char** path_in_store);
// Tests the file and loads the very records it tested: QX_CODE_POOL_NAME_EXISTS a loaded pool
// has the name, QX_CODE_POOL_GUID_EXISTS the GUID. A refused file changes neither the store nor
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
// QX_CODE_MEMBER_OF_MOUNTED_POOL / QX_CODE_MEMBER_OF_UNMOUNTED_POOL member of a mounted / unmounted pool,
// QX_CODE_VOLUME_REMOVED its member was dropped from a pool because the volume joined another,
// QX_CODE_NOT_POOLED no member. Bit 0 of `flags`: verbose. `member` (optional) receives the matched member.
qx_result vpd_VolumeAppear(const qx_char* mount_path, std::uint32_t flags, VP_MEMBER_HANDLE* member);
// Members mounted there go offline: QX_CODE_MEMBER_OF_MOUNTED_POOL / QX_CODE_MEMBER_OF_UNMOUNTED_POOL by the
// last one's pool, QX_CODE_NOT_POOLED none.
qx_result vpd_VolumeDisappear(const qx_char* mount_path);
void vpd_ClearMembersMountPath();
// A loaded pool became available: its queued parent information is removed,
// or the members that are this pool are bound to it.
qx_result vpd_PoolAppear(VP_POOL_HANDLE pool);
// QX_CODE_MEMBER_OF_MOUNTED_POOL, QX_CODE_MEMBER_OF_UNMOUNTED_POOL, QX_CODE_POOL_NOT_LOADED (pool not
// loaded), QX_CODE_NOT_POOLED, QX_CODE_NOT_MARKED (no identity file).
qx_result vpd_GetMemberInfoForVolume(const qx_char* mount_path, QXGUID* volume, QXGUID* pool,
                                     qx_char** pool_name, std::uint32_t* address);
qx_result vpd_VolumeIsAlreadyPooled(const qx_char* mount_path, std::int32_t* pooled, QXGUID* volume,
                                    QXGUID* pool, qx_char** pool_name, std::uint32_t* address);
qx_result vpd_PoolIsAlreadyPooled(VP_POOL_HANDLE pool, std::int32_t* pooled, QXGUID* guid,
                                  qx_char** parent_name, std::uint32_t* parent_address);
// QX_CODE_RECHECKED well formed, QX_CODE_INVALID_DEFINITION damaged, QX_CODE_DOES_NOT_EXIST none,
// QX_CODE_ACCESS_DENIED refused, QX_CODE_NOT_ONLINE unreachable.
qx_result vpd_GetStatusOfGuidFileOnVolume(const qx_char* mount_path);
std::int32_t vpd_IsPoolConsistent(VP_POOL_HANDLE pool);
bool vpd_IsMemberOnline(VP_MEMBER_HANDLE member);
bool vpd_IsPoolOnline(VP_POOL_HANDLE pool);
bool vpd_MemberIsIdenticalToPool(VP_MEMBER_HANDLE member, VP_POOL_HANDLE pool);
bool vpd_MemberIsIdenticalToVolume(VP_MEMBER_HANDLE member, const qx_char* mount_path);
// QX_CODE_YES yes, QX_CODE_NO the volume names another pool, QX_CODE_NOT_ONLINE offline.
qx_result vpd_MemberIsOwnedByParentPool(VP_MEMBER_HANDLE member);
qx_result vpd_GetMemberOwnerDetails(VP_MEMBER_HANDLE member, QXGUID* pool, qx_char** pool_name,
                                    std::uint32_t* address);

// ---- Pool and member operations ----
// Common rules: the store's lock is held throughout; an invalid handle is
// QX_CODE_INVALID_HANDLE; a required output that is null, or a string output that is not null
// on entry, is QX_CODE_INVALID_ARGUMENT; a failed call changes nothing. String outputs are new
// copies the caller frees with qx_memory_deallocate (a stored null stays null).

qx_result vpd_GetPoolStrategy(VP_POOL_HANDLE pool, std::uint32_t* strategy);
qx_result vpd_GetPoolSecondaryStrategy(VP_POOL_HANDLE pool, std::uint32_t* strategy);
qx_result vpd_GetPoolAmbiguityResolution(VP_POOL_HANDLE pool, std::uint32_t* resolution);
qx_result vpd_GetPoolRebuildSpotlightDatabse(VP_POOL_HANDLE pool, std::int32_t* flag);
qx_result vpd_GetPoolAutomountPreferenceForCurrentMachine(VP_POOL_HANDLE pool, std::int32_t* automount);
qx_result vpd_GetPoolAutomountThreadPreferenceForCurrentMachine(VP_POOL_HANDLE pool, std::int32_t* flag);
qx_result vpd_GetPoolGUID(VP_POOL_HANDLE pool, QXGUID* guid);
// Hands out the stored report path itself (may be null): copy it before the
// store's lock is released, and never free it.
qx_result vpd_GetPoolAmbiguityCheckStatusForCurrentMachine(VP_POOL_HANDLE pool, std::uint32_t* status,
                                                           const qx_char** report_path);
// Type 0 is written out and answered QX_CODE_NOT_A_POOL.
qx_result vpd_GetMemberType(VP_MEMBER_HANDLE member, std::uint32_t* type);
qx_result vpd_GetMemberPriority(VP_MEMBER_HANDLE member, std::uint32_t* priority);
qx_result vpd_GetMemberSoftLimit(VP_MEMBER_HANDLE member, std::uint32_t* percent);
qx_result vpd_GetMemberOptimizationLimit(VP_MEMBER_HANDLE member, std::uint32_t* percent);
qx_result vpd_GetMemberFull(VP_MEMBER_HANDLE member, std::uint64_t* value);
qx_result vpd_GetSoftLimitReached(VP_MEMBER_HANDLE member, std::int32_t* flag);
qx_result vpd_GetMemberBeingReleased(VP_MEMBER_HANDLE member, std::int32_t* flag);
qx_result vpd_GetMemberGUID(VP_MEMBER_HANDLE member, QXGUID* guid);
qx_result vpd_GetMemberParentPool(VP_MEMBER_HANDLE member, VP_POOL_HANDLE* pool);
// Type 6 only (else QX_CODE_NOT_A_POOL): the loaded pool the member is, or null.
qx_result vpd_GetHandleToMemberPool(VP_MEMBER_HANDLE member, VP_POOL_HANDLE* pool);
// Null when none; QX_CODE_UNEXPECTED when the target is no longer a member.
qx_result vpd_GetMemberNearLineTarget(VP_MEMBER_HANDLE member, VP_MEMBER_HANDLE* target);
// QX_CODE_YES / QX_CODE_NO.
qx_result vpd_GetMemberPersistenceForCurrentMachine(VP_MEMBER_HANDLE member);

qx_result vpd_GetNumberOfMembers(VP_POOL_HANDLE pool, std::uint32_t* count);
qx_result vpd_GetNumberOfOnlineMembers(VP_POOL_HANDLE pool, std::uint32_t* count);
qx_result vpd_GetNumberOfNetworkMembers(VP_POOL_HANDLE pool, std::uint32_t* count);
qx_result vpd_GetNumberOfQuellanMembers(VP_POOL_HANDLE pool, std::uint32_t* count);

qx_result vpd_GetPoolName(VP_POOL_HANDLE pool, qx_char** name);
qx_result vpd_GetPoolMountPoint(VP_POOL_HANDLE pool, qx_char** path);
qx_result vpd_GetPoolMountPointForCurrentMachine(VP_POOL_HANDLE pool, qx_char** path);
qx_result vpd_GetMemberMountPath(VP_MEMBER_HANDLE member, qx_char** path);
qx_result vpd_GetMemberOriginalMountPointForCurrentMachine(VP_MEMBER_HANDLE member, qx_char** path);
qx_result vpd_GetMemberDeviceName(VP_MEMBER_HANDLE member, qx_char** name);
qx_result vpd_GetMemberSuggestedName(VP_MEMBER_HANDLE member, qx_char** name);
qx_result vpd_GetMemberSuggestedPath(VP_MEMBER_HANDLE member, qx_char** path);
qx_result vpd_GetMemberColour(VP_MEMBER_HANDLE member, qx_char** colour);
qx_result vpd_GetMemberAffinity(VP_MEMBER_HANDLE member, qx_char** affinity);

// Memory only.
qx_result vpd_SetPoolMountPoint(VP_POOL_HANDLE pool, const qx_char* path);
qx_result vpd_SetMemberMountPath(VP_MEMBER_HANDLE member, const qx_char* path);
qx_result vpd_SetPoolAutomountThreadPreferenceForCurrentMachine(VP_POOL_HANDLE pool, std::int32_t flag);
qx_result vpd_SetMemberFull(VP_MEMBER_HANDLE member, std::uint64_t value);
qx_result vpd_SetSoftLimitReached(VP_MEMBER_HANDLE member, std::int32_t flag);
qx_result vpd_SetMemberBeingReleased(VP_MEMBER_HANDLE member, std::int32_t flag);

// Saved values: the file is written first, memory follows only on success.
// Values the reader would refuse are QX_CODE_INVALID_ARGUMENT: strategy 0, ambiguity resolution
// 0, priority 0, limits above 100, a colour that is not six hex digits, an
// ambiguity check status outside 1..4, a near-line target of another pool.
// Text XML cannot carry fails with the setter's conversion code (QX_CODE_OUT_OF_MEMORY for
// name, colour and affinity; QX_CODE_UNEXPECTED for the others).
qx_result vpd_SetPoolStrategy(VP_POOL_HANDLE pool, std::uint32_t strategy);
qx_result vpd_SetPoolSecondaryStrategy(VP_POOL_HANDLE pool, std::uint32_t strategy);
qx_result vpd_SetPoolAmbiguityResolution(VP_POOL_HANDLE pool, std::uint32_t resolution);
qx_result vpd_SetPoolRebuildSpotlightDatabase(VP_POOL_HANDLE pool, std::int32_t flag);
qx_result vpd_SetPoolName(VP_POOL_HANDLE pool, const qx_char* name);
qx_result vpd_SetMemberPriority(VP_MEMBER_HANDLE member, std::uint32_t priority);
qx_result vpd_SetMemberSoftLimit(VP_MEMBER_HANDLE member, std::uint32_t percent);
qx_result vpd_SetMemberOptimizationLimit(VP_MEMBER_HANDLE member, std::uint32_t percent);
qx_result vpd_SetMemberNearLineTarget(VP_MEMBER_HANDLE member, VP_MEMBER_HANDLE target);
qx_result vpd_SetMemberColour(VP_MEMBER_HANDLE member, const qx_char* colour);
qx_result vpd_SetMemberAffinity(VP_MEMBER_HANDLE member, const qx_char* affinity);
// An invalid handle is QX_CODE_INVALID_ARGUMENT for these two; a missing element QX_CODE_INVALID_DEFINITION.
qx_result vpd_SetMemberSuggestedPath(VP_MEMBER_HANDLE member, const qx_char* path);
qx_result vpd_SetMemberSuggestedName(VP_MEMBER_HANDLE member, const qx_char* name);
qx_result vpd_SetMemberDeviceName(VP_MEMBER_HANDLE member, const qx_char* name);
qx_result vpd_SetPoolMountPointForCurrentMachine(VP_POOL_HANDLE pool, const qx_char* path);
qx_result vpd_SetPoolAutomountPreferenceForCurrentMachine(VP_POOL_HANDLE pool, std::int32_t automount);
qx_result vpd_SetPoolAmbiguityCheckStatusForCurrentMachine(VP_POOL_HANDLE pool, std::uint32_t status,
                                                           const qx_char* report_path);
qx_result vpd_SetMemberPersistenceForCurrentMachine(VP_MEMBER_HANDLE member, std::int32_t flag);
qx_result vpd_SetMemberOriginalMountPointForCurrentMachine(VP_MEMBER_HANDLE member, const qx_char* path);

// A new pool with a fresh GUID, its whole file written once.
qx_result vpd_CreatePool(VP_POOL_HANDLE* pool);
// With `delete_file`, the file goes first (any failure: QX_CODE_UNEXPECTED, pool kept);
// then the members' pool information is cleared (or queued) and their GUIDs
// released. The handle becomes null.
qx_result vpd_RemovePool(VP_POOL_HANDLE* pool, bool delete_file);
// By mount path (the identity file then gains the pool part) or by GUID.
// QX_CODE_ALREADY_POOLED (an answer) when already a member: of this pool (the member is handed
// out) or of another (null).
qx_result vpd_AddVolumeToPool(VP_POOL_HANDLE pool, const qx_char* mount_path, const QXGUID* volume_guid,
                              std::uint32_t type, VP_MEMBER_HANDLE* member);
// A pool added to itself or to a pool it holds is QX_CODE_INVALID_ARGUMENT.
qx_result vpd_AddPoolToPool(VP_POOL_HANDLE parent, VP_POOL_HANDLE pool, VP_MEMBER_HANDLE* member);

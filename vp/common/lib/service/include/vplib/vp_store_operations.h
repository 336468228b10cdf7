// The service operations that hand one call to the pool definition store and
// return its answer unchanged (handles are validated there: code 127).
#pragma once

#include <cstdint>

#include "qx/qx_guid.h"
#include "qx/qx_result.h"
#include "qx/qx_types.h"
#include "vplib/vp_store.h"

// Declares thin calls over pool and member handles: the getters fill a caller's pointer and return
// a qx_result, the setters take the new value directly. A few yes-or-no questions return a plain
// int32 instead, and the store path is returned as text with no result beside it. Settings for the
// current machine have their own functions, apart from the pool's own mount point. Some setters
// are declared in vp_pool_operations.h instead, because they do more than pass a value on.
qx_result vp_impl_GetPool(VP_POOL_HANDLE* pool);
qx_result vp_impl_GetPoolGUID(VP_POOL_HANDLE pool, QXGUID* guid);
// The matching setter is vp_impl_SetPoolName in vp_pool_operations.h, since renaming must refuse a
// name that another loaded pool has.
qx_result vp_impl_GetPoolName(VP_POOL_HANDLE pool, qx_char** name);
qx_result vp_impl_GetPoolStrategy(VP_POOL_HANDLE pool, std::uint32_t* strategy);
qx_result vp_impl_GetPoolSecondaryStrategy(VP_POOL_HANDLE pool, std::uint32_t* strategy);
qx_result vp_impl_GetPoolAmbiguityResolution(VP_POOL_HANDLE pool, std::uint32_t* resolution);
qx_result vp_impl_GetPoolMountPoint(VP_POOL_HANDLE pool, qx_char** path);
qx_result vp_impl_SetPoolMountPoint(VP_POOL_HANDLE pool, const qx_char* path);
qx_result vp_impl_GetNumberOfMembersInPool(VP_POOL_HANDLE pool, std::uint32_t* count);
// Can be lower than the number of members, since a pool may hold members that are offline.
qx_result vp_impl_GetNumberOfOnlineMembersInPool(VP_POOL_HANDLE pool, std::uint32_t* count);
// The return value is the answer itself, not a qx_result, so qx_failed must not be applied to it.
std::int32_t vp_impl_IsPoolConsistent(VP_POOL_HANDLE pool);
qx_result vp_impl_GetMemberFromPool(VP_POOL_HANDLE pool, VP_MEMBER_HANDLE* member);
qx_result vp_impl_GetMemberGUID(VP_MEMBER_HANDLE member, QXGUID* guid);
qx_result vp_impl_GetMemberType(VP_MEMBER_HANDLE member, std::uint32_t* type);
qx_result vp_impl_GetMemberParentPool(VP_MEMBER_HANDLE member, VP_POOL_HANDLE* pool);
qx_result vp_impl_GetMemberMountPoint(VP_MEMBER_HANDLE member, qx_char** path);
qx_result vp_impl_GetMemberPriority(VP_MEMBER_HANDLE member, std::uint32_t* priority);
qx_result vp_impl_SetMemberPriority(VP_MEMBER_HANDLE member, std::uint32_t priority);
qx_result vp_impl_GetMemberSoftLimit(VP_MEMBER_HANDLE member, std::uint32_t* percent);
qx_result vp_impl_SetMemberSoftLimit(VP_MEMBER_HANDLE member, std::uint32_t percent);
qx_result vp_impl_GetMemberOptimizationLimit(VP_MEMBER_HANDLE member, std::uint32_t* percent);
qx_result vp_impl_SetMemberOptimizationLimit(VP_MEMBER_HANDLE member, std::uint32_t percent);
qx_result vp_impl_GetMemberNearLineTarget(VP_MEMBER_HANDLE member, VP_MEMBER_HANDLE* target);
qx_result vp_impl_SetMemberNearLineTarget(VP_MEMBER_HANDLE member, VP_MEMBER_HANDLE target);
qx_result vp_impl_GetMemberAffinity(VP_MEMBER_HANDLE member, qx_char** affinity);
qx_result vp_impl_SetMemberAffinity(VP_MEMBER_HANDLE member, const qx_char* affinity);
qx_result vp_impl_GetMemberColour(VP_MEMBER_HANDLE member, qx_char** colour);
qx_result vp_impl_SetMemberColour(VP_MEMBER_HANDLE member, const qx_char* colour);
qx_result vp_impl_GetMemberSuggestedName(VP_MEMBER_HANDLE member, qx_char** name);
qx_result vp_impl_SetMemberSuggestedName(VP_MEMBER_HANDLE member, const qx_char* name);
qx_result vp_impl_GetMemberDeviceName(VP_MEMBER_HANDLE member, qx_char** name);
qx_result vp_impl_SetMemberDeviceName(VP_MEMBER_HANDLE member, const qx_char* name);
// Its setter, vp_impl_SetMemberSuggestedPath, is in vp_pool_operations.h because it stores a
// network share's mount path as the share's URL.
qx_result vp_impl_GetMemberSuggestedPath(VP_MEMBER_HANDLE member, qx_char** path);
qx_result vp_impl_GetMemberBeingReleased(VP_MEMBER_HANDLE member, std::int32_t* flag);
qx_result vp_impl_SetMemberBeingReleased(VP_MEMBER_HANDLE member, std::int32_t flag);
qx_result vp_impl_GetMemberOwnerDetails(VP_MEMBER_HANDLE member, QXGUID* pool, qx_char** pool_name,
                                        std::uint32_t* address);
// Unlike the two comparisons below, this answers through a qx_result, so test it with qx_succeeded
// or qx_failed rather than as a number.
qx_result vp_impl_MemberIsOwnedByParentPool(VP_MEMBER_HANDLE member);
std::int32_t vp_impl_MemberIsIdenticalToPool(VP_MEMBER_HANDLE member, VP_POOL_HANDLE pool);
std::int32_t vp_impl_MemberIsIdenticalToVolume(VP_MEMBER_HANDLE member, const qx_char* mount_path);
// The answer goes to *pooled and the call's own success to the result, so check the result first.
qx_result vp_impl_PoolIsAlreadyPooled(VP_POOL_HANDLE pool, std::int32_t* pooled, QXGUID* guid,
                                      qx_char** parent_name, std::uint32_t* parent_address);
// Asks the same about a volume named by its mount path instead of a handle, and also gives the
// volume's own GUID.
qx_result vp_impl_VolumeIsAlreadyPooled(const qx_char* mount_path, std::int32_t* pooled, QXGUID* volume,
                                        QXGUID* pool, qx_char** pool_name, std::uint32_t* address);
qx_result vp_impl_UpdatePoolInfoForMember(VP_MEMBER_HANDLE member);
// report_path comes back const, unlike the texts of the other getters, so treat it as read-only.
qx_result vp_impl_GetPoolAmbiguityCheckStatusForCurrentMachine(VP_POOL_HANDLE pool, std::uint32_t* status,
                                                               const qx_char** report_path);
qx_result vp_impl_SetPoolAmbiguityCheckStatusForCurrentMachine(VP_POOL_HANDLE pool, std::uint32_t status,
                                                               const qx_char* report_path);
qx_result vp_impl_GetPoolAutomountPreferenceForCurrentMachine(VP_POOL_HANDLE pool, std::int32_t* automount);
qx_result vp_impl_SetPoolAutomountPreferenceForCurrentMachine(VP_POOL_HANDLE pool, std::int32_t automount);
qx_result vp_impl_GetPoolMountPointForCurrentMachine(VP_POOL_HANDLE pool, qx_char** path);
qx_result vp_impl_SetPoolMountPointForCurrentMachine(VP_POOL_HANDLE pool, const qx_char* path);
const qx_char* vp_impl_GetVPDStorePath();

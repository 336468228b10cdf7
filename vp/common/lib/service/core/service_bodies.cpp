// The table of service bodies the RPC stubs call. The store's own operations
// are bound here directly: the store checks their handles (QX_CODE_INVALID_HANDLE).
#include "vplib/vp_service_bodies.h"

#include "qx/qx_string.h"
#include "vplib/vp_busy_list.h"
#include "vplib/vp_locked_paths.h"
#include "vplib/vp_pool_lifecycle.h"
#include "vplib/vp_pool_mount.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_store.h"
#include "vplib/vp_stored_credentials.h"
#include "vplib/vp_volume_environment.h"
#include "vplib/vp_volumes.h"

// Builds the table that maps each service operation to the function answering it, and installs it
// as `vp_g_service_bodies`. Where a function's parameters already fit the slot it is bound as it
// is; elsewhere a lambda without captures drops the context, reorders arguments, turns a truth
// value into 1 or 0, or splits an in/out handle into a request value and a reply value. The
// handlers keep no state of their own here, so what they share lies in the store and the lists
// behind them.
vp_service_bodies vp_GetServiceBodies()
{
    // Entries not assigned below keep what the type's own default initialisation gives them, so
    // the null entries mentioned further down depend on vp_service_bodies initialising its
    // members.
    vp_service_bodies b;
    // Cursors: the request carries the cursor, the reply the next handle.
    b.GetPool = [](VP_POOL_HANDLE cursor, VP_POOL_HANDLE* next) {
        *next = cursor;
        // The store function takes one in/out handle: it reads the cursor from `next` and writes
        // the following handle to the same place. The cursor must therefore be copied in first, or
        // the store would start from whatever the reply held.
        return vpd_GetPool(next);
    };
    b.GetMemberFromPool = [](VP_POOL_HANDLE pool, VP_MEMBER_HANDLE cursor, VP_MEMBER_HANDLE* next) {
        *next = cursor;
        // Same in/out step as for pools, but within the one pool, whose handle stays a plain
        // input.
        return vpd_GetMember(pool, next);
    };
    // Bound without an adapter, so the function's parameters must fit the slot; a change of
    // signature that no longer fits stops the build here and calls for a lambda.
    b.GetPoolGUID = vpd_GetPoolGUID;
    b.GetNumberOfMembersInPool = vpd_GetNumberOfMembers;
    b.GetNumberOfOnlineMembersInPool = vpd_GetNumberOfOnlineMembers;
    b.GetPoolStats = vp_impl_GetPoolStatsAsShown;
    b.GetSuggestedMountPathForPool = vp_impl_GetSuggestedMountPathForPool;
    b.GetPoolName = vpd_GetPoolName;
    // The name is read straight from the store, but changed through the vp_impl_ function; binding
    // the store's setter here would bypass that layer.
    b.SetPoolName = vp_impl_SetPoolName;
    b.GetPoolMountPoint = vpd_GetPoolMountPoint;
    b.SetPoolMountPoint = vpd_SetPoolMountPoint;
    b.GetPoolStrategy = vpd_GetPoolStrategy;
    b.SetPoolStrategy = vpd_SetPoolStrategy;
    b.GetPoolSecondaryStrategy = vpd_GetPoolSecondaryStrategy;
    b.SetPoolSecondaryStrategy = vpd_SetPoolSecondaryStrategy;
    b.GetPoolAmbiguityResolution = vpd_GetPoolAmbiguityResolution;
    b.SetPoolAmbiguityResolution = vpd_SetPoolAmbiguityResolution;
    b.IsPoolConsistent = vpd_IsPoolConsistent;
    b.GetMemberGUID = vpd_GetMemberGUID;
    b.GetMemberParentPool = vpd_GetMemberParentPool;
    // Bodies that need no call context get none.
    b.MemberIsOwnedByParentPool = [](void*, VP_MEMBER_HANDLE m) { return vpd_MemberIsOwnedByParentPool(m); };
    b.GetMemberOwnerDetails = [](void*, VP_MEMBER_HANDLE m, QXGUID* pool, qx_char** name,
                                 std::uint32_t* ipv4) {
        // Just the context is dropped; the output pointers go to the store untouched, in the same
        // order.
        return vpd_GetMemberOwnerDetails(m, pool, name, ipv4);
    };
    b.GetMemberName = vp_impl_GetMemberName;
    b.GetMemberMountPoint = vpd_GetMemberMountPath;
    b.GetMemberType = vpd_GetMemberType;
    b.GetMemberStats = vp_impl_GetMemberStats;
    // Bound to the same function that vp_impl_GetMemberClusterSize forwards to, so both routes
    // give the same answer.
    b.GetMemberClusterSize = vp_GetMemberClusterSize;
    b.GetMemberPriority = vpd_GetMemberPriority;
    b.SetMemberPriority = vpd_SetMemberPriority;
    b.GetMemberSoftLimit = vpd_GetMemberSoftLimit;
    b.SetMemberSoftLimit = vpd_SetMemberSoftLimit;
    b.GetMemberOptimizationLimit = vpd_GetMemberOptimizationLimit;
    b.SetMemberOptimizationLimit = vpd_SetMemberOptimizationLimit;
    b.GetMemberNearLineTarget = vpd_GetMemberNearLineTarget;
    b.SetMemberNearLineTarget = vpd_SetMemberNearLineTarget;
    b.GetMemberAffinity = vpd_GetMemberAffinity;
    b.SetMemberAffinity = vpd_SetMemberAffinity;
    b.GetMemberColour = vpd_GetMemberColour;
    b.SetMemberColour = vpd_SetMemberColour;
    b.GetMemberSuggestedPath = vpd_GetMemberSuggestedPath;
    // As with the pool name, the getter goes to the store and the setter through the vp_impl_
    // layer.
    b.SetMemberSuggestedPath = vp_impl_SetMemberSuggestedPath;
    b.GetMemberSuggestedName = vpd_GetMemberSuggestedName;
    b.SetMemberSuggestedName = vpd_SetMemberSuggestedName;
    b.GetMemberDeviceName = vpd_GetMemberDeviceName;
    b.SetMemberDeviceName = vpd_SetMemberDeviceName;
    // The reply field is a 32-bit integer, so the store's truth value is turned into exactly 1 or
    // 0. The answer is the return value itself, which leaves no room for a qx_result.
    b.MemberIsIdenticalToVolume = [](void*, VP_MEMBER_HANDLE m, const qx_char* path) -> std::int32_t {
        return vpd_MemberIsIdenticalToVolume(m, path) ? 1 : 0;
    };
    b.MemberIsIdenticalToPool = [](VP_MEMBER_HANDLE m, VP_POOL_HANDLE p) -> std::int32_t {
        return vpd_MemberIsIdenticalToPool(m, p) ? 1 : 0;
    };
    b.VolumeIsAlreadyPooled = [](void*, const qx_char* path, std::int32_t* pooled, QXGUID* volume,
                                 QXGUID* pool, qx_char** owner, std::uint32_t* ipv4) {
        return vpd_VolumeIsAlreadyPooled(path, pooled, volume, pool, owner, ipv4);
    };
    b.PoolIsAlreadyPooled = vpd_PoolIsAlreadyPooled;
    b.UpdatePoolInfoForMember = [](void*, VP_MEMBER_HANDLE m) { return vpd_UpdatePoolInfoForMember(m); };
    b.GetVPDStorePath = vpd_GetVPDDirectory;
    b.GetPoolMountPointForCurrentMachine = vpd_GetPoolMountPointForCurrentMachine;
    b.SetPoolMountPointForCurrentMachine = vpd_SetPoolMountPointForCurrentMachine;
    b.GetPoolAutomountPreferenceForCurrentMachine = vpd_GetPoolAutomountPreferenceForCurrentMachine;
    b.SetPoolAutomountPreferenceForCurrentMachine = vpd_SetPoolAutomountPreferenceForCurrentMachine;
    b.SetDisplayOptimizationAnalysisSetting = vp_impl_SetDisplayOptimizationAnalysisSetting;
    b.SetHidePoolMembersOnMountSetting = vp_impl_SetHidePoolMembersOnMountSetting;
    b.SetPreserveMountStateSetting = vp_impl_SetPreserveMountStateSetting;
    b.SetAmbiguityResolutionSetting = vp_impl_SetAmbiguityResolutionSetting;
    b.SetDeleteAllAmbiguousFilesSetting = vp_impl_SetDeleteAllAmbiguousFilesSetting;
    b.SetRenameAllAmbiguousFilesSetting = vp_impl_SetRenameAllAmbiguousFilesSetting;
    b.PoolBusyListAdd = vp_PoolBusyListAdd;
    b.PoolBusyListHeartbeat = vp_PoolBusyListHeartbeat;
    b.PoolBusyListQuery = vp_PoolBusyListQuery;
    b.PoolBusyListRemove = vp_PoolBusyListRemove;
    // The lambda supplies the success result that the slot has to return, as the clear call's own
    // outcome is not used.
    b.PoolBusyListClear = [] {
        vp_PoolBusyListClear();
        return qx_success();
    };
    // The service-dependency operations stay null: this platform has none.
    b.ApplyCredentialsChange = [](void*, const qx_char* share_path, const qx_char* old_user_name,
                                  const qx_char* old_password, const qx_char* new_user_name,
                                  const qx_char* new_password) {
        return vp_ApplyCredentialsChange(share_path, old_user_name, old_password, new_user_name,
                                         new_password);
    };
    b.CopyFile = vp_impl_CopyFile;
    // The store answers its own text; the stub frees what the body gives, so
    // the reply gets a copy, made while the store cannot change it.
    b.GetPoolAmbiguityCheckStatusForCurrentMachine = [](VP_POOL_HANDLE pool, std::uint32_t* status,
                                                        qx_char** report_path) {
        // Taken before the store is asked, not just before the copy: `own` points at the store's
        // text, which another thread could replace between the two steps.
        vpd_AcquireVPDefLock();
        // Borrowed from the store and never freed here; the caller gets the duplicate instead.
        const qx_char* own = nullptr;
        qx_result r = vpd_GetPoolAmbiguityCheckStatusForCurrentMachine(pool, status, &own);
        *report_path = nullptr;
        // A successful answer without text is valid: the reply then carries the status, a null
        // report path and the store's own result.
        if (!qx_failed(r) && own != nullptr) {
            // The copy's result replaces `r` just when it failed, so a success code from the store
            // reaches the caller unchanged. After a failed copy `status` may already be filled in,
            // so callers must go by the result.
            const qx_result copied = qx_string_duplicate(report_path, own);
            if (qx_failed(copied))
                r = copied;
        }
        // Every path through the body comes down to this release; an early return added above
        // would leave the store locked.
        vpd_ReleaseVPDefLock();
        return r;
    };
    b.SetPoolAmbiguityCheckStatusForCurrentMachine = vpd_SetPoolAmbiguityCheckStatusForCurrentMachine;
    b.GetMemberBeingReleased = vpd_GetMemberBeingReleased;
    b.SetMemberBeingReleased = vpd_SetMemberBeingReleased;
    b.LockFileInDriver = vp_impl_LockFileInDriver;
    b.UnlockFileInDriver = vp_impl_UnlockFileInDriver;
    b.RevalidateFileInDriver = vp_impl_RevalidateFileInDriver;
    b.GenerateFSEventForFile = vp_impl_GenerateFSEventForFile;
    b.UpdatePoolPropertiesInDriver = vp_impl_UpdatePoolPropertiesInDriver;
    b.UpdatePropertiesOfAllMountedPoolsInDriver = vp_impl_UpdatePropertiesOfAllMountedPoolsInDriver;
    b.HideVolume = vp_impl_HideVolume;
    b.ShowVolume = vp_impl_ShowVolume;
    // Pools made, loaded, scanned, imported and removed.
    b.ReloadAllPools = vp_impl_ReloadAllPools;
    b.Scan = vp_impl_Scan;
    b.CreatePool = vpd_CreatePool;
    // In/out handles: the request carries the handle, the reply what is left.
    b.RemovePool = [](void* context, VP_POOL_HANDLE pool, VP_POOL_HANDLE* left) {
        *left = pool;
        // The callee works on the handle through the pointer, so `left` must hold the pool before
        // the call; afterwards it holds whatever the callee left there.
        return vp_impl_RemovePool(context, left);
    };
    b.AddVolumeToPool = [](void* context, VP_POOL_HANDLE pool, std::uint32_t type, const qx_char* path,
                           VP_MEMBER_HANDLE* member) {
        // The slot has the type before the path, the function the path before the type, so the two
        // are swapped here.
        return vp_impl_AddVolumeToPool(context, pool, path, type, member);
    };
    b.AddMissingVolumeToPool = vp_impl_AddMissingVolumeToPool;
    b.AddPoolToPool = vpd_AddPoolToPool;
    b.RemoveMemberFromPool = [](void* context, VP_MEMBER_HANDLE member, std::int32_t clear,
                                VP_MEMBER_HANDLE* left) {
        *left = member;
        // The in/out member handle comes before `clear` in the function, while the slot has it
        // last.
        return vp_impl_RemoveMemberFromPool(context, left, clear);
    };
    b.GetPoolableVolumes = vp_impl_GetPoolableVolumes;
    b.ReadVPD = vp_impl_ReadVPD;
    b.ImportVPD = vp_impl_ImportVPD;
    b.TestVPDForConflicts = vpd_TestVPDForConflicts;
    b.RemoveTalvekFiles = vp_impl_RemoveTalvekFiles;
    // Mounting and unmounting.
    b.MountPool = vp_impl_MountPool;
    b.MountPoolInternal = vp_impl_MountPoolInternal;
    b.UmountPool = vp_impl_UmountPool;
    b.CheckPoolMembersOwners = vp_impl_CheckPoolMembersOwners;
    b.GetPoolByBSDName = vp_impl_GetPoolByBSDName;
    return b;
}

// Replaces the whole global table by plain assignment without taking a lock. It has to run before
// requests are served, since a stub reading the table on another thread meanwhile could find it
// half copied.
void vp_InstallServiceBodies()
{
    vp_g_service_bodies = vp_GetServiceBodies();
}

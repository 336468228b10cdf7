// The table of service bodies the RPC stubs call.
#include "vplib/vp_service_bodies.h"

#include "qx/qx_string.h"
#include "vplib/vp_locked_paths.h"
#include "vplib/vp_pool_lifecycle.h"
#include "vplib/vp_pool_mount.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_store_operations.h"
#include "vplib/vp_volume_environment.h"

// Most fields take a body's address directly. A lambda stands in only where the body's parameters
// differ from the field's or where the reply must own its text. The table is built in a local and
// returned by value, so nothing the stubs use changes until vp_InstallServiceBodies assigns it.
vp_service_bodies vp_GetServiceBodies()
{
    vp_service_bodies b;
    // Cursors: the request carries the cursor, the reply the next handle.
    b.GetPool = [](VP_POOL_HANDLE cursor, VP_POOL_HANDLE* next) {
        *next = cursor;
        // The body has one pointer for both directions, so the slot is filled with the cursor
        // first. Without that it would start from whatever the caller's reply slot happened to
        // hold.
        return vp_impl_GetPool(next);
    };
    b.GetMemberFromPool = [](VP_POOL_HANDLE pool, VP_MEMBER_HANDLE cursor, VP_MEMBER_HANDLE* next) {
        *next = cursor;
        // The same in-and-out slot as in GetPool, here for the walk inside one pool. The pool is a
        // separate argument and stays the same from step to step, while the member cursor moves.
        return vp_impl_GetMemberFromPool(pool, next);
    };
    // For direct assignments the compiler checks only the parameter and result types. Two bodies
    // with the same signature could be swapped without an error, so the field and the body must be
    // matched by name when a line is added.
    b.GetPoolGUID = vp_impl_GetPoolGUID;
    b.GetNumberOfMembersInPool = vp_impl_GetNumberOfMembersInPool;
    b.GetNumberOfOnlineMembersInPool = vp_impl_GetNumberOfOnlineMembersInPool;
    b.GetPoolStats = vp_impl_GetPoolStats;
    b.GetSuggestedMountPathForPool = vp_impl_GetSuggestedMountPathForPool;
    b.GetPoolName = vp_impl_GetPoolName;
    b.SetPoolName = vp_impl_SetPoolName;
    b.GetPoolMountPoint = vp_impl_GetPoolMountPoint;
    b.SetPoolMountPoint = vp_impl_SetPoolMountPoint;
    b.GetPoolStrategy = vp_impl_GetPoolStrategy;
    b.SetPoolStrategy = vp_impl_SetPoolStrategy;
    b.GetPoolSecondaryStrategy = vp_impl_GetPoolSecondaryStrategy;
    b.SetPoolSecondaryStrategy = vp_impl_SetPoolSecondaryStrategy;
    b.GetPoolAmbiguityResolution = vp_impl_GetPoolAmbiguityResolution;
    b.SetPoolAmbiguityResolution = vp_impl_SetPoolAmbiguityResolution;
    b.IsPoolConsistent = vp_impl_IsPoolConsistent;
    b.GetMemberGUID = vp_impl_GetMemberGUID;
    b.GetMemberParentPool = vp_impl_GetMemberParentPool;
    // Bodies that need no call context get none.
    b.MemberIsOwnedByParentPool = [](void*, VP_MEMBER_HANDLE m) {
        // The unnamed first parameter takes the context the field's signature carries and drops
        // it. The body's result goes back unchanged.
        return vp_impl_MemberIsOwnedByParentPool(m);
    };
    b.GetMemberOwnerDetails = [](void*, VP_MEMBER_HANDLE m, QXGUID* pool, qx_char** name,
                                 std::uint32_t* ipv4) {
        // The name goes out through the caller's own pointer with no copy made here, unlike the
        // ambiguity report path further down, whose text stays the store's.
        return vp_impl_GetMemberOwnerDetails(m, pool, name, ipv4);
    };
    b.GetMemberName = vp_impl_GetMemberName;
    b.GetMemberMountPoint = vp_impl_GetMemberMountPoint;
    b.GetMemberType = vp_impl_GetMemberType;
    b.GetMemberStats = vp_impl_GetMemberStats;
    b.GetMemberClusterSize = vp_impl_GetMemberClusterSize;
    b.GetMemberPriority = vp_impl_GetMemberPriority;
    b.SetMemberPriority = vp_impl_SetMemberPriority;
    b.GetMemberSoftLimit = vp_impl_GetMemberSoftLimit;
    b.SetMemberSoftLimit = vp_impl_SetMemberSoftLimit;
    b.GetMemberOptimizationLimit = vp_impl_GetMemberOptimizationLimit;
    b.SetMemberOptimizationLimit = vp_impl_SetMemberOptimizationLimit;
    b.GetMemberNearLineTarget = vp_impl_GetMemberNearLineTarget;
    b.SetMemberNearLineTarget = vp_impl_SetMemberNearLineTarget;
    b.GetMemberAffinity = vp_impl_GetMemberAffinity;
    b.SetMemberAffinity = vp_impl_SetMemberAffinity;
    b.GetMemberColour = vp_impl_GetMemberColour;
    b.SetMemberColour = vp_impl_SetMemberColour;
    b.GetMemberSuggestedPath = vp_impl_GetMemberSuggestedPath;
    b.SetMemberSuggestedPath = vp_impl_SetMemberSuggestedPath;
    b.GetMemberSuggestedName = vp_impl_GetMemberSuggestedName;
    b.SetMemberSuggestedName = vp_impl_SetMemberSuggestedName;
    b.GetMemberDeviceName = vp_impl_GetMemberDeviceName;
    b.SetMemberDeviceName = vp_impl_SetMemberDeviceName;
    b.MemberIsIdenticalToVolume = [](void*, VP_MEMBER_HANDLE m, const qx_char* path) {
        return vp_impl_MemberIsIdenticalToVolume(m, path);
    };
    b.MemberIsIdenticalToPool = vp_impl_MemberIsIdenticalToPool;
    b.VolumeIsAlreadyPooled = [](void*, const qx_char* path, std::int32_t* pooled, QXGUID* volume,
                                 QXGUID* pool, qx_char** owner, std::uint32_t* ipv4) {
        // Two neighbouring outputs are both QXGUID pointers, the volume's and then the pool's.
        // Swapping them would still compile and would report the one as the other, so the order
        // must follow the body's.
        return vp_impl_VolumeIsAlreadyPooled(path, pooled, volume, pool, owner, ipv4);
    };
    b.PoolIsAlreadyPooled = vp_impl_PoolIsAlreadyPooled;
    b.UpdatePoolInfoForMember = [](void*, VP_MEMBER_HANDLE m) { return vp_impl_UpdatePoolInfoForMember(m); };
    b.GetVPDStorePath = vp_impl_GetVPDStorePath;
    b.GetPoolMountPointForCurrentMachine = vp_impl_GetPoolMountPointForCurrentMachine;
    b.SetPoolMountPointForCurrentMachine = vp_impl_SetPoolMountPointForCurrentMachine;
    b.GetPoolAutomountPreferenceForCurrentMachine = vp_impl_GetPoolAutomountPreferenceForCurrentMachine;
    b.SetPoolAutomountPreferenceForCurrentMachine = vp_impl_SetPoolAutomountPreferenceForCurrentMachine;
    b.SetDisplayOptimizationAnalysisSetting = vp_impl_SetDisplayOptimizationAnalysisSetting;
    b.SetHidePoolMembersOnMountSetting = vp_impl_SetHidePoolMembersOnMountSetting;
    b.SetPreserveMountStateSetting = vp_impl_SetPreserveMountStateSetting;
    b.SetAmbiguityResolutionSetting = vp_impl_SetAmbiguityResolutionSetting;
    b.SetDeleteAllAmbiguousFilesSetting = vp_impl_SetDeleteAllAmbiguousFilesSetting;
    b.SetRenameAllAmbiguousFilesSetting = vp_impl_SetRenameAllAmbiguousFilesSetting;
    b.PoolBusyListAdd = vp_impl_PoolBusyListAdd;
    b.PoolBusyListHeartbeat = vp_impl_PoolBusyListHeartbeat;
    b.PoolBusyListQuery = vp_impl_PoolBusyListQuery;
    b.PoolBusyListRemove = vp_impl_PoolBusyListRemove;
    b.PoolBusyListClear = vp_impl_PoolBusyListClear;
    b.GetServiceDependencies = vp_impl_GetServiceDependencies;
    b.UpdateDependenciesForService = vp_impl_UpdateDependenciesForService;
    b.ApplyCredentialsChange = vp_impl_ApplyCredentialsChange;
    b.CopyFile = vp_impl_CopyFile;
    // The store answers its own text; the stub frees what the body gives, so
    // the reply gets a copy, made while the store cannot change it.
    b.GetPoolAmbiguityCheckStatusForCurrentMachine = [](VP_POOL_HANDLE pool, std::uint32_t* status,
                                                        qx_char** report_path) {
        // Held from before the store is asked until its text has been copied. Released earlier,
        // another thread could change or free the text while it is being duplicated. The release
        // is a plain call and not a guard object, so a return added in between must release the
        // lock too.
        vpd_AcquireVPDefLock();
        // Borrowed from the store and therefore not freed here. It stays null when the body gives
        // no text.
        const qx_char* own = nullptr;
        // The status goes straight into the caller's variable. Only the path takes the detour
        // through the borrowed pointer.
        qx_result r = vp_impl_GetPoolAmbiguityCheckStatusForCurrentMachine(pool, status, &own);
        *report_path = nullptr;
        // A failed body, or a successful one without a report, leaves the caller's path null and
        // the body's own result in place. No text is therefore an ordinary success.
        if (!qx_failed(r) && own != nullptr) {
            // A failed copy replaces the body's success, so the caller does not take a lost path
            // for a store without a report. When the copy works, the body's success code is kept
            // as it was.
            const qx_result copied = qx_string_duplicate(report_path, own);
            if (qx_failed(copied))
                r = copied;
        }
        vpd_ReleaseVPDefLock();
        return r;
    };
    b.SetPoolAmbiguityCheckStatusForCurrentMachine = vp_impl_SetPoolAmbiguityCheckStatusForCurrentMachine;
    b.GetMemberBeingReleased = vp_impl_GetMemberBeingReleased;
    b.SetMemberBeingReleased = vp_impl_SetMemberBeingReleased;
    b.LockFileInDriver = vp_impl_LockFileInDriver;
    b.UnlockFileInDriver = vp_impl_UnlockFileInDriver;
    b.RevalidateFileInDriver = vp_impl_RevalidateFileInDriver;
    b.GenerateFSEventForFile = vp_impl_GenerateFSEventForFile;
    b.UpdatePoolPropertiesInDriver = vp_impl_UpdatePoolPropertiesInDriver;
    b.UpdatePropertiesOfAllMountedPoolsInDriver = vp_impl_UpdatePropertiesOfAllMountedPoolsInDriver;
    b.HideVolume = vp_impl_HideVolume;
    b.ShowVolume = vp_impl_ShowVolume;
    // The two fill functions write into the same table after the assignments above. For a field
    // set twice the later write stands: the lifecycle bodies over the lines above, the mount
    // bodies over both.
    vp_FillPoolLifecycleBodies(&b);
    vp_FillPoolMountBodies(&b);
    return b;
}

// Assigns the whole table to the global in one statement, without taking a lock here. It therefore
// belongs before the first stub can run on another thread.
void vp_InstallServiceBodies()
{
    vp_g_service_bodies = vp_GetServiceBodies();
}

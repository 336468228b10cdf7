// The service operations that forward to the pool definition store.
#include "vplib/vp_store_operations.h"

// Steps a walk: start with a null handle, pass back the one received, and stop on failure or null.
// No lock is taken here, so a caller that walks needs to hold the store's lock across the steps,
// as loaded_pools does.
qx_result vp_impl_GetPool(VP_POOL_HANDLE* pool)
{
    return vpd_GetPool(pool);
}

qx_result vp_impl_GetPoolGUID(VP_POOL_HANDLE pool, QXGUID* guid)
{
    return vpd_GetPoolGUID(pool, guid);
}

qx_result vp_impl_GetPoolName(VP_POOL_HANDLE pool, qx_char** name)
{
    return vpd_GetPoolName(pool, name);
}

qx_result vp_impl_GetPoolStrategy(VP_POOL_HANDLE pool, std::uint32_t* strategy)
{
    return vpd_GetPoolStrategy(pool, strategy);
}

qx_result vp_impl_GetPoolSecondaryStrategy(VP_POOL_HANDLE pool, std::uint32_t* strategy)
{
    return vpd_GetPoolSecondaryStrategy(pool, strategy);
}

qx_result vp_impl_GetPoolAmbiguityResolution(VP_POOL_HANDLE pool, std::uint32_t* resolution)
{
    return vpd_GetPoolAmbiguityResolution(pool, resolution);
}

// Reads a different store entry point from vp_impl_GetPoolMountPointForCurrentMachine, so the two
// must not be swapped for one another.
qx_result vp_impl_GetPoolMountPoint(VP_POOL_HANDLE pool, qx_char** path)
{
    return vpd_GetPoolMountPoint(pool, path);
}

qx_result vp_impl_SetPoolMountPoint(VP_POOL_HANDLE pool, const qx_char* path)
{
    return vpd_SetPoolMountPoint(pool, path);
}

qx_result vp_impl_GetNumberOfMembersInPool(VP_POOL_HANDLE pool, std::uint32_t* count)
{
    return vpd_GetNumberOfMembers(pool, count);
}

qx_result vp_impl_GetNumberOfOnlineMembersInPool(VP_POOL_HANDLE pool, std::uint32_t* count)
{
    return vpd_GetNumberOfOnlineMembers(pool, count);
}

// Returns a plain integer instead of a qx_result, so it must not be tested with qx_succeeded.
std::int32_t vp_impl_IsPoolConsistent(VP_POOL_HANDLE pool)
{
    return vpd_IsPoolConsistent(pool);
}

// The same stepping as for pools, within one pool. Reset the member handle to null before walking
// the next pool.
qx_result vp_impl_GetMemberFromPool(VP_POOL_HANDLE pool, VP_MEMBER_HANDLE* member)
{
    return vpd_GetMember(pool, member);
}

qx_result vp_impl_GetMemberGUID(VP_MEMBER_HANDLE member, QXGUID* guid)
{
    return vpd_GetMemberGUID(member, guid);
}

qx_result vp_impl_GetMemberType(VP_MEMBER_HANDLE member, std::uint32_t* type)
{
    return vpd_GetMemberType(member, type);
}

// Leads from a member back to its pool. The share polling uses the same store call and checks both
// the result and the handle for null before using it.
qx_result vp_impl_GetMemberParentPool(VP_MEMBER_HANDLE member, VP_POOL_HANDLE* pool)
{
    return vpd_GetMemberParentPool(member, pool);
}

// The store calls this the mount path, and the text belongs to the caller, to be freed with
// qx_memory_deallocate. The share polling treats a failure and an empty text alike, as not
// mounted.
qx_result vp_impl_GetMemberMountPoint(VP_MEMBER_HANDLE member, qx_char** path)
{
    return vpd_GetMemberMountPath(member, path);
}

qx_result vp_impl_GetMemberPriority(VP_MEMBER_HANDLE member, std::uint32_t* priority)
{
    return vpd_GetMemberPriority(member, priority);
}

qx_result vp_impl_SetMemberPriority(VP_MEMBER_HANDLE member, std::uint32_t priority)
{
    return vpd_SetMemberPriority(member, priority);
}

qx_result vp_impl_GetMemberSoftLimit(VP_MEMBER_HANDLE member, std::uint32_t* percent)
{
    return vpd_GetMemberSoftLimit(member, percent);
}

// The percentage goes on as given, with no range applied at this layer; the store's result is the
// only verdict the caller gets.
qx_result vp_impl_SetMemberSoftLimit(VP_MEMBER_HANDLE member, std::uint32_t percent)
{
    return vpd_SetMemberSoftLimit(member, percent);
}

qx_result vp_impl_GetMemberOptimizationLimit(VP_MEMBER_HANDLE member, std::uint32_t* percent)
{
    return vpd_GetMemberOptimizationLimit(member, percent);
}

qx_result vp_impl_SetMemberOptimizationLimit(VP_MEMBER_HANDLE member, std::uint32_t percent)
{
    return vpd_SetMemberOptimizationLimit(member, percent);
}

// The target is itself a member handle, not a GUID or a path, so it is used under the same rules
// as the handle passed in.
qx_result vp_impl_GetMemberNearLineTarget(VP_MEMBER_HANDLE member, VP_MEMBER_HANDLE* target)
{
    return vpd_GetMemberNearLineTarget(member, target);
}

qx_result vp_impl_SetMemberNearLineTarget(VP_MEMBER_HANDLE member, VP_MEMBER_HANDLE target)
{
    return vpd_SetMemberNearLineTarget(member, target);
}

qx_result vp_impl_GetMemberAffinity(VP_MEMBER_HANDLE member, qx_char** affinity)
{
    return vpd_GetMemberAffinity(member, affinity);
}

qx_result vp_impl_SetMemberAffinity(VP_MEMBER_HANDLE member, const qx_char* affinity)
{
    return vpd_SetMemberAffinity(member, affinity);
}

qx_result vp_impl_GetMemberColour(VP_MEMBER_HANDLE member, qx_char** colour)
{
    return vpd_GetMemberColour(member, colour);
}

qx_result vp_impl_SetMemberColour(VP_MEMBER_HANDLE member, const qx_char* colour)
{
    return vpd_SetMemberColour(member, colour);
}

qx_result vp_impl_GetMemberSuggestedName(VP_MEMBER_HANDLE member, qx_char** name)
{
    return vpd_GetMemberSuggestedName(member, name);
}

qx_result vp_impl_SetMemberSuggestedName(VP_MEMBER_HANDLE member, const qx_char* name)
{
    return vpd_SetMemberSuggestedName(member, name);
}

qx_result vp_impl_GetMemberDeviceName(VP_MEMBER_HANDLE member, qx_char** name)
{
    return vpd_GetMemberDeviceName(member, name);
}

qx_result vp_impl_SetMemberDeviceName(VP_MEMBER_HANDLE member, const qx_char* name)
{
    return vpd_SetMemberDeviceName(member, name);
}

// The path may be a URL or a network path instead of a local one, as the share polling shows, so
// check its kind before using it as a directory. The caller frees the text.
qx_result vp_impl_GetMemberSuggestedPath(VP_MEMBER_HANDLE member, qx_char** path)
{
    return vpd_GetMemberSuggestedPath(member, path);
}

// The flag can drop without a call to the setter: when a pool's busy entry for releasing a member
// expires, the flags of its members are cleared.
qx_result vp_impl_GetMemberBeingReleased(VP_MEMBER_HANDLE member, std::int32_t* flag)
{
    return vpd_GetMemberBeingReleased(member, flag);
}

qx_result vp_impl_SetMemberBeingReleased(VP_MEMBER_HANDLE member, std::int32_t flag)
{
    return vpd_SetMemberBeingReleased(member, flag);
}

// Answers through three outputs at once: the owning pool's GUID, its name and its address.
qx_result vp_impl_GetMemberOwnerDetails(VP_MEMBER_HANDLE member, QXGUID* pool, qx_char** pool_name,
                                        std::uint32_t* address)
{
    return vpd_GetMemberOwnerDetails(member, pool, pool_name, address);
}

// The answer is carried by the qx_result itself, unlike the two identity checks below, which
// return 1 or 0.
qx_result vp_impl_MemberIsOwnedByParentPool(VP_MEMBER_HANDLE member)
{
    return vpd_MemberIsOwnedByParentPool(member);
}

std::int32_t vp_impl_MemberIsIdenticalToPool(VP_MEMBER_HANDLE member, VP_POOL_HANDLE pool)
{
    // Turns the store's truth value into exactly 1 or 0, so callers may compare with 1.
    return vpd_MemberIsIdenticalToPool(member, pool) ? 1 : 0;
}

std::int32_t vp_impl_MemberIsIdenticalToVolume(VP_MEMBER_HANDLE member, const qx_char* mount_path)
{
    return vpd_MemberIsIdenticalToVolume(member, mount_path) ? 1 : 0;
}

// The result tells whether the check ran, while the answer itself is written to pooled. Read
// pooled only after a success.
qx_result vp_impl_PoolIsAlreadyPooled(VP_POOL_HANDLE pool, std::int32_t* pooled, QXGUID* guid,
                                      qx_char** parent_name, std::uint32_t* parent_address)
{
    return vpd_PoolIsAlreadyPooled(pool, pooled, guid, parent_name, parent_address);
}

// Takes a mount path because the volume need not be a member with a handle. The volume's GUID
// comes before the pool's, and as both have the same type, swapped arguments would still compile.
qx_result vp_impl_VolumeIsAlreadyPooled(const qx_char* mount_path, std::int32_t* pooled, QXGUID* volume,
                                        QXGUID* pool, qx_char** pool_name, std::uint32_t* address)
{
    return vpd_VolumeIsAlreadyPooled(mount_path, pooled, volume, pool, pool_name, address);
}

qx_result vp_impl_UpdatePoolInfoForMember(VP_MEMBER_HANDLE member)
{
    return vpd_UpdatePoolInfoForMember(member);
}

// The report path is handed out as a const text, unlike the other texts fetched through a result
// here.
qx_result vp_impl_GetPoolAmbiguityCheckStatusForCurrentMachine(VP_POOL_HANDLE pool, std::uint32_t* status,
                                                               const qx_char** report_path)
{
    return vpd_GetPoolAmbiguityCheckStatusForCurrentMachine(pool, status, report_path);
}

qx_result vp_impl_SetPoolAmbiguityCheckStatusForCurrentMachine(VP_POOL_HANDLE pool, std::uint32_t status,
                                                               const qx_char* report_path)
{
    return vpd_SetPoolAmbiguityCheckStatusForCurrentMachine(pool, status, report_path);
}

// One of the settings kept apart for the current machine, along with the ambiguity check status
// and the mount point. The value is a signed integer, separate from the result that reports
// failure.
qx_result vp_impl_GetPoolAutomountPreferenceForCurrentMachine(VP_POOL_HANDLE pool, std::int32_t* automount)
{
    return vpd_GetPoolAutomountPreferenceForCurrentMachine(pool, automount);
}

qx_result vp_impl_SetPoolAutomountPreferenceForCurrentMachine(VP_POOL_HANDLE pool, std::int32_t automount)
{
    return vpd_SetPoolAutomountPreferenceForCurrentMachine(pool, automount);
}

qx_result vp_impl_GetPoolMountPointForCurrentMachine(VP_POOL_HANDLE pool, qx_char** path)
{
    return vpd_GetPoolMountPointForCurrentMachine(pool, path);
}

qx_result vp_impl_SetPoolMountPointForCurrentMachine(VP_POOL_HANDLE pool, const qx_char* path)
{
    return vpd_SetPoolMountPointForCurrentMachine(pool, path);
}

// Returns the text directly, with no result code to check. It is const, so callers should read it
// and not free it.
const qx_char* vp_impl_GetVPDStorePath()
{
    return vpd_GetVPDDirectory();
}

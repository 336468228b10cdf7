// The RPC bodies of the pool lifecycle operations.
#include "vplib/vp_pool_lifecycle.h"
#include "vplib/vp_service_rpc.h"

// Fills the pool lifecycle entries of the RPC body table, leaving the table's other entries as
// they were. Functions whose parameters already match are assigned directly, and lambdas adapt the
// rest. For the two removals, the lambda copies the request's handle into the reply slot first, so
// an early error return still sends the handle back.
void vp_FillPoolLifecycleBodies(vp_service_bodies* b)
{
    b->ReloadAllPools = vp_impl_ReloadAllPools;
    b->Scan = vp_impl_Scan;
    b->CreatePool = vp_impl_CreatePool;
    // In/out handles: the request carries the handle, the reply what is left.
    b->RemovePool = [](void* context, VP_POOL_HANDLE pool, VP_POOL_HANDLE* left) {
        *left = pool;
        return vp_impl_RemovePool(context, left);
    };
    // The request carries type before path, the implementation takes path before type.
    b->AddVolumeToPool = [](void* context, VP_POOL_HANDLE pool, std::uint32_t type, const qx_char* path,
                            VP_MEMBER_HANDLE* member) {
        return vp_impl_AddVolumeToPool(context, pool, path, type, member);
    };
    b->AddMissingVolumeToPool = vp_impl_AddMissingVolumeToPool;
    b->AddPoolToPool = vp_impl_AddPoolToPool;
    b->RemoveMemberFromPool = [](void* context, VP_MEMBER_HANDLE member, std::int32_t clear,
                                 VP_MEMBER_HANDLE* left) {
        *left = member;
        return vp_impl_RemoveMemberFromPool(context, left, clear);
    };
    b->GetPoolableVolumes = vp_impl_GetPoolableVolumes;
    b->ReadVPD = vp_impl_ReadVPD;
    b->ImportVPD = vp_impl_ImportVPD;
    b->TestVPDForConflicts = vp_impl_TestVPDForConflicts;
    b->RemoveTalvekFiles = vp_impl_RemoveTalvekFiles;
}

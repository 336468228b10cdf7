// The service's request bodies with any request bytes, over the real store
// in a private root: each request reaches its body or is refused, handles
// from the wire are checked, and nothing a request makes the store save is
// refused by the loader afterwards. Requests that touch the machine (mounts,
// volumes at given paths, the driver, copies, product files, settings) are
// left out; their stubs answer QX_CODE_NOT_IMPLEMENTED here.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "fuzz_runtime.h"
#include "qx/qx_rpc.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_pool_lifecycle.h"
#include "vplib/vp_service_bodies.h"
#include "vplib/vp_store.h"

using talvek::testing::fuzz_check;

namespace {

vp_service_bodies store_bodies()
{
    const vp_service_bodies all = vp_GetServiceBodies();
    vp_service_bodies some{};
#define KEEP(name) some.name = all.name
    KEEP(CreatePool);
    KEEP(RemovePool);
    KEEP(GetPool);
    KEEP(GetPoolGUID);
    KEEP(GetNumberOfMembersInPool);
    KEEP(GetNumberOfOnlineMembersInPool);
    KEEP(GetSuggestedMountPathForPool);
    KEEP(GetPoolName);
    KEEP(SetPoolName);
    KEEP(GetPoolMountPoint);
    KEEP(SetPoolMountPoint);
    KEEP(GetPoolStrategy);
    KEEP(SetPoolStrategy);
    KEEP(GetPoolSecondaryStrategy);
    KEEP(SetPoolSecondaryStrategy);
    KEEP(GetPoolAmbiguityResolution);
    KEEP(SetPoolAmbiguityResolution);
    KEEP(IsPoolConsistent);
    KEEP(AddMissingVolumeToPool);
    KEEP(RemoveMemberFromPool);
    KEEP(GetMemberFromPool);
    KEEP(GetMemberGUID);
    KEEP(GetMemberParentPool);
    KEEP(MemberIsOwnedByParentPool);
    KEEP(GetMemberOwnerDetails);
    KEEP(GetMemberName);
    KEEP(GetMemberMountPoint);
    KEEP(GetMemberType);
    KEEP(GetMemberStats);
    KEEP(GetMemberClusterSize);
    KEEP(GetMemberPriority);
    KEEP(SetMemberPriority);
    KEEP(GetMemberSoftLimit);
    KEEP(SetMemberSoftLimit);
    KEEP(GetMemberOptimizationLimit);
    KEEP(SetMemberOptimizationLimit);
    KEEP(GetMemberNearLineTarget);
    KEEP(SetMemberNearLineTarget);
    KEEP(GetMemberAffinity);
    KEEP(SetMemberAffinity);
    KEEP(GetMemberColour);
    KEEP(SetMemberColour);
    KEEP(GetMemberSuggestedPath);
    KEEP(SetMemberSuggestedPath);
    KEEP(GetMemberSuggestedName);
    KEEP(SetMemberSuggestedName);
    KEEP(GetMemberDeviceName);
    KEEP(SetMemberDeviceName);
    KEEP(MemberIsIdenticalToPool);
    KEEP(PoolIsAlreadyPooled);
    KEEP(GetVPDStorePath);
    KEEP(GetPoolMountPointForCurrentMachine);
    KEEP(SetPoolMountPointForCurrentMachine);
    KEEP(GetPoolAutomountPreferenceForCurrentMachine);
    KEEP(SetPoolAutomountPreferenceForCurrentMachine);
    KEEP(GetPoolAmbiguityCheckStatusForCurrentMachine);
    KEEP(SetPoolAmbiguityCheckStatusForCurrentMachine);
    KEEP(GetMemberBeingReleased);
    KEEP(SetMemberBeingReleased);
    KEEP(PoolBusyListAdd);
    KEEP(PoolBusyListHeartbeat);
    KEEP(PoolBusyListQuery);
    KEEP(PoolBusyListRemove);
    KEEP(PoolBusyListClear);
    KEEP(Ping);
#undef KEEP
    return some;
}

std::string g_folder;

void start()
{
    talvek::testing::fuzz_runtime({"var/lib/talvek", "etc/talvek"}, [] { qx_rpc_use(); });
    qx_char* raw = VP::GetVPDefDir();
    if (raw == nullptr || qx_failed(vpd_InitVPDef(raw)))
        std::abort();
    g_folder = raw;
    qx_memory_deallocate(raw);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool started = (start(), true);
    static vp_service_bodies bodies = store_bodies();
    (void)started;
    if (size < 2 || volpool_g_service_stub_count == 0)
        return 0;
    // A fresh store with one pool and one offline member, so that small
    // handle values name records.
    vpd_Clear();
    for (const auto& e : std::filesystem::directory_iterator(g_folder))
        std::filesystem::remove_all(e.path());
    VP_POOL_HANDLE pool = nullptr;
    fuzz_check(qx_succeeded(vpd_CreatePool(&pool)));
    const QXGUID volume = {{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6}};
    VP_MEMBER_HANDLE member = nullptr;
    fuzz_check(qx_succeeded(vpd_AddVolumeToPool(pool, nullptr, &volume, 1, &member)));

    std::size_t at = 0;
    for (int request = 0; request < 4 && at + 2 <= size; ++request) {
        const qx_rpc_stub_descriptor& row = volpool_g_service_stubs[data[at] % volpool_g_service_stub_count];
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        at += 2;
        void* input = nullptr;
        fuzz_check(qx_succeeded(qx_rpc_memory_allocate(&input, length + 1)));
        if (length > 0)
            std::memcpy(input, data + at, length);
        at += length;
        void* output1 = nullptr;
        std::uint32_t output1_size = 0;
        void* output2 = nullptr;
        std::uint32_t output2_size = 0;
        qx_memtype output2_type{};
        (void)row.stub(&bodies, nullptr, input, static_cast<std::uint32_t>(length), nullptr, 0, &output1,
                       &output1_size, &output2, &output2_size, &output2_type);
        qx_rpc_memory_deallocate(input);
        qx_rpc_memory_deallocate(output1);
        qx_rpc_memory_deallocate(output2);
    }
    // Whatever the requests saved, a restart loads: the loader sets nothing aside.
    fuzz_check(qx_succeeded(vp_impl_ReadVPDs()));
    for (const auto& e : std::filesystem::directory_iterator(g_folder))
        fuzz_check(e.path().string().find(".refused") == std::string::npos);
    return 0;
}

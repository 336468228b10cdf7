// Renaming pools, the global-setting setters and a member's suggested path.
#include <cstring>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vplib/vp_network_paths.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_settings.h"
#include "vplib/vp_volume_environment.h"

namespace {

// Checks or converts what a caller passes in before handing it to the store or the settings. A
// rename is refused while a different pool bears the same name, a member path on a network volume
// is swapped for its network location, and the setters turn integers into setting values. The
// setters report only success or failure, so a write that fails reaches the caller as
// QX_CODE_GENERIC without a cause.
qx_result setting_written(bool written)
{
    return written ? qx_success() : qx_error(QX_CODE_GENERIC);
}

} // namespace

qx_result vp_impl_SetPoolName(VP_POOL_HANDLE pool, const qx_char* name)
{
    if (name == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // One hold for the check and the rename, so two renames cannot both pass.
    vpd_AcquireVPDefLock();
    VP_POOL_HANDLE other = nullptr;
    // vpd_GetPool works as a cursor: it starts from null, moves on from the handle it is given,
    // and a null handle or a failure ends the walk.
    while (qx_succeeded(vpd_GetPool(&other)) && other != nullptr) {
        // Skipping the pool itself lets it be given the name it already has.
        if (other == pool)
            continue;
        qx_char* raw = nullptr;
        const qx_result r = vpd_GetPoolName(other, &raw);
        qx_memory_ptr<qx_char> other_name(raw);
        // The comparison is by bytes, so "Data" and "data" are different names. A pool whose name
        // cannot be read does not block the rename.
        if (qx_succeeded(r) && other_name && std::strcmp(other_name.get(), name) == 0) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Attempted to set non-unique name %_s to pool %p, pool %p has the same name", name,
                   static_cast<void*>(pool), static_cast<void*>(other));
            vpd_ReleaseVPDefLock();
            return qx_error(QX_CODE_POOL_NAME_EXISTS);
        }
    }
    const qx_result r = vpd_SetPoolName(pool, name);
    vpd_ReleaseVPDefLock();
    return r;
}

qx_result vp_impl_SetMemberSuggestedPath(VP_MEMBER_HANDLE member, const qx_char* path)
{
    // Only absolute paths are tested. A null or relative path, or one whose location cannot be
    // extracted, is stored as given.
    if (path != nullptr && path[0] == '/' && qx_is_code(vp_PathIsANetworkVolume(path), QX_CODE_YES)) {
        qx_char* raw = nullptr;
        if (qx_succeeded(vp_ExtractNetworkLocationFromMountPath(&raw, path))) {
            qx_memory_ptr<qx_char> url(raw);
            return vpd_SetMemberSuggestedPath(member, url.get());
        }
    }
    return vpd_SetMemberSuggestedPath(member, path);
}

qx_result vp_impl_SetRenameAllAmbiguousFilesSetting(std::int32_t value)
{
    // Any nonzero value means on: 2 and -1 both store true.
    return setting_written(VP::SetRenameAllAmbiguousFilesSetting(value != 0));
}

qx_result vp_impl_SetDeleteAllAmbiguousFilesSetting(std::int32_t value)
{
    return setting_written(VP::SetDeleteAllAmbiguousFilesSetting(value != 0));
}

qx_result vp_impl_SetPreserveMountStateSetting(std::int32_t value)
{
    return setting_written(VP::SetPreserveMountStateSetting(value != 0));
}

qx_result vp_impl_SetHidePoolMembersOnMountSetting(std::int32_t value)
{
    return setting_written(VP::SetHidePoolMembersOnMountSetting(value != 0));
}

qx_result vp_impl_SetDisplayOptimizationAnalysisSetting(std::int32_t value)
{
    return setting_written(VP::SetDisplayOptimizationAnalysisSetting(value != 0));
}

qx_result vp_impl_SetAmbiguityResolutionSetting(std::uint32_t value)
{
    return setting_written(VP::SetAmbiguityResolutionSetting(value));
}

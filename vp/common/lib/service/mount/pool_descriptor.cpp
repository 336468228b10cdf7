// Building the pool descriptor of a loaded pool. The bytes are laid out by
// the pool core's builder, the one writer of that layout.
#include <cstring>
#include <string>
#include <vector>

#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "store_hold.h"
#include "vpcore/vpcore_descriptor.h"
#include "vplib/vp_pool_descriptor.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_settings.h"

namespace {

using namespace talvek::vpcore::desc;

constexpr std::uint32_t kHarmonize = 1;
constexpr std::uint32_t kFillUp = 2;

using talvek::service::StoreHold;

// An allocated text of the store as a string (empty for none).
template <class Get> qx_result text_of(Get get, std::string* out)
{
    qx_char* raw = nullptr;
    const qx_result r = get(&raw);
    qx_memory_ptr<qx_char> owned(raw);
    out->assign(owned ? owned.get() : "");
    return r;
}

// The longest prefix of `name` of at most 259 bytes that ends on a UTF-8
// character boundary.
std::string cut_name(std::string name)
{
    if (name.size() < kNameField)
        return name;
    std::size_t end = kNameField - 1;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    name.resize(end);
    return name;
}

qx_result member_affinity_length(VP_MEMBER_HANDLE member, std::size_t* length)
{
    std::string affinity;
    const qx_result r = text_of([&](qx_char** t) { return vpd_GetMemberAffinity(member, t); }, &affinity);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the affinity of member %p Result is %_r (%_z)",
               static_cast<void*>(member), &r, &r);
        return r;
    }
    *length = affinity.size();
    return qx_success();
}

qx_result fill_info_for_member(VP_MEMBER_HANDLE member, vpcore_member_outline* m)
{
    const void* who = member;
    qx_result r = vpd_GetMemberGUID(member, &m->guid);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the guid of member %p Result is %_r (%_z)", who,
               &r, &r);
        return r;
    }
    if (qx_failed(r = vpd_GetMemberPriority(member, &m->priority))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the priority of member %p Result is %_r (%_z)",
               who, &r, &r);
        return r;
    }
    if (qx_failed(r = vpd_GetMemberType(member, &m->type))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the type of member %p Result is %_r (%_z)", who,
               &r, &r);
        return r;
    }
    if (qx_failed(r = vpd_GetMemberSoftLimit(member, &m->soft_limit))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the soft limit of member %p Result is %_r (%_z)", who, &r, &r);
        return r;
    }
    r = text_of([&](qx_char** t) { return vpd_GetMemberAffinity(member, t); }, &m->affinity);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the affinity of member %p Result is %_r (%_z)",
               who, &r, &r);
        return r;
    }
    qx_char* raw = nullptr;
    r = vpd_GetMemberMountPath(member, &raw);
    qx_memory_ptr<qx_char> path(raw);
    if (qx_succeeded(r) && !path)
        r = qx_error(QX_CODE_NOT_ONLINE);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the mount path of member %p. Result is %_r (%_z)", who, &r, &r);
        return r;
    }
    m->mount_path = path.get();
    if (m->mount_path.size() >= kMemberPathField) {
        r = qx_error(QX_CODE_BUFFER_TOO_SMALL);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to copy the member mount_path to the pool table Result is %_r (%_z)", &r, &r);
        return r;
    }
    std::int32_t releasing = 0;
    if (qx_failed(r = vpd_GetMemberBeingReleased(member, &releasing))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the 'being released' status of member %p Result is %_r (%_z)", who, &r, &r);
        return r;
    }
    m->flags = releasing != 0 ? VPCORE_MEMBER_FLAG_NO_NEW_FILES : 0;
    return qx_success();
}

qx_result pool_settings(VP_POOL_HANDLE pool, vpcore_pool_outline* outline)
{
    const void* who = pool;
    qx_result r = vpd_GetPoolGUID(pool, &outline->pool_guid);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the guid of pool %p Result is %_r (%_z)", who,
               &r, &r);
        return r;
    }
    std::string name;
    r = text_of([&](qx_char** t) { return vpd_GetPoolName(pool, t); }, &name);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "vpd_GetPoolName() failed! Result is %_r (%_z)", &r, &r);
        return r;
    }
    outline->name = cut_name(std::move(name));
    vpcore_pool_settings& s = outline->settings;
    if (qx_failed(r = vpd_GetPoolStrategy(pool, &s.strategy))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the strategy of pool %p Result is %_r (%_z)",
               who, &r, &r);
        return r;
    }
    if (qx_failed(r = vpd_GetPoolSecondaryStrategy(pool, &s.secondary_strategy))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the secondary strategy of pool %p Result is %_r (%_z)", who, &r, &r);
        return r;
    }
    if (s.strategy == kHarmonize && VP::GetHarmonizeRootCreationPolicySetting())
        s.secondary_strategy = kFillUp;
    s.ambiguity_resolution = VP::GetAmbiguityResolutionSetting();
    s.delete_all_ambiguous = VP::GetDeleteAllAmbiguousFilesSetting() ? 1 : 0;
    s.rename_all_ambiguous = VP::GetRenameAllAmbiguousFilesSetting() ? 1 : 0;
    outline->force = 0;
    return qx_success();
}

} // namespace

qx_result vp_CalculateRequiredPoolTableSize(VP_POOL_HANDLE pool, std::uint64_t* size)
{
    StoreHold hold;
    std::uint32_t n = 0;
    qx_result r = vpd_GetNumberOfMembers(pool, &n);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the number of members in pool %p Result is %_r (%_z)", static_cast<void*>(pool),
               &r, &r);
        return r;
    }
    std::uint64_t total = kMinimumBuilt + (n >= 2 ? 8ull * (n - 1) : 0);
    VP_MEMBER_HANDLE member = nullptr;
    for (;;) {
        if (qx_failed(r = vpd_GetMember(pool, &member))) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to iterate the members of the pool Result is %_r (%_z)", &r, &r);
            return r;
        }
        if (member == nullptr)
            break;
        std::size_t length = 0;
        if (qx_failed(r = member_affinity_length(member, &length)))
            return r;
        total += kMemberFixed + length;
    }
    if (size != nullptr)
        *size = total;
    return qx_success();
}

std::uint64_t vp_GetOffsetOfFirstNativeVolumeInVolumeTable(const std::uint8_t* descriptor)
{
    const std::uint32_t count = qx_get_le32(descriptor + kTable + kTableCount);
    return count < 2 ? 16 : 16 + 8ull * (count - 1);
}

qx_result vp_GetPoolTableFromPoolDef(void* context, VP_POOL_HANDLE pool, std::uint8_t** table)
{
    if (pool == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Invalid pool handle");
        return qx_error(QX_CODE_INVALID_HANDLE);
    }
    if (table == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed as an output for the pool table");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    *table = nullptr;
    StoreHold hold; // count, records and statuses from one state
    std::uint64_t size = 0;
    qx_result r = vp_CalculateRequiredPoolTableSize(pool, &size);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to calculate the required size for the table of pool %p Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
        return r;
    }
    vpcore_pool_outline outline;
    if (qx_failed(r = pool_settings(pool, &outline)))
        return r;
    std::uint32_t n = 0;
    if (qx_failed(r = vpd_GetNumberOfMembers(pool, &n))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the number of members in pool %p Result is %_r (%_z)", static_cast<void*>(pool),
               &r, &r);
        return r;
    }
    r = qx_guard_allocation([&]() -> qx_result {
        VP_MEMBER_HANDLE member = nullptr;
        for (;;) {
            qx_result step = vpd_GetMember(pool, &member);
            if (qx_failed(step) || member == nullptr)
                return step;
            std::uint32_t status = VP_MEMBER_NOT_ONLINE;
            step = vp_impl_GetMemberStats(context, member, nullptr, nullptr, &status);
            if (qx_failed(step)) {
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                       "Unable to get the status of member %p Result is %_r (%_z)",
                       static_cast<void*>(member), &step, &step);
                return step;
            }
            if (status != VP_MEMBER_ONLINE) {
                ++outline.left_out;
                continue;
            }
            vpcore_member_outline record;
            if (qx_failed(step = fill_info_for_member(member, &record))) {
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                       "Unable to fill the properties of member %p Result is %_r (%_z)",
                       static_cast<void*>(member), &step, &step);
                return step;
            }
            outline.members.push_back(std::move(record));
        }
    });
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Error getting members stats from pool %p Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
        return r;
    }
    std::vector<std::uint8_t> bytes;
    r = qx_guard_allocation([&] { return vpcore_descriptor_build(outline, &bytes); });
    if (qx_failed(r))
        return r;
    // The size counts the members left out with their affinities too.
    if (size < bytes.size() || size > 0xFFFFFFFFu)
        return qx_error(QX_CODE_UNEXPECTED);
    void* memory = nullptr;
    if (qx_failed(r = qx_memory_allocate(&memory, size))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to allocate the pool table Result is %_r (%_z)", &r,
               &r);
        return r;
    }
    auto* out = static_cast<std::uint8_t*>(memory);
    std::memset(out, 0, size);
    std::memcpy(out, bytes.data(), bytes.size());
    qx_put_le32(out + kSize, static_cast<std::uint32_t>(size));
    *table = out;
    return qx_success();
}

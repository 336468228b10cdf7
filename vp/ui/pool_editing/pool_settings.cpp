// Reading a pool's state and the poolable volumes into entries.
#include "vpui/pool_editing/pool_settings.h"

#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_colours.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_members.h"
#include "vplib/vp_service_contract.h"

namespace VP_UI {

namespace {

// A failed read of InitWith: logged as a warning, the read stops.
#define VPUI_READ_OR_FAIL(call, ...)                                                                         \
    do {                                                                                                     \
        if (!(call)) {                                                                                       \
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, __VA_ARGS__);                                            \
            return false;                                                                                    \
        }                                                                                                    \
    } while (0)

// Serves both as the colour shown for entries without a path and as the stored substitute when
// ReadMember can read no colour.
const wxColour kNotOnlineColour(255, 0, 0);

wxString SuffixForStatus(unsigned status)
{
    // The texts begin with a space because they are appended directly to the displayed name. Any
    // status without its own case reads as missing, so callers must rule out an online member
    // first.
    switch (status) {
    case VP_MEMBER_IDENTITY_MISSING:
        return " (error)";
    case VP_MEMBER_ACCESS_DENIED:
        return " (access denied)";
    default:
        return " (missing)";
    }
}

} // namespace

wxColour ListColourOf(const VolumeInfoAndProps& entry)
{
    // Red replaces the colour only in what is returned; the entry keeps its own, so showing a list
    // does not alter what may be saved.
    return entry.SystemName.empty() ? kNotOnlineColour : entry.Colour;
}

bool GetPoolableVolumesToList(VolumeList& volumes)
{
    // Cleared before the query, so a failure leaves an empty list and not the previous content.
    volumes.clear();
    std::vector<VP::PoolableVolumeInfo> found;
    if (!VP::svc_GetPoolableVolumes(found)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the volumes on this system");
        return false;
    }
    for (const VP::PoolableVolumeInfo& volume : found) {
        // Only the facts about the volume are filled in. Handle, priority, limits and colour
        // belong to a member and are not set here.
        VolumeInfoAndProps entry;
        entry.SystemName = volume.systemName;
        entry.DisplayedName = volume.displayedName;
        entry.DeviceName = volume.deviceName;
        entry.TotalSize = volume.totalBytes.GetValue();
        entry.IsPooled = volume.alreadyPooled;
        entry.ContainingPool = volume.containingPool;
        entry.VolumeType = volume.volumeType;
        volumes.push_back(entry);
    }
    return true;
}

bool CompareVolumesByName(const VolumeInfoAndProps& a, const VolumeInfoAndProps& b)
{
    // Strictly less, as sorting requires: names that differ only in case count as equal, and
    // neither comes before the other.
    return a.DisplayedName.CmpNoCase(b.DisplayedName) < 0;
}

PoolSettings::PoolSettings(VP_POOL_HANDLE pool)
{
    // A constructor has no return value, so the outcome is kept in Valid. Check it before using
    // the rest: after a failure the fields read up to that point stay filled.
    Valid = InitWith(pool);
}

std::int32_t PoolSettings::GetIndexOfVolumeInVolumeList(VP_MEMBER_HANDLE member, const VolumeList& volumes)
{
    // No member is no volume; the service is not asked.
    if (member == nullptr)
        return -1;
    // The result is an index from 0 up, -1 when no volume matches, or -2 when the service could
    // not answer. Callers must tell the two negative values apart, since -1 is an ordinary outcome
    // and -2 is an error.
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        bool identical = false;
        if (!VP::svc_MemberIsIdenticalToVolume(member, volumes[i].SystemName, identical)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
                   "Unable to determine if the volume handle %p corresponds to volume %s", member,
                   VP::DisplayTextOfPath(volumes[i].SystemName).c_str());
            // One failed comparison ends the search: going on could end in -1 and claim that there
            // is no match when that is not known.
            return -2;
        }
        if (identical)
            return static_cast<std::int32_t>(i);
    }
    return -1;
}

bool PoolSettings::InitWith(VP_POOL_HANDLE pool)
{
    // A null pool counts as success: nothing is asked of the service and no members are read.
    Pool = pool;
    if (pool == nullptr)
        return true;
    VPUI_READ_OR_FAIL(VP::svc_GetPoolName(pool, Name), "Unable to get the name of the edited pool %p", pool);
    // Derived from the name, so the name has to be read first.
    MountLocation = VP::OSXConstructPoolMountLocationFromPoolName(Name);
    // One scratch variable serves the numeric reads. It is copied to a field only after its call
    // has succeeded, so a failed read leaves that field untouched.
    unsigned value = 0;
    VPUI_READ_OR_FAIL(VP::svc_GetPoolStrategy(pool, value), "Unable to get the strategy for pool %p", pool);
    Strategy = value;
    VPUI_READ_OR_FAIL(VP::svc_GetPoolSecondaryStrategy(pool, value),
                      "Unable to get the secondary strategy for pool %p", pool);
    SecondaryStrategy = value;
    VPUI_READ_OR_FAIL(VP::svc_GetPoolStats(pool, nullptr, nullptr, &value),
                      "Unable to get the edited pool's status");
    Status = value;
    // Read once before the loop, so that all members are matched against the same snapshot of the
    // system's volumes.
    VolumeList poolable;
    VPUI_READ_OR_FAIL(GetPoolableVolumesToList(poolable),
                      "Unable to get the available volumes in the system");
    VP::PoolMembers members(pool);
    // ReadMember logs its own failure, so nothing is added here. Members read before the failing
    // one stay in Volumes.
    for (void* member : members)
        if (!ReadMember(static_cast<VP_MEMBER_HANDLE>(member), poolable))
            return false;
    // The loop also ends when fetching the next member fails. Without this check, a listing that
    // broke off would pass for a smaller pool.
    VPUI_READ_OR_FAIL(!members.Failed(), "Unable to get the next member of pool %p", pool);
    return true;
}

bool PoolSettings::ReadMember(VP_MEMBER_HANDLE member, const VolumeList& poolable)
{
    // The entry is built locally and appended at the very end, so a member whose read fails leaves
    // no half-filled entry in Volumes.
    VolumeInfoAndProps entry;
    entry.MemberHandle = member;
    unsigned long long total = 0;
    unsigned status = 0;
    VPUI_READ_OR_FAIL(VP::svc_GetVolumeStats(member, &total, nullptr, &status),
                      "Unable to get the stats of volume %p", member);
    // The index decides where path, name and size come from: the matching volume, or the service's
    // answers about the member when there is none.
    const std::int32_t index = GetIndexOfVolumeInVolumeList(member, poolable);
    VPUI_READ_OR_FAIL(index != -2, "Unable to get the index of the pooled volume %p", member);
    if (index == -1) {
        if (!VP::svc_GetVolumeSuggestedName(member, entry.DisplayedName)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the suggested name of volume %p", member);
            return false;
        }
        if (status == VP_MEMBER_ONLINE) {
            // A pool as member: online, but no volume of this machine.
            if (!VP::svc_GetVolumeMountPoint(member, entry.SystemName))
                QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the mount point of volume %p", member);
            entry.TotalSize = total;
        } else {
            // The path is left empty, which is what marks an absent member for ListColourOf and
            // for the entry comparison of the edit state.
            entry.DisplayedName += SuffixForStatus(status);
        }
    } else {
        const VolumeInfoAndProps& volume = poolable[static_cast<std::size_t>(index)];
        entry.SystemName = volume.SystemName;
        entry.DisplayedName = volume.DisplayedName;
        entry.TotalSize = volume.TotalSize;
        // The volume is present but not usable as this member. Clearing the path makes the entry
        // count as absent, while size and name remain: "Data" becomes "Data (access denied)".
        if (status == VP_MEMBER_IDENTITY_MISSING || status == VP_MEMBER_ACCESS_DENIED) {
            entry.SystemName.clear();
            entry.DisplayedName += SuffixForStatus(status);
        }
    }
    VPUI_READ_OR_FAIL(VP::svc_GetVolumeGUID(member, &entry.GUID), "Unable to get the guid of volume %p",
                      member);
    unsigned value = 0;
    VPUI_READ_OR_FAIL(VP::svc_GetVolumeType(member, value), "Unable to get the type of volume %p", member);
    entry.VolumeType = value;
    VPUI_READ_OR_FAIL(VP::svc_GetVolumePriority(member, value), "Unable to get the priority of volume %p",
                      member);
    entry.Priority = value;
    VPUI_READ_OR_FAIL(VP::svc_GetVolumeSoftLimit(member, value), "Unable to get the soft limit of volume %p",
                      member);
    entry.SoftLimit = value;
    VPUI_READ_OR_FAIL(VP::svc_GetVolumeOptimizationLimit(member, value),
                      "Unable to get the optimization limit of volume %p", member);
    entry.OptimizationLimit = value;
    VPUI_READ_OR_FAIL(VP::svc_GetVolumeAffinity(member, entry.Affinity),
                      "Unable to get the affinity of volume %p", member);
    // The stored colour, also of a member that is not online: saving the
    // dialog writes it back. Only where none can be read is it red.
    wxString colour;
    // Only an online member with a path must yield a readable colour; there a failure ends the
    // whole read. For the others, the || tries the conversion only if a text was read, and either
    // failure gives red.
    if (!entry.SystemName.empty() && status == VP_MEMBER_ONLINE) {
        VPUI_READ_OR_FAIL(VP::svc_GetVolumeColour(member, colour), "Unable to get the colour of volume %p",
                          member);
        VPUI_READ_OR_FAIL(VP::Convert_wxString_To_wxColour(colour, entry.Colour),
                          "Unable to convert the string %s to wxColour",
                          VP::DisplayTextOfPath(colour).c_str());
    } else if (!VP::svc_GetVolumeColour(member, colour) ||
               !VP::Convert_wxString_To_wxColour(colour, entry.Colour)) {
        entry.Colour = kNotOnlineColour;
    }
    VPUI_READ_OR_FAIL(VP::svc_GetVolumeDeviceName(member, entry.DeviceName),
                      "Unable to get the device name of volume %p", member);
    void* target = nullptr;
    VPUI_READ_OR_FAIL(VP::svc_GetVolumeNearLineTarget(member, target),
                      "Unable to get the near-line target for volume %p", member);
    entry.NearLineTargetMember = static_cast<VP_MEMBER_HANDLE>(target);
    // A member without a target has a null handle here, which gives -1 and not an error, so the
    // target path stays unset.
    const std::int32_t at = GetIndexOfVolumeInVolumeList(entry.NearLineTargetMember, poolable);
    VPUI_READ_OR_FAIL(at != -2, "Unable to get the index of the near-line target for volume %p", member);
    // -1 must not reach the cast, where it would become a huge index. The target's handle has
    // already been kept, even when it matches no poolable volume.
    if (at >= 0)
        entry.NearLineTarget = poolable[static_cast<std::size_t>(at)].SystemName;
    Volumes.push_back(entry);
    return true;
}

} // namespace VP_UI

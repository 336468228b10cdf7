// The working member list against the pool's state at opening.
#include "vpui/pool_editing/pool_edit_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vplib/vp_colours.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_product.h"
#include "vplib/vp_service_contract.h"

namespace VP_UI {

namespace {

// Two entries are the same member or volume: by the mount path, or by the
// handle when the volume is not available (an absent member has no path,
// and two absent members are not each other).
bool SameEntry(const VolumeInfoAndProps& a, const VolumeInfoAndProps& b)
{
    // The handle counts only when both paths are empty. An entry with a path never matches one
    // without, even if their handles are equal, and the null check keeps two entries without any
    // handle apart.
    if (a.SystemName.empty() || b.SystemName.empty())
        return a.SystemName.empty() && b.SystemName.empty() && a.MemberHandle != nullptr &&
               a.MemberHandle == b.MemberHandle;
    return a.SystemName == b.SystemName;
}

const VolumeInfoAndProps* FindEntry(const VolumeList& list, const VolumeInfoAndProps& entry)
{
    // The first match is returned as a pointer into the list itself, so it holds only as long as
    // the list is not resized or reassigned.
    const auto at =
        std::find_if(list.begin(), list.end(), [&](const auto& e) { return SameEntry(e, entry); });
    return at == list.end() ? nullptr : &*at;
}

// How many entries of the initial list are still in the current one.
std::size_t KeptCount(const VolumeList& initial, const VolumeList& current)
{
    return static_cast<std::size_t>(std::count_if(
        initial.begin(), initial.end(), [&](const auto& e) { return FindEntry(current, e) != nullptr; }));
}

} // namespace

bool PoolEditState::MembersHaveBeenRemoved() const
{
    // Sizes alone miss a swap. With {A, B} at opening and {A, C} now both sizes are 2, but only A
    // is kept, and 1 != 2 reports a removal.
    const VolumeList& initial = InitialSettings.Volumes;
    return SelectedVolumes.size() < initial.size() || KeptCount(initial, SelectedVolumes) != initial.size();
}

bool PoolEditState::NewMembersHaveBeenAdded() const
{
    // The kept count is held against the current size here: {A, B, C} reduced to {A, B} keeps 2 of
    // 2 and reports nothing new, while {A, C} from {A, B} keeps 1 of 2 and does.
    const VolumeList& initial = InitialSettings.Volumes;
    return initial.size() < SelectedVolumes.size() ||
           KeptCount(initial, SelectedVolumes) != SelectedVolumes.size();
}

bool PoolEditState::MembersSettingsHaveChanged() const
{
    const VolumeList& initial = InitialSettings.Volumes;
    if (initial.size() != SelectedVolumes.size())
        return true;
    // Entries are paired by identity and not by position, so a reordering shows only once the
    // priorities have been renumbered.
    for (const VolumeInfoAndProps& before : initial) {
        const VolumeInfoAndProps* now = FindEntry(SelectedVolumes, before);
        if (now == nullptr || now->Priority != before.Priority || now->SoftLimit != before.SoftLimit ||
            now->OptimizationLimit != before.OptimizationLimit || now->Affinity != before.Affinity ||
            now->NearLineTarget != before.NearLineTarget ||
            now->NearLineTargetMember != before.NearLineTargetMember)
            return true;
    }
    return false;
}

void PoolEditState::UpdateVolumePrioritiesInSelectedList()
{
    // The list order becomes the priority, starting at 1: three entries get 1, 2 and 3. Sort by
    // the stored priorities first if they still matter, because they are overwritten here.
    for (std::size_t i = 0; i < SelectedVolumes.size(); ++i)
        SelectedVolumes[i].Priority = static_cast<std::uint32_t>(i + 1);
}

void PoolEditState::SortSelectedVolumesByPriority()
{
    // Selection sort: 3, 1, 2 becomes 1, 3, 2 and then 1, 2, 3. Writing the bound as p + 1 < size
    // keeps an empty list out, where size - 1 would wrap around.
    for (std::size_t p = 0; p + 1 < SelectedVolumes.size(); ++p) {
        std::size_t smallest = p;
        for (std::size_t k = p + 1; k < SelectedVolumes.size(); ++k)
            if (SelectedVolumes[k].Priority < SelectedVolumes[smallest].Priority)
                smallest = k;
        if (smallest != p)
            std::swap(SelectedVolumes[p], SelectedVolumes[smallest]);
    }
}

void PoolEditState::SyncSelectedVolumesWithPool()
{
    // Edits made so far are dropped. Only the copy is sorted; the initial settings stay as read,
    // since the change checks compare against them.
    SelectedVolumes = InitialSettings.Volumes;
    SortSelectedVolumesByPriority();
}

void PoolEditState::InitializeNewVolumesSettings()
{
    // A soft limit of 0 stands for not yet set. Both limits are then replaced together, and
    // entries with a nonzero soft limit keep theirs.
    for (VolumeInfoAndProps& entry : SelectedVolumes)
        if (entry.SoftLimit == 0) {
            const VP::MemberLimits limits = VP::GetDefaultLimitsForNewMember();
            entry.SoftLimit = limits.soft;
            entry.OptimizationLimit = limits.optimization;
        }
}

wxColour GetUnusedDefaultColour(const VolumeList& volumes)
{
    for (const wxColour& colour : VP::DefaultColours)
        if (std::none_of(volumes.begin(), volumes.end(), [&](const auto& e) { return e.Colour == colour; }))
            return colour;
    // Black is the fallback once each default colour is taken by some entry.
    return wxColour(0, 0, 0);
}

void MakeVPDFilesPath(const wxString& path)
{
    std::string folder = VP::BytesFromPath(path);
    std::vector<std::string> missing;
    struct stat st {};
    // Climbs from the full path to the nearest folder that exists. For /a/b/c with only /a
    // present, the list becomes /a/b/c, /a/b; it is then walked backwards, because mkdir needs the
    // parent to exist first.
    while (!folder.empty() && ::stat(folder.c_str(), &st) != 0) {
        missing.push_back(folder);
        const std::size_t slash = folder.find_last_of('/');
        // A relative path has no further parent to cut off; without this stop, erase would be
        // called with npos and throw.
        if (slash == std::string::npos)
            break;
        folder.erase(slash);
    }
    // Failures show later, when the definitions are written.
    for (auto at = missing.rbegin(); at != missing.rend(); ++at)
        (void)::mkdir(at->c_str(), 0755);
}

} // namespace VP_UI

// The edit pool dialog's OK: the steps in their order, each failure logged
// and reported once.
#include "vpui/pool_editing/pool_apply.h"

#include <wx/busyinfo.h>
#include <wx/filefn.h>
#include <wx/utils.h>

#include <algorithm>
#include <set>

#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_colours.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_members.h"
#include "vplib/vp_pool_name.h"
#include "vplib/vp_settings.h"
#include "vpui/pool_editing/busy_cursor.h"

namespace VP_UI {

namespace {

// The status value of a mounted pool, the same 1 that PoolSettings::Status holds. The live status
// from the service and the status kept from opening are both compared with it.
constexpr unsigned kMounted = 1;
constexpr unsigned kHarmonize = 1;

// Asked when the members or their settings changed, except when a pool that is not in status 2 has
// lost its last entry; for a mounted pool kT2 takes its place then.
const char* const kT1 = "Changing pool members will affect the behavior of the pool you are modifying.\n\n"
                        "Are you sure you want to save the changes?";
const char* const kT2 = "The pool will be dismounted because all pool members have been removed.\n\n"
                        "Are you sure you want to save the changes?";
const char* const kT3 =
    "Changing the mount location of a pool might cause some applications to fail. The new "
    "mount location will only come in effect when the pool is re-mounted.\n\n"
    "Do you want to continue?";
// Shown for busy value 1 of a listed volume's containing pool; kT5 below is shown for busy value
// 2. Both end the OK before anything is written.
const char* const kT4 = "Members of the pool are currently being optimized. You can either wait for the "
                        "optimization to complete and apply the changes, or remove the pool members, which "
                        "are part of a pool that is being optimized.";
const char* const kT5 =
    "Members of the pool are part of another pool where a release operation is in progress. "
    "You can either wait for the release operation to complete and then apply the changes, "
    "or remove these pool members.";

// A name or path as a log line may hold it.
std::string Shown(const wxString& path)
{
    // Log calls take a narrow C string, so callers use .c_str() on this temporary within the same
    // call. The temporary lives until that full expression ends, and the pointer must not be kept
    // longer.
    return VP::DisplayTextOfPath(path);
}

#define LOG_E(...) QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, __VA_ARGS__)
#define LOG_W(...) QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, __VA_ARGS__)
#define LOG_I(...) QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_INFO, __VA_ARGS__)

// The pools of the map and the edited pool, each once, by handle value.
std::set<VP_POOL_HANDLE> PoolsInHandleOrder(const std::map<VP_POOL_HANDLE, VolumeList>& affected,
                                            VP_POOL_HANDLE edited)
{
    // The set drops duplicates: if the edited pool is also a key of the map, the driver update
    // still visits it once.
    std::set<VP_POOL_HANDLE> pools;
    for (const auto& [pool, entries] : affected)
        pools.insert(pool);
    // A null handle is left out, so callers can pass every element to the service without a test.
    if (edited != nullptr)
        pools.insert(edited);
    return pools;
}

// The return value tells whether the service answered, and `mounted` is the answer. On false
// `mounted` keeps the caller's value, so callers must test the result first or choose that initial
// value on purpose, as Apply does before its final dismount.
bool PoolIsMounted(VP_POOL_HANDLE pool, bool& mounted)
{
    unsigned status = 0;
    if (!VP::svc_GetPoolStats(pool, nullptr, nullptr, &status))
        return false;
    mounted = status == kMounted;
    return true;
}

} // namespace

bool PoolMountLocationHasChanged(const PoolSettings& initial, const wxString& mountLocation)
{
    // A new pool has no location at opening, so it counts as unchanged and no question is asked.
    // Otherwise "/Volumes/Media" against "/volumes/media" is no change, while "/Volumes/Media2" is
    // one.
    return initial.Pool != nullptr && mountLocation.Upper() != initial.MountLocation.Upper();
}

// The state, the host and the pool handle are kept by reference, so they must outlive this object.
// A pool created by Apply is written straight into the caller's variable, and Fail sets that
// variable back to null once the pool is removed.
PoolApply::PoolApply(PoolEditState& state, PoolApplyHost& host, VP_POOL_HANDLE& editedPool,
                     bool creatingNewPool)
    : state_(state), host_(host), editedPool_(editedPool), creatingNewPool_(creatingNewPool)
{
}

// Runs in three stages: checks and questions that may still stop, then dismounting and creating,
// then the writes. Every Stopped return lies in the first stage, so a refusal leaves the service's
// pools as they were. From the second stage on, errors go through Fail, or are only logged where
// the rest can still go on.
ApplyOutcome PoolApply::Apply()
{
    const PoolSettings& initial = state_.InitialSettings;
    // Chosen before a pool is created, because editedPool_ is no longer null afterwards. Later
    // steps replace this general text when the service's result names a more useful cause.
    wxString errorText = editedPool_ == nullptr ? "Error creating pool" : "Error editing pool";
    // The entries hold indexes into SelectedVolumes, which may have been edited since an earlier
    // OK, so nothing may carry over from that run.
    taken_.clear();

    // A name that shows nothing is refused before anything is changed: no
    // pool made and removed again, no other pool dismounted for it.
    if (VP::PoolNameIsBlank(host_.PoolNameText().utf8_string())) {
        host_.ShowMessage("You must enter a pool name.", "Error", wxOK | wxICON_ERROR);
        host_.FocusPoolName();
        return ApplyOutcome::Stopped;
    }
    {
        // The busy cursor covers just this block, so the questions further down appear with the
        // normal cursor.
        wxBusyCursor busy;
        bool valid = true;
        wxString reason;
        if (!ValidatePoolSettings(valid, reason)) {
            LOG_E("Unable to validate pool settings");
            return Fail(errorText);
        }
        if (!valid) {
            // The message box opens while the busy cursor of the enclosing block is still active,
            // so that cursor is lifted for as long as the box is shown.
            SuspendBusyCursor suspended;
            host_.ShowMessage(reason, "Invalid Pool Settings", wxOK | wxICON_WARNING);
            return ApplyOutcome::Stopped;
        }
    }

    // For a new pool every member is new, so a warning about changed members would tell the user
    // nothing; the test is skipped.
    const bool membersChanged = !creatingNewPool_ && state_.MembersSettingsHaveChanged();
    const bool mounted = initial.Status == kMounted;
    const bool empty = state_.SelectedVolumes.empty();
    const bool losingAll = membersChanged && mounted && empty;
    // With status 1 and an empty list this question is skipped, since kT2 below asks the stronger
    // one. With status 2 and an empty list it is asked, as no dismount question follows. The &&
    // chain asks only when the earlier conditions hold.
    if (membersChanged && !(initial.Status != 2 && empty) && !host_.Confirm(kT1))
        return ApplyOutcome::Stopped;
    bool dismountAfterApply = false;
    if (losingAll) {
        if (!host_.Confirm(kT2))
            return ApplyOutcome::Stopped;
        // The dismount waits until the members have been removed; at this point it is only noted,
        // because a later question can still stop the OK.
        dismountAfterApply = true;
    }
    // A declined location change puts the old text back into the hidden field, so the next OK does
    // not ask about the same change again unless the text is altered once more.
    if (PoolMountLocationHasChanged(initial, host_.MountLocationText()) && mounted && !host_.Confirm(kT3)) {
        host_.SetMountLocationText(initial.MountLocation);
        return ApplyOutcome::Stopped;
    }

    // The pools that the listed volumes were read as belonging to must not be optimizing or
    // releasing while their members change. Entries that are in no pool need no check.
    for (const VolumeInfoAndProps& entry : state_.SelectedVolumes) {
        if (entry.ContainingPool.pool == nullptr)
            continue;
        unsigned busy = 0;
        {
            wxBusyCursor cursor;
            if (!VP::svc_PoolBusyListQuery(entry.ContainingPool.pool, busy)) {
                LOG_W("Unable to determine if the selected pool is being optimized");
                // An unanswered query counts as not busy, so a failing query does not block the
                // OK; it leaves only the warning in the log.
                busy = 0;
            }
        }
        if (busy == 2 || busy == 1) {
            host_.ShowMessage(busy == 2 ? kT5 : kT4, "Error Applying Changes", wxOK | wxICON_ERROR);
            return ApplyOutcome::Stopped;
        }
    }

    // A pool that cannot be dismounted is logged and the OK goes on; the steps after it do not
    // depend on this result.
    for (VP_POOL_HANDLE pool : state_.PoolsToUnmount)
        if (!host_.UnmountPool(pool))
            LOG_E("Unable to unmount pool %p", pool);

    wxString store;
    if (!VP::svc_GetVPDStorePath(store)) {
        LOG_E("Unable to get vpd files store path");
        return Fail(errorText);
    }
    // The store folder is made before any pool is created or written to. A path that cannot be
    // determined ends the OK while there is still no new pool to remove.
    if (!wxDirExists(store))
        MakeVPDFilesPath(store);

    if (creatingNewPool_) {
        wxBusyCursor busy;
        void* created = nullptr;
        if (!VP::svc_CreatePool(&created, nullptr)) {
            LOG_E("Unable to create a new pool");
            return Fail(errorText);
        }
        // From here on Fail sees a pool to remove. The assignment comes before the first property
        // is written, so a failure there does not leave a half-created pool behind unnoticed.
        editedPool_ = static_cast<VP_POOL_HANDLE>(created);
    }
    if (!SetPoolProperties(editedPool_)) {
        LOG_E("Unable to set the selected properties of pool %p", editedPool_);
        return Fail(errorText);
    }

    bool rollback = false;
    VolumeList added;
    {
        wxBusyCursor busy;
        if (!ApplyMembers(errorText, added, rollback)) {
            if (!rollback)
                return Fail(errorText);
            // Never raised by the driver step today; kept for when it is.
            if (RestoreOriginalPoolState(added))
                return ApplyOutcome::RolledBack;
            LOG_W("Unable to rollback changes");
            return Fail(errorText);
        }
        // The service dismounts a pool that the change left without a
        // member; a second dismount would only fail with "not mounted".
        bool mounted = true;
        // `mounted` starts as true and the stats are read again, because the member changes may
        // already have dismounted the pool. If the stats cannot be read the dismount is tried
        // anyway; if they say not mounted it is skipped. A failure is logged and the outcome stays
        // Applied.
        if (dismountAfterApply && (!PoolIsMounted(editedPool_, mounted) || mounted) &&
            !host_.UnmountPool(editedPool_))
            LOG_E("Unable to unmount pool");
    }
    return ApplyOutcome::Applied;
}

// The order matters. Removing comes first and clears handles that the adding step reads; adding
// fills `affected` and `added`, which the later steps need; the driver is told once the members
// and their properties are final. The ambiguity analysis, hiding and showing are best effort:
// their failures are logged and do not fail the OK.
bool PoolApply::ApplyMembers(wxString& errorText, VolumeList& added, bool& rollback)
{
    std::map<VP_POOL_HANDLE, VolumeList> affected;
    if (!RemoveDeselectedVolumesFromPool()) {
        LOG_E("Unable to remove the deselected volumes of pool %p", editedPool_);
        return false;
    }
    if (!AddNewlySelectedVolumesToPool(editedPool_, errorText, added, affected)) {
        LOG_E("Unable to add the newly selected volumes to pool %p", editedPool_);
        return false;
    }
    if (!UpdatePoolInfoOfSelectedVolumes(errorText)) {
        LOG_E("Unable to update the guid files of the volumes in pool %p", editedPool_);
        return false;
    }
    UpdateAmbiguityAnalysisForAffectedPools(affected);
    HideAddedVolumes(added);
    if (!UpdatePoolPropertiesInDriver(affected, rollback)) {
        LOG_W("Unable to update pool content in driver");
        return false;
    }
    ShowRemovedVolumes(affected);
    return true;
}

// The common end of a failed OK. A pool created in this run is removed again, while an existing
// pool keeps what was already written. The message comes last, when the clean-up is done.
ApplyOutcome PoolApply::Fail(const wxString& errorText)
{
    if (creatingNewPool_ && editedPool_ != nullptr) {
        wxBusyCursor busy;
        void* pool = editedPool_;
        // The service gets a local copy of the handle, so editedPool_ becomes null only after a
        // successful removal. If the removal fails the handle stays, and the taken volumes are not
        // put back, since they may still be members of that pool.
        if (VP::svc_RemovePool(&pool, nullptr)) {
            editedPool_ = nullptr;
            // The members made in the removed pool are gone with it.
            for (VolumeInfoAndProps& entry : state_.SelectedVolumes)
                entry.MemberHandle = nullptr;
        } else {
            LOG_E("WARNING: Unable to remove the incompletely created pool, this could cause further errors");
        }
    }
    // A volume taken from another pool and in none now goes back there.
    if (editedPool_ == nullptr)
        PutTakenVolumesBack();
    taken_.clear();
    host_.ShowMessage(errorText, "Error Configuring Pool", wxOK | wxICON_ERROR);
    return ApplyOutcome::Failed;
}

// The return value and `valid` answer different questions: false means that the service could not
// be asked, while true with `valid` false means that the settings are refused for `reason`. The
// caller reports the first as an error and the second as a warning.
bool PoolApply::ValidatePoolSettings(bool& valid, wxString& reason)
{
    valid = true;
    const wxString name = host_.PoolNameText();
    // The hidden location follows the name: a name that shows nothing is
    // refused as empty before these checks, whatever its location.
    if (VP::PoolNameIsBlank(name.utf8_string()))
        return true;
    void* pool = nullptr;
    for (;;) {
        void* previous = pool;
        // `pool` is both the position and the result: null asks for the first pool, each later
        // call moves on from the one last returned, and null coming back ends the loop. The
        // `continue` for the edited pool is therefore enough to step past it.
        if (!VP::svc_GetPool(&pool)) {
            LOG_E("Unable to get the pool after %p", previous);
            return false;
        }
        if (pool == nullptr)
            break;
        if (pool == editedPool_)
            continue;
        wxString other;
        if (!VP::svc_GetPoolName(pool, other)) {
            LOG_E("Unable to get the name of pool %p", pool);
            return false;
        }
        // An exact comparison that respects case: "Media" and "media" count as two names here,
        // unlike the mount-location comparison, which ignores case.
        if (other == name) {
            reason = wxString::Format(
                "Specified pool name %s is used by another pool.\nPlease specify another name.", name);
            valid = false;
            host_.FocusPoolName();
            return true;
        }
    }
    if (name.Contains("/")) {
        reason =
            "The pool name cannot contain any forward slashes.\nPlease choose another name for the pool.";
        valid = false;
        return true;
    }
    const wxString location = host_.MountLocationText();
    // An empty location passes, as no preferred mount point needs checking then.
    if (!location.empty() && !VP::MountPointIsValid(location)) {
        reason = "Specified mount point is incorrect, only mount points in the /Volumes directory are "
                 "supported.\nValid examples is /Volumes/MyPoolMountPoint.";
        valid = false;
    }
    return true;
}

// Writes name, strategies, ambiguity setting and mount point in turn and stops at the first
// failure. What was written before it stays; for a new pool Fail removes the whole pool
// afterwards.
bool PoolApply::SetPoolProperties(VP_POOL_HANDLE pool)
{
    const wxString name = host_.PoolNameText();
    {
        wxBusyCursor busy;
        if (!VP::svc_SetPoolName(pool, name, nullptr)) {
            LOG_E("Unable to set name \"%s\" for pool %p", Shown(name).c_str(), pool);
            return false;
        }
    }
    wxBusyCursor busy;
    // Every OK writes this same strategy and a secondary strategy of 0, whatever the pool had.
    // InitialSettings keeps the former values for RestoreOriginalPoolState.
    if (!VP::svc_SetPoolStrategy(pool, kHarmonize, nullptr)) {
        LOG_E("Unable to set the selected pool strategy to pool %p", pool);
        return false;
    }
    if (!VP::svc_SetPoolSecondaryStrategy(pool, 0)) {
        LOG_E("Unable to set the selected pool secondary strategy to pool %p", pool);
        return false;
    }
    if (!VP::svc_SetPoolAmbiguityResolution(pool, VP::GetAmbiguityResolutionSetting())) {
        LOG_E("Unable to set the global ambiguity resolution to pool %p", pool);
        return false;
    }
    if (!VP::svc_SetPoolPreferredMountPointForCurrentMachine(pool, host_.MountLocationText())) {
        LOG_E("Unable to set the selected mount point to pool %p", pool);
        return false;
    }
    // The only setting here whose failure is tolerated: the pool works without it, and the warning
    // tells what the user may notice.
    if (!VP::svc_SetPoolAutomountPreferenceForCurrentMachine(pool, false))
        LOG_W("Created pool %p will automount at next system start", pool);
    return true;
}

// Removes each member known at opening that the working list no longer holds. Its handle in
// InitialSettings then becomes null, and that null is the record of the removal which the adding,
// showing and restoring steps read. It stops at the first failure, with the earlier removals
// already marked.
bool PoolApply::RemoveDeselectedVolumesFromPool()
{
    for (VolumeInfoAndProps& initial : state_.InitialSettings.Volumes) {
        // Removed by an earlier OK of this dialog that failed later.
        if (initial.MemberHandle == nullptr)
            continue;
        // A volume that was removed and added again in the dialog has a new entry without a handle
        // but with the same SystemName, so it counts as kept and its membership is not broken.
        // Members without a path can be matched by handle alone.
        const bool kept = std::any_of(state_.SelectedVolumes.begin(), state_.SelectedVolumes.end(),
                                      [&](const VolumeInfoAndProps& entry) {
                                          return !initial.SystemName.empty()
                                                     ? entry.SystemName == initial.SystemName
                                                     : entry.MemberHandle == initial.MemberHandle;
                                      });
        if (kept)
            continue;
        void* member = initial.MemberHandle;
        if (!VP::svc_RemoveVolumeFromPool(&member, true)) {
            LOG_E("Unable to remove deselected volume %s", Shown(initial.SystemName).c_str());
            return false;
        }
        // Cleared only after the service confirmed the removal, so a repeated OK tries again just
        // those that are still members.
        initial.MemberHandle = nullptr;
    }
    return true;
}

// Finds the member by comparing mount paths exactly. A member whose path cannot be read is skipped
// rather than ending the search. Null means not found, and also that the iteration broke off; only
// the log tells these apart.
VP_MEMBER_HANDLE PoolApply::GetHandleForVolumeInPool(const wxString& path, VP_POOL_HANDLE pool)
{
    VP::PoolMembers members(pool);
    for (void* member : members) {
        wxString mountPoint;
        if (!VP::svc_GetVolumeMountPoint(member, mountPoint)) {
            LOG_E("Unable to get the mount path of volume %p", member);
            continue;
        }
        if (mountPoint == path)
            return static_cast<VP_MEMBER_HANDLE>(member);
    }
    if (members.Failed())
        LOG_E("Unable to iterate over the volumes in pool %p", pool);
    return nullptr;
}

// Has to run while the volume is still a member of its old pool, since the handle it reads through
// does not outlast the removal. The && chain stops at the first failed read and leaves the later
// fields at their defaults.
bool PoolApply::ReadFormerProperties(VP_MEMBER_HANDLE member, VolumeInfoAndProps& former)
{
    wxString colour;
    unsigned type = 0;
    const bool read =
        VP::svc_GetVolumePriority(member, former.Priority) &&
        VP::svc_GetVolumeSoftLimit(member, former.SoftLimit) &&
        VP::svc_GetVolumeOptimizationLimit(member, former.OptimizationLimit) &&
        VP::svc_GetVolumeAffinity(member, former.Affinity) && VP::svc_GetVolumeColour(member, colour) &&
        VP::svc_GetVolumeSuggestedPath(member, former.SystemName) &&
        VP::svc_GetVolumeSuggestedName(member, former.DisplayedName) &&
        VP::svc_GetVolumeDeviceName(member, former.DeviceName) && VP::svc_GetVolumeType(member, type);
    former.VolumeType = type;
    // wxColour needs the leading '#' to parse hexadecimal text, so "FF8000" is passed as
    // "#FF8000".
    former.Colour = wxColour("#" + colour);
    return read;
}

// Adds each taken volume to its former pool again and gives it the properties it had there. It
// relies on the recorded indexes, so SelectedVolumes must not be reordered or shortened between
// the taking and this call.
void PoolApply::PutTakenVolumesBack()
{
    for (const TakenVolume& taken : taken_) {
        VolumeInfoAndProps& entry = state_.SelectedVolumes[taken.entry];
        void* member = nullptr;
        unsigned result = 0;
        const wxString path = entry.SystemName;
        const bool back = VP::svc_AddVolumeToPool(taken.formerPool, path, entry.VolumeType, &member, &result);
        if (back) {
            VolumeInfoAndProps restored = taken.former;
            restored.MemberHandle = static_cast<VP_MEMBER_HANDLE>(member);
            // The record holds the suggested path stored in the former pool. The path used to add
            // the volume just now replaces it, so that the stored path matches where the volume is
            // mounted.
            restored.SystemName = path;
            // Written before the pool info is updated, so that the update follows the restored
            // values. Passing true makes failures warnings, as the volume is back in its pool
            // either way.
            WriteMemberProperties(restored, true);
            VP::svc_UpdatePoolInfoForMember(member, nullptr);
        }
        wxString poolName;
        VP::svc_GetPoolName(taken.formerPool, poolName);
        if (back)
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING | QX_LOG_USER,
                   "Volume %s was put back into pool \"%s\" it was taken from, as it could not join pool %p",
                   Shown(path).c_str(), Shown(poolName).c_str(), editedPool_);
        else
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR | QX_LOG_USER,
                   "Volume %s could not be put back into pool \"%s\" it was taken from; it is in no pool",
                   Shown(path).c_str(), Shown(poolName).c_str());
        // Cleared whether or not the return worked: the volume is not in the edited pool, and a
        // later OK must take the adding path for it.
        entry.MemberHandle = nullptr;
    }
    taken_.clear();
}

// Writes one member's properties through its handle and stops at the first failure. `restoring`
// changes only the log level and wording, so that saving and putting back share one order. The
// near-line target is left out because it needs the handle of another member.
bool PoolApply::WriteMemberProperties(const VolumeInfoAndProps& entry, bool restoring)
{
    void* member = entry.MemberHandle;
    const auto failed = [&](const char* text, const char* restoreText) {
        if (restoring)
            LOG_W(restoreText, member);
        else
            LOG_E(text, member);
        return false;
    };
    if (!VP::svc_SetVolumePriority(member, entry.Priority))
        return failed("Unable to set the priority of volume %p", "Unable to reset the priority of volume %p");
    if (!VP::svc_SetVolumeSoftLimit(member, entry.SoftLimit))
        return failed("Unable to set the soft limit of volume %p",
                      "Unable to reset the soft limit of volume %p");
    if (!VP::svc_SetVolumeOptimizationLimit(member, entry.OptimizationLimit))
        return failed("Unable to set the optimization limit of volume %p",
                      "Unable to reset the optimization limit of volume %p");
    if (!VP::svc_SetVolumeAffinity(member, entry.Affinity))
        return failed("Unable to set the affinity of volume %p", "Unable to reset the affinity of volume %p");
    wxString colour;
    if (!VP::Convert_wxColour_To_wxString(entry.Colour, colour))
        return failed("Unable to convert the colour of volume %p to string",
                      "Unable to convert the colour of volume %p to string");
    if (!VP::svc_SetVolumeColour(member, colour)) {
        if (restoring)
            LOG_W("Unable to reset the colour of volume %p", member);
        else
            LOG_E("Unable to set the colour %s of volume %p", colour.utf8_str().data(), member);
        return false;
    }
    // An empty SystemName marks a member that is not available. Its stored path and name are left
    // alone, as the entry has no current ones to replace them.
    if (!entry.SystemName.empty() && !VP::svc_SetVolumeSuggestedPath(member, entry.SystemName))
        return failed("Unable to set the suggested path of volume %p",
                      "Unable to reset the suggested path of volume %p");
    if (!entry.DisplayedName.empty() && !entry.SystemName.empty() &&
        !VP::svc_SetVolumeSuggestedName(member, entry.DisplayedName))
        return failed("Unable to set the suggested name of volume %p",
                      "Unable to reset the suggested name of volume %p");
    if (!entry.DeviceName.empty() && !VP::svc_SetVolumeDeviceName(member, entry.DeviceName))
        return failed("Unable to set the device name of volume %p",
                      "Unable to reset the device name of volume %p");
    return true;
}

// Works in two passes: the first makes every entry a member and writes its properties, the second
// links the near-line targets. `added` and `affected` are filled as it goes, so after a failure
// they hold what had been done by then.
bool PoolApply::AddNewlySelectedVolumesToPool(VP_POOL_HANDLE pool, wxString& errorText, VolumeList& added,
                                              std::map<VP_POOL_HANDLE, VolumeList>& affected)
{
    VolumeList& selected = state_.SelectedVolumes;
    for (std::size_t k = 0; k < selected.size(); ++k) {
        VolumeInfoAndProps& entry = selected[k];
        if (entry.MemberHandle == nullptr) {
            // An entry without a handle may still be a member from opening that was taken off the
            // list and put back; it gets its old handle again. If that member was removed by an
            // earlier OK, the handle found is null and the volume is added anew below.
            for (const VolumeInfoAndProps& initial : state_.InitialSettings.Volumes)
                if (initial.SystemName == entry.SystemName) {
                    entry.MemberHandle = initial.MemberHandle;
                    break;
                }
        }
        if (entry.MemberHandle == nullptr) {
            const auto former = static_cast<VP_POOL_HANDLE>(entry.ContainingPool.pool);
            bool takenNow = false;
            if (former != nullptr && former != pool) {
                // ContainingPool is what was known when the list was read, so the membership is
                // looked up again. If the volume is no longer in that pool, there is nothing to
                // remove and it is added directly.
                if (VP_MEMBER_HANDLE there = GetHandleForVolumeInPool(entry.SystemName, former);
                    there != nullptr) {
                    TakenVolume taken{former, {}, k};
                    ReadFormerProperties(there, taken.former);
                    void* member = there;
                    if (!VP::svc_RemoveVolumeFromPool(&member, true)) {
                        LOG_E("Unable to remove selected volume from it's former pool");
                        return false;
                    }
                    affected[former].push_back(entry);
                    // Recorded only after the removal succeeded. A volume that never left its pool
                    // must not be added to it a second time by PutTakenVolumesBack.
                    taken_.push_back(taken);
                    takenNow = true;
                }
            }
            void* member = nullptr;
            unsigned result = 0;
            if (!VP::svc_AddVolumeToPool(pool, entry.SystemName, entry.VolumeType, &member, &result)) {
                LOG_E("Unable to add volume %s to pool %p", Shown(entry.SystemName).c_str(), pool);
                // The reason is in the low 16 bits, so the rest is masked off: 0x000500B4 & 0xFFFF
                // gives 0xB4, which is 180, insufficient space. Other codes leave the general
                // error text in place.
                switch (result & 0xFFFF) {
                case kCodeInsufficientSpace:
                    errorText =
                        "One or more pool members have insufficient space and cannot be added to the pool.";
                    break;
                case kCodeNetworkUnavailable:
                    errorText = wxString::Format(
                        "Unable to add %s to the pool. The network volume is currently unavailable.",
                        entry.DisplayedName);
                    break;
                case kCodeCannotWrite:
                    errorText =
                        wxString::Format("Unable to add %s to the pool. Talvek cannot write to the volume.",
                                         entry.DisplayedName);
                    break;
                default:
                    break;
                }
                // The volume just taken is in no pool now: it goes back.
                if (takenNow) {
                    // PutTakenVolumesBack works on the whole list, so the list is cut down to the
                    // last entry for this call. Those before it have already joined the pool; they
                    // are kept aside and restored, because Fail must return them too if it removes
                    // a new pool.
                    std::vector<TakenVolume> others(taken_.begin(), taken_.end() - 1);
                    taken_.erase(taken_.begin(), taken_.end() - 1);
                    PutTakenVolumesBack();
                    taken_ = std::move(others);
                }
                return false;
            }
            entry.MemberHandle = static_cast<VP_MEMBER_HANDLE>(member);
            // Copied after the handle is set, as HideAddedVolumes and RestoreOriginalPoolState use
            // the copy's handle.
            added.push_back(entry);
        }
        // Runs for old members as well as new ones, so a changed priority, limit or colour of an
        // existing member is saved here.
        if (!WriteMemberProperties(entry, false))
            return false;
    }
    // A separate pass, because a target may stand later in the list than the entry that names it:
    // entry 0 can point to entry 2, which has no handle until the first pass is through.
    for (VolumeInfoAndProps& entry : selected) {
        if (entry.NearLineTarget.empty()) {
            // An absent target stays stored; otherwise none is set.
            if (!VP::svc_SetVolumeNearLineTarget(entry.MemberHandle, entry.NearLineTargetMember)) {
                LOG_E("Unable to set null near-line target volume");
                return false;
            }
            continue;
        }
        const auto target =
            std::find_if(selected.begin(), selected.end(), [&](const VolumeInfoAndProps& other) {
                return other.SystemName == entry.NearLineTarget;
            });
        // A target that is named but not on the list fails the OK instead of being silently
        // dropped.
        if (target == selected.end()) {
            LOG_E(
                "Unable to match the near-line target volume's system name with any of the selected volumes' "
                "names");
            return false;
        }
        if (!VP::svc_SetVolumeNearLineTarget(entry.MemberHandle, target->MemberHandle)) {
            LOG_E("Unable to set the selected near-line target volume");
            return false;
        }
    }
    return true;
}

// Goes on after a failure, so one unreachable volume does not keep the others from being updated.
// If several network volumes are unavailable, errorText names the last of them.
bool PoolApply::UpdatePoolInfoOfSelectedVolumes(wxString& errorText)
{
    bool all = true;
    for (const VolumeInfoAndProps& entry : state_.SelectedVolumes) {
        // A member that is not available has no mounted volume to update, so it is no failure.
        if (entry.SystemName.empty())
            continue;
        unsigned result = 0;
        if (!VP::svc_UpdatePoolInfoForMember(entry.MemberHandle, &result)) {
            LOG_E("Unable to update the pool info of volume %p", entry.MemberHandle);
            if ((result & 0xFFFF) == kCodeNetworkUnavailable)
                errorText = wxString::Format(
                    "Unable to update settings for %s. The network volume is currently unavailable.",
                    entry.DisplayedName);
            all = false;
        }
    }
    return all;
}

void PoolApply::UpdateAmbiguityAnalysisForAffectedPools(const std::map<VP_POOL_HANDLE, VolumeList>& affected)
{
    for (const auto& [pool, entries] : affected)
        if (!host_.UpdateAmbiguityAnalysisIfNeeded(pool))
            LOG_E("Unable to update ambiguity analysis for pool %p", pool);
}

// Uses the status from opening: new members are hidden only for a pool that was mounted then. It
// tries every volume even after a failure, and ApplyMembers ignores the result.
bool PoolApply::HideAddedVolumes(const VolumeList& added)
{
    if (state_.InitialSettings.Status != kMounted)
        return true;
    bool all = true;
    for (const VolumeInfoAndProps& entry : added)
        if (!VP::svc_HideVolume(entry.SystemName, entry.MemberHandle, 0)) {
            LOG_W("Unable to hide added volume %s", Shown(entry.SystemName).c_str());
            all = false;
        }
    return all;
}

// Covers the pools that lost a volume as well as the edited one, since the member lists of all of
// them changed. The first failure ends the loop and leaves the later pools without an update.
bool PoolApply::UpdatePoolPropertiesInDriver(const std::map<VP_POOL_HANDLE, VolumeList>& affected,
                                             bool& rollback)
{
    rollback = false;
    for (VP_POOL_HANDLE pool : PoolsInHandleOrder(affected, editedPool_)) {
        bool mounted = false;
        if (!PoolIsMounted(pool, mounted)) {
            LOG_E("Unable to get stats for the edited pool");
            return false;
        }
        unsigned result = 0;
        // A pool that is not mounted is passed over without counting as a failure.
        if (mounted && !VP::svc_UpdatePoolPropertiesInDriver(pool, true, result)) {
            LOG_E("Unable to force update the properties of pool %p in the driver", pool);
            return false;
        }
    }
    return true;
}

// Makes volumes visible again that left a mounted pool. If the edited pool was mounted, these are
// its own removed members; volumes taken from other pools were just hidden by HideAddedVolumes and
// must stay so. Otherwise they are the volumes taken from pools that are still mounted.
bool PoolApply::ShowRemovedVolumes(const std::map<VP_POOL_HANDLE, VolumeList>& affected)
{
    bool all = true;
    if (state_.InitialSettings.Status == kMounted) {
        for (const VolumeInfoAndProps& initial : state_.InitialSettings.Volumes)
            if (initial.MemberHandle == nullptr &&
                !VP::svc_ShowVolume(initial.SystemName, nullptr, initial.VolumeType, "")) {
                LOG_W("Unable to show removed volume %s", Shown(initial.SystemName).c_str());
                all = false;
            }
        return all;
    }
    for (const auto& [pool, entries] : affected) {
        bool mounted = false;
        if (!PoolIsMounted(pool, mounted)) {
            LOG_W("Unable to get the status of affected pool %p", pool);
            all = false;
            // A pool whose status is unknown is skipped, and the remaining pools are still
            // handled.
            continue;
        }
        if (!mounted)
            continue;
        for (const VolumeInfoAndProps& entry : entries)
            if (!VP::svc_ShowVolume(entry.SystemName, nullptr, entry.VolumeType, "")) {
                LOG_W("Unable to show volume \"%s\" which was removed from another mounted pool",
                      Shown(entry.SystemName).c_str());
                all = false;
            }
    }
    return all;
}

// Undoes an OK from InitialSettings: pool settings first, then the new members out, the removed
// ones back in, and finally the old properties. It stops at the first failure, and Apply then
// reports the error instead of RolledBack.
bool PoolApply::RestoreOriginalPoolState(const VolumeList& added)
{
    PoolSettings& initial = state_.InitialSettings;
    LOG_I("Restoring original state of pool \"%s\"", Shown(initial.Name).c_str());
    if (!VP::svc_SetPoolName(editedPool_, initial.Name, nullptr)) {
        LOG_W("Unable to rollback the pool's name");
        return false;
    }
    if (!VP::svc_SetPoolPreferredMountPointForCurrentMachine(editedPool_, initial.MountLocation)) {
        LOG_W("Unable to rollback the pool's mount location");
        return false;
    }
    if (!VP::svc_SetPoolStrategy(editedPool_, initial.Strategy, nullptr)) {
        LOG_W("Unable to rollback the pool's strategy");
        return false;
    }
    if (!VP::svc_SetPoolSecondaryStrategy(editedPool_, initial.SecondaryStrategy)) {
        LOG_W("Unable to rollback the pool's secondary strategy");
        return false;
    }
    for (const VolumeInfoAndProps& entry : added) {
        void* member = entry.MemberHandle;
        if (!VP::svc_RemoveVolumeFromPool(&member, true)) {
            LOG_W("Unable to remove newly added member in order to rollback the pool state");
            return false;
        }
    }
    for (VolumeInfoAndProps& entry : initial.Volumes) {
        // A handle that is still set means that the member was never removed; adding it again
        // would duplicate it.
        if (entry.MemberHandle != nullptr)
            continue;
        void* member = nullptr;
        if (!entry.SystemName.empty()) {
            if (!VP::svc_AddVolumeToPool(editedPool_, entry.SystemName, entry.VolumeType, &member, nullptr)) {
                LOG_W("Unable to revert removal of volume %s in order to rollback the pool state",
                      Shown(entry.DisplayedName).c_str());
                return false;
            }
        } else if (!VP::svc_AddMissingVolumeToPool(editedPool_, entry.GUID, entry.VolumeType, &member)) {
            LOG_W("Unable to revert removal of missing volume %s in order to rollback the pool state",
                  Shown(entry.DisplayedName).c_str());
            return false;
        }
        // The re-added member has a new handle, and the property loop below writes through it.
        entry.MemberHandle = static_cast<VP_MEMBER_HANDLE>(member);
    }
    // Includes the members that were never removed, because the adding step had already
    // overwritten their properties with the dialog's values.
    for (const VolumeInfoAndProps& entry : initial.Volumes)
        if (!WriteMemberProperties(entry, true))
            return false;
    return true;
}

} // namespace VP_UI

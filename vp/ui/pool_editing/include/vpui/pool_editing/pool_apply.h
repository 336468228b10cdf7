// The edit pool dialog's OK without its window: validation, the questions,
// the busy checks, and the settings written through the service in their
// fixed order, with the failure report and the removal of a half-created
// pool. What it shows or asks goes through PoolApplyHost. GUI thread.
#pragma once

#include <wx/string.h>

#include <map>
#include <vector>

#include "vpui/pool_editing/pool_edit_state.h"

namespace VP_UI {

// What applying asks of the window.
class PoolApplyHost {
  public:
    virtual ~PoolApplyHost() = default;
    virtual wxString PoolNameText() const = 0;
    virtual wxString MountLocationText() const = 0;
    virtual void SetMountLocationText(const wxString& text) = 0;
    virtual void FocusPoolName() = 0;
    // A "Confirm Changes" Yes/No question; true for Yes.
    virtual bool Confirm(const wxString& text) = 0;
    // A box with OK only.
    virtual void ShowMessage(const wxString& text, const wxString& caption, long style) = 0;
    // The main window's: a background dismount, and the ambiguity analysis.
    virtual bool UnmountPool(void* pool) = 0;
    virtual bool UpdateAmbiguityAnalysisIfNeeded(void* pool) = 0;
};

enum class ApplyOutcome {
    Applied,    // close with OK
    Stopped,    // refused or declined; nothing more was sent
    Failed,     // the failure report was shown
    RolledBack, // the pool was put back as it was; refill the page
};

inline constexpr unsigned kCodeInsufficientSpace = 180;
inline constexpr unsigned kCodeNetworkUnavailable = 50;
inline constexpr unsigned kCodeCannotWrite = 126;

class PoolApply {
  public:
    // `editedPool` is the dialog's: null for a new pool until it is created.
    PoolApply(PoolEditState& state, PoolApplyHost& host, VP_POOL_HANDLE& editedPool, bool creatingNewPool);

    ApplyOutcome Apply();

    bool ValidatePoolSettings(bool& valid, wxString& reason);
    bool SetPoolProperties(VP_POOL_HANDLE pool);
    bool RemoveDeselectedVolumesFromPool();
    bool AddNewlySelectedVolumesToPool(VP_POOL_HANDLE pool, wxString& errorText, VolumeList& added,
                                       std::map<VP_POOL_HANDLE, VolumeList>& affected);
    bool UpdatePoolInfoOfSelectedVolumes(wxString& errorText);
    void UpdateAmbiguityAnalysisForAffectedPools(const std::map<VP_POOL_HANDLE, VolumeList>& affected);
    bool HideAddedVolumes(const VolumeList& added);
    bool UpdatePoolPropertiesInDriver(const std::map<VP_POOL_HANDLE, VolumeList>& affected, bool& rollback);
    bool ShowRemovedVolumes(const std::map<VP_POOL_HANDLE, VolumeList>& affected);
    bool RestoreOriginalPoolState(const VolumeList& added);

    static VP_MEMBER_HANDLE GetHandleForVolumeInPool(const wxString& path, VP_POOL_HANDLE pool);

  private:
    // A volume taken from another pool: where it was and as what, so that
    // it is never left in no pool.
    struct TakenVolume {
        VP_POOL_HANDLE formerPool = nullptr;
        VolumeInfoAndProps former; // its properties there
        std::size_t entry = 0;     // its place in SelectedVolumes
    };
    ApplyOutcome Fail(const wxString& errorText);
    bool ApplyMembers(wxString& errorText, VolumeList& added, bool& rollback);
    bool ReadFormerProperties(VP_MEMBER_HANDLE member, VolumeInfoAndProps& former);
    void PutTakenVolumesBack();
    bool WriteMemberProperties(const VolumeInfoAndProps& entry, bool restoring);

    PoolEditState& state_;
    PoolApplyHost& host_;
    VP_POOL_HANDLE& editedPool_;
    bool creatingNewPool_;
    std::vector<TakenVolume> taken_; // taken in this OK and not in the edited pool yet
};

// The mount-location text differs from the one at opening, ignoring case.
bool PoolMountLocationHasChanged(const PoolSettings& initial, const wxString& mountLocation);

} // namespace VP_UI

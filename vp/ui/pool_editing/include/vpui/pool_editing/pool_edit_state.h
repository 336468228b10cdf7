// What the edit pool dialog edits, without a window: the pool's state when
// the dialog opened, the working member list and the pools to dismount, with
// the change tests, the priority order and the defaults of new members.
#pragma once

#include <set>

#include "vpui/pool_editing/pool_settings.h"

namespace VP_UI {

class PoolEditState {
  public:
    explicit PoolEditState(VP_POOL_HANDLE pool) : InitialSettings(pool) {}

    // Against the members at opening; entries match by SystemName, members
    // that are not available (empty SystemName) by their handle.
    bool MembersHaveBeenRemoved() const;
    bool NewMembersHaveBeenAdded() const;
    bool MembersSettingsHaveChanged() const;

    // Entry i gets priority i + 1.
    void UpdateVolumePrioritiesInSelectedList();
    // Selection sort by priority: ties keep the first entry first.
    void SortSelectedVolumesByPriority();
    void SyncSelectedVolumesWithPool();
    // Entries whose limits were never set get the defaults.
    void InitializeNewVolumesSettings();

    PoolSettings InitialSettings;
    VolumeList SelectedVolumes;
    std::set<VP_POOL_HANDLE> PoolsToUnmount;
};

// The first palette colour no entry has; black when all are taken.
wxColour GetUnusedDefaultColour(const VolumeList& volumes);

// Creates every missing folder of `path` (mode 0755), outermost first.
void MakeVPDFilesPath(const wxString& path);

} // namespace VP_UI

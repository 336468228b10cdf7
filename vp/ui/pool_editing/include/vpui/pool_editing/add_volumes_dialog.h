// The Add Volumes dialog: every poolable volume with a check box; the
// pool's own members checked and fixed, volumes of other pools in red. OK
// confirms taking volumes from other pools, marks the pools that would lose
// every member for dismounting and merges the choice into the caller's
// working list. Nothing reaches the service here.
#pragma once

#include <wx/dialog.h>

#include <set>
#include <vector>

#include "vpui/pool_editing/pool_settings.h"

namespace VP_UI {

class CheckedListCtrl;

inline constexpr int kAddVolumesListId = 6033;

class AddVolumesDialog : public wxDialog {
  public:
    // `selected` and `poolsToUnmount` belong to the caller and outlive the dialog.
    AddVolumesDialog(wxWindow* parent, VP_POOL_HANDLE pool, VolumeList* selected,
                     std::set<VP_POOL_HANDLE>& poolsToUnmount);

    static bool GetPoolableVolumesToList(VolumeList& volumes);
    // The colour a new member gets.
    wxColour GetUnusedDefaultColour() const;
    CheckedListCtrl& GetVolumesList() { return *list_; }
    // The volumes of the list's rows, in their order.
    const VolumeList& GetCandidates() const { return candidates_; }

  private:
    bool PopulateVolumeList();
    void InsertPoolableVolumesToDialogList();
    // Whether the candidate is already in the working list; `damaged` tells
    // that it matched a member whose identity file is missing or damaged.
    bool IsSelected(const VolumeInfoAndProps& candidate, bool& damaged) const;
    void SetVolumesListSize();
    void FitToScreen();
    bool AskForTakingMembersFromOtherPools();

    void OnOk(wxCommandEvent& event);
    void OnResize(wxSizeEvent& event);
    void OnListItemActivated(wxCommandEvent& event);
    void OnNavigationKey(wxNavigationKeyEvent& event);
    void OnCharHook(wxKeyEvent& event);
    void OnShow(wxShowEvent& event);

    VP_POOL_HANDLE pool_;
    CheckedListCtrl* list_ = nullptr;
    VolumeList* selected_;
    VolumeList candidates_; // in the order of the list's rows
    std::set<VP_POOL_HANDLE>* poolsToUnmount_;

    wxDECLARE_EVENT_TABLE();
};

// Quoted names joined with ", " and " and " before the last.
wxString PoolNamesText(const std::vector<wxString>& names);

} // namespace VP_UI

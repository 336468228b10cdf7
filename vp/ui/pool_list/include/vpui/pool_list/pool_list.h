// The main window's pool list: one row per pool the service knows and under
// it one row per member, with name, size, used, free and status columns.
// It reads the service through the client API, reports the selected pool
// to its owner, turns its context menu into the owner's commands, and
// itself raises, lowers and removes members.
#pragma once

#include <wx/dataview.h>

#include <cstdint>

#include "vpui/pool_list/pool_list_model.h"
#include "vpui/pool_list/pool_list_owner.h"

namespace VP_UI {

class MainWindowPoolList : public wxDataViewCtrl {
  public:
    static constexpr wxWindowID kId = 6012;
    static const wxString aColumnLabels[kPoolListColumns];
    static const wxColour& DefaultColour() { return PoolListModel::DefaultColour(); }
    static const wxColour& WarningColour() { return PoolListModel::WarningColour(); }
    // Context-menu commands.
    enum MenuId : int {
        kNewPool = 1,
        kImportPool = 2,
        kSettings = 3,
        kMount = 4,
        kEdit = 5,
        kDelete = 6,
        kExport = 7,
        kDismount = 8,
        kExplore = 9,
        kOptimize = 10,
        kRaisePriority = 11,
        kLowerPriority = 12,
        kProperties = 13,
        kRemove = 14,
        kCheckAmbiguities = 15,
        kCancelAmbiguityCheck = 16,
        kAmbiguityReport = 17,
    };

    // `owner` outlives the list.
    MainWindowPoolList(wxWindow* parent, PoolListOwner& owner);
    ~MainWindowPoolList() override;

    // Rebuilds the rows from the service, keeping expanded pools and the
    // selected pool, and reports the selection once.
    void RefreshList();
    // Inserts the pool's row at its sorted place with its member rows.
    bool AddPoolToList(void* pool);
    void RemovePoolFromList(void* pool);
    // Replaces the pool's status text; answers the text it had.
    wxString SetPoolStatus(void* pool, const wxString& text);
    void UpdateCheckAmbiguityAnimation(void* pool);

    // The selected row's pool (a member row's parent); null without one.
    void* GetSelectedPool() const;
    // The selected member's zero-based place; all bits set (and an error box)
    // when no member is selected or its priority cannot be read.
    std::uint32_t GetSelectedMemberIndex() const;
    bool SelectPool(void* pool);
    void SelectFirstPoolInList();
    wxDataViewItem GetItemIdForPool(void* pool) const;
    void SetColumnsSize();

    void ToggleSelectedPool();
    void SelectPreviousPoolInList();
    void SelectNextPoolInList();
    // Selects the row as a user's click would, and reports it.
    void FakeItemMouseSelection(const wxDataViewItem& item);

    PoolListModel& Model() const { return *m_model; }

  private:
    void OnSelectionChanged(wxDataViewEvent& event);
    void OnItemActivated(wxDataViewEvent& event);
    void OnContextMenu(wxDataViewEvent& event);
    void OnKeyDown(wxKeyEvent& event);
    void OnMenu(wxCommandEvent& event);

    void ReportSelection();
    // Selects (or, for an invalid item, clears) without the view's event.
    void SelectQuietly(const wxDataViewItem& item);
    bool BuildPoolMenu(const wxDataViewItem& item, wxMenu& menu);
    bool BuildMemberMenu(const wxDataViewItem& item, wxMenu& menu);
    void MoveSelectedMember(int step);
    void RemoveSelectedMember();
    void ShowSelectedMemberProperties();
    void ShowAmbiguityReport();
    // The selected row when it is a member row, else invalid.
    wxDataViewItem SelectedMember() const;
    // The member's row, invalid when the list holds none.
    wxDataViewItem MemberRow(void* member) const;
    // Selects the member its menu was opened on, should a rebuild while the
    // menu was open have given its row's place to its pool's.
    void SelectMenuMember();

    PoolListOwner& m_owner;
    wxObjectDataPtr<PoolListModel> m_model;
    bool m_quiet = false;         // the list changes the selection itself
    void* m_menuMember = nullptr; // while a member's context menu is open
};

// Hands the changed properties of the member's pool to the pool file system
// when the pool is mounted.
bool UpdateParentPoolOfVolumeInDriver(void* member);

} // namespace VP_UI

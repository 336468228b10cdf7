// The modal dialog in which a pool is created or changed: its name, its
// members, their order and colours. The pool's state is read once; nothing
// reaches the service before OK, which PoolApply carries out. What the main
// window does for it (dismounting, the ambiguity analysis) is left to the
// maker, which overrides UnmountPool and UpdateAmbiguityAnalysisIfNeeded.
#pragma once

#include <wx/dialog.h>
#include <wx/notebook.h>

#include "vpui/pool_editing/colour_images.h"
#include "vpui/pool_editing/pool_apply.h"
#include "vpui/pool_editing/pool_edit_state.h"

class wxListEvent;

namespace VP_UI {

class GeneralPage;

// Alt alone is swallowed; Left and Right turn the pages.
class EditPoolDialogNotebook : public wxNotebook {
  public:
    explicit EditPoolDialogNotebook(wxWindow* parent);

  private:
    void OnKeyDown(wxKeyEvent& event);
};

class EditPoolDialog : public wxDialog, public PoolApplyHost {
  public:
    // `pool` null: a new pool.
    EditPoolDialog(wxWindow* parent, VP_POOL_HANDLE pool);
    ~EditPoolDialog() override;

    bool IsOk() const { return settingsRead_; }
    void HighlightMember(int index);
    VP_POOL_HANDLE GetHandleToEditedPool() const { return editedPool_; }
    bool NewMembersHaveBeenAdded() const { return state_.NewMembersHaveBeenAdded(); }
    bool MembersHaveBeenRemoved() const { return state_.MembersHaveBeenRemoved(); }

    GeneralPage& General() { return *general_; }
    PoolEditState& State() { return state_; }
    bool ScrollbarWidthSubtracted() const { return scrollbarWidthSubtracted_; }

    // PoolApplyHost
    wxString PoolNameText() const override;
    wxString MountLocationText() const override;
    void SetMountLocationText(const wxString& text) override;
    void FocusPoolName() override;
    bool Confirm(const wxString& text) override;
    void ShowMessage(const wxString& text, const wxString& caption, long style) override;

  protected:
    void DoCloseDialog(int code);

  private:
    void SetDialogPropsAccordingToPool(VP_POOL_HANDLE pool);
    void UpdateUIVolumeLists(bool rebuild);
    void MakeSpaceForVolumeListsScrollbars();
    // The column widths again for the list's present width.
    void FitMembersColumns();
    void EnableControlsInGeneralPage(bool enable);
    void EnableVolumeSettingsControlsInGeneralPage();
    void DisableVolumeSettingsControlsInGeneralPage();
    long FirstSelectedRow() const;
    void SelectRow(long row);
    void MoveMember(bool up);

    void OnAddVolume(wxCommandEvent& event);
    void OnRemoveVolume(wxCommandEvent& event);
    void OnSetVolumeColour(wxCommandEvent& event);
    void OnUp(wxCommandEvent& event);
    void OnDown(wxCommandEvent& event);
    void OnOk(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnVolumeSelectedInGeneralPage(wxListEvent& event);
    void OnVolumeDeselectedInGeneralPage(wxListEvent& event);
    void OnPageChanging(wxNotebookEvent& event);

    EditPoolDialogNotebook* notebook_ = nullptr;
    GeneralPage* general_ = nullptr;
    ColourImages images_;
    PoolEditState state_; // the state at opening, SelectedVolumes and PoolsToUnmount
    VP_POOL_HANDLE editedPool_;
    bool creatingNewPool_;
    bool scrollbarWidthSubtracted_ = false;
    bool settingsRead_ = true;

    wxDECLARE_EVENT_TABLE();
};

} // namespace VP_UI

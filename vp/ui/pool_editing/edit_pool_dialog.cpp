// The edit pool dialog: construction, the member list's editing, and OK
// and Cancel.
#include "vpui/pool_editing/edit_pool_dialog.h"

#include <wx/button.h>
#include <wx/colordlg.h>
#include <wx/listctrl.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "qx/qx_log.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_text_forms.h"
#include "vpui/pool_editing/add_volumes_dialog.h"
#include "vpui/pool_editing/general_page.h"
#include "vpui/shell/message_boxes.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {

// Keeps a working list of members in state_ and shows it so that row i of the list control stands
// for SelectedVolumes[i]. The handlers change the working list first, have the priorities worked
// out again when members come, go or move, and then redraw through UpdateUIVolumeLists. OK hands
// the state to PoolApply, which reaches the dialog through the PoolApplyHost methods; the outcome
// decides whether the dialog closes, is filled again or stays as it is. If the pool's settings
// cannot be read, the constructor stops before making any control, and IsOk reports it.
EditPoolDialogNotebook::EditPoolDialogNotebook(wxWindow* parent) : wxNotebook(parent, kEditPoolNotebookId)
{
    Bind(wxEVT_KEY_DOWN, &EditPoolDialogNotebook::OnKeyDown, this);
}

void EditPoolDialogNotebook::OnKeyDown(wxKeyEvent& event)
{
    // Returning without Skip ends the event here, so the default handling never sees the key.
    if (event.GetKeyCode() == WXK_ALT)
        return;
    // Tested before the arrows, so that an arrow pressed together with Alt or Meta is passed on
    // and does not turn the page.
    if ((event.GetModifiers() & (wxMOD_ALT | wxMOD_META)) != 0) {
        event.Skip();
        return;
    }
    if (event.GetKeyCode() == WXK_LEFT || event.GetKeyCode() == WXK_RIGHT) {
        AdvanceSelection(event.GetKeyCode() == WXK_LEFT);
        return;
    }
    event.Skip();
}

// The buttons and the list sit on the General page, but command events climb from child to parent
// until handled, so the dialog's table receives them.
wxBEGIN_EVENT_TABLE(EditPoolDialog, wxDialog) EVT_BUTTON(kAddMemberId, EditPoolDialog::OnAddVolume)
    EVT_BUTTON(kRemoveMemberId, EditPoolDialog::OnRemoveVolume)
        EVT_BUTTON(kSetColourId, EditPoolDialog::OnSetVolumeColour) EVT_BUTTON(wxID_UP, EditPoolDialog::OnUp)
            EVT_BUTTON(wxID_DOWN, EditPoolDialog::OnDown) EVT_BUTTON(wxID_OK, EditPoolDialog::OnOk)
                EVT_BUTTON(wxID_CANCEL, EditPoolDialog::OnCancel) EVT_CLOSE(EditPoolDialog::OnClose)
                    EVT_LIST_ITEM_SELECTED(kMembersListId, EditPoolDialog::OnVolumeSelectedInGeneralPage)
                        EVT_LIST_ITEM_DESELECTED(kMembersListId,
                                                 EditPoolDialog::OnVolumeDeselectedInGeneralPage)
                            EVT_NOTEBOOK_PAGE_CHANGING(kEditPoolNotebookId, EditPoolDialog::OnPageChanging)
                                wxEND_EVENT_TABLE()

                                    EditPoolDialog::EditPoolDialog(wxWindow* parent, VP_POOL_HANDLE pool)
    : wxDialog(parent, wxID_ANY, "Edit Pool"), state_(pool), editedPool_(pool),
      creatingNewPool_(pool == nullptr)
{
    // From here on notebook_ and general_ stay null, so callers must check IsOk before they show
    // the dialog or call General.
    if (!state_.InitialSettings.Valid) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to get the properties of the edited pool");
        ShowMessageBoxAddingDialogAsChildToParent("Error getting the properties of the edited pool.", "Error",
                                                  wxOK | wxICON_ERROR, parent);
        settingsRead_ = false;
        return;
    }
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    notebook_ = new EditPoolDialogNotebook(this);
    general_ = new GeneralPage(notebook_);
    notebook_->AddPage(general_, "General", true);
    // SetImageList does not take ownership, unlike AssignImageList; the pictures stay with
    // images_.
    general_->Members->SetImageList(&images_.List(), wxIMAGE_LIST_SMALL);
    sizer->Add(notebook_, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);
    sizer->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND);
    sizer->AddSpacer(4);
    SetSizerAndFit(sizer);

    // Needs the fitted size from above, and must come before the list is filled: filling may take
    // a scrollbar's width off the first column, which this call would undo.
    general_->SetSelectedVolumesColumnsWidth();
    // The list takes its final width only once shown (and again when the
    // dialog is resized): the first column keeps filling it.
    general_->Members->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        // Lets the list handle its own resize as well.
        event.Skip();
        // Put off until the size event is done, so that the widths are worked out from the list's
        // settled client size.
        CallAfter(&EditPoolDialog::FitMembersColumns);
    });
    SetDialogPropsAccordingToPool(pool);
    PlaceWindowOnScreen(this, VP::GetEditPoolDialogPositionFilePathAsWxString());
    // What is typed first replaces the name.
    general_->Name->SetFocus();
    general_->Name->SelectAll();
}

// The list goes with the dialog's children, after the pictures it points to.
EditPoolDialog::~EditPoolDialog()
{
    if (general_ != nullptr)
        general_->Members->SetImageList(nullptr, wxIMAGE_LIST_SMALL);
}

void EditPoolDialog::HighlightMember(int index)
{
    // An index outside the list is ignored. After a failed read there is no list or notebook to
    // work on.
    if (!settingsRead_ || index < 0 || index >= static_cast<int>(state_.SelectedVolumes.size()))
        return;
    SelectRow(index);
    notebook_->AdvanceSelection(true);
}

wxString EditPoolDialog::PoolNameText() const
{
    return general_->Name->GetValue();
}

wxString EditPoolDialog::MountLocationText() const
{
    return general_->MountLocation->GetValue();
}

void EditPoolDialog::SetMountLocationText(const wxString& text)
{
    general_->MountLocation->ChangeValue(text);
}

void EditPoolDialog::FocusPoolName()
{
    general_->Name->SetFocus();
}

bool EditPoolDialog::Confirm(const wxString& text)
{
    return TalvekMessageBox(this, "Confirm Changes", text, wxYES_NO | wxICON_QUESTION) == wxID_OK;
}

void EditPoolDialog::ShowMessage(const wxString& text, const wxString& caption, long style)
{
    ShowMessageBoxAddingDialogAsChildToParent(text, caption, style, this);
}

void EditPoolDialog::SetDialogPropsAccordingToPool(VP_POOL_HANDLE pool)
{
    if (pool != nullptr) {
        // ChangeValue sends no text event, so the page does not derive a mount location from the
        // name; the stored one is set next.
        general_->Name->ChangeValue(state_.InitialSettings.Name);
        general_->MountLocation->ChangeValue(state_.InitialSettings.MountLocation);
        // Must come before the redraw below, which shows whatever the working list holds.
        state_.SyncSelectedVolumesWithPool();
    } else {
        DisableVolumeSettingsControlsInGeneralPage();
    }
    UpdateUIVolumeLists(true);
}

// With `rebuild` the rows are deleted and made again, which is needed when the number of members
// has changed. Without it the existing rows are overwritten, so the list must already have one row
// per entry of SelectedVolumes; a move or a new colour meets that.
void EditPoolDialog::UpdateUIVolumeLists(bool rebuild)
{
    wxListView& list = *general_->Members;
    if (rebuild)
        list.DeleteAllItems();
    const VolumeList& volumes = state_.SelectedVolumes;
    if (volumes.empty())
        DisableVolumeSettingsControlsInGeneralPage();
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const VolumeInfoAndProps& entry = volumes[i];
        const long row = static_cast<long>(i);
        if (rebuild)
            list.InsertItem(row, entry.DisplayedName);
        else
            list.SetItemText(row, entry.DisplayedName);
        list.SetItemTextColour(row, ListColourOf(entry));
        // A total size of zero is shown as N/A.
        list.SetItem(row, 1,
                     entry.TotalSize > 0 ? VP::GetSpecConformantHumanReadableSize(entry.TotalSize)
                                         : wxString("N/A"));
        list.SetItem(row, 2, wxString::Format("%u", entry.Priority));
        list.SetItemImage(row, images_.GetIndexOfImageForColour(entry.Colour));
    }
    // Deleting the rows dropped the selection, so the first row gets it; callers that want another
    // row select it afterwards.
    if (rebuild && !volumes.empty())
        SelectRow(0);
    // Comes last because it compares the number of rows now in the list with what fits on a page.
    MakeSpaceForVolumeListsScrollbars();
}

// SetSelectedVolumesColumnsWidth works the widths out afresh and knows nothing of the scrollbar,
// so its width is taken off again while the flag is set.
void EditPoolDialog::FitMembersColumns()
{
    wxListView& list = *general_->Members;
    general_->SetSelectedVolumesColumnsWidth();
    if (scrollbarWidthSubtracted_)
        list.SetColumnWidth(0, list.GetColumnWidth(0) - wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, &list));
}

// The width changes only when the need for a scrollbar flips, so repeated calls do not subtract it
// twice. If ten rows fit, the eleventh turns a 200 pixel column into 184 with a 16 pixel bar, and
// going back to ten rows restores 200.
void EditPoolDialog::MakeSpaceForVolumeListsScrollbars()
{
    wxListView& list = *general_->Members;
    const bool needed = list.GetCountPerPage() < list.GetItemCount();
    if (needed == scrollbarWidthSubtracted_)
        return;
    const int bar = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, &list);
    list.SetColumnWidth(0, list.GetColumnWidth(0) + (needed ? -bar : bar));
    scrollbarWidthSubtracted_ = needed;
}

// Up and Down are left out because they depend on which row is selected;
// OnVolumeSelectedInGeneralPage sets them.
void EditPoolDialog::EnableControlsInGeneralPage(bool enable)
{
    general_->Remove->Enable(enable);
    general_->SetColour->Enable(enable);
}

void EditPoolDialog::EnableVolumeSettingsControlsInGeneralPage()
{
    EnableControlsInGeneralPage(true);
}

void EditPoolDialog::DisableVolumeSettingsControlsInGeneralPage()
{
    EnableControlsInGeneralPage(false);
    general_->Up->Disable();
    general_->Down->Disable();
}

// Gives -1 when no row is selected, which the handlers test before they index the working list.
long EditPoolDialog::FirstSelectedRow() const
{
    return general_->Members->GetFirstSelected();
}

// The focused row is separate from the selected one, and the arrow keys start from it, so both are
// set together.
void EditPoolDialog::SelectRow(long row)
{
    general_->Members->Select(row);
    general_->Members->Focus(row);
}

void EditPoolDialog::OnVolumeSelectedInGeneralPage(wxListEvent& event)
{
    const long row = event.GetIndex();
    if (row < 0)
        return;
    // Turns Set Color on as well, so the check for a missing volume has to follow.
    EnableVolumeSettingsControlsInGeneralPage();
    if (general_->Members->GetItemText(row).Contains(_("(missing)")))
        general_->SetColour->Disable();
    // Of three rows, the first allows only Down, the middle one both and the last only Up; a
    // single row allows neither.
    const bool up = row > 0;
    const bool down = row + 1 < general_->Members->GetItemCount();
    if (general_->Up->IsEnabled() != up)
        general_->Up->Enable(up);
    if (general_->Down->IsEnabled() != down)
        general_->Down->Enable(down);
}

void EditPoolDialog::OnVolumeDeselectedInGeneralPage(wxListEvent&)
{
    // Leaves the buttons alone if a row is still selected. When the selection moves to another
    // row, that row's own event sets them again.
    if (general_->Members->GetSelectedItemCount() == 0)
        DisableVolumeSettingsControlsInGeneralPage();
}

void EditPoolDialog::OnAddVolume(wxCommandEvent&)
{
    // The dialog writes straight into the working list and the set of pools to dismount, so after
    // OK only the follow-up work and the redraw remain.
    AddVolumesDialog dialog(this, editedPool_, &state_.SelectedVolumes, state_.PoolsToUnmount);
    if (dialog.ShowModal() != wxID_OK)
        return;
    wxListView& list = *general_->Members;
    // Selection and scroll position are read before the redraw, which deletes every row.
    const long selected = FirstSelectedRow();
    // One past the last visible row. With four rows that all fit it is 4, so after two volumes are
    // added row 4, the first new one, is brought into view.
    const long lastVisible = std::min<long>(list.GetTopItem() + list.GetCountPerPage(), list.GetItemCount());
    state_.UpdateVolumePrioritiesInSelectedList();
    state_.InitializeNewVolumesSettings();
    UpdateUIVolumeLists(true);
    if (selected >= 0)
        SelectRow(selected);
    // Zero means the list was empty before, so there is no position to restore. The bound may
    // equal the row count, hence the limit to the last row.
    if (lastVisible > 0)
        list.EnsureVisible(std::min<long>(lastVisible, list.GetItemCount() - 1));
}

void EditPoolDialog::OnRemoveVolume(wxCommandEvent&)
{
    if (TalvekMessageBox(this, "Confirm Removal",
                         "You will lose all settings for the volume if you remove it from the pool.\n\n"
                         "Do you want to continue?",
                         wxYES_NO | wxICON_QUESTION) != wxID_OK)
        return;
    const long row = FirstSelectedRow();
    if (row < 0)
        return;
    wxListView& list = *general_->Members;
    // Here the index of the last visible row itself, still counted with the row that is about to
    // go; it is limited again after the removal.
    const long lastVisible =
        std::min<long>(list.GetTopItem() + list.GetCountPerPage() - 1, list.GetItemCount() - 1);
    VolumeList& volumes = state_.SelectedVolumes;
    // A pool that keeps this volume no longer loses every member, so its mark is dropped. This
    // must happen before the entry is erased, as the handle is read from it. Erasing a pool that
    // was not marked does nothing.
    state_.PoolsToUnmount.erase(static_cast<VP_POOL_HANDLE>(volumes[row].ContainingPool.pool));
    volumes.erase(volumes.begin() + row);
    state_.UpdateVolumePrioritiesInSelectedList();
    UpdateUIVolumeLists(true);
    // The redraw has disabled Remove for an empty list, so the focus goes to the list instead.
    if (volumes.empty()) {
        list.SetFocus();
        return;
    }
    const long last = list.GetItemCount() - 1;
    list.EnsureVisible(std::min(lastVisible, last));
    // Removing row 0 selects the member that moved up into it; removing row 2 of three selects row
    // 1, the new last one.
    SelectRow(std::min(row, last));
    // Keeps the focus on Remove, so that several members can be removed in a row from the
    // keyboard.
    general_->Remove->SetFocus();
}

void EditPoolDialog::OnSetVolumeColour(wxCommandEvent&)
{
    const long row = FirstSelectedRow();
    if (row < 0)
        return;
    wxListView& list = *general_->Members;
    const long bound = std::min<long>(list.GetTopItem() + list.GetCountPerPage(), list.GetItemCount());
    VolumeList& volumes = state_.SelectedVolumes;
    wxColourData data;
    data.SetColour(volumes[row].Colour);
    data.SetChooseFull(true);
    wxColourDialog dialog(this, &data);
    if (dialog.ShowModal() == wxID_OK) {
        volumes[row].Colour = dialog.GetColourData().GetColour();
        bool shared = false;
        // Compares every pair until one matches, so the warning also comes for a duplicate that
        // does not involve the volume just changed. The new colour is kept either way.
        for (std::size_t a = 0; a < volumes.size() && !shared; ++a)
            for (std::size_t b = a + 1; b < volumes.size() && !shared; ++b)
                shared = volumes[a].Colour == volumes[b].Colour;
        if (shared)
            ShowMessageBoxAddingDialogAsChildToParent(
                "There are two or more volumes using the same color. It is recommended to assign different "
                "colors to volumes to easily identify files and folders in Pool Explorer.",
                "Warning", wxOK | wxICON_WARNING, this);
    }
    // The number of rows is the same, so they are overwritten in place. This also runs when the
    // colour dialog was cancelled.
    UpdateUIVolumeLists(false);
    if (bound > 0)
        list.EnsureVisible(bound - 1);
    SelectRow(row);
    general_->SetColour->SetFocus();
}

void EditPoolDialog::MoveMember(bool up)
{
    const long row = FirstSelectedRow();
    wxListView& list = *general_->Members;
    // Nothing moves without a selection, above the first row or below the last; this keeps `to`
    // inside the list.
    if (row < 0 || (up && row == 0) || (!up && row + 1 >= list.GetItemCount()))
        return;
    const long to = up ? row - 1 : row + 1;
    VolumeList& volumes = state_.SelectedVolumes;
    std::swap(volumes[row], volumes[to]);
    // Must follow the swap and precede the redraw, which shows each entry's priority.
    state_.UpdateVolumePrioritiesInSelectedList();
    UpdateUIVolumeLists(false);
    list.EnsureVisible(to);
    SelectRow(to);
    // The handler is called directly with the new row, so that Up and Down are right for it before
    // their state is read below.
    wxListEvent selected(wxEVT_LIST_ITEM_SELECTED, kMembersListId);
    selected.m_itemIndex = to;
    OnVolumeSelectedInGeneralPage(selected);
    // Focus stays on the button just used, so the move can be repeated. A member that reaches the
    // top disables Up, and the focus passes to Down; the bottom works the other way round.
    wxButton* same = up ? general_->Up : general_->Down;
    wxButton* other = up ? general_->Down : general_->Up;
    (same->IsEnabled() ? same : other)->SetFocus();
}

void EditPoolDialog::OnUp(wxCommandEvent&)
{
    MoveMember(true);
}

void EditPoolDialog::OnDown(wxCommandEvent&)
{
    MoveMember(false);
}

void EditPoolDialog::OnOk(wxCommandEvent&)
{
    // The dialog passes itself as the host, through which PoolApply reads the name and the mount
    // location and shows its questions and messages.
    PoolApply apply(state_, *this, editedPool_, creatingNewPool_);
    switch (apply.Apply()) {
    case ApplyOutcome::Applied:
        DoCloseDialog(wxID_OK);
        break;
    case ApplyOutcome::RolledBack:
        // Fills the controls again from the initial settings and the pool's members, so edits in
        // the dialog are replaced.
        SetDialogPropsAccordingToPool(editedPool_);
        break;
    // The dialog stays open with the user's edits in place, so OK can be tried again.
    case ApplyOutcome::Stopped:
    case ApplyOutcome::Failed:
        break;
    }
}

void EditPoolDialog::OnCancel(wxCommandEvent&)
{
    DoCloseDialog(wxID_CANCEL);
}

void EditPoolDialog::OnClose(wxCloseEvent&)
{
    DoCloseDialog(wxID_CANCEL);
}

void EditPoolDialog::OnPageChanging(wxNotebookEvent&) {}

void EditPoolDialog::DoCloseDialog(int code)
{
    // Done while the window still exists. A failure is only logged and does not keep the dialog
    // open.
    if (!SaveWindowPosition(this, VP::GetEditPoolDialogPositionFilePathAsWxString()))
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_INFO, "Unable to save Edit Pool dialog's position");
    // A modal dialog hands `code` back through ShowModal and is left to its caller. Otherwise the
    // dialog destroys itself, and `code` is not used.
    if (IsModal()) {
        EndModal(code);
    } else {
        Hide();
        Destroy();
    }
}

} // namespace VP_UI

// The Add Volumes dialog: filling the list, its size, and OK's merge.
#include "vpui/pool_editing/add_volumes_dialog.h"

#include <wx/button.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <algorithm>

#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_service_contract.h"
#include "vpui/controls/checked_list_ctrl.h"
#include "vpui/pool_editing/busy_cursor.h"
#include "vpui/pool_editing/pool_edit_state.h"
#include "vpui/shell/message_boxes.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {

namespace {

// Offers the system's poolable volumes as a list to tick and merges the choice into the caller's
// VolumeList. Construction reads the volumes into candidates_, sorts them and adds one row for
// each, so a row number is also an index into candidates_; OnOk relies on that, and the two must
// not get out of step. Until OnOk runs, the caller's list is just read, so Cancel leaves it as it
// was. The size is worked out at construction and again once the dialog is shown. Volumes already
// in a pool appear in this red.
const wxColour kPooledColour(255, 0, 0);

wxString RowText(const VolumeInfoAndProps& candidate)
{
    wxString text = VP::DisplayFormOfPath(candidate.DisplayedName);
    if (candidate.IsPooled) {
        // A non-null pool is worded as this machine; otherwise the owner's address names the
        // machine. The note reads like "(member of pool Media on this machine)".
        const wxString machine = candidate.ContainingPool.pool != nullptr
                                     ? wxString("this machine")
                                     : "machine " + candidate.ContainingPool.ownerAddress;
        text += wxString::Format(" (member of pool %s on %s)", candidate.ContainingPool.poolName, machine);
    }
    return text;
}

} // namespace

wxBEGIN_EVENT_TABLE(AddVolumesDialog, wxDialog) EVT_BUTTON(wxID_OK, AddVolumesDialog::OnOk)
    EVT_SIZE(AddVolumesDialog::OnResize) EVT_COMMAND(kAddVolumesListId,
                                                     vpEVT_COMMAND_CHECKEDLIST_ITEM_ACTIVATED,
                                                     AddVolumesDialog::OnListItemActivated)
        EVT_CHAR_HOOK(AddVolumesDialog::OnCharHook) EVT_SHOW(AddVolumesDialog::OnShow) wxEND_EVENT_TABLE()

            AddVolumesDialog::AddVolumesDialog(wxWindow* parent, VP_POOL_HANDLE pool, VolumeList* selected,
                                               std::set<VP_POOL_HANDLE>& poolsToUnmount)
    : wxDialog(parent, wxID_ANY, "Add Volumes", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxMINIMIZE_BOX | wxRESIZE_BORDER),
      pool_(pool), selected_(selected), poolsToUnmount_(&poolsToUnmount)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->AddSpacer(12);
    sizer->Add(new wxStaticText(this, wxID_ANY, "Select volumes to add to the pool:"), 0, wxLEFT | wxRIGHT,
               12);
    sizer->AddSpacer(6);
    list_ = new CheckedListCtrl(this, kAddVolumesListId, wxDefaultPosition, wxDefaultSize,
                                wxDV_NO_HEADER | wxBORDER_THEME);
    list_->AppendColumn("");
    sizer->Add(list_->AsWindow(), 1, wxEXPAND | wxLEFT | wxRIGHT, 12);
    sizer->AddSpacer(6);
    sizer->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND);
    sizer->AddSpacer(6);
    SetSizer(sizer);

    {
        // The scope ends the hourglass before the dialog is sized. If the volumes can't be read,
        // construction still goes on with an empty list, and SuspendBusyCursor covers the time the
        // error box is up.
        wxBusyCursor busy(wxHOURGLASS_CURSOR);
        if (!PopulateVolumeList()) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to show the available volumes");
            SuspendBusyCursor suspended;
            ShowMessageBoxAddingDialogAsChildToParent("Error showing the available volumes.", "Error",
                                                      wxOK | wxICON_ERROR, this);
        }
    }
    FitToScreen();
    list_->SetFocus();
    Bind(wxEVT_NAVIGATION_KEY, &AddVolumesDialog::OnNavigationKey, this);
}

bool AddVolumesDialog::GetPoolableVolumesToList(VolumeList& volumes)
{
    // The qualifier picks the free function; without it the method would call itself.
    return VP_UI::GetPoolableVolumesToList(volumes);
}

wxColour AddVolumesDialog::GetUnusedDefaultColour() const
{
    return VP_UI::GetUnusedDefaultColour(*selected_);
}

bool AddVolumesDialog::PopulateVolumeList()
{
    if (!GetPoolableVolumesToList(candidates_)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the volumes available in the system");
        return false;
    }
    // Sorting has to come before the rows are added, since rows and candidates_ share their
    // numbering.
    std::sort(candidates_.begin(), candidates_.end(), CompareVolumesByName);
    InsertPoolableVolumesToDialogList();
    return true;
}

// Matches by system name first. Failing that, an entry whose status is VP_MEMBER_IDENTITY_MISSING
// matches through the path the service suggests for it, and damaged is set. A failed service call
// is logged and skips that entry, so the rest are still compared.
bool AddVolumesDialog::IsSelected(const VolumeInfoAndProps& candidate, bool& damaged) const
{
    damaged = false;
    for (const VolumeInfoAndProps& entry : *selected_) {
        if (entry.SystemName == candidate.SystemName)
            return true;
        // A member without a handle has no status to ask for.
        if (entry.MemberHandle == nullptr)
            continue;
        unsigned status = 0;
        if (!VP::svc_GetVolumeStats(entry.MemberHandle, nullptr, nullptr, &status)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the stats of volume %p", entry.MemberHandle);
            continue;
        }
        if (status != VP_MEMBER_IDENTITY_MISSING)
            continue;
        wxString path;
        if (!VP::svc_GetVolumeSuggestedPath(entry.MemberHandle, path)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the suggested path of volume %p",
                   entry.MemberHandle);
            continue;
        }
        if (path == candidate.SystemName) {
            damaged = true;
            return true;
        }
    }
    return false;
}

void AddVolumesDialog::InsertPoolableVolumesToDialogList()
{
    list_->DeleteAllItems();
    for (const VolumeInfoAndProps& candidate : candidates_) {
        const unsigned row = list_->GetItemCount();
        list_->AppendItem({wxVariant(RowText(candidate))});
        if (candidate.IsPooled)
            list_->SetItemTextColour(row, kPooledColour);
        bool damaged = false;
        // Volumes already in the caller's list show ticked and disabled, and OnOk adds nothing for
        // disabled rows. For a damaged one the text is replaced, so the pool note from RowText
        // goes.
        if (IsSelected(candidate, damaged)) {
            list_->CheckItem(row, true);
            list_->EnableItem(row, false);
            if (damaged)
                list_->SetItemText(row, 0, VP::DisplayFormOfPath(candidate.DisplayedName) + " (error)");
        }
    }
}

void AddVolumesDialog::SetVolumesListSize()
{
    int widest = 0;
    for (unsigned row = 0; row < list_->GetItemCount(); ++row)
        widest = std::max(widest, GetTextSize(list_->GetItemText(row, 0), nullptr).GetWidth());
    list_->SetColumnWidth(0, widest + 30);
    wxSize min(widest + 60, wxDefaultCoord);
    const unsigned rows = list_->GetItemCount();
    const int rowHeight = rows > 0 ? list_->GetRowHeight(0) : 0;
    // The row height is known once the list is on screen; OnShow sizes again.
    if (rowHeight > 0) {
        // Room for 5 to 16 rows, up to a third of the screen height. With rows 24 pixels high, 3
        // volumes give 5 * 25 = 125; 40 volumes give 16 * 25 = 400, cut to 360 on a screen 1080
        // high.
        const int shown = static_cast<int>(std::clamp(rows, 5u, 16u));
        min.SetHeight(std::min(shown * (rowHeight + 1), wxSystemSettings::GetMetric(wxSYS_SCREEN_Y) / 3));
    }
    list_->SetMinSize(min);
}

void AddVolumesDialog::FitToScreen()
{
    SetVolumesListSize();
    // Clears the minimum left by an earlier run, so that SetSizeHints works from the list's
    // current size.
    SetMinSize(wxDefaultSize);
    GetSizer()->SetSizeHints(this);
    const wxSize fitted = GetSize();
    // At least 30 percent of the screen each way: 576 by 324 on a 1920 by 1080 screen.
    const wxSize least(wxSystemSettings::GetMetric(wxSYS_SCREEN_X) * 30 / 100,
                       wxSystemSettings::GetMetric(wxSYS_SCREEN_Y) * 30 / 100);
    SetMinSize(wxSize(std::max(fitted.x, least.x), std::max(fitted.y, least.y)));
    SetSize(GetMinSize());
    CenterWindowOnScreen(this);
}

void AddVolumesDialog::OnShow(wxShowEvent& event)
{
    event.Skip();
    // CallAfter puts the second sizing off until the show event has been handled; the list may
    // then report the row height it lacked at construction.
    if (event.IsShown())
        CallAfter([this] {
            if (list_->GetItemCount() > 0)
                FitToScreen();
        });
}

void AddVolumesDialog::OnOk(wxCommandEvent&)
{
    if (!AskForTakingMembersFromOtherPools())
        return;
    // Gives -1 for an entry that has no row here; the removal below then keeps it.
    const auto candidate_row = [this](const wxString& systemName) -> int {
        for (std::size_t row = 0; row < candidates_.size(); ++row)
            if (candidates_[row].SystemName == systemName)
                return static_cast<int>(row);
        return -1;
    };
    VolumeList& selected = *selected_;
    selected.erase(std::remove_if(selected.begin(), selected.end(),
                                  [&](const VolumeInfoAndProps& entry) {
                                      const int row = candidate_row(entry.SystemName);
                                      return row >= 0 && !list_->IsChecked(static_cast<unsigned>(row));
                                  }),
                   selected.end());
    for (unsigned row = 0; row < candidates_.size(); ++row) {
        if (!list_->IsChecked(row) || !list_->IsEnabled(row))
            continue;
        const VolumeInfoAndProps& candidate = candidates_[row];
        if (std::any_of(selected.begin(), selected.end(),
                        [&](const auto& entry) { return entry.SystemName == candidate.SystemName; }))
            continue;
        VolumeInfoAndProps added = candidate;
        // The choice reads the caller's list, which by now holds the volumes added earlier in this
        // loop, so their colours count as used too.
        added.Colour = GetUnusedDefaultColour();
        selected.push_back(added);
    }
    // EndModal is valid for a modal dialog alone; a modeless one has to hide and delete itself.
    if (IsModal())
        EndModal(wxID_OK);
    else {
        Hide();
        Destroy();
    }
}

void AddVolumesDialog::OnResize(wxSizeEvent& event)
{
    event.Skip();
}

void AddVolumesDialog::OnListItemActivated(wxCommandEvent&)
{
    list_->SmartToggleSelectedItems();
}

void AddVolumesDialog::OnNavigationKey(wxNavigationKeyEvent&)
{
    // Tab does not leave the list.
}

void AddVolumesDialog::OnCharHook(wxKeyEvent& event)
{
    // GTK moves the focus on Tab inside the list itself, before any
    // navigation event: the key is taken here.
    if (event.GetKeyCode() == WXK_TAB)
        return;
    // The list would take Return as a row's activation and tick it; Space
    // ticks, and Return confirms the dialog as in any other.
    if (event.GetKeyCode() == WXK_RETURN || event.GetKeyCode() == WXK_NUMPAD_ENTER) {
        // Sends the same kind of event as the OK button, so the key takes the path through OnOk.
        // Returning without Skip keeps the list from seeing it.
        wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
        ok.SetEventObject(this);
        ProcessWindowEvent(ok);
        return;
    }
    event.Skip();
}

} // namespace VP_UI

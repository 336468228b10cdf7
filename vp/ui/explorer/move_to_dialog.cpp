// The Move To dialog.
#include "private/move_to_dialog.h"

#include <wx/button.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>
#include <vector>

#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vpui/shell/item_helpers.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {

// UTF-8 text of the single row that replaces the list when the members cannot be read.
const char* const MoveToDialog::ErrorMsg = "Error showing accessible pool members";

// The character hook gets a key before the focused control does, which OnCharHook needs in order
// to act on Enter and Space ahead of the list and the buttons.
wxBEGIN_EVENT_TABLE(MoveToDialog, wxDialog) EVT_LIST_ITEM_SELECTED(wxID_ANY, MoveToDialog::OnSelectItem)
    EVT_LIST_ITEM_DESELECTED(wxID_ANY, MoveToDialog::OnDeselectItem)
        EVT_LIST_ITEM_ACTIVATED(wxID_ANY, MoveToDialog::OnActivateItem)
            EVT_CHAR_HOOK(MoveToDialog::OnCharHook) EVT_BUTTON(wxID_OK, MoveToDialog::OnOk)
                wxEND_EVENT_TABLE()

                    MoveToDialog::MoveToDialog(wxWindow* parent, void* pool, void* excluded)
    : wxDialog(parent, wxID_ANY, wxS("Move to Member"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      m_pool(pool), m_excluded(excluded)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->AddSpacer(nStandardPlatformMargin);
    sizer->Add(new wxStaticText(this, wxID_ANY, wxS("Pool members:")), 0, wxLEFT | wxRIGHT,
               nStandardPlatformMargin);
    sizer->AddSpacer(6);
    m_list = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                            wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_NO_HEADER | wxBORDER_THEME);
    m_list->InsertColumn(0, wxString());
    m_list->SetToolTip(wxS("Move the file/folder to the selected pool member."));
    sizer->Add(m_list, 1, wxEXPAND | wxLEFT | wxRIGHT, nStandardPlatformMargin);
    sizer->AddSpacer(6);
    wxStdDialogButtonSizer* buttons = CreateStdDialogButtonSizer(wxOK | wxCANCEL);
    sizer->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT, 3);
    sizer->AddSpacer(6);
    // The button can be found by its id only after CreateStdDialogButtonSizer has made it.
    m_ok = FindWindow(wxID_OK);
    wxASSERT_MSG(m_ok != nullptr, "Error getting the ok button");

    // A failure may come after some rows were added, so list and map are both emptied. ClearAll
    // drops the column too, hence the new one. The error row gets no entry in m_rows, so ChooseRow
    // refuses it.
    if (!PopulateVolumesList()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
               "Unable to populate the volumes list with accessible pool members");
        m_list->ClearAll();
        m_list->InsertColumn(0, wxString());
        m_rows.clear();
        m_list->InsertItem(0, wxString::FromUTF8(ErrorMsg));
    }
    // Must come before the sizer is fitted, since the fit uses the list's minimum size set here.
    SetVolumesListSize();
    SetSizerAndFit(sizer);
    // The fitted size is raised to at least 30% of the screen each way: 576 by 324 on a screen of
    // 1920 by 1080. A larger fitted size stays.
    wxSize size = GetSize();
    const double width = 0.3 * wxSystemSettings::GetMetric(wxSYS_SCREEN_X);
    const double height = 0.3 * wxSystemSettings::GetMetric(wxSYS_SCREEN_Y);
    if (size.x < width)
        size.x = static_cast<int>(width);
    if (size.y < height)
        size.y = static_cast<int>(height);
    SetSize(size);
    CenterWindowOnScreen(this);
    // No row is selected at the start, so OK stays off until OnSelectItem turns it on.
    if (m_ok != nullptr)
        m_ok->Disable();
}

// Adds one row per member in the order GetMembersByPriority gives, leaving out the excluded member
// and those without a mount point. On false the rows added so far remain, and the caller has to
// clear them. A list with no rows is still a success.
bool MoveToDialog::PopulateVolumesList()
{
    std::vector<void*> members;
    if (!GetMembersByPriority(m_pool, members))
        return false;
    for (void* member : members) {
        if (member == m_excluded)
            continue;
        wxString mount;
        if (!VP::svc_GetVolumeMountPoint(member, mount)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get volume %p mount point", member);
            return false;
        }
        if (mount.empty())
            continue; // offline
        wxString name;
        if (!VP::svc_GetVolumeName(member, name)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the name of the current volume");
            return false;
        }
        bool releasing = false;
        if (!VP::svc_GetVolumeBeingReleased(member, releasing)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
                   "Unable to get the being released status of the current volume");
            return false;
        }
        // Rows are added at the end, so the numbers already used as keys in m_rows stay right.
        const long row = m_list->InsertItem(m_list->GetItemCount(),
                                            releasing ? name + wxS(" (release in progress)") : name);
        // The grey colour is more than looks: OnSelectItem and ChooseRow read it back to refuse a
        // member being released. A change of colour must be made in all three places.
        if (releasing)
            m_list->SetItemTextColour(row, *wxLIGHT_GREY);
        m_rows[row] = member;
    }
    return true;
}

// Sizes the list from its texts. Three rows count as 5, so with a row height of 20 the list asks
// for 5 * 21 = 105 pixels; more than 16 rows count as 16, and a third of the screen's height is
// the upper limit. With no rows the height stays -1, the toolkit's default.
void MoveToDialog::SetVolumesListSize()
{
    int widest = 0;
    for (long row = 0; row < m_list->GetItemCount(); ++row)
        widest = std::max(widest, GetTextSize(m_list->GetItemText(row), nullptr).x);
    m_list->SetColumnWidth(0, widest + 30);
    int height = -1;
    if (m_list->GetItemCount() > 0) {
        const int rows = std::clamp(m_list->GetItemCount(), 5, 16);
        wxRect rect;
        // Falls back to the text height plus 4 when the list cannot yet tell the rectangle of its
        // first row.
        const int rowHeight = m_list->GetItemRect(0, rect) && rect.height > 0
                                  ? rect.height
                                  : GetTextSize(wxS("I"), nullptr).y + 4;
        height = std::min(rows * (rowHeight + 1), wxSystemSettings::GetMetric(wxSYS_SCREEN_Y) / 3);
    }
    m_list->SetMinSize(wxSize(widest + 20, height));
}

void MoveToDialog::OnSelectItem(wxListEvent& event)
{
    const long row = event.GetIndex();
    const bool choosable = row != -1 && m_list->GetItemTextColour(row) != *wxLIGHT_GREY;
    m_ok->Enable(choosable);
}

void MoveToDialog::OnDeselectItem(wxListEvent& /*event*/)
{
    m_ok->Disable();
}

void MoveToDialog::OnOk(wxCommandEvent& /*event*/)
{
    const long row = m_list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (row != -1) {
        // A selected row without an entry in m_rows leaves a null target, so the caller has to
        // allow for null after OK.
        const auto found = m_rows.find(row);
        m_target = found == m_rows.end() ? nullptr : found->second;
    }
    EndWithOk();
}

// A double click on a member chooses it as OK does.
void MoveToDialog::OnActivateItem(wxListEvent& event)
{
    // The result is not needed: a refused row simply leaves the dialog open.
    ChooseRow(event.GetIndex());
}

// Enter or Space on the member the list's keys are on chooses it too. The
// toolkit's list passes them on while no row is selected (it activates only
// a selected row), and OK is off then: the dialog opens that way.
void MoveToDialog::OnCharHook(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    const bool choose = key == WXK_RETURN || key == WXK_NUMPAD_ENTER || key == WXK_SPACE;
    // ChooseRow stands last because it ends the dialog: it runs only for the right key, with the
    // focus in the list and no row selected. In all other cases the key is passed on, so Escape
    // and the buttons keep working.
    if (!choose || !m_list->HasFocus() ||
        m_list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED) != -1 ||
        !ChooseRow(m_list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED)))
        event.Skip();
}

// A member's row, not a grey one (being released) nor the error row.
bool MoveToDialog::ChooseRow(long row)
{
    // With no focused row the number is -1, which the map does not hold. The map is asked first,
    // so the colour is read only for a row that exists.
    const auto found = m_rows.find(row);
    if (found == m_rows.end() || m_list->GetItemTextColour(row) == *wxLIGHT_GREY)
        return false;
    m_list->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    // Set before the dialog ends, as the caller reads the target afterwards.
    m_target = found->second;
    EndWithOk();
    return true;
}

// EndModal may be called only while the dialog runs modally; shown any other way, it is just
// hidden.
void MoveToDialog::EndWithOk()
{
    if (IsModal())
        EndModal(wxID_OK);
    else
        Hide();
}

} // namespace VP_UI

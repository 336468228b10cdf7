// The members panel: the list in its pane, the check events that keep the
// explorer's shown members equal to the checked rows, and its sizes.
#include <wx/settings.h>
#include <wx/sizer.h>

#include "vpui/explorer/volumes_panel.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {

// `shown` is the caller's set and is kept as a raw pointer. It must not be null and must outlive
// the panel, because it is already written to during construction.
VolumesPanel::VolumesPanel(wxWindow* parent, MembersPanelHost& host, void* pool, std::set<void*>* shown)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE),
      m_host(host), m_pool(pool), m_shown(shown)
{
    m_list = new VolumesList(this, pool);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_list->AsWindow(), 1, wxEXPAND);
    SetSizer(sizer);
    m_list->SetToolTip("Clear the check-box of a member to hide all files and folders residing solely on it. "
                       "Select the check-box of a member to display all its files and folders in the above "
                       "panels.");
    Bind(vpEVT_COMMAND_CHECKEDLIST_ITEM_CHECKED, &VolumesPanel::OnCheckItem, this,
         VolumesList::kVolumesListId);
    Bind(vpEVT_COMMAND_CHECKEDLIST_ITEM_UNCHECKED, &VolumesPanel::OnUncheckItem, this,
         VolumesList::kVolumesListId);
    Bind(vpEVT_COMMAND_CHECKEDLIST_ITEM_ACTIVATED, &VolumesPanel::OnItemActivated, this,
         VolumesList::kVolumesListId);
    Bind(wxEVT_SET_FOCUS, &VolumesPanel::OnSetFocus, this);
    // Fills the set from the rows' initial check states, without asking the host for a refresh.
    SyncSelectedVolumesListContents();
}

// The result is the list's own answer and does not tell whether the shown set was updated.
bool VolumesPanel::RefreshVolumesStats()
{
    const bool refreshed = m_list->RefreshVolumesStats();
    // Members that could not be read leave the shown set as it was.
    if (m_list->MembersRead())
        SyncSelectedVolumesListContents();
    return refreshed;
}

// Replaces the whole set, so a member that is no longer checked or listed drops out.
void VolumesPanel::SyncSelectedVolumesListContents()
{
    *m_shown = m_list->CheckedMembers();
}

// Room for four rows plus a fixed margin, less the scroll arrow's height: rows of 20 and an arrow
// of 16 give 80 + 35 - 16 = 99.
int VolumesPanel::CalcPanelHeight() const
{
    const int row = m_list->GetItemCount() > 0 ? m_list->GetRowHeight(0) : 0;
    // An empty list has no row to measure, so the text height plus 8 stands in.
    const int rowHeight = row > 0 ? row : GetTextSize("Ag", nullptr).GetHeight() + 8;
    return 4 * rowHeight + 35 - wxSystemSettings::GetMetric(wxSYS_HSCROLL_ARROW_Y);
}

std::vector<int> VolumesPanel::GetFirstFourColumnsWidths() const
{
    std::vector<int> widths = m_list->GetColumnsWidth();
    // Callers can index 0 to 3: missing columns become 0, and extra ones are cut.
    widths.resize(4);
    return widths;
}

void VolumesPanel::OnCheckItem(CheckedListEvent& event)
{
    // The row's state changes first, then the set is rebuilt from it, and only then does the host
    // refresh; another order would refresh from the old set.
    m_list->OnToggleItem(event.GetRow(), true);
    SyncSelectedVolumesListContents();
    m_host.RefreshDisplayedFiles();
}

void VolumesPanel::OnUncheckItem(CheckedListEvent& event)
{
    m_list->OnToggleItem(event.GetRow(), false);
    SyncSelectedVolumesListContents();
    m_host.RefreshDisplayedFiles();
}

void VolumesPanel::OnItemActivated(CheckedListEvent&)
{
    // Works on the selected rows, not on the event's row.
    m_list->SmartToggleSelectedItems();
    m_list->RefreshVolumesCheckState();
    SyncSelectedVolumesListContents();
    m_host.RefreshDisplayedFiles();
}

void VolumesPanel::OnSetFocus(wxFocusEvent& event)
{
    m_host.OnVolumesPanelSelected();
    // Lets the base class handle the focus event as well.
    event.Skip();
}

} // namespace VP_UI

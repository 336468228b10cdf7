// The members list: reading the members and their figures, the rows, the
// check states and the column widths.
#include <wx/settings.h>

#include <algorithm>
#include <map>

#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_colours.h"
#include "vplib/vp_pool_members.h"
#include "vplib/vp_service_contract.h"
#include "vpui/explorer/volumes_panel.h"
#include "vpui/pool_list/pool_list_texts.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {

// Names, status and priority sort ascending, while the three figures pass b before a and so sort
// largest first: totals of 500 and 200 make order(200, 500), which is true and puts the 500 ahead.
// An unknown column answers false for each pair, so all members count as equal and the stable sort
// leaves them in place.
bool VolumesList::VolumesComparator::operator()(const VolumeInfo& a, const VolumeInfo& b) const
{
    // Reversing swaps the operands instead of negating the result: a negated < would be true for
    // equal values, which std::stable_sort does not allow.
    const auto order = [this](const auto& x, const auto& y) { return reversed ? y < x : x < y; };
    switch (column) {
    case 0:
        return order(a.name, b.name);
    case 1:
        return order(b.total, a.total);
    case 2:
        return order(b.usedPercent, a.usedPercent);
    case 3:
        return order(b.free, a.free);
    case 4:
        return order(a.status, b.status);
    case 5:
        return order(a.priority, b.priority);
    default:
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Incorrect sorted column type: %d", column);
        return false;
    }
}

// A failed read doesn't stop construction; the list then comes up with the error row in place of
// members.
VolumesList::VolumesList(::wxWindow* parent, void* pool)
    : CheckedListCtrl(parent, kVolumesListId, wxDefaultPosition, wxDefaultSize, wxDV_ROW_LINES | wxDV_SINGLE),
      m_pool(pool)
{
    for (const char* label : aColumnLabels)
        AppendColumn(label);
    DisableColumnReordering();
    if (!PopulatePooledVolumesList()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the pool members and their properties");
        ShowErrorRow();
    } else if (!DisplayPooledVolumes()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to display the pooled volumes");
        ShowErrorRow();
    }
    AsWindow()->Bind(wxEVT_SET_FOCUS, &VolumesList::OnSetFocus, this);
    AsWindow()->Bind(wxEVT_IDLE, &VolumesList::OnIdle, this);
}

// Rebuilds m_volumes from the pool with handle, check state and priority only; names, status and
// figures stay unset until RefreshPooledVolumesStats runs. On false, m_volumes holds just the
// members read before the failure.
bool VolumesList::PopulatePooledVolumesList()
{
    // Check states are saved by handle before the clear, so a member still in the pool keeps its
    // tick and a new one starts with VolumeInfo's default.
    std::map<void*, bool> wasChecked;
    for (const VolumeInfo& info : m_volumes)
        wasChecked[info.handle] = info.checked;
    m_volumes.clear();
    VP::PoolMembers members(m_pool);
    for (void* member : members) {
        VolumeInfo info;
        info.handle = member;
        if (const auto known = wasChecked.find(member); known != wasChecked.end())
            info.checked = known->second;
        if (!VP::svc_GetVolumePriority(member, info.priority)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the priority of volume %p", member);
            return false;
        }
        m_volumes.push_back(info);
    }
    // The loop ends the same way at the last member and at a failed step, so only this test tells
    // a complete list from a cut-off one.
    if (members.Failed()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the volume after volume %p in pool %p",
               members.FailedAfter(), m_pool);
        return false;
    }
    return true;
}

// Updates the entries of m_volumes in place and leaves the rows alone. It stops at the first
// failure, with earlier members already updated and later ones still holding their former values.
bool VolumesList::RefreshPooledVolumesStats()
{
    for (VolumeInfo& info : m_volumes) {
        if (!VP::svc_GetVolumeName(info.handle, info.name)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the name for volume %p", info.handle);
            return false;
        }
        unsigned long long total = 0, used = 0;
        if (!VP::svc_GetVolumeStats(info.handle, &total, &used, &info.status)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the stats for volume %p", info.handle);
            return false;
        }
        // The subtraction below is unsigned: a used value one above the total would give an
        // enormous free space instead of -1.
        if (total < used) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
                   "Used space %llu on volume %p is more that the total space %llu", used, info.handle,
                   total);
            return false;
        }
        info.total = total;
        info.free = total - used;
        // A total of 0 would give 0/0, a NaN that the comparator cannot order. Otherwise 50 used
        // of 200 gives 25.0.
        info.usedPercent = total == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(total) * 100.0;
    }
    return true;
}

// Rebuilds all rows from m_volumes. The old rows go first, so a false return leaves the list empty
// or partly filled, and the callers here then put up the error row.
bool VolumesList::DisplayPooledVolumes()
{
    DeleteAllItems();
    if (!RefreshPooledVolumesStats()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to refresh the stats of the pooled volumes");
        return false;
    }
    // Figures must be fresh by now, as the comparator reads them. The sort works on a vector
    // because it needs random access; assigning it back puts m_volumes in row order, and members
    // equal in the sort column keep their earlier order.
    std::vector<VolumeInfo> sorted(m_volumes.begin(), m_volumes.end());
    std::stable_sort(sorted.begin(), sorted.end(), VolumesComparator{m_sortColumn, m_reversed});
    m_volumes.assign(sorted.begin(), sorted.end());
    for (const VolumeInfo& info : m_volumes) {
        AppendItem({wxVariant(info.name), wxVariant(wxString()), wxVariant(wxString()), wxVariant(wxString()),
                    wxVariant(wxString()), wxVariant(wxString())},
                   new VolumeData(info.handle));
        const unsigned row = GetItemCount() - 1;
        wxString colourText;
        if (!VP::svc_GetVolumeColour(info.handle, colourText)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the colour of volume %p", info.handle);
            return false;
        }
        // A member never given a colour keeps the list's own.
        wxColour colour;
        if (!colourText.empty() && !VP::Convert_wxString_To_wxColour(colourText, colour)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to convert the colour of volume %p to wxColour",
                   info.handle);
            return false;
        }
        if (colour.IsOk())
            SetItemTextColour(row, colour);
        SetVolumeItemStats(info, row);
        if (info.status == VP_MEMBER_ONLINE) {
            CheckItem(row, info.checked);
            continue;
        }
        // From here on the member is not online: its row is unticked and disabled, and red is set
        // after the member's own colour so that it wins.
        CheckItem(row, false);
        EnableItem(row, false);
        SetItemTextColour(row, *wxRED);
        wxString suggested;
        if (!VP::svc_GetVolumeSuggestedName(info.handle, suggested)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the suggested name of offline volume %p",
                   info.handle);
            return false;
        }
        SetItemText(row, 0, suggested);
    }
    return true;
}

void VolumesList::SetVolumeItemStats(const VolumeInfo& info, unsigned row)
{
    if (info.status == VP_MEMBER_ONLINE) {
        // The used space is worked back from the stored pair: a total of 100 with 30 free passes
        // 70.
        const auto texts = SizeColumnTexts(info.total, info.total - info.free);
        for (unsigned c = 0; c < 3; ++c)
            SetItemText(row, c + 1, texts[c]);
        SetItemText(row, 4, "OK");
    } else {
        for (unsigned c = 1; c <= 3; ++c)
            SetItemText(row, c, "N/A");
        bool known = false;
        const wxString status = MemberStatusText(info.status, &known);
        SetItemText(row, 4, known ? status : wxString("Missing"));
    }
    SetItemText(row, 5, wxString::Format("%u", info.priority));
}

// The row carries no VolumeData, so RowMember gives null for it; ShowsErrorRow recognises it by
// that.
void VolumesList::ShowErrorRow()
{
    DeleteAllItems();
    AppendItem({wxVariant(wxString(kErrorRowText)), wxVariant(wxString()), wxVariant(wxString()),
                wxVariant(wxString()), wxVariant(wxString()), wxVariant(wxString())});
    // No member behind it: nothing to toggle.
    EnableItem(0, false);
}

// An empty list is not an error row; the count is tested first, so row 0 is only read when it
// exists.
bool VolumesList::ShowsErrorRow() const
{
    return GetItemCount() == 1 && RowMember(0) == nullptr;
}

void* VolumesList::RowMember(unsigned row) const
{
    const auto* data = dynamic_cast<const VolumeData*>(GetItemData(row));
    return data != nullptr ? data->GetHandle() : nullptr;
}

// The pointer leads into m_volumes, so don't keep it across PopulatePooledVolumesList or
// DisplayPooledVolumes, which replace the contents.
VolumesList::VolumeInfo* VolumesList::Find(void* member)
{
    const auto at = std::find_if(m_volumes.begin(), m_volumes.end(),
                                 [member](const VolumeInfo& info) { return info.handle == member; });
    return at == m_volumes.end() ? nullptr : &*at;
}

const VolumesList::VolumeInfo* VolumesList::Find(void* member) const
{
    // Casting const away is sound because the other overload only searches, and the result is
    // const again.
    return const_cast<VolumesList*>(this)->Find(member);
}

// Rereads the members and rebuilds the rows, then reads the figures once more and brings each row
// in line with them. m_membersRead records only whether the members could be read, not whether
// they could be displayed.
bool VolumesList::RefreshVolumesStats()
{
    m_membersRead = PopulatePooledVolumesList();
    if (!m_membersRead) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the pool members and their properties");
        ShowErrorRow();
    } else if (!DisplayPooledVolumes()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to display the pooled volumes");
        ShowErrorRow();
    }
    if (!RefreshPooledVolumesStats()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to refresh the stats of the pooled volumes");
        return false;
    }
    // The error row has no member, so the lookup below would fail on it.
    if (ShowsErrorRow())
        return false;
    for (unsigned row = 0; row < GetItemCount(); ++row) {
        void* member = RowMember(row);
        const VolumeInfo* info = Find(member);
        if (info == nullptr) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to find the VolumeInfo structure for volume %p",
                   member);
            return false;
        }
        const bool online = info->status == VP_MEMBER_ONLINE;
        // Only online rows take the name; an offline row keeps the suggested name
        // DisplayPooledVolumes gave it.
        if (online && GetItemText(row, 0) != info->name)
            SetItemText(row, 0, info->name);
        SetVolumeItemStats(*info, row);
        // A member can drop out between the two reads. CheckedMembers goes by the rows, so a tick
        // left here would still count it.
        if (!online && IsChecked(row))
            CheckItem(row, false);
        EnableItem(row, online);
    }
    AsWindow()->Refresh();
    return true;
}

// Answers from the state kept in m_volumes, whereas CheckedMembers reads the rows. An unknown
// member counts as unchecked.
bool VolumesList::IsVolumeChecked(void* member) const
{
    const VolumeInfo* info = Find(member);
    return info != nullptr && info->checked;
}

// Sums the figures of the last refresh without asking the service again; with no members both come
// out 0.
void VolumesList::GetTotalStatsForAllVolumes(std::uint64_t& total, std::uint64_t& free) const
{
    total = free = 0;
    for (const VolumeInfo& info : m_volumes) {
        total += info.total;
        free += info.free;
    }
}

// The tick is copied to m_volumes because the rows are thrown away on each rebuild.
void VolumesList::OnToggleItem(unsigned row, bool checked)
{
    void* member = RowMember(row);
    if (member == nullptr)
        return; // the error row
    if (VolumeInfo* info = Find(member); info != nullptr)
        info->checked = checked;
    else
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
               "Unable to find the VolumeInfo struct for the toggled volume %p", member);
}

// Copies ticks from the rows to m_volumes, the opposite direction to DisplayPooledVolumes.
void VolumesList::RefreshVolumesCheckState()
{
    for (unsigned row = 0; row < GetItemCount(); ++row) {
        void* member = RowMember(row);
        if (member == nullptr)
            continue;
        if (VolumeInfo* info = Find(member); info != nullptr)
            info->checked = IsChecked(row);
        else
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to find the VolumeInfo structure for volume %p",
                   member);
    }
}

std::set<void*> VolumesList::CheckedMembers() const
{
    std::set<void*> checked;
    for (unsigned row = 0; row < GetItemCount(); ++row)
        if (void* member = RowMember(row); member != nullptr && IsChecked(row))
            checked.insert(member);
    return checked;
}

// The name column takes what the others leave. With Size 25, Status 40 and Priority 50 + 12 = 62
// wide in a client area of 800, it gets 800 - (120 + 300 + 124) = 256. Priority is subtracted
// twice but used once, so 62 stays spare.
void VolumesList::SetColumnsWidth()
{
    const auto width = [](const char* text) { return GetTextSize(text, nullptr).GetWidth(); };
    const int priority = width("Priority") + 12;
    const int status = width("Status");
    const int size = width("Size");
    const int name =
        std::max(AsWindow()->GetClientSize().GetWidth() - (3 * status + 12 * size + 2 * priority),
                 width("Pool Member     "));
    const std::vector<int> widths{name, 4 * size, 4 * size, 4 * size, 3 * status, priority};
    for (unsigned c = 0; c < widths.size(); ++c)
        SetColumnWidth(c, widths[c]);
    // OnIdle measures the margins against these widths, so this method has to run before stored
    // widths can be restored.
    m_setWidths = widths;
}

std::vector<int> VolumesList::GetColumnsWidth() const
{
    std::vector<int> widths;
    for (unsigned c = 0; c < GetColumnCount(); ++c)
        widths.push_back(GetColumnWidth(c));
    return widths;
}

// Only keeps the widths; OnIdle applies them later. An empty vector means nothing to restore.
void VolumesList::SetStoredColumnsWidth(const std::vector<int>& widths)
{
    m_storedWidths = widths;
}

void VolumesList::OnIdle(wxIdleEvent& event)
{
    event.Skip();
    // The view reports true widths only once it is on screen: a width read
    // adds the check-box column and a margin to column 0, the margin to the
    // others, which the stored widths hold too.
    if (m_storedWidths.empty() || !AsWindow()->IsShownOnScreen())
        return;
    // Shown is not laid out: GTK reads a column it has not laid out yet as
    // 0 wide, narrower than it was set, and the margins taken from such a
    // read would widen every stored width by the column's set width.
    for (unsigned c = 0; c < m_storedWidths.size() && c < m_setWidths.size(); ++c)
        if (GetColumnWidth(c) < m_setWidths[c])
            return;
    // The margin is the width read minus the width set: set 100, read 108 and stored 150 gives
    // 142, which reads as 150 again. The floor of 1 keeps out zero and negative widths.
    for (unsigned c = 0; c < m_storedWidths.size() && c < m_setWidths.size(); ++c)
        SetColumnWidth(c, std::max(1, m_storedWidths[c] - (GetColumnWidth(c) - m_setWidths[c])));
    // Makes the restore happen once; otherwise each idle event would undo the user's own resizing.
    m_storedWidths.clear();
}

// Focus events don't travel up to parents by themselves, so a copy is queued for the panel, and
// Skip lets the control do its own focus handling.
void VolumesList::OnSetFocus(wxFocusEvent& event)
{
    if (::wxWindow* panel = AsWindow()->GetParent(); panel != nullptr)
        panel->GetEventHandler()->AddPendingEvent(event);
    event.Skip();
}

} // namespace VP_UI

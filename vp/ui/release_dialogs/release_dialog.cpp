// The release dialog.
#include "private/release_dialog.h"

#include <wx/button.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>

#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_pool_items.h"
#include "vplib/vp_service_contract.h"
#include "vpui/shell/item_helpers.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {

// Builds a dialog that lists the pool members holding a given folder and hands back the ones the
// user checks. The constructor lays out the controls and calls PopulateVolumesList, which fills
// the check list and, row for row, the vector of member handles. OnToggleItem then decides whether
// OK can be pressed, comparing the checked rows with the pool's full member count. OnOk turns
// checked rows back into handles, so the vector must keep the order and length of the list.
const wxString ReleaseDialog::ErrorMsg = wxS("Error showing pool members");

// clang-format off
wxBEGIN_EVENT_TABLE(ReleaseDialog, wxDialog)
    EVT_CHECKLISTBOX(wxID_ANY, ReleaseDialog::OnToggleItem)
    EVT_BUTTON(wxID_OK, ReleaseDialog::OnOk)
wxEND_EVENT_TABLE()
    // clang-format on

    ReleaseDialog::ReleaseDialog(wxWindow* parent, void* pool, const wxString& folder)
    : wxDialog(parent, wxID_ANY, wxS("Release Members"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      m_pool(pool), m_folder(folder)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->AddSpacer(nStandardPlatformMargin);
    sizer->Add(new wxStaticText(this, wxID_ANY, wxS("Pool members:")), 0, wxLEFT | wxRIGHT,
               nStandardPlatformMargin);
    sizer->AddSpacer(6);
    m_list = new wxCheckListBox(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxBORDER_THEME);
    // On failure the list is hidden, not deleted: m_list is still used below and in the event
    // handlers. Rows added before the failure stay in it but cannot be checked.
    if (PopulateVolumesList()) {
        sizer->Add(m_list, 1, wxEXPAND | wxLEFT | wxRIGHT, nStandardPlatformMargin);
    } else {
        m_list->Hide();
        sizer->Add(new wxStaticText(this, wxID_ANY, ErrorMsg), 1, wxEXPAND | wxALL, nStandardPlatformMargin);
    }
    m_list->SetToolTip(
        wxS("Select the check box next to each member you want to remove from the pool and move "
            "all its contents to other pool members."));

    wxStdDialogButtonSizer* buttons = CreateStdDialogButtonSizer(wxOK | wxCANCEL);
    // The button exists only after CreateStdDialogButtonSizer has run, so this lookup must follow
    // it.
    m_ok = FindWindow(wxID_OK);
    wxASSERT_MSG(m_ok != nullptr, "Error getting the ok button");
    sizer->AddSpacer(6);
    sizer->Add(buttons, 0, wxEXPAND);
    sizer->AddSpacer(6);

    // Fitting first gives the smallest size that holds the controls; each side is then raised to
    // 30% of the screen if smaller. On a 1920 x 1080 screen that is at least 576 x 324.
    SetSizerAndFit(sizer);
    wxSize size = GetSize();
    size.x = std::max(size.x, static_cast<int>(0.3 * wxSystemSettings::GetMetric(wxSYS_SCREEN_X)));
    size.y = std::max(size.y, static_cast<int>(0.3 * wxSystemSettings::GetMetric(wxSYS_SCREEN_Y)));
    SetSize(size);
    CenterWindowOnScreen(this);

    if (m_ok != nullptr)
        m_ok->Disable();
    // This is the count of the whole pool, not of the rows: members left out of the list still
    // count as staying.
    if (!VP::svc_GetNumberOfMembersInPool(m_pool, m_memberCount)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the number of members in pool %p", m_pool);
        m_memberCount = 0;
    }
}

// Returns false as soon as one query fails, so that a partial list is never offered as the full
// one. Members that are offline, on the network or without the folder are skipped without an
// error.
bool ReleaseDialog::PopulateVolumesList()
{
    m_list->Clear();
    m_listed.clear();
    std::vector<void*> members;
    if (!GetMembersByPriority(m_pool, members))
        return false;
    for (void* member : members) {
        wxString mount;
        if (!VP::svc_GetVolumeMountPoint(member, mount)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get volume %p mount point", member);
            return false;
        }
        if (mount.empty())
            continue; // offline
        unsigned type = 0;
        if (!VP::svc_GetVolumeType(member, type)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get volume %p type", member);
            return false;
        }
        if (type == VP_MEMBER_TYPE_NETWORK)
            continue;
        bool present = false;
        if (!VP::svc_IsItemOnVolume(member, m_folder, present, nullptr, m_pool)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to determine if the emptied folder is on volume %p",
                   member);
            return false;
        }
        if (!present)
            continue;
        wxString name;
        if (!VP::svc_GetVolumeName(member, name)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the name of the current volume");
            return false;
        }
        // Both appends come after the last check that can skip or fail, which keeps row n of the
        // list equal to entry n of m_listed.
        m_listed.push_back(member);
        m_list->Append(name);
    }
    return true;
}

// Counts afresh on each click. With three members and two rows, checking both gives 2 < 3 and
// enables OK; with two members it gives 2 < 2 and disables it.
void ReleaseDialog::OnToggleItem(wxCommandEvent& /*event*/)
{
    unsigned checked = 0;
    for (unsigned row = 0; row < m_list->GetCount(); ++row)
        if (m_list->IsChecked(row))
            ++checked;
    // Releasing every member of the pool is never offered; an unknown count
    // (0) offers nothing.
    m_ok->Enable(checked >= 1 && checked < m_memberCount);
}

void ReleaseDialog::OnOk(wxCommandEvent& /*event*/)
{
    m_chosen.clear();
    for (unsigned row = 0; row < m_list->GetCount() && row < m_listed.size(); ++row)
        if (m_list->IsChecked(row))
            m_chosen.insert(m_listed[row]);
    // A modal dialog is only ended here, so the code that called ShowModal can still read the
    // chosen members. A modeless one is hidden at once because Destroy may delete it later.
    if (IsModal()) {
        EndModal(wxID_OK);
    } else {
        Hide();
        Destroy();
    }
}

} // namespace VP_UI

// The dialog that chooses the members to release from a pool: the pool's
// online, local members holding a given folder, each with a check box, in
// priority order (members of equal priority in the pool's member order).
// OK only while at least one member and not every member of the pool is
// checked; the dialog itself changes nothing.
#pragma once

#include <wx/checklst.h>
#include <wx/dialog.h>

#include <set>
#include <vector>

namespace VP_UI {

class ReleaseDialog : public wxDialog {
  public:
    static const wxString ErrorMsg;

    // `folder`: the pool path whose presence puts a member into the list
    // (the pool's mount point lists every online local member).
    ReleaseDialog(wxWindow* parent, void* pool, const wxString& folder);

    // The members checked when OK ended the dialog; empty otherwise.
    const std::set<void*>& GetChosenMembers() const { return m_chosen; }
    wxCheckListBox* GetMembersList() const { return m_list; }

  private:
    bool PopulateVolumesList();
    void OnToggleItem(wxCommandEvent& event);
    void OnOk(wxCommandEvent& event);

    std::set<void*> m_chosen;
    void* m_pool;
    unsigned m_memberCount = 0;
    wxString m_folder;
    wxCheckListBox* m_list = nullptr;
    wxWindow* m_ok = nullptr;
    std::vector<void*> m_listed;

    wxDECLARE_EVENT_TABLE();
};

} // namespace VP_UI

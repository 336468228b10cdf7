// The dialog that asks to which member the selected explorer items go: the
// pool's mounted members in priority order (members of equal priority in
// the pool's member order), without the one holding the items; a member
// being released is shown grey and cannot be chosen.
#pragma once

#include <wx/dialog.h>
#include <wx/listctrl.h>

#include <map>

namespace VP_UI {

class MoveToDialog : public wxDialog {
  public:
    static const char* const ErrorMsg;

    // `excluded`: the member holding the items, or null.
    MoveToDialog(wxWindow* parent, void* pool, void* excluded);

    // The member chosen with OK; null until then (or for no selection).
    void* GetTargetMember() const { return m_target; }
    wxListCtrl* GetVolumesList() const { return m_list; }

  private:
    bool PopulateVolumesList();
    void SetVolumesListSize();
    void OnSelectItem(wxListEvent& event);
    void OnDeselectItem(wxListEvent& event);
    void OnOk(wxCommandEvent& event);
    void OnActivateItem(wxListEvent& event);
    void OnCharHook(wxKeyEvent& event);
    bool ChooseRow(long row);
    void EndWithOk();

    void* m_target = nullptr;
    void* m_pool;
    void* m_excluded;
    wxListCtrl* m_list = nullptr;
    wxWindow* m_ok = nullptr;
    std::map<long, void*> m_rows;

    wxDECLARE_EVENT_TABLE();
};

} // namespace VP_UI

// Which system services start only after the pool service: the services the
// service reports, ticked when they depend on it. When the service cannot
// tell (as on Linux), an error text and a Close button. The caller saves
// with SaveChangedDependencies after OK.
#pragma once

#include <wx/dialog.h>

#include <map>

class wxCheckListBox;

namespace VP_UI {

inline constexpr int kServiceDependenciesDialogId = 6060;

class ServiceDependenciesDialog : public wxDialog {
  public:
    explicit ServiceDependenciesDialog(wxWindow* parent);

    void CheckDependentServices();
    // Every row whose tick differs from what was read goes to the service;
    // false when any call failed (the others are still made).
    bool SaveChangedDependencies();

    // Null in the error layout.
    wxCheckListBox* ServicesList() { return services_; }

  private:
    void OnOk(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void DoClose(int id);

    wxCheckListBox* services_ = nullptr;
    std::map<wxString, bool> dependencies_;

    wxDECLARE_EVENT_TABLE();
};

} // namespace VP_UI

// The ambiguity settings: which copy of a name found on several members a
// pool shows, and whether deleting or renaming it acts on every copy. The
// dialog shows and returns the choices; StoreAmbiguitySettings hands them
// to the service and the mounted pools.
#pragma once

#include <wx/dialog.h>

#include <cstdint>

class wxCheckBox;
class wxChoice;

namespace VP_UI {

inline constexpr int kAmbiguitySettingsDialogId = 6058;

class AmbiguitySettingsDialog : public wxDialog {
  public:
    explicit AmbiguitySettingsDialog(wxWindow* parent);

    static const wxString ShowLatestStr; // "Show last modified"
    static const wxString ShowFirstStr;  // "Show first"

    // VP_AMBIGUITY_RESOLUTION: 1 show first, 2 show last modified.
    std::uint32_t GetSelectedAmbiguityResolution() const;
    bool GetDeleteAllSetting() const;
    bool GetRenameAllSetting() const;

  private:
    void OnOk(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void DoCloseDialog(int id);

    wxChoice* resolution_ = nullptr;
    wxCheckBox* deleteAll_ = nullptr;
    wxCheckBox* renameAll_ = nullptr;

    wxDECLARE_EVENT_TABLE();
};

// The four service calls, in order, each made whatever the others answered;
// each failure is logged. True when all succeeded.
bool StoreAmbiguitySettings(const AmbiguitySettingsDialog& dialog);

} // namespace VP_UI

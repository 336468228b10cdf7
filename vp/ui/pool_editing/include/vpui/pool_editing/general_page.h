// The edit pool dialog's only page: the pool's name, the member list with
// each member's colour picture, size and priority, and the buttons that
// add, remove, recolour and reorder members. The hidden mount location
// follows the name. The buttons' and the list's events go up to the dialog.
#pragma once

#include <wx/panel.h>

class wxButton;
class wxListEvent;
class wxListView;
class wxTextCtrl;

namespace VP_UI {

inline constexpr int kPoolNameId = 6028;
inline constexpr int kMembersListId = 6029;
inline constexpr int kAddMemberId = 6030;
inline constexpr int kRemoveMemberId = 6031;
inline constexpr int kSetColourId = 6032;
inline constexpr int kEditPoolNotebookId = 6045;
inline constexpr int kPoolNameMaxLength = 32;

class GeneralPage : public wxPanel {
  public:
    static constexpr const char* DefaultPoolName = "My Pool";

    explicit GeneralPage(wxWindow* parent);
    void SetSelectedVolumesColumnsWidth();
    void SetToolTips();

    wxTextCtrl* MountLocation = nullptr; // hidden
    wxTextCtrl* Name = nullptr;
    wxListView* Members = nullptr;
    wxButton* Add = nullptr;
    wxButton* Remove = nullptr;
    wxButton* SetColour = nullptr;
    wxButton* Up = nullptr;
    wxButton* Down = nullptr;

  private:
    void OnPoolNameChanged(wxCommandEvent& event);
    void OnPoolNameCtrlKeyDown(wxKeyEvent& event);
    void OnVolumesListNavigation(wxNavigationKeyEvent& event);

    wxDECLARE_EVENT_TABLE();
};

} // namespace VP_UI

// A page for the edit pool dialog's notebook: the placement policy with its
// description, the members with their soft and optimization limits, the
// button for a member's file types and the secondary policy. It builds its
// controls, tool tips, column widths and focus rules; nothing fills it from
// a pool or reads it back, and no window of the application shows it yet.
#pragma once

#include <wx/gdicmn.h>
#include <wx/panel.h>

class wxBoxSizer;
class wxButton;
class wxChoice;
class wxListView;
class wxStaticLine;
class wxStaticText;
class wxTextCtrl;

namespace VP_UI {

inline constexpr int kStrategyPageId = 6044;
inline constexpr int kStrategyChoiceId = 6034;
inline constexpr int kStrategyVolumesListId = 6035;
inline constexpr int kStrategySoftLimitId = 6036;
inline constexpr int kStrategyFileTypesButtonId = 6038;

class StrategyPage : public wxPanel {
  public:
    static const wxString HarmonizeStr;
    static const wxString HarmonizeDesc;
    static const wxString SequentialStr;
    static const wxString SecondaryDesc;
    static const wxString awcSelectedVolumesColumnLabels[4];
    static const wxSize MembersListMinSize;

    // The integer is not used.
    StrategyPage(wxWindow* parent, int);

    void SetSelectedVolumesColumnsWidth();
    void SetToolTips();

    wxChoice* GetStrategyChoice() const { return strategy_; }
    wxStaticText* GetStrategyDescription() const { return description_; }
    wxChoice* GetSecondaryStrategyChoice() const { return secondary_; }
    wxTextCtrl* GetSoftLimitField() const { return softLimit_; }
    wxTextCtrl* GetOptimizationLimitField() const { return optimizationLimit_; }
    wxListView* GetVolumesList() const { return volumes_; }
    wxStaticText* GetSecondaryDescription() const { return secondaryDescription_; }
    wxButton* GetFileTypesButton() const { return fileTypes_; }

  private:
    void OnSelectedStrategyKeyDown(wxKeyEvent& event);
    void OnVolumesListNavigation(wxKeyEvent& event);

    wxChoice* strategy_ = nullptr;
    wxStaticText* description_ = nullptr;
    wxChoice* secondary_ = nullptr;
    wxTextCtrl* softLimit_ = nullptr;
    wxTextCtrl* optimizationLimit_ = nullptr;
    wxListView* volumes_ = nullptr;
    wxBoxSizer* mainSizer_ = nullptr;
    wxStaticLine* secondLine_ = nullptr;
    wxStaticText* secondaryLabel_ = nullptr;
    wxStaticText* secondaryDescription_ = nullptr;
    wxButton* fileTypes_ = nullptr;
};

} // namespace VP_UI

// The optimization summary: after the analysis the expected free space of
// every member, the estimate and Continue or Abort (or, with nothing to do,
// a short information); after the moves the free space before and after,
// start time, duration and Close. Its buttons answer the optimization
// dialog, its parent, which answers the engine's waiting thread.
#pragma once

#include <wx/arrstr.h>
#include <wx/datetime.h>
#include <wx/dialog.h>

#include <cstdint>

#include "private/summary_texts.h"

class wxListEvent;
class wxListView;
class wxStaticText;

namespace VP_UI {

class OptimizationDialog;

inline constexpr int kViewDetailedReportId = 5000;

class SummaryDialog : public wxDialog {
  public:
    // Builds the summary layout, or the information layout (and the user-log
    // line) for an analysis with both counts 0 or less.
    SummaryDialog(OptimizationDialog* parent, const wxString& title, bool analysis,
                  const wxString& reportPath, int files, int otherFiles, const OptimizedVolumes& members);

    // Sorts the members by the current column and lists them.
    void PopulateOptimizedVolumes();
    void SetOptimizedVolumesColumnsWidth();
    void SetEstimatedTime(const VP_OPT::SummaryInfo& summary);
    void SetStartTimeAndDurationTxt(const wxDateTime& start, std::uint64_t seconds);
    void ShowWarningMessages(const wxArrayString& warnings);

    // What the user sees (null in the information layout).
    wxListView* GetMembersList() const { return m_membersList; }
    wxListView* GetWarningsList() const { return m_warningsList; }
    wxStaticText* GetDurationLabel() const { return m_durationLabel; }
    wxStaticText* GetStartTimeLabel() const { return m_startTimeLabel; }

  private:
    void MakeSummaryLayout();
    void MakeNoOptimizationNeededLayout();
    void MultiLineInsertMessage(const wxString& warning, int width);

    void OnContinue(wxCommandEvent& event);
    void OnAbort(wxCommandEvent& event);
    void OnViewDetailedReport(wxCommandEvent& event);
    void OnOptimizedVolumesColumnClick(wxListEvent& event);
    void DoCloseDialog(int id);

    OptimizationDialog* m_parent;
    bool m_analysis;
    wxString m_reportPath;
    int m_files;
    int m_otherFiles;
    wxListView* m_membersList = nullptr;
    wxListView* m_warningsList = nullptr;
    wxStaticText* m_durationLabel = nullptr;
    wxStaticText* m_startTimeLabel = nullptr;
    OptimizedVolumes m_members;
    int m_sortColumn = kMemberColumn;
    bool m_reversed = false;
};

} // namespace VP_UI

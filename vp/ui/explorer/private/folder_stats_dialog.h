// "Folder Info": for one folder of a pool, how much of it each member holds,
// one row per online member with a copy (by priority, then the pool's
// member order), the figures growing while the members' walks report.
#pragma once

#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/timer.h>

#include <map>
#include <set>
#include <vector>

#include "private/folder_stats_gathering.h"

namespace VP_UI {

// Sent to the parent (processed at once) when a folder statistics dialog closes.
wxDECLARE_EVENT(ExplorerDialogClosedEvent, wxCommandEvent);

class FolderStatsDialog : public wxDialog {
  public:
    static constexpr const char* aColumnLabels[] = {"Pooled Volume", "Folders", "Files", "Size"};

    // Builds the rows and starts the walks; see Failure() before showing it.
    FolderStatsDialog(wxWindow* parent, void* pool, const wxString& folder);
    ~FolderStatsDialog() override;

    // The message to show when the dialog could not be built; empty when it was.
    const wxString& Failure() const { return m_failure; }
    wxListView* List() const { return m_list; }
    const FolderStatsGathering& Gathering() const { return m_gathering; }
    // Stops the walks, tells the parent and goes.
    void CloseDialog();

  private:
    struct Row {
        void* member;
        int row;
    };
    bool InsertVolumesIntoList(std::vector<std::pair<void*, std::string>>& copies);
    int CalculateAppropriateListWidth();
    void SetListColumnsWidth();
    void MarkChanged(void* member);
    void RepaintChangedRows();

    void OnCloseButton(wxCommandEvent& event);
    void OnCloseEvent(wxCloseEvent& event);
    void OnKeyDown(wxKeyEvent& event);

    void* m_pool;
    wxString m_folder;
    std::string m_relative; // below the pool's mount point
    wxListView* m_list = nullptr;
    std::map<void*, int> m_rows;
    std::set<void*> m_changed;
    wxTimer m_repaint;
    wxString m_failure;
    bool m_closing = false;
    FolderStatsGathering m_gathering; // last: its walks stop before the rest goes
};

// Opens the dialog modeless for a pool folder; null when it could not be
// built (the user was told, and the parent's closed event was sent).
FolderStatsDialog* ShowFolderStats(wxWindow* parent, void* pool, const wxString& folder);

} // namespace VP_UI

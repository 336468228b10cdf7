// The explorer's members panel: one row per pool member with a check box
// that decides whether the explorer shows the member's items, the member's
// size, use, free space, status and priority. The explorer's set of shown
// members always equals the checked rows.
#pragma once

#include <wx/panel.h>

#include <cstdint>
#include <list>
#include <set>
#include <vector>

#include "vpui/controls/checked_list_ctrl.h"

namespace VP_UI {

// What the members panel asks of the explorer around it.
class MembersPanelHost {
  public:
    virtual ~MembersPanelHost() = default;
    // The shown members changed: list the folders again.
    virtual void RefreshDisplayedFiles() = 0;
    // The members list took the focus: no file command applies.
    virtual void OnVolumesPanelSelected() = 0;
};

class VolumesList : public CheckedListCtrl {
  public:
    static constexpr int kVolumesListId = 6050;
    static constexpr const char* aColumnLabels[] = {"Pool Member", "Size",   "Used %",
                                                    "Free",        "Status", "Priority"};
    static constexpr const char* kErrorRowText = "Error displaying pool members";

    struct VolumeInfo {
        void* handle = nullptr;
        unsigned priority = 0;
        wxString name;
        bool checked = true;
        std::uint64_t total = 0;
        std::uint64_t free = 0;
        double usedPercent = 0;
        unsigned status = 0;
    };
    // A member row's member.
    class VolumeData : public wxClientData {
      public:
        explicit VolumeData(void* member) : m_member(member) {}
        void* GetHandle() const { return m_member; }

      private:
        void* m_member;
    };
    // Whether record a goes before record b by `column` (reversed: the other way).
    struct VolumesComparator {
        int column;
        bool reversed;
        bool operator()(const VolumeInfo& a, const VolumeInfo& b) const;
    };

    VolumesList(::wxWindow* parent, void* pool);

    // Re-reads the members and their figures; false when they could not be
    // shown (the error row then stands) or the figures could not be read.
    bool RefreshVolumesStats();
    bool IsVolumeChecked(void* member) const;
    void GetTotalStatsForAllVolumes(std::uint64_t& total, std::uint64_t& free) const;
    void OnToggleItem(unsigned row, bool checked);
    void RefreshVolumesCheckState();
    // The checked rows' members.
    std::set<void*> CheckedMembers() const;
    void SetColumnsWidth();
    std::vector<int> GetColumnsWidth() const;
    // Sets the widths as GetColumnsWidth reports them, once the list is on screen.
    void SetStoredColumnsWidth(const std::vector<int>& widths);
    // The member of a row; null for the error row.
    void* RowMember(unsigned row) const;
    bool ShowsErrorRow() const;
    // Whether the last refresh could read the pool's members.
    bool MembersRead() const { return m_membersRead; }

  private:
    bool PopulatePooledVolumesList();
    bool RefreshPooledVolumesStats();
    bool DisplayPooledVolumes();
    void SetVolumeItemStats(const VolumeInfo& info, unsigned row);
    void ShowErrorRow();
    VolumeInfo* Find(void* member);
    const VolumeInfo* Find(void* member) const;
    void OnSetFocus(wxFocusEvent& event);
    void OnIdle(wxIdleEvent& event);

    void* m_pool;
    std::list<VolumeInfo> m_volumes; // in the order of the rows
    int m_sortColumn = 5;
    bool m_reversed = false;
    bool m_membersRead = true;
    std::vector<int> m_setWidths;    // the widths set by SetColumnsWidth
    std::vector<int> m_storedWidths; // read from the settings, applied once on screen
};

class VolumesPanel : public wxPanel {
  public:
    VolumesPanel(wxWindow* parent, MembersPanelHost& host, void* pool, std::set<void*>* shown);

    bool RefreshVolumesStats();
    void SyncSelectedVolumesListContents();
    bool IsVolumeChecked(void* member) const { return m_list->IsVolumeChecked(member); }
    void GetTotalStatsForAllVolumes(std::uint64_t& total, std::uint64_t& free) const
    {
        m_list->GetTotalStatsForAllVolumes(total, free);
    }
    int CalcPanelHeight() const;
    void SetVolumesListColumnsWidth() { m_list->SetColumnsWidth(); }
    std::vector<int> GetVolumesListColumnsWidth() const { return m_list->GetColumnsWidth(); }
    std::vector<int> GetFirstFourColumnsWidths() const;
    int GetVolumesListColumnsCount() const { return static_cast<int>(m_list->GetColumnCount()); }
    void SetStoredVolumesListColumnsWidth(const std::vector<int>& widths)
    {
        m_list->SetStoredColumnsWidth(widths);
    }
    VolumesList* List() const { return m_list; }

  private:
    void OnCheckItem(CheckedListEvent& event);
    void OnUncheckItem(CheckedListEvent& event);
    void OnItemActivated(CheckedListEvent& event);
    void OnSetFocus(wxFocusEvent& event);

    MembersPanelHost& m_host;
    VolumesList* m_list = nullptr;
    void* m_pool;
    std::set<void*>* m_shown;
};

} // namespace VP_UI

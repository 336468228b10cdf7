// A pool's explorer window: the folder tree and content list above, the
// members panel below, the Usage, Move To and Delete tools, and a status
// bar with the pool's name, status and space under the member columns.
// The window's geometry is kept in "explore_position.bin" between sessions.
#pragma once

#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/splitter.h>

#include <memory>
#include <set>
#include <vector>

#include "vpui/explorer/explore_panel.h"
#include "vpui/explorer/explorer_toolbar.h"
#include "vpui/explorer/pool_status_bar.h"
#include "vpui/explorer/volumes_panel.h"

namespace VP_UI {

// What the explorer asks of the main window: its pool list and every open
// explorer refreshed (the window repainted after them), a pool's
// optimization dialogs closed.
class ExplorerOwner {
  public:
    virtual ~ExplorerOwner() = default;
    virtual void RefreshPoolList() = 0;
    virtual void RefreshAllExplorers() = 0;
    virtual void CloseOpenOptimizationDialogs(const wxString& poolName) = 0;
};

class PoolExplorerFrame;

class PoolExplorerPanel : public wxPanel, public ExplorerHost, public MembersPanelHost {
  public:
    PoolExplorerPanel(PoolExplorerFrame* frame, void* pool);

    void* GetHandleToExploredPool() const { return m_pool; }
    PoolExplorerFrame* GetParentWindow() const { return m_frame; }
    void SetExplorerSize(int width, int height) { m_size = wxSize(width, height); }
    void ConnectFocusEventHandlers();

    // ExplorerHost: the selection sets the tools.
    void OnItemSelected(bool singleFolder) override;
    void OnNoItemSelected() override;
    void OnFolderStatsSelected() override;
    void OnMoveToSelected() override;
    void OnDeleteSelected() override;
    // MembersPanelHost.
    void RefreshDisplayedFiles() override;
    void OnVolumesPanelSelected() override { OnNoItemSelected(); }

    void RefreshPoolMembersStats();
    void RefreshPoolStats();
    void ResizePoolStatsIfNeeded();
    void RefreshExplorersAndPoolList();
    // The one member holding every path (null when several hold them); false
    // when the members or the items could not be looked at.
    bool DetermineParentVolumeOfItems(const wxArrayString& paths, void*& member) const;
    bool DeleteSelectedItems();
    bool MoveSelectedItemsToVolume(void* target);
    void SetSplitterPosition();
    // The members pane's sash at `position`, kept where both panes show; the
    // members pane keeps the height this gives it through later size changes.
    void SetMembersSash(int position);
    // The tree and the list each keep a share of the explore panel's width.
    void KeepExploreShares();
    void OnKeyDown(wxKeyEvent& event);

    ExplorePanel* Explore() const { return m_explore; }
    VolumesPanel* Members() const { return m_members; }
    wxSplitterWindow* Splitter() const { return m_splitter; }
    const std::set<void*>& ShownMembers() const { return m_shown; }

  private:
    // A selection on a member being released, or a target being released,
    // cannot be moved; the user is told why.
    bool SelectionLiesOnReleasedMember(const wxArrayString& paths) const;
    void QueueDialogClosed();
    void OnExplorerDialogClosed(wxCommandEvent& event);
    void OnOptimizationDialogClosed(wxCommandEvent& event);
    void OnIdle(wxIdleEvent& event);
    void OnResize(wxSizeEvent& event);
    void KeepMembersHeight();

    PoolExplorerFrame* m_frame;
    void* m_pool;
    wxSplitterWindow* m_splitter = nullptr;
    ExplorePanel* m_explore = nullptr;
    VolumesPanel* m_members = nullptr;
    wxSize m_size;
    // The members pane's height, which size changes leave as it is; and the
    // sash it was set at with the frame's height then: at that height again
    // (the toolkit may lay the window out before it knows the window
    // manager's frame) the height is taken from it anew.
    int m_membersHeight = 0;
    int m_membersLeast = 0; // its own height, as it was built
    bool m_dragged = false; // the user is dragging the sash
    int m_setSash = -1;
    int m_setFrameHeight = 0;
    std::set<void*> m_shown;
    std::vector<int> m_statusWidths;

    friend class PoolExplorerFrame;
};

class PoolExplorerFrame : public wxFrame, public ExplorerCommands {
  public:
    static constexpr int kExplorerFrameId = 6046;

    // Builds the window and shows it.
    PoolExplorerFrame(wxWindow* parent, void* pool, std::shared_ptr<ExplorerOwner> owner);

    void* GetHandleOfExploredPool() const { return m_pool; }
    void SetExplorerTitle();
    // Refreshes as the F5 key does.
    void RefreshPoolExplorer();
    void RefreshPoolStats(int statusType, const wxString& poolName, std::uint64_t total, std::uint64_t free);
    void ResizePoolStats(const std::vector<int>& widths);
    // ExplorerCommands: the tools and their keys.
    void OnDelete() override;
    void OnMove() override;
    void OnStatistics() override;
    bool SaveSettingsToFile();
    bool GetStoredSettingsFromFile();

    ExplorerToolBar* Tools() const { return m_toolbar; }
    PoolStatusBar* StatusBar() const { return m_statusBar; }
    PoolExplorerPanel* Panel() const { return m_panel; }
    ExplorerOwner& Owner() const { return *m_owner; }

  private:
    // Wider when the content list's columns do not fit (within the screen).
    void GrowToShowTheColumns();
    // The pool is being optimized: asks whether to stop it; false when the
    // user cancelled.
    bool AskAboutOptimization();
    // Notes the window's place and size while it is neither maximized nor
    // iconized: what a maximized window saves as its normal place.
    void OnPlaceChanged();
    wxRect NormalRect() const;
    // The least size asked again where the toolkit changed it.
    void KeepLeastSize();

    void* m_pool;
    // The normal window's last two places: the window manager may tell the
    // maximized size before it tells that the window is maximized.
    wxRect m_normal, m_normalBefore;
    wxSize m_leastSize;
    std::shared_ptr<ExplorerOwner> m_owner;
    ExplorerToolBar* m_toolbar = nullptr;
    PoolStatusBar* m_statusBar = nullptr;
    PoolExplorerPanel* m_panel = nullptr;
};

} // namespace VP_UI

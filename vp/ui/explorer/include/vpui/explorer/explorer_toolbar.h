// The explorer window's toolbar: Usage, Move To and Delete. Clicks go to the
// window's commands; the enabled state, set by the explorer as the selection
// changes, also gates the commands' keys.
#pragma once

#include <wx/bitmap.h>
#include <wx/toolbar.h>

#include "vpui/shell/click_tooltips.h"

namespace VP_UI {

// What the toolbar's clicks reach: the explorer window.
class ExplorerCommands {
  public:
    virtual ~ExplorerCommands() = default;
    virtual void OnStatistics() = 0;
    virtual void OnMove() = 0;
    virtual void OnDelete() = 0;
};

class ExplorerToolBar : public wxToolBar {
  public:
    enum : int { kUsageToolId = 6051, kMoveToolId = 6052, kDeleteToolId = 6053 };
    static constexpr const char* aButtonLabels[] = {"U&sage...", "&Move To...", "Delete"};
    static constexpr const char* aButtonTooltips[] = {
        "View the distribution of a selected folder's content or the whole pool's content among the pool "
        "members.",
        "Move the selected item(s) to another volume member.",
        "Delete the selected item(s) from the volume pool."};

    ExplorerToolBar(wxWindow* frame, ExplorerCommands& commands);
    void CreateTools();

    void EnableStatisticsButton() { EnableButton(0); }
    void EnableMoveButton() { EnableButton(1); }
    void EnableDeleteButton() { EnableButton(2); }
    void DisableStatisticsButton() { EnableTool(kUsageToolId, false); }
    void DisableMoveButton() { EnableTool(kMoveToolId, false); }
    void DisableDeleteButton() { EnableTool(kDeleteToolId, false); }
    bool StatisticsButtonIsEnabled() const { return GetToolEnabled(kUsageToolId); }
    bool MoveButtonIsEnabled() const { return GetToolEnabled(kMoveToolId); }
    bool DeleteButtonIsEnabled() const { return GetToolEnabled(kDeleteToolId); }

  private:
    void EnableButton(int position);
    void OnTool(wxCommandEvent& event);

    ExplorerCommands& m_commands;
    wxBitmap m_bitmaps[3];
    // No tooltip shows under the pointer after a click.
    ToolTipsAfterClick m_tips{*this};
};

} // namespace VP_UI

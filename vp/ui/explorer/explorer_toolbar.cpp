// The explorer toolbar's tools and their clicks.
#include "vpui/explorer/explorer_toolbar.h"

#include "vpui/shell/ui_resources.h"

namespace VP_UI {

namespace {
// Ties three toolbar positions to tool ids and passes clicks on to ExplorerCommands. The labels,
// tooltips and bitmaps are indexed by the same position, so all four tables must keep one order.
// m_tips is told when a button is enabled, entered or clicked.
constexpr int kToolIds[] = {ExplorerToolBar::kUsageToolId, ExplorerToolBar::kMoveToolId,
                            ExplorerToolBar::kDeleteToolId};
}

ExplorerToolBar::ExplorerToolBar(wxWindow* frame, ExplorerCommands& commands)
    : wxToolBar(frame, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                wxTB_HORIZONTAL | wxTB_NODIVIDER | wxBORDER_NONE | wxTB_TEXT),
      m_commands(commands), m_bitmaps{wxBitmap(g_resources.explorerUsage), wxBitmap(g_resources.explorerMove),
                                      wxBitmap(g_resources.explorerDelete)}
{
    for (int id : kToolIds)
        Bind(wxEVT_MENU, &ExplorerToolBar::OnTool, this, id);
    // For this event GetInt holds the tool id, or -1 when the pointer has left the tools. Skip
    // lets other handlers see it too.
    Bind(wxEVT_TOOL_ENTER, [this](wxCommandEvent& event) {
        m_tips.Entered(event.GetInt());
        event.Skip();
    });
}

void ExplorerToolBar::CreateTools()
{
    SetToolBitmapSize(wxSize(48, 48));
    for (int position = 0; position < 3; ++position)
        AddTool(kToolIds[position], aButtonLabels[position], m_bitmaps[position], wxNullBitmap, wxITEM_NORMAL,
                aButtonTooltips[position], wxEmptyString);
    // Added tools don't appear until the bar is realized.
    Realize();
}

// Takes a position from 0 to 2, not a tool id.
void ExplorerToolBar::EnableButton(int position)
{
    EnableTool(kToolIds[position], true);
    m_tips.Set(kToolIds[position], aButtonTooltips[position]);
}

void ExplorerToolBar::OnTool(wxCommandEvent& event)
{
    m_tips.Clicked(event.GetId());
    switch (event.GetId()) {
    case kUsageToolId:
        m_commands.OnStatistics();
        break;
    case kMoveToolId:
        m_commands.OnMove();
        break;
    case kDeleteToolId:
        m_commands.OnDelete();
        break;
    }
}

} // namespace VP_UI

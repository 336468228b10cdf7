// The main toolbar's tools and their batched changes.
#include "vpui/main_window/main_window_toolbar.h"

#include <array>

#include "vpui/shell/ui_resources.h"

namespace VP_UI {

// Builds the main toolbar and keeps its tools' pictures, labels, states and tooltips. Clicks and
// pointer moves are first told to m_tips and then passed on, so the frame still gets the commands.
// Changes made between BeginToolbarChange and EndToolbarChange share one Realize, counted by
// m_changes. The labels stand in the order of the tool ids, starting at kNew.
const wxString MainWindowToolBar::aButtonLabels[kToolCount] = {"&New...",    "&Edit...",     "&Delete",
                                                               "&Mount",     "Exp&lore...",  "&Import...",
                                                               "E&xport...", "&Settings...", "&Help..."};
const wxString MainWindowToolBar::kDismountLabel = "Dis&mount";

MainWindowToolBar::MainWindowToolBar(wxWindow* frame)
    // wxTB_TEXT: GTK shows no labels without it.
    : wxToolBar(frame, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                wxTB_HORIZONTAL | wxTB_NODIVIDER | wxBORDER_NONE | wxTB_TEXT),
      m_mountBitmap(g_resources.mainMount), m_dismountBitmap(g_resources.mainUnmount)
{
    Bind(wxEVT_TOOL, &MainWindowToolBar::OnToolClicked, this);
    Bind(wxEVT_TOOL_ENTER, &MainWindowToolBar::OnToolEnter, this);
}

void MainWindowToolBar::OnToolClicked(wxCommandEvent& event)
{
    m_tips.Clicked(event.GetId());
    event.Skip(); // the frame carries the command out
}

void MainWindowToolBar::OnToolEnter(wxCommandEvent& event)
{
    // For this event the tool's id is in the int value; the event's own id is the toolbar's.
    m_tips.Entered(event.GetInt());
    event.Skip();
}

void MainWindowToolBar::CreateTools()
{
    const std::array<const wxImage*, kToolCount> images = {
        &g_resources.mainNew,    &g_resources.mainEdit,     &g_resources.mainDelete,
        &g_resources.mainMount,  &g_resources.mainExplore,  &g_resources.mainImport,
        &g_resources.mainExport, &g_resources.mainSettings, &g_resources.mainHelp};
    SetToolBitmapSize(wxSize(48, 48));
    // Ids, labels and images run in step: k = 3 gives kMount, "&Mount" and the mount picture. A
    // new tool needs its place in all three.
    for (int k = 0; k < kToolCount; ++k)
        AddTool(kNew + k, aButtonLabels[k], wxBitmap(*images[k]), wxEmptyString, wxITEM_NORMAL);
    if (m_changes <= 0)
        Realize();
}

void MainWindowToolBar::BeginToolbarChange()
{
    ++m_changes;
}

void MainWindowToolBar::EndToolbarChange()
{
    // Batches may nest, and only the outermost end lays the tools out. Each end needs its begin,
    // or the count goes below zero.
    if (--m_changes == 0)
        Realize();
}

bool MainWindowToolBar::ButtonIsEnabled(ToolId tool) const
{
    return GetToolEnabled(tool);
}

void MainWindowToolBar::SetButtonEnabledState(ToolId tool, bool enabled)
{
    EnableTool(tool, enabled);
}

void MainWindowToolBar::SetButtonToolTip(ToolId tool, const wxString& text)
{
    // Inside a batch the layout is left to EndToolbarChange.
    if (m_tips.Set(tool, text) && m_changes <= 0)
        Realize();
}

wxString MainWindowToolBar::ButtonToolTip(ToolId tool) const
{
    return GetToolShortHelp(tool);
}

void MainWindowToolBar::SetMountButton()
{
    SetMountButton(m_mountBitmap, aButtonLabels[kMount - kNew]);
}

void MainWindowToolBar::SetUnmountButton()
{
    SetMountButton(m_dismountBitmap, kDismountLabel);
}

bool MainWindowToolBar::MountButtonIsInMountState() const
{
    // The label is the only record of the face, so it must be changed through SetMountButton or
    // SetUnmountButton. A missing tool counts as not in the mount state.
    const wxToolBarToolBase* tool = FindById(kMount);
    return tool != nullptr && tool->GetLabel() == aButtonLabels[kMount - kNew];
}

void MainWindowToolBar::SetMountButton(const wxBitmap& bitmap, const wxString& label)
{
    // Does not call Realize; the frame's OnPoolSelected follows it with a batch whose end does.
    SetToolNormalBitmap(kMount, bitmap);
    if (wxToolBarToolBase* tool = FindById(kMount))
        tool->SetLabel(label);
}

} // namespace VP_UI

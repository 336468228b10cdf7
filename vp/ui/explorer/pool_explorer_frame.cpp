// The explorer window: its build, title, status figures, the tools'
// commands with their checks, and the explorer settings file.
#include <wx/display.h>
#include <wx/filename.h>
#include <wx/settings.h>
#include <wx/sizer.h>

#include <algorithm>
#include <optional>

#include "private/explorer_settings.h"
#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_service_contract.h"
#include "vplib/vp_text_forms.h"
#include "vpui/explorer/pool_explorer_frame.h"
#include "vpui/pool_list/pool_list_texts.h"
#include "vpui/shell/message_boxes.h"
#include "vpui/shell/ui_resources.h"
#include "vpui/shell/window_helpers.h"
#include "vpui/shell/window_place.h"

namespace VP_UI {

PoolExplorerFrame::PoolExplorerFrame(wxWindow* parent, void* pool, std::shared_ptr<ExplorerOwner> owner)
    : wxFrame(parent, kExplorerFrameId, wxEmptyString), m_pool(pool), m_owner(std::move(owner))
{
    SetExplorerTitle();
    m_toolbar = new ExplorerToolBar(this, *this);
    SetToolBar(m_toolbar);
    m_toolbar->CreateTools();
    m_statusBar = new PoolStatusBar(this);
    m_panel = new PoolExplorerPanel(this, pool);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_panel, 1, wxEXPAND);
    sizer->Add(m_statusBar, 0, wxEXPAND);
    SetSizer(sizer);
    m_panel->RefreshPoolStats();
    SetIcons(WindowIcons(ResourcesFolder()));
    SetSize(wxSystemSettings::GetMetric(wxSYS_SCREEN_X) / 2, wxSystemSettings::GetMetric(wxSYS_SCREEN_Y) / 2);
    Layout();

    // The members pane at its height below the explore pane.
    m_panel->SetMembersSash(m_panel->Splitter()->GetClientSize().GetHeight());
    ExplorePanel* explore = m_panel->Explore();
    const int third = explore->GetClientSize().GetWidth() / 3;
    explore->SetSashPosition(third);
    explore->SetMinimumPaneSize(third);
    explore->SetContentPanelColumnsWidth();
    GrowToShowTheColumns();
    m_panel->Members()->SetVolumesListColumnsWidth();
    m_panel->ResizePoolStatsIfNeeded();

    const bool stored = wxFileExists(VP::GetExplorerPositionFilePathAsWxString());
    const bool restored = stored && GetStoredSettingsFromFile();
    if (stored && !restored)
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the stored settings for the pool explorer");
    // Without stored settings it is centred, not left to the window manager's corner.
    PlaceTopLevelWindow(this, {restored ? std::optional<wxPoint>(GetPosition()) : std::nullopt, nullptr});

    Show();
    const wxSize size = m_panel->GetSize();
    m_panel->SetExplorerSize(size.GetWidth(), size.GetHeight());
    m_panel->ConnectFocusEventHandlers();
    // The listing selected the root on its own; the user has chosen nothing yet.
    m_panel->OnNoItemSelected();

    // Never more than the work area: a window manager keeps a window at least
    // as large as it asks.
    const wxSize tool = m_toolbar->GetToolSize();
    m_leastSize = FitInWorkArea(this, wxSize(5 * tool.GetWidth() + 10,
                                             2 * (tool.GetHeight() + m_panel->Members()->CalcPanelHeight())));
    SetMinSize(m_leastSize);
    m_panel->Bind(wxEVT_SIZE, &PoolExplorerPanel::OnResize, m_panel);
    m_normal = m_normalBefore = GetRect();
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        KeepLeastSize();
        OnPlaceChanged();
    });
    Bind(wxEVT_MOVE, [this](wxMoveEvent& event) {
        event.Skip();
        OnPlaceChanged();
    });
}

void PoolExplorerFrame::KeepLeastSize()
{
    // As it learns the window manager's frame, the toolkit takes a least
    // size equal to the window's size for one meant to keep the client's
    // size, and grows it by the frame: a window left at its least size then
    // opened larger at the next start, and could no longer be made as small.
    if (GetMinSize() != m_leastSize)
        SetMinSize(m_leastSize);
}

void PoolExplorerFrame::OnPlaceChanged()
{
    if (!IsShown() || IsMaximized() || IsIconized() || GetRect() == m_normal)
        return;
    m_normalBefore = m_normal;
    m_normal = GetRect();
}

wxRect PoolExplorerFrame::NormalRect() const
{
    if (!IsMaximized())
        return GetRect();
    // The maximized size noted before the window was known maximized.
    return m_normal == GetRect() ? m_normalBefore : m_normal;
}

void PoolExplorerFrame::GrowToShowTheColumns()
{
    PoolContentPanel* list = m_panel->Explore()->Content();
    ExplorePanel* explore = m_panel->Explore();
    const int screen = wxGetDisplaySize().x;
    // Room for a vertical scroll bar too, so that no column hides under it.
    // The tree keeps a third of the explore panel: the list gets two thirds
    // of what the frame grows, so a few rounds close the gap.
    for (int round = 0; round < 4; ++round) {
        const int missing = list->ColumnsWidth() + wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, list) -
                            list->GetClientSize().GetWidth();
        const int grow = std::min(missing * 3 / 2 + 1, screen - GetSize().GetWidth());
        if (missing <= 0 || grow <= 0)
            return;
        SetSize(GetSize().GetWidth() + grow, -1);
        Layout();
        const int third = explore->GetClientSize().GetWidth() / 3;
        explore->SetMinimumPaneSize(third);
        explore->SetSashPosition(third);
        list->FitNameColumn();
    }
}

void PoolExplorerFrame::SetExplorerTitle()
{
    wxString name;
    if (!VP::svc_GetPoolName(m_pool, name)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the name of pool %p", m_pool);
        name.clear();
    }
    SetTitle(name.empty() ? wxString("Pool Explorer") : "Pool Explorer - " + VP::DisplayFormOfPath(name));
}

void PoolExplorerFrame::RefreshPoolExplorer()
{
    wxKeyEvent f5(wxEVT_NULL);
    f5.m_keyCode = WXK_F5;
    m_panel->OnKeyDown(f5);
}

void PoolExplorerFrame::RefreshPoolStats(int statusType, const wxString& poolName, std::uint64_t total,
                                         std::uint64_t free)
{
    m_statusBar->SetStatusIcon(statusType);
    m_statusBar->SetStatusText(poolName, 0);
    // A pool whose members report no bytes has no share to show.
    const auto texts = SizeColumnTexts(total, total - std::min(free, total));
    for (int field = 1; field <= 3; ++field)
        m_statusBar->SetStatusText(texts[static_cast<std::size_t>(field - 1)], field);
}

void PoolExplorerFrame::ResizePoolStats(const std::vector<int>& widths)
{
    wxCHECK_RET(widths.size() == 4, "ColumnsWidth.size() == 4");
    m_statusBar->SetStatusWidths(widths);
}

bool PoolExplorerFrame::AskAboutOptimization()
{
    unsigned busy = VP_POOL_NOT_BUSY;
    if (!VP::svc_PoolBusyListQuery(m_pool, busy)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to determine if the pool is being optimized");
        busy = VP_POOL_NOT_BUSY;
    }
    if (busy != VP_POOL_BUSY_OPTIMIZING)
        return true;
    wxString name;
    if (!VP::svc_GetPoolName(m_pool, name)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the name of optimized pool");
        return false;
    }
    const wxString text = wxString::Format(
        "The pool %s is currently being optimized. The operation you requested could take longer than "
        "normal. "
        "The changes you make will not be taken into account by the optimization process. \n\nDo you want to "
        "abort the optimization now?",
        VP::DisplayFormOfPath(name));
    const int answer = ShowMessageBoxAddingDialogAsChildToParent(
        text, "Warning", wxYES_NO | wxCANCEL | wxICON_EXCLAMATION, this);
    if (answer == wxCANCEL)
        return false;
    if (answer == wxYES)
        m_owner->CloseOpenOptimizationDialogs(name);
    return true;
}

void PoolExplorerFrame::OnDelete()
{
    if (!m_toolbar->DeleteButtonIsEnabled()) {
        ShowMessageBoxAddingDialogAsChildToParent("Delete operation is disabled for this item",
                                                  "Invalid Operation", wxOK, this);
        return;
    }
    if (AskAboutOptimization())
        m_panel->OnDeleteSelected();
}

void PoolExplorerFrame::OnMove()
{
    if (!m_toolbar->MoveButtonIsEnabled()) {
        ShowMessageBoxAddingDialogAsChildToParent("Move operation is disabled for this item",
                                                  "Invalid Operation", wxOK, this);
        return;
    }
    if (AskAboutOptimization())
        m_panel->OnMoveToSelected();
}

void PoolExplorerFrame::OnStatistics()
{
    if (m_toolbar->StatisticsButtonIsEnabled())
        m_panel->OnFolderStatsSelected();
    else
        ShowMessageBoxAddingDialogAsChildToParent("Select a single folder to view its usage statistics.",
                                                  "Invalid operation", wxOK, this);
}

bool PoolExplorerFrame::SaveSettingsToFile()
{
    const wxString path = VP::GetExplorerPositionFilePathAsWxString();
    if (path.empty()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to create settings file");
        return false;
    }
    ExplorerSettings settings;
    settings.maximized = IsMaximized();
    if (IsIconized())
        Iconize(false);
    // The normal window's place as it was last seen: the window manager
    // answers an un-maximize later, so the size read after asking is still
    // the maximized one.
    const wxRect normal = NormalRect();
    settings.x = normal.x;
    settings.y = normal.y;
    settings.width = normal.width;
    settings.height = normal.height;
    // The sash of the normal window too: the members pane keeps its height,
    // so the file area is as much lower as the window is.
    settings.splitterSash =
        std::max(0, m_panel->Splitter()->GetSashPosition() - (GetSize().GetHeight() - normal.height));
    settings.treeSash = m_panel->Explore()->GetSashPosition();
    const std::vector<int> content = m_panel->Explore()->GetContentPanelColumnsWidth();
    for (std::size_t c = 0; c < settings.contentWidths.size() && c < content.size(); ++c)
        settings.contentWidths[c] = content[c];
    const std::vector<int> members = m_panel->Members()->GetVolumesListColumnsWidth();
    for (std::size_t c = 0; c < settings.memberWidths.size() && c < members.size(); ++c)
        settings.memberWidths[c] = members[c];
    return WriteExplorerSettings(path.utf8_string(), settings);
}

bool PoolExplorerFrame::GetStoredSettingsFromFile()
{
    const auto settings = ReadExplorerSettings(VP::GetExplorerPositionFilePathAsWxString().utf8_string());
    if (!settings)
        return false;
    // What no window can have (a file written wrong, a display since
    // detached): the explorer opens as without the file.
    const wxRect frame(settings->x, settings->y, settings->width, settings->height);
    if (!settings->Plausible() || !PlausibleFrame(frame)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
               "Ignoring the stored settings of the pool explorer: impossible values (frame %d, %d, %d x %d)",
               frame.x, frame.y, frame.width, frame.height);
        return false;
    }
    ExplorePanel* explore = m_panel->Explore();
    explore->SetStoredContentPanelColumnsWidth(
        std::vector<int>(settings->contentWidths.begin(), settings->contentWidths.end()));
    m_panel->Members()->SetStoredVolumesListColumnsWidth(
        std::vector<int>(settings->memberWidths.begin(), settings->memberWidths.end()));
    m_panel->ResizePoolStatsIfNeeded();
    SetSize(settings->x, settings->y, settings->width, settings->height);
    Maximize(settings->maximized);
    Layout();

    explore->SetMinimumPaneSize(0);
    explore->SetSashPosition(settings->treeSash, true);
    // A tree saved wider than this window leaves the list its share.
    m_panel->KeepExploreShares();
    m_panel->SetMembersSash(settings->splitterSash);
    return true;
}

} // namespace VP_UI

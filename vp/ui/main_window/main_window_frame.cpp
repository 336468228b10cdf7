// The main window frame: menus, tools, the commands' states, closing and
// the other programs' requests.
#include "vpui/main_window/main_window_frame.h"

#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/stockitem.h>

#include <algorithm>
#include <array>
#include <utility>

#include "private/main_window_selection.h"
#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_product.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui/shell/app_events.h"
#include "vpui/shell/message_boxes.h"
#include "vpui/shell/ui_resources.h"
#include "vpui/shell/window_helpers.h"
#include "vpui/shell/window_place.h"

namespace VP_UI {
namespace {

using Tool = MainWindowToolBar::ToolId;

// The tool and menu item of each command the selection sets, in its order.
struct CommandControls {
    PoolCommand command;
    Tool tool;
    int menu; // 0: no menu item
};
constexpr std::array<CommandControls, kPoolCommandCount> kSelectionCommands = {{
    {PoolCommand::New, Tool::kNew, MainWindowFrame::kNew},
    {PoolCommand::Edit, Tool::kEdit, MainWindowFrame::kEdit},
    {PoolCommand::Delete, Tool::kDelete, MainWindowFrame::kDelete},
    {PoolCommand::Mount, Tool::kMount, MainWindowFrame::kMount},
    {PoolCommand::Explore, Tool::kExplore, MainWindowFrame::kExplore},
    {PoolCommand::Export, Tool::kExport, MainWindowFrame::kExport},
    {PoolCommand::Import, Tool::kImport, MainWindowFrame::kImport},
}};

int MenuItemOf(Tool tool)
{
    for (const CommandControls& c : kSelectionCommands)
        if (c.tool == tool)
            return c.menu;
    return 0;
}

constexpr long kFrameStyle = (wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX)) | wxCLIP_CHILDREN;

} // namespace

wxSize MainWindowSizeFor(const wxSize& fitted)
{
    const double flattest = 0.75 * fitted.x;
    if (flattest > fitted.y)
        return {fitted.x, static_cast<int>(flattest)};
    return fitted;
}

MainWindowFrame::MainWindowFrame(std::unique_ptr<WindowFactory> factory)
    : wxFrame(nullptr, kMainWindowFrameId, VP::AppName, wxDefaultPosition, wxDefaultSize, kFrameStyle),
      m_refreshTimer(this)
{
    m_modalLoops.Register();
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    CreateMenuBar();
    m_toolBar = new MainWindowToolBar(this);
    SetToolBar(m_toolBar);
    m_toolBar->CreateTools();
    m_toolBar->SetButtonToolTip(Tool::kSettings, gs_SettingsButtonDefaultTooltip);
    m_toolBar->SetButtonToolTip(Tool::kHelp, gs_HelpButtonDefaultTooltip);

    // GTK lays the toolbar out when it is shown: its best width is the width it takes.
    const int minWidth = std::max(m_toolBar->GetClientSize().x, m_toolBar->GetBestSize().x) +
                         2 * static_cast<int>(m_toolBar->GetToolsCount());
    m_panel = new MainWindowPanel(this, minWidth, std::move(factory));
    // Filling the list takes some service calls for every member: the window
    // appears first and fills as soon as the event loop runs.
    CallAfter([this] {
        if (IsShown())
            Update(); // the window reaches the screen before the list blocks the loop
        m_panel->RefreshPoolList();
    });
    sizer->Add(m_panel, 1, wxEXPAND);
    SetSizerAndFit(sizer);
    // GTK gives a window without a resize border its natural size: the panel
    // grows by what the 4 : 3 rule adds. The rule holds for the window
    // without the window manager's frame, which the toolkit counts in its
    // size only once it knows it: the window is as large at every start.
    const wxSize fitted = SizeWithoutFrame(this);
    const wxSize size = MainWindowSizeFor(fitted);
    if (size != fitted) {
        m_panel->SetMinSize(wxSize(minWidth, m_panel->GetSize().y + size.y - fitted.y));
        Fit();
    }
    // The client size, not the outer one: the toolkit then shows the window at
    // once instead of waiting for the window manager's frame extents, a wait
    // during which GTK lays the toolbar out in a 2-px placeholder window.
    SetClientSize(GetClientSize() + (size - SizeWithoutFrame(this)));
    m_panel->SetPoolListColumnsSize();
    PlaceWindowOnScreen(this, VP::GetMainWindowPositionFilePathAsWxString());
    SetIcons(WindowIcons(ResourcesFolder()));

    Bind(wxEVT_CLOSE_WINDOW, &MainWindowFrame::OnClose, this);
    Bind(ShowUIEvent, &MainWindowFrame::OnShowUI, this);
    Bind(ShutDownUIEvent, &MainWindowFrame::OnShutDownUI, this);
    Bind(RefreshUIEvent, &MainWindowFrame::OnRefreshUI, this);
    Bind(wxEVT_TIMER, &MainWindowFrame::OnRefreshTimer, this, m_refreshTimer.GetId());
    Bind(wxEVT_MENU, &MainWindowFrame::OnCommand, this);
}

MainWindowFrame::~MainWindowFrame()
{
    m_refreshTimer.Stop();
    m_modalLoops.Unregister();
}

void MainWindowFrame::CreateMenuBar()
{
    auto* file = new wxMenu;
    file->Append(kImport, "Import");
    file->Append(kExport, "Export");
    file->Append(kLog, "Log");
    // GTK has no application menu: Preferences and Quit end File.
    file->AppendSeparator();
    file->Append(wxID_PREFERENCES, wxGetStockLabel(wxID_PREFERENCES) + "\tCtrl+,");
    file->AppendSeparator();
    file->Append(wxID_EXIT, wxGetStockLabel(wxID_EXIT) + "\tCtrl+Q");
    auto* pool = new wxMenu;
    pool->Append(kNew, "New");
    pool->Append(kEdit, "Edit");
    pool->Append(kDelete, "Delete");
    pool->Append(kMount, "Mount");
    pool->Append(kExplore, "Explore");
    auto* help = new wxMenu;
    help->Append(kHelp, "Talvek Help");
    help->AppendSeparator();
    help->Append(wxID_ABOUT, wxGetStockLabel(wxID_ABOUT));
    auto* bar = new wxMenuBar;
    bar->Append(file, "File");
    bar->Append(pool, "Pool");
    bar->Append(help, "Help");
    SetMenuBar(bar);
}

void MainWindowFrame::OnPoolSelected(void* pool)
{
    PoolSelectionFacts facts;
    facts.pool = pool;
    facts.poolCount = m_panel->GetPoolsCountInPoolList();
    facts.mountFace = m_toolBar->MountButtonIsInMountState();
    if (pool != nullptr) {
        unsigned status = 0;
        if (VP::svc_GetPoolStats(pool, nullptr, nullptr, &status))
            facts.mountStatus = status;
        if (status == 1) {
            unsigned busy = 0;
            if (VP::svc_PoolBusyListQuery(pool, busy))
                facts.busy = busy;
        }
        unsigned online = 0;
        if ((status == 1 || status == 2) && VP::svc_GetNumberOfOnlineMembersInPool(pool, online))
            facts.onlineMembers = online;
    }
    const PoolCommandStates states = PoolCommandStatesFor(facts);
    for (const auto& complaint : states.complaints)
        QX_LOG(QX_LOG_CAT_MAIN, complaint.error ? QX_LOG_ERROR : QX_LOG_WARNING, "%s",
               complaint.text.c_str());
    if (states.face == MountFace::Mount)
        SetMountButton();
    else if (states.face == MountFace::Dismount)
        SetUnmountButton();
    m_toolBar->BeginToolbarChange();
    for (const CommandControls& c : kSelectionCommands)
        SetCommandEnabledState(c.tool, states.Enabled(c.command));
    for (const CommandControls& c : kSelectionCommands)
        m_toolBar->SetButtonToolTip(c.tool, states.Tooltip(c.command));
    m_toolBar->EndToolbarChange();
}

void MainWindowFrame::SetMountButton()
{
    GetMenuBar()->SetLabel(kMount, "Mount");
    m_toolBar->SetMountButton();
}

void MainWindowFrame::SetUnmountButton()
{
    GetMenuBar()->SetLabel(kMount, "Dismount");
    m_toolBar->SetUnmountButton();
}

void MainWindowFrame::SetCommandEnabledState(Tool tool, bool enabled)
{
    if (const int menu = MenuItemOf(tool); menu != 0)
        GetMenuBar()->Enable(menu, enabled);
    m_toolBar->SetButtonEnabledState(tool, enabled);
}

bool MainWindowFrame::GetCommandEnabledState(Tool tool) const
{
    return m_toolBar->ButtonIsEnabled(tool);
}

void MainWindowFrame::RefreshAllExplorers()
{
    m_panel->RefreshAllExplorers();
}

void MainWindowFrame::OnCommand(wxCommandEvent& event)
{
    switch (event.GetId()) {
    case wxID_ABOUT:
        m_panel->OnSettings(1);
        break;
    case wxID_PREFERENCES:
    case Tool::kSettings:
        m_panel->OnSettings(0);
        break;
    case wxID_EXIT:
        Close();
        break;
    case kImport:
    case Tool::kImport:
        m_panel->OnImportPool();
        break;
    case kExport:
    case Tool::kExport:
        m_panel->OnExportPool();
        break;
    case kLog:
        m_panel->OnShowLog();
        break;
    case kNew:
    case Tool::kNew:
        m_panel->OnNewPool();
        break;
    case kEdit:
    case Tool::kEdit:
        m_panel->OnEditPool(false);
        break;
    case kDelete:
    case Tool::kDelete:
        m_panel->OnDeletePool();
        break;
    case kMount:
    case Tool::kMount:
        m_panel->OnMountPool();
        break;
    case kExplore:
    case Tool::kExplore:
        m_panel->OnExplorePool();
        break;
    case kHelp:
    case Tool::kHelp:
        m_panel->OnHelp();
        break;
    default:
        event.Skip();
        break;
    }
}

void MainWindowFrame::OnClose(wxCloseEvent& event)
{
    if (m_panel->OptimizationDialogsAreOpen()) {
        const int answer =
            ShowMessageBoxAddingDialogAsChildToParent("Closing the Talvek window will terminate all "
                                                      "optimizations in progress.\n\nAre you sure you want "
                                                      "to continue?",
                                                      "Warning", wxYES_NO | wxICON_EXCLAMATION, this);
        if (answer == wxYES) {
            m_panel->CloseOpenOptimizationDialogs(wxEmptyString);
        } else if (event.CanVeto()) {
            m_shuttingDown = false;
            event.Veto();
            return;
        } else {
            ShowMessageBoxAddingDialogAsChildToParent("Talvek window must be closed now.", "Error",
                                                      wxOK | wxICON_ERROR, this);
        }
    }
    if (!SaveWindowPosition(this, VP::GetMainWindowPositionFilePathAsWxString()))
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_INFO, "Unable to save the UI position");
    Hide();
    Destroy();
}

void MainWindowFrame::OnShowUI(wxCommandEvent&)
{
    if (IsIconized())
        Iconize(false);
    Show();
    Raise();
}

void MainWindowFrame::OnShutDownUI(wxCommandEvent&)
{
    if (m_shuttingDown)
        return;
    m_shuttingDown = true;
    // Innermost first; a worker's question shown in a box is answered No.
    for (auto it = m_modalLoops.open.rbegin(); it != m_modalLoops.open.rend(); ++it) {
        wxDialog* dialog = it->get();
        if (dialog != nullptr && dialog->IsModal()) {
            m_modalLoops.ending.push_back(dialog);
            dialog->EndModal(wxID_CANCEL);
        }
    }
    QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_DEBUG, "Shutting down UI");
    // Closing under a loop that is still on the stack would free windows it
    // runs; the close waits until every ended loop has returned.
    if (m_modalLoops.ending.empty())
        Close();
}

int MainWindowFrame::ModalLoops::Enter(wxDialog* dialog)
{
    open.emplace_back(dialog);
    return wxID_NONE;
}

void MainWindowFrame::ModalLoops::Exit(wxDialog* dialog)
{
    open.erase(std::remove_if(open.begin(), open.end(),
                              [dialog](const wxWeakRef<wxDialog>& d) { return d.get() == dialog || !d; }),
               open.end());
    const auto was = ending.size();
    ending.erase(std::remove(ending.begin(), ending.end(), dialog), ending.end());
    if (was != 0 && ending.empty())
        m_frame.CallAfter([frame = &m_frame] { frame->Close(); });
    else if (m_frame.m_panel != nullptr && m_frame.m_panel->ExplorersAwaitClosing())
        m_frame.CallAfter([frame = &m_frame] { frame->m_panel->CloseExplorersOfUnmountedPools(); });
}

void MainWindowFrame::OnRefreshUI(wxCommandEvent&)
{
    if (m_refreshTimer.IsRunning())
        return; // merged into the queued one
    const auto since = std::chrono::steady_clock::now() - m_lastRefresh;
    if (since >= kRefreshInterval)
        RefreshNow();
    else
        m_refreshTimer.StartOnce(static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshInterval - since).count() + 1));
}

void MainWindowFrame::OnRefreshTimer(wxTimerEvent&)
{
    RefreshNow();
}

void MainWindowFrame::RefreshNow()
{
    m_panel->RefreshPoolList();
    m_panel->RefreshAllExplorers();
    m_lastRefresh = std::chrono::steady_clock::now();
}

} // namespace VP_UI

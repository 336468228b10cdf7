// The program's factory: the windows that have landed, each made as the
// panel expects it.
#include <wx/panel.h>
#include <wx/weakref.h>

#include "vpui/explorer/pool_explorer_frame.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui/main_window/window_factory.h"
#include "vpui/optimization/optimization_dialog.h"
#include "vpui/pool_editing/edit_pool_dialog.h"
#include "vpui/settings/settings_dialog.h"

namespace VP_UI {
namespace {

class ApplicationSettingsDialog final : public SettingsDialog, public SettingsWindow {
  public:
    using SettingsDialog::SettingsDialog;
    void ShowAboutPage() override { SettingsDialog::ShowAboutPage(); }
    int ShowModal() override { return SettingsDialog::ShowModal(); }
    bool PreserveMountState() const override { return SettingsDialog::PreserveMountState(); }
};

// The window is the object the panel keeps: both go when it is destroyed.
class ApplicationOptimizationDialog final : public OptimizationDialog, public OptimizationWindow {
  public:
    using OptimizationDialog::OptimizationDialog;
    wxWindow* Window() override { return this; }
    void Run() override { OptimizationDialog::Run(); }
    wxString GetPoolName() const override { return OptimizationDialog::GetPoolName(); }
};

// What the explorer asks of the main window's panel; once the panel is gone
// nothing is refreshed or closed.
class MainWindowExplorerOwner final : public ExplorerOwner {
  public:
    explicit MainWindowExplorerOwner(MainWindowPanel& panel) : m_panel(&panel) {}
    void RefreshPoolList() override
    {
        if (m_panel)
            m_panel->RefreshPoolList();
    }
    // The panel is repainted last, after the explorers.
    void RefreshAllExplorers() override
    {
        if (m_panel) {
            m_panel->RefreshAllExplorers();
            m_panel->Refresh();
        }
    }
    void CloseOpenOptimizationDialogs(const wxString& poolName) override
    {
        if (m_panel)
            m_panel->CloseOpenOptimizationDialogs(poolName);
    }

  private:
    wxWeakRef<MainWindowPanel> m_panel;
};

// The window is the object the panel keeps: both go when it is destroyed.
class ApplicationExplorerFrame final : public PoolExplorerFrame, public ExplorerWindow {
  public:
    using PoolExplorerFrame::PoolExplorerFrame;
    wxWindow* Window() override { return this; }
    void* GetHandleOfExploredPool() const override { return PoolExplorerFrame::GetHandleOfExploredPool(); }
    void RefreshPoolExplorer() override { PoolExplorerFrame::RefreshPoolExplorer(); }
    bool SaveSettingsToFile() override { return PoolExplorerFrame::SaveSettingsToFile(); }
};

// The edit pool dialog, whose dismounts and ambiguity analyses are the
// panel's that opened it.
class ApplicationEditPoolDialog final : public EditPoolDialog, public EditPoolWindow {
  public:
    ApplicationEditPoolDialog(MainWindowPanel& panel, void* pool)
        : EditPoolDialog(&panel, static_cast<VP_POOL_HANDLE>(pool)), m_panel(&panel)
    {
    }
    bool IsOk() const override { return EditPoolDialog::IsOk(); }
    void HighlightMember(int index) override { EditPoolDialog::HighlightMember(index); }
    int ShowModal() override { return EditPoolDialog::ShowModal(); }
    void* GetHandleToEditedPool() const override { return EditPoolDialog::GetHandleToEditedPool(); }
    bool NewMembersHaveBeenAdded() const override { return EditPoolDialog::NewMembersHaveBeenAdded(); }
    bool MembersHaveBeenRemoved() const override { return EditPoolDialog::MembersHaveBeenRemoved(); }
    bool UnmountPool(void* pool) override { return m_panel && m_panel->UnmountPool(pool); }
    bool UpdateAmbiguityAnalysisIfNeeded(void* pool) override
    {
        if (!m_panel)
            return false;
        m_panel->UpdateAmbiguityAnalysisIfNeeded(pool);
        return true;
    }

  private:
    wxWeakRef<MainWindowPanel> m_panel;
};

class ApplicationWindowFactory final : public WindowFactory {
  public:
    std::unique_ptr<EditPoolWindow> MakeEditPoolDialog(MainWindowPanel& panel, void* pool) override
    {
        return std::make_unique<ApplicationEditPoolDialog>(panel, pool);
    }
    std::unique_ptr<SettingsWindow> MakeSettingsDialog(wxWindow* parent) override
    {
        return std::make_unique<ApplicationSettingsDialog>(parent);
    }
    OptimizationWindow* MakeOptimizationDialog(wxWindow* parent, void* pool, const wxString& folder) override
    {
        return new ApplicationOptimizationDialog(parent, static_cast<VP_POOL_HANDLE>(pool), folder);
    }
    ExplorerWindow* MakeExplorerWindow(MainWindowPanel& panel, void* pool) override
    {
        return new ApplicationExplorerFrame(&panel, pool, std::make_shared<MainWindowExplorerOwner>(panel));
    }
};

} // namespace

std::unique_ptr<WindowFactory> MakeApplicationWindowFactory()
{
    return std::make_unique<ApplicationWindowFactory>();
}

} // namespace VP_UI

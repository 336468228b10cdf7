// The program's factory: the windows that have landed, each made as the
// panel expects it.
#include "vpui/edit_pool_dialog.h"
#include "vpui/main_window_panel.h"
#include "vpui/optimization_dialog.h"
#include "vpui/pool_explorer_frame.h"
#include "vpui/settings_dialog.h"
#include "vpui/window_factory.h"
#include "vpui/window_helpers.h"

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

// What the explorer asks of the main window, found by its id when asked.
class MainWindowExplorerOwner final : public ExplorerOwner {
  public:
    void RefreshPoolList() override
    {
        if (MainWindowPanel* panel = Panel(); panel != nullptr)
            panel->RefreshPoolList();
    }
    void RefreshAllExplorers() override
    {
        if (MainWindowPanel* panel = Panel(); panel != nullptr)
            panel->RefreshAllExplorers();
    }
    void CloseOpenOptimizationDialogs(const wxString& poolName) override
    {
        if (MainWindowPanel* panel = Panel(); panel != nullptr)
            panel->CloseOpenOptimizationDialogs(poolName);
    }

  private:
    static MainWindowPanel* Panel() { return dynamic_cast<MainWindowPanel*>(GetMainWindowPanel()); }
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
// main window panel's.
class ApplicationEditPoolDialog final : public EditPoolDialog, public EditPoolWindow {
  public:
    using EditPoolDialog::EditPoolDialog;
    bool IsOk() const override { return EditPoolDialog::IsOk(); }
    void HighlightMember(int index) override { EditPoolDialog::HighlightMember(index); }
    int ShowModal() override { return EditPoolDialog::ShowModal(); }
    void* GetHandleToEditedPool() const override { return EditPoolDialog::GetHandleToEditedPool(); }
    bool NewMembersHaveBeenAdded() const override { return EditPoolDialog::NewMembersHaveBeenAdded(); }
    bool MembersHaveBeenRemoved() const override { return EditPoolDialog::MembersHaveBeenRemoved(); }
    bool UnmountPool(void* pool) override
    {
        MainWindowPanel* panel = dynamic_cast<MainWindowPanel*>(GetMainWindowPanel());
        return panel != nullptr && panel->UnmountPool(pool);
    }
    bool UpdateAmbiguityAnalysisIfNeeded(void* pool) override
    {
        MainWindowPanel* panel = dynamic_cast<MainWindowPanel*>(GetMainWindowPanel());
        if (panel == nullptr)
            return false;
        panel->UpdateAmbiguityAnalysisIfNeeded(pool);
        return true;
    }
};

class ApplicationWindowFactory final : public WindowFactory {
  public:
    std::unique_ptr<EditPoolWindow> MakeEditPoolDialog(wxWindow* parent, void* pool) override
    {
        return std::make_unique<ApplicationEditPoolDialog>(parent, static_cast<VP_POOL_HANDLE>(pool));
    }
    std::unique_ptr<SettingsWindow> MakeSettingsDialog(wxWindow* parent) override
    {
        return std::make_unique<ApplicationSettingsDialog>(parent);
    }
    OptimizationWindow* MakeOptimizationDialog(wxWindow* parent, void* pool, const wxString& folder) override
    {
        return new ApplicationOptimizationDialog(parent, static_cast<VP_POOL_HANDLE>(pool), folder);
    }
    ExplorerWindow* MakeExplorerWindow(wxWindow* parent, void* pool) override
    {
        return new ApplicationExplorerFrame(parent, pool, m_explorerOwner);
    }

  private:
    std::shared_ptr<ExplorerOwner> m_explorerOwner = std::make_shared<MainWindowExplorerOwner>();
};

} // namespace

std::unique_ptr<WindowFactory> MakeApplicationWindowFactory()
{
    return std::make_unique<ApplicationWindowFactory>();
}

} // namespace VP_UI

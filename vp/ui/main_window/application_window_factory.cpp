// The program's factory: the windows that have landed, each made as the
// panel expects it. The edit pool dialog and the explorer window are not
// built yet: their commands open nothing.
#include "vpui/optimization_dialog.h"
#include "vpui/settings_dialog.h"
#include "vpui/window_factory.h"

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

class ApplicationWindowFactory final : public WindowFactory {
  public:
    std::unique_ptr<EditPoolWindow> MakeEditPoolDialog(wxWindow*, void*) override { return nullptr; }
    std::unique_ptr<SettingsWindow> MakeSettingsDialog(wxWindow* parent) override
    {
        return std::make_unique<ApplicationSettingsDialog>(parent);
    }
    OptimizationWindow* MakeOptimizationDialog(wxWindow* parent, void* pool, const wxString& folder) override
    {
        return new ApplicationOptimizationDialog(parent, static_cast<VP_POOL_HANDLE>(pool), folder);
    }
    ExplorerWindow* MakeExplorerWindow(wxWindow*, void*) override { return nullptr; }
};

} // namespace

std::unique_ptr<WindowFactory> MakeApplicationWindowFactory()
{
    return std::make_unique<ApplicationWindowFactory>();
}

} // namespace VP_UI

// The factory of a program whose windows have not landed: it makes nothing.
#include "vpui/window_factory.h"

namespace VP_UI {
namespace {

class EmptyWindowFactory : public WindowFactory {
  public:
    std::unique_ptr<EditPoolWindow> MakeEditPoolDialog(wxWindow*, void*) override { return nullptr; }
    std::unique_ptr<SettingsWindow> MakeSettingsDialog(wxWindow*) override { return nullptr; }
    OptimizationWindow* MakeOptimizationDialog(wxWindow*, void*, const wxString&) override { return nullptr; }
    ExplorerWindow* MakeExplorerWindow(wxWindow*, void*) override { return nullptr; }
};

} // namespace

std::unique_ptr<WindowFactory> MakeEmptyWindowFactory()
{
    return std::make_unique<EmptyWindowFactory>();
}

} // namespace VP_UI

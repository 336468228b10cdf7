// The windows the main window's panel opens, and the one factory that makes
// them: the edit pool dialog, the settings dialog, the optimization dialog
// and the explorer window. The program fills the factory with the real
// windows; tests fill it with scripted ones. A make call that answers null
// opens nothing (the window has not landed yet).
#pragma once

#include <wx/string.h>

#include <memory>

class wxWindow;

namespace VP_UI {

class MainWindowPanel;

// The modal edit pool dialog for a pool, or for a new pool (null handle).
// Destroying the object destroys the dialog.
class EditPoolWindow {
  public:
    virtual ~EditPoolWindow() = default;
    // The pool's state was read; when not, the dialog has said so already.
    virtual bool IsOk() const = 0;
    // Selects the member at the zero-based place before the dialog shows.
    virtual void HighlightMember(int index) = 0;
    // wxID_OK after a successful OK, else wxID_CANCEL.
    virtual int ShowModal() = 0;
    // The edited pool; after OK on a new pool, the created one.
    virtual void* GetHandleToEditedPool() const = 0;
    virtual bool NewMembersHaveBeenAdded() const = 0;
    virtual bool MembersHaveBeenRemoved() const = 0;
};

// The modal settings dialog. Destroying the object destroys the dialog.
class SettingsWindow {
  public:
    virtual ~SettingsWindow() = default;
    virtual void ShowAboutPage() = 0;
    virtual int ShowModal() = 0;
    // The "Preserve mount state of pools after reboot" choice.
    virtual bool PreserveMountState() const = 0;
};

// The modeless optimization dialog of one pool. The window owns this
// object; both go when the window is destroyed. When it closes, the dialog
// queues an OptimizationDialogCloseEvent (vpui/shell/app_events.h) with Window()
// as event object to its parent.
class OptimizationWindow {
  public:
    virtual ~OptimizationWindow() = default;
    virtual wxWindow* Window() = 0;
    // Starts the optimization thread (nothing when the dialog could not start).
    virtual void Run() = 0;
    virtual wxString GetPoolName() const = 0;
};

// An explorer window of one pool, shown by its maker. The window owns this
// object. The panel handles its close event: it saves the settings and
// destroys the window.
class ExplorerWindow {
  public:
    virtual ~ExplorerWindow() = default;
    virtual wxWindow* Window() = 0;
    virtual void* GetHandleOfExploredPool() const = 0;
    virtual void RefreshPoolExplorer() = 0;
    virtual bool SaveSettingsToFile() = 0;
};

class WindowFactory {
  public:
    virtual ~WindowFactory() = default;
    // `panel`: the window's parent, which it asks for dismounts, analyses and
    // refreshes. `pool` null: a new pool.
    virtual std::unique_ptr<EditPoolWindow> MakeEditPoolDialog(MainWindowPanel& panel, void* pool) = 0;
    virtual std::unique_ptr<SettingsWindow> MakeSettingsDialog(wxWindow* parent) = 0;
    // `folder`: the pool's mount point for the whole pool.
    virtual OptimizationWindow* MakeOptimizationDialog(wxWindow* parent, void* pool,
                                                       const wxString& folder) = 0;
    virtual ExplorerWindow* MakeExplorerWindow(MainWindowPanel& panel, void* pool) = 0;
};

// The program's windows: the edit pool, settings and optimization dialogs
// and the explorer window.
std::unique_ptr<WindowFactory> MakeApplicationWindowFactory();

} // namespace VP_UI

// The windows a test's factory makes in place of the real ones: an edit
// dialog ended by the modal script, a settings dialog, an explorer frame and
// a modeless optimization dialog that tells its parent when it closes. The
// factory counts what it made.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include <memory>
#include <vector>

#include "vpui/main_window/main_window_panel.h"
#include "vpui/main_window/window_factory.h"
#include "vpui/shell/app_events.h"

namespace VP_UI::testing {

struct ScriptedFactory;

class ScriptedEditDialog : public EditPoolWindow {
  public:
    ScriptedEditDialog(wxWindow* parent, void* pool, ScriptedFactory& factory);
    ~ScriptedEditDialog() override { m_dialog->Destroy(); }
    bool IsOk() const override { return true; }
    void HighlightMember(int) override {}
    int ShowModal() override { return m_dialog->ShowModal(); }
    void* GetHandleToEditedPool() const override;
    bool NewMembersHaveBeenAdded() const override { return false; }
    bool MembersHaveBeenRemoved() const override { return false; }

  private:
    wxDialog* m_dialog;
    void* m_pool;
    ScriptedFactory& m_factory;
};

class ScriptedSettingsDialog : public SettingsWindow {
  public:
    explicit ScriptedSettingsDialog(wxWindow* parent)
        : m_dialog(new wxDialog(parent, wxID_ANY, "General Settings"))
    {
        m_dialog->SetSizer(m_dialog->CreateStdDialogButtonSizer(wxOK | wxCANCEL));
    }
    ~ScriptedSettingsDialog() override { m_dialog->Destroy(); }
    void ShowAboutPage() override {}
    int ShowModal() override { return m_dialog->ShowModal(); }
    bool PreserveMountState() const override { return true; }

  private:
    wxDialog* m_dialog;
};

class ScriptedExplorer : public wxFrame, public ExplorerWindow {
  public:
    ScriptedExplorer(wxWindow* parent, void* pool, int& saves)
        : wxFrame(parent, wxID_ANY, "Pool Explorer", wxDefaultPosition, wxSize(300, 200)), m_pool(pool),
          m_saves(saves)
    {
        Show();
    }
    wxWindow* Window() override { return this; }
    void* GetHandleOfExploredPool() const override { return m_pool; }
    void RefreshPoolExplorer() override { ++refreshes; }
    bool SaveSettingsToFile() override
    {
        ++m_saves;
        return true;
    }
    int refreshes = 0;

  private:
    void* m_pool;
    int& m_saves;
};

class ScriptedOptimization : public wxDialog, public OptimizationWindow {
  public:
    ScriptedOptimization(wxWindow* parent, const wxString& name)
        : wxDialog(parent, wxID_ANY, "Pool Optimization"), m_name(name)
    {
        Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
            auto* closed = new wxCommandEvent(OptimizationDialogCloseEvent, 0);
            closed->SetEventObject(this);
            wxQueueEvent(GetParent(), closed);
            Hide();
            Destroy();
        });
    }
    wxWindow* Window() override { return this; }
    void Run() override { ++runs; }
    wxString GetPoolName() const override { return m_name; }
    int runs = 0;

  private:
    wxString m_name;
};

struct ScriptedFactory : WindowFactory {
    std::unique_ptr<EditPoolWindow> MakeEditPoolDialog(MainWindowPanel& panel, void* pool) override
    {
        editPools.push_back(pool);
        return std::make_unique<ScriptedEditDialog>(&panel, pool, *this);
    }
    std::unique_ptr<SettingsWindow> MakeSettingsDialog(wxWindow* parent) override
    {
        ++settingsMade;
        return std::make_unique<ScriptedSettingsDialog>(parent);
    }
    OptimizationWindow* MakeOptimizationDialog(wxWindow* parent, void*, const wxString&) override
    {
        return optimizations.emplace_back(new ScriptedOptimization(parent, "P"));
    }
    ExplorerWindow* MakeExplorerWindow(MainWindowPanel& panel, void* pool) override
    {
        ++explorersMade;
        auto* explorer = new ScriptedExplorer(&panel, pool, explorerSaves);
        lastExplorer = explorer;
        return explorer;
    }

    std::vector<void*> editPools; // one per edit dialog made
    void* createdPool = nullptr;  // what a new pool's dialog answers
    int settingsMade = 0;
    int explorersMade = 0;
    int explorerSaves = 0;
    wxWindow* lastExplorer = nullptr; // gone once closed
    std::vector<ScriptedOptimization*> optimizations;
};

inline ScriptedEditDialog::ScriptedEditDialog(wxWindow* parent, void* pool, ScriptedFactory& factory)
    : m_dialog(new wxDialog(parent, wxID_ANY, "Edit Pool")), m_pool(pool), m_factory(factory)
{
    m_dialog->SetSizer(m_dialog->CreateStdDialogButtonSizer(wxOK | wxCANCEL));
}

inline void* ScriptedEditDialog::GetHandleToEditedPool() const
{
    return m_pool != nullptr ? m_pool : m_factory.createdPool;
}

} // namespace VP_UI::testing

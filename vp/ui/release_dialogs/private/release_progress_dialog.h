// The progress dialog of a member release: it runs the release thread,
// keeps the pool's ambiguity analysis stopped while the release runs,
// answers the thread's release confirmation with ReleaseConfirmationDialog
// and reports the outcome by the thread's result code.
#pragma once

#include <wx/arrstr.h>

#include <memory>
#include <set>

#include "vpui/progress/progress_dialog.h"

namespace VP_UI {

class MainWindowPanel;
class ReleaseThread;

// What a release asks of the window that holds the pools: the pool's
// ambiguity analysis and the refresh of the pool list and every explorer.
class ReleaseOwner {
  public:
    virtual ~ReleaseOwner() = default;
    virtual bool IsAmbiguityAnalysisInProgress(void* pool) = 0;
    virtual void StopAmbiguityAnalysis(void* pool) = 0;
    virtual void StartAmbiguityAnalysis(void* pool) = 0;
    virtual void RefreshExplorersAndPoolList() = 0;
};

// The main window's panel as the owner; once the panel is gone nothing is
// running and nothing is refreshed.
std::shared_ptr<ReleaseOwner> MainWindowReleaseOwner(MainWindowPanel& panel);

class ReleaseProgressDialog : public ProgressDialog {
  public:
    // The thread must have been created (wxThread::Create); it runs from
    // here on. `members`: the members it releases.
    ReleaseProgressDialog(wxWindow* parent, void* pool, const wxString& title, const wxString& message,
                          long itemCount, ReleaseThread* thread, const std::set<void*>& members,
                          std::shared_ptr<ReleaseOwner> owner);

    // The released members' names in handle order, as the messages show them.
    const wxArrayString& GetReleasedMemberNames() const { return m_names; }

  protected:
    void OnClosingDialog(int code, const wxString& message) override;

  private:
    ReleaseProgressDialog(wxWindow* parent, void* pool, const wxString& title, const wxString& message,
                          long itemCount, ReleaseThread* thread, wxArrayString names,
                          std::shared_ptr<ReleaseOwner> owner);
    void OnDoReleaseConfirmationDialog(wxCommandEvent& event);

    void* m_pool;
    bool m_analysisWasRunning = false;
    wxArrayString m_names;
    std::shared_ptr<ReleaseOwner> m_owner;

    wxDECLARE_EVENT_TABLE();
};

// The text, caption and style of the box that reports a release's result
// code `code` for the released members `names` (several: the plural
// texts); an empty text for a cancelled release, which is not reported.
struct ReleaseOutcomeBox {
    wxString text;
    wxString caption;
    long style = 0;
};
ReleaseOutcomeBox ReleaseOutcome(int code, const wxArrayString& names);

} // namespace VP_UI

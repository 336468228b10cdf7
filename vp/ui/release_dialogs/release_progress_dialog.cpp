// The progress dialog of a member release.
#include "private/release_progress_dialog.h"

#include <wx/weakref.h>

#include "private/release_confirmation_dialog.h"
#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui/release/release_thread.h"
#include "vpui/shell/app_events.h"
#include "vpui/shell/message_boxes.h"

namespace VP_UI {

namespace {

// Runs the window side of a member release: it pauses the ambiguity analysis, shows the worker's
// questions and reports the outcome. ReleaseProgressDialog reaches the main window only through a
// ReleaseOwner, here an adapter around the panel that does nothing once the panel is gone. The
// constructor notes whether an analysis runs and stops it; the worker's events then ask for
// refreshes or for a confirmation, whose answer goes back to the thread. On closing, the exit code
// picks the message, and the analysis is started again if it had been running.
class MainWindowOwner final : public ReleaseOwner {
  public:
    explicit MainWindowOwner(MainWindowPanel& panel) : m_panel(&panel) {}
    // A destroyed panel counts as no analysis running, so the dialog would not try to start one at
    // the end.
    bool IsAmbiguityAnalysisInProgress(void* pool) override
    {
        return m_panel && m_panel->IsAmbiguityAnalysisInProgress(pool);
    }
    void StopAmbiguityAnalysis(void* pool) override
    {
        if (m_panel)
            m_panel->StopAmbiguityAnalysis(pool);
    }
    void StartAmbiguityAnalysis(void* pool) override
    {
        if (m_panel)
            m_panel->StartAmbiguityAnalysis(pool);
    }
    void RefreshExplorersAndPoolList() override
    {
        if (m_panel) {
            m_panel->RefreshPoolList();
            m_panel->RefreshAllExplorers();
            m_panel->Refresh();
        }
    }

  private:
    wxWeakRef<MainWindowPanel> m_panel; // null once the panel is destroyed
};

// Read before the thread runs: a member it removes soon has no name to read.
wxArrayString ReadReleasedMemberNames(const std::set<void*>& members)
{
    // The names follow the set's order, which is that of the pointers and not the order of the
    // rows the user checked.
    wxArrayString names;
    int number = 0;
    for (void* member : members) {
        // Counts readable members too, so a placeholder tells the position: if only the second of
        // three names fails, it becomes "<Released member 2>".
        ++number;
        wxString name;
        if (!VP::svc_GetVolumeName(member, name)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the name of released member %p", member);
            name = wxString::Format(wxS("<Released member %d>"), number);
        }
        names.Add(name);
    }
    return names;
}

} // namespace

// The shared owner may outlive the panel, since it holds only a weak reference to it.
std::shared_ptr<ReleaseOwner> MainWindowReleaseOwner(MainWindowPanel& panel)
{
    return std::make_shared<MainWindowOwner>(panel);
}

// Maps the thread's exit code to a message box. An empty text means that no box is to be shown.
ReleaseOutcomeBox ReleaseOutcome(int code, const wxArrayString& names)
{
    wxString joined;
    // The separator goes before every name but the first: "m1", "m2" and "m3" give "m1, m2, m3".
    for (std::size_t i = 0; i < names.size(); ++i)
        joined += (i == 0 ? wxString() : wxString(wxS(", "))) + names[i];
    const bool several = names.size() >= 2;
    constexpr long kError = wxOK | wxICON_ERROR;
    switch (code) {
    case ReleaseThread::kReleased:
        return {wxString::Format(several ? wxS("Pool members %s were released successfully.")
                                         : wxS("Pool member %s was released successfully."),
                                 joined),
                wxS("Release Completed"), wxOK | wxICON_INFORMATION};
    case ReleaseThread::kPoolBusy:
        return {wxS("You cannot release a member from the pool because a release or optimize operation is "
                    "already in progress on it."),
                wxS("Error"), kError};
    // The user asked for this end, so the box stays empty and OnClosingDialog skips it.
    case ReleaseThread::kCancelled:
        return {};
    case ReleaseThread::kNotEnoughSpace:
        return {
            wxS("There is not enough free space available on the remaining pool members to complete the "
                "operation. Increase the free space on pool members that will remain in the pool and then "
                "try again."),
            wxS("Error"), kError};
    case ReleaseThread::kMemberFull:
        return {
            wxS("The release operation did not complete successfully due to insufficient free space. "
                "Increase the free space on pool members that will remain in the pool and then try again."),
            wxS("Error"), kError};
    // Any code without a case of its own is reported as a failed release, so a new exit code that
    // needs other words must get its case above.
    default:
        return {wxString::Format(several ? wxS("Could not release members %s from the pool.")
                                         : wxS("Could not release member %s from the pool."),
                                 joined),
                wxS("Error"), kError};
    }
}

// clang-format off
wxBEGIN_EVENT_TABLE(ReleaseProgressDialog, ProgressDialog)
    wx__DECLARE_EVT0(DoReleaseConfirmationDialogEvent,
                     wxCommandEventHandler(ReleaseProgressDialog::OnDoReleaseConfirmationDialog))
wxEND_EVENT_TABLE()
    // clang-format on

    ReleaseProgressDialog::ReleaseProgressDialog(wxWindow* parent, void* pool, const wxString& title,
                                                 const wxString& message, long itemCount,
                                                 ReleaseThread* thread, const std::set<void*>& members,
                                                 std::shared_ptr<ReleaseOwner> owner)
    : ReleaseProgressDialog(parent, pool, title, message, itemCount, thread, ReadReleasedMemberNames(members),
                            std::move(owner))
{
}

// The public constructor delegates here, which makes it read the names before the ProgressDialog
// base is given the thread. The owner must not be null: it is used at once and without a check.
ReleaseProgressDialog::ReleaseProgressDialog(wxWindow* parent, void* pool, const wxString& title,
                                             const wxString& message, long itemCount, ReleaseThread* thread,
                                             wxArrayString names, std::shared_ptr<ReleaseOwner> owner)
    : ProgressDialog(parent, title, message, itemCount, thread), m_pool(pool), m_names(std::move(names)),
      m_owner(std::move(owner))
{
    // Must be asked before the stop below; afterwards the answer would no longer tell whether to
    // start the analysis again.
    m_analysisWasRunning = m_owner->IsAmbiguityAnalysisInProgress(m_pool);
    m_owner->StopAmbiguityAnalysis(m_pool);
    // The worker's notice that the pool is marked busy: the pools show it.
    Bind(RefreshUIEvent, [this](wxCommandEvent&) { m_owner->RefreshExplorersAndPoolList(); });
}

// Shows the worker's report in a modal dialog and passes the choice back as one of the thread's
// answer codes.
void ReleaseProgressDialog::OnDoReleaseConfirmationDialog(wxCommandEvent& event)
{
    // A thread that a stop has ended meanwhile took its report along (it
    // answered itself Abort): nothing to show.
    auto* thread = static_cast<ReleaseThread*>(GetOperationThread());
    if (thread == nullptr)
        return;
    // Starting from Abort means that every way out of the dialog other than the two buttons
    // handled below cancels the release.
    int answer = ReleaseThread::kAbort;
    {
        // The inner block destroys the confirmation, which was given a pointer to the report,
        // before the thread gets its answer and can go on.
        ReleaseConfirmationDialog dialog(this, static_cast<const ReleaseReportData*>(event.GetClientData()));
        switch (dialog.ShowModal()) {
        case wxID_OK:
            answer = ReleaseThread::kContinueAnyway;
            break;
        case wxID_RETRY:
            answer = ReleaseThread::kRetryRelease;
            break;
        default: // Abort, the close box, Escape
            break;
        }
    }
    thread->AnswerReleaseConfirmation(answer);
}

// The base class's closing hook. The order is refresh, message, restart: the pool views are
// brought up to date before the user reads the outcome, and the analysis starts last.
void ReleaseProgressDialog::OnClosingDialog(int code, const wxString& /*message*/)
{
    m_owner->RefreshExplorersAndPoolList();
    const ReleaseOutcomeBox box = ReleaseOutcome(code, m_names);
    // Of all outcomes only this one is also written to the log, with the same text as the box.
    if (code == ReleaseThread::kMemberFull)
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_INFO | QX_LOG_USER, "%s", box.text.utf8_str().data());
    if (!box.text.empty())
        ShowMessageBoxAddingDialogAsChildToParent(box.text, box.caption, box.style, this);
    // An analysis that was not running when the release began is not started by it.
    if (m_analysisWasRunning)
        m_owner->StartAmbiguityAnalysis(m_pool);
}

} // namespace VP_UI

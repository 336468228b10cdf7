// The progress dialog of Move To and the way the explorer starts it.
#include "private/move_to_progress_dialog.h"

#include <memory>

#include "private/move_to_thread.h"
#include "qx/qx_log.h"
#include "vpui/shell/message_boxes.h"

namespace VP_UI {

MoveToProgressDialog::MoveToProgressDialog(wxWindow* parent, const wxString& title, const wxString& message,
                                           std::int64_t total, OperationThread* worker,
                                           std::function<void()> refresh)
    : ProgressDialog(parent, title, message, total, worker), m_refresh(std::move(refresh))
{
}

// Picks what follows from the worker's result. All done: refresh only. Some failed: message, then
// refresh. Not started: message only, since nothing was moved. Cancelled: neither.
void MoveToProgressDialog::OnClosingDialog(int code, const wxString& message)
{
    if (code != MoveToThread::kAllDone && code != MoveToThread::kCancelled) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to move selected items");
        wxString text = wxS("Some files could not be moved to the target pool member.\n");
        if (!message.empty())
            text += wxS("\nLast problem was:\n") + message;
        ShowMessageBoxAddingDialogAsChildToParent(text, wxS("Error"), wxOK | wxICON_ERROR, this);
    }
    // Runs after the message box is closed. The callback may be empty, so it is tested before the
    // call.
    if ((code == MoveToThread::kAllDone || code == MoveToThread::kSomeFailed) && m_refresh)
        m_refresh();
}

bool RunMoveTo(wxWindow* parent, const wxArrayString& selected, void* destination, void* pool,
               const std::set<void*>& shown, std::function<void()> refresh)
{
    auto worker = std::make_unique<MoveToThread>(selected, destination, pool, shown);
    // On failure the unique_ptr still owns the worker and deletes it on return; release comes only
    // once the thread exists.
    if (const wxThreadError error = worker->Create(); error != wxTHREAD_NO_ERROR) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to create the file moving thread, error code = %d",
               static_cast<int>(error));
        return false;
    }
    // The dialog runs the detached worker, which deletes itself when it ends.
    MoveToProgressDialog dialog(parent, wxS("Moving Files"), wxS("Preparing to move..."), -1,
                                worker.release(), std::move(refresh));
    // Returns when the dialog closes. True from this function means that the move was run, not
    // that each item arrived; failures are told by the dialog.
    dialog.ShowModal();
    return true;
}

} // namespace VP_UI

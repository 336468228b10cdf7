// The progress dialog of Delete and the way the explorer starts it.
#include "private/delete_progress_dialog.h"

#include <memory>

#include "private/delete_thread.h"
#include "qx/qx_log.h"
#include "vpui/shell/message_boxes.h"

namespace VP_UI {

// Runs a delete as a modal dialog around a detached worker. RunDelete builds the worker and hands
// it to the dialog; once the worker's result code arrives, OnClosingDialog shows an error box if
// needed and then calls the refresh callback kept here.
DeleteProgressDialog::DeleteProgressDialog(wxWindow* parent, const wxString& title, const wxString& message,
                                           std::int64_t total, OperationThread* worker,
                                           std::function<void()> refresh)
    : ProgressDialog(parent, title, message, total, worker), m_refresh(std::move(refresh))
{
}

void DeleteProgressDialog::OnClosingDialog(int code, const wxString& message)
{
    // The cast turns a negative code into a large number, -1 into 4294967295, so it counts as a
    // failure too.
    if (static_cast<unsigned>(code) > DeleteThread::kDone) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to delete the selected items");
        ShowMessageBoxAddingDialogAsChildToParent(wxS("Unable to delete the selected items.\n") + message,
                                                  wxS("Error"), wxOK | wxICON_ERROR, this);
    }
    // A failed item may come after others were already deleted, so the view is refreshed then as
    // well. An empty callback is skipped.
    if ((code == DeleteThread::kDone || code == DeleteThread::kItemFailed) && m_refresh)
        m_refresh();
}

bool RunDelete(wxWindow* parent, const wxArrayString& selected, void* pool, const std::set<void*>& shown,
               std::function<void()> refresh)
{
    // Owned here until release(), so the early return below frees a worker whose thread was not
    // created.
    auto worker = std::make_unique<DeleteThread>(selected, pool, shown);
    if (const wxThreadError error = worker->Create(); error != wxTHREAD_NO_ERROR) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to create the file deletion thread, error code = %d",
               static_cast<int>(error));
        return false;
    }
    // The dialog runs the detached worker, which deletes itself when it ends.
    DeleteProgressDialog dialog(parent, wxS("Deleting Files"), wxS("Preparing to delete..."), -1,
                                worker.release(), std::move(refresh));
    dialog.ShowModal();
    // True means the dialog ran, not that the items were deleted.
    return true;
}

} // namespace VP_UI

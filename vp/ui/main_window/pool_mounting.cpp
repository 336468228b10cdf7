// The panel's Mount command: mounting or dismounting the selected pool on a
// worker, the worker's questions, the Status column's animation while it
// runs, and the report when it ends.
#include <wx/utils.h>

#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_file_helpers.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui/pool_editing/busy_cursor.h"
#include "vpui/pool_mount/pool_mount_thread.h"
#include "vpui/shell/item_helpers.h"
#include "vpui/shell/message_boxes.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {
namespace {

void ShowError(const wxString& text, const wxString& title = "Error")
{
    ShowMessageBoxAddingDialogAsChildToParent(text, title, wxOK | wxICON_ERROR, nullptr);
}

constexpr int kMountAnimationPeriodMs = 500;

} // namespace

void MainWindowPanel::OnMountPool()
{
    // One command serves both directions. The service is asked for the state at the time of the
    // click, so the choice does not depend on what the list or the tool shows.
    void* pool = SelectedPoolForCommand();
    if (pool == nullptr)
        return;
    // 0 is neither mounted (1) nor not mounted (2), so a status left unset ends in the error
    // branch.
    unsigned status = 0;
    if (!VP::svc_GetPoolStats(pool, nullptr, nullptr, &status)) {
        ShowError("Error performing operation.");
        return;
    }
    if (status == 1) {
        UnmountPool(pool);
    } else if (status == 2) {
        MountPool(pool);
    } else {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unexpected pool mount status returned: %u", status);
        ShowError("Error performing operation.");
    }
}

// The result tells whether the worker was started. Whether the pool got mounted is known only when
// OnMountFinished runs.
bool MainWindowPanel::MountPool(void* pool)
{
    wxBusyCursor busy;
    wxString name;
    if (!VP::svc_GetPoolName(pool, name))
        name = "<Unknown Pool Name>";
    // A bad location does not stop the mount; the user is told that the default one is used, and
    // the worker starts all the same.
    if (!PoolMountLocationIsValid(pool)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Pool mount point is invalid or does not exist");
        // The busy cursor is lifted while the box waits for an answer and comes back at the end of
        // this block.
        SuspendBusyCursor suspended;
        ShowMessageBoxAddingDialogAsChildToParent(
            wxString::Format(
                "Preferred mount location of pool %s is in use or invalid. The pool will be mounted "
                "in the default mount location.",
                name),
            "Invalid Mount Location", wxOK | wxICON_EXCLAMATION, nullptr);
    }
    return StartMountThread(pool, MountOperation::kMount);
}

bool MainWindowPanel::UnmountPool(void* pool)
{
    // Closing an explorer erases its entry and with it the iterator, so the pool is looked up
    // afresh each time. With two explorers the third lookup finds none and the loop ends.
    for (auto explorer = m_explorers.find(pool); explorer != m_explorers.end();
         explorer = m_explorers.find(pool)) {
        wxWindow* window = explorer->second->Window();
        // An explorer with an open modal dialog is not closed under it; the dismount is given up
        // before any worker starts.
        if (WindowHasModalChildren(window)) {
            ShowError(
                "You must close the active dialogs in the pool's explorer before dismounting the pool.");
            return false;
        }
        // Its close handler saves its settings, forgets and destroys it.
        if (!window->Close(true)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to close the explorer of pool %p", pool);
            return false;
        }
    }
    return StartMountThread(pool, MountOperation::kDismount);
}

bool MainWindowPanel::PoolMountLocationIsValid(void* pool)
{
    wxString preferred;
    if (!VP::svc_GetPoolPreferredMountPointForCurrentMachine(pool, preferred)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get pool mount point");
        return false;
    }
    // None chosen: the service mounts the pool at its default place.
    if (preferred.empty())
        return true;
    const std::string shown = preferred.utf8_string();
    if (!VP::MountPointIsValid(preferred)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Preferred mount point '%s' is invalid", shown.c_str());
        return false;
    }
    // A place that is taken is still accepted when it belongs to a member of this same pool that
    // the mount will hide.
    if (MountPointIsAvailable(preferred) || MountPointBelongsToPoolMemberThatWillBeHidden(preferred, pool))
        return true;
    QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Preferred mount point '%s' is not available", shown.c_str());
    return false;
}

// The unique_ptr owns the thread until Run succeeds, so a failure before that destroys it here.
// After that the thread owns itself and must not be touched through this pointer.
bool MainWindowPanel::StartMountThread(void* pool, MountOperation operation)
{
    const bool mount = operation == MountOperation::kMount;
    auto thread = std::make_unique<PoolMountThread>(*this, m_mountThreads, pool, operation);
    if (const wxThreadError error = thread->Create(); error != wxTHREAD_NO_ERROR) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
               mount ? "Unable to create the mount thread for pool %p, error code = %d"
                     : "Unable to create the unmount thread for pool %p, error code = %d",
               pool, static_cast<int>(error));
        return false;
    }
    // Entered before Run, so that the entry exists however soon the worker ends.
    m_mountThreads.Add(pool, thread.get());
    // The count starts at 0 for this run, replacing any entry left for the pool. One timer serves
    // all the pools, so starting it again also restarts the period for those already animated.
    m_mountAnimations[pool] = MountAnimation{operation, 0};
    // The first step comes one period after the start.
    m_mountTimer.Start(kMountAnimationPeriodMs);
    if (const wxThreadError error = thread->Run(); error != wxTHREAD_NO_ERROR) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
               mount ? "Unable to run the mount thread for pool %p, error code = %d"
                     : "Unable to run the unmount thread for pool %p, error code = %d",
               pool, static_cast<int>(error));
        m_mountAnimations.erase(pool);
        // Its destructor takes the entry out.
        thread.reset();
        return false;
    }
    // Running, it deletes itself when it ends.
    thread.release();
    return true;
}

void MainWindowPanel::OnMountingStatusMessageUpdate(wxTimerEvent&)
{
    for (void* pool : m_mountThreads.Pools()) {
        // A worker without an animation is skipped, and its row is left as it is.
        const auto animation = m_mountAnimations.find(pool);
        if (animation == m_mountAnimations.end())
            continue;
        // The count is raised after use: the first tick shows step 0, the second step 1.
        m_poolList->SetPoolStatus(pool,
                                  MountingStatusText(animation->second.operation, animation->second.counter));
        ++animation->second.counter;
    }
}

void MainWindowPanel::OnConfirmMount(MountEvent& event)
{
    // Take hands the data over to this function, which frees it on return.
    std::unique_ptr<ConfirmMountData> data = event.Take<ConfirmMountData>();
    if (!data)
        return;
    const MountQuestion& question = data->Question();
    // Any result other than wxID_OK, such as closing the box, is passed to the worker as a no.
    data->Answer(TalvekMessageBox(this, question.title, question.text, question.style) == wxID_OK);
}

void MainWindowPanel::OnMountFinished(MountEvent& event)
{
    std::unique_ptr<MountFinishedData> data = event.Take<MountFinishedData>();
    if (!data)
        return;
    void* pool = data->pool;
    wxString name;
    if (!VP::svc_GetPoolName(pool, name))
        name = "<Unknown Pool Name>";
    const auto op = data->operation;
    // An unknown operation is only logged; the cleanup below still runs, so the row does not stay
    // animated.
    if (op != MountOperation::kMount && op != MountOperation::kDismount) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Incorrect mount operation type: %d", static_cast<int>(op));
    } else {
        if (op == MountOperation::kMount && !data->success)
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to mount the pool");
        // Not each outcome has something to tell the user; an empty one shows no box.
        if (const auto box = MountOutcomeFor(op, data->success, data->result))
            ShowMessageBoxAddingDialogAsChildToParent(box->text, box->title, box->style, nullptr);
    }
    // The worker deletes itself, so its exit is awaited before the pool's animation is dropped and
    // the list is read again.
    WaitForPoolMountThreadToExit(pool);
    m_mountAnimations.erase(pool);
    // With two pools under way, the first to finish leaves the timer running for the other.
    if (m_mountAnimations.empty())
        m_mountTimer.Stop();
    // The real status replaces the animation; the face and the commands follow.
    m_poolList->RefreshList();
}

} // namespace VP_UI

// The release worker: its stages in order, the pool's busy mark and its
// heartbeat, the being-released flags, the confirmation hand-off and the
// removal of the drained members.
#include "vpui/release/release_thread.h"

#include <wx/log.h>

#include <map>

#include "release_work.h"
#include "vplib/vp_client.h"
#include "vplib/vp_move_recovery.h"
#include "vplib/vp_pool_members.h"
#include "vplib/vp_service_contract.h"
#include "vpui/shell/app_events.h"

namespace VP_UI {

wxDEFINE_EVENT(DoReleaseConfirmationDialogEvent, wxCommandEvent);

// The member set is copied into the state, so the caller's set may go once the thread object
// exists.
ReleaseThread::ReleaseThread(void* pool, const std::set<void*>& members)
{
    resultCode = kError;
    m_state = std::make_unique<State>(*this, pool, members);
    resultCode = kReleased;
}

// Entry has normally stopped the heartbeat by now, and a second stop does nothing.
ReleaseThread::~ReleaseThread()
{
    if (m_state)
        m_state->StopHeartbeat();
}

// Only stores the answer; the worker reads it in DoReleaseConfirmationDialog once its wait is
// over.
void ReleaseThread::AnswerReleaseConfirmation(int answer)
{
    StoreOwnAnswer([&] { m_state->answer = answer; });
}

// Needs no release object, so it can also run on its own. A failed result can mean that a move is
// still undecided, for instance because its folder was locked; a later call may then finish it.
qx_result ReleaseThread::RecoverInterruptedReleaseMoves()
{
    return VP::RecoverInterruptedMoves();
}

// The outcome is left in resultCode; the exit code is null on every path. The two early returns
// come before this release owns the busy mark, so they undo nothing, while every later end passes
// through the cleanup at the bottom.
wxThread::ExitCode ReleaseThread::Entry()
{
    // Keeps wx's own messages quiet while the worker runs, such as those of wxMkdir and wxRmdir
    // when the folder probe in MoveFolder fails.
    wxLogNull quiet;
    State& s = *m_state;
    if (resultCode != kReleased) {
        VPREL_LOG(QX_LOG_ERROR, "Release thread has failed to initialize, aborting release");
        return nullptr;
    }
    // A refusal must not reach the cleanup below: that would remove the mark of whichever
    // operation holds the pool.
    if (!s.SetPoolBusyStatus()) {
        VPREL_LOG(QX_LOG_ERROR, "Unable to set pool busy status");
        return nullptr;
    }
    // A move a crash cut short is finished or undone before anything else
    // moves, so that no copy waits under a temporary name for good.
    (void)RecoverInterruptedReleaseMoves();
    // The stages sit in a lambda so that each failure can simply return false and still have the
    // heartbeat stopped, the mark removed and the flags cleared.
    auto release = [&]() -> bool {
        if (!s.StartHeartbeat()) {
            VPREL_LOG(QX_LOG_ERROR, "Unable to start release heartbeat");
            return false;
        }
        // Set before the listing, so that the pool puts no new files on these members while their
        // items are listed and moved.
        if (!s.SetBeingReleased(true)) {
            VPREL_LOG(QX_LOG_ERROR, "Can't set 'being released' status of released members in driver");
            return false;
        }
        if (!s.CreateMovedItemsList()) {
            VPREL_LOG(QX_LOG_ERROR, "Unable to create the list of moved items");
            return false;
        }
        bool sufficient = true;
        if (!s.CheckForSufficientFreeSpace(sufficient)) {
            VPREL_LOG(QX_LOG_ERROR,
                      "Unable to check if the pool has enough free space to carry out the release operation");
            return false;
        }
        if (!sufficient) {
            VPREL_LOG(QX_LOG_ERROR, "The pool doesn't have enough space for the release operation");
            resultCode = kNotEnoughSpace;
            return false;
        }
        if (TestDestroy()) {
            resultCode = kCancelled;
            return false;
        }
        // Counted before the pass, because the moves take away the very entries being counted.
        s.itemCount = s.PassItemCount();
        NotifyDialogAboutOperationChange("Moving", s.itemCount, 0);
        // Only 2 ends the release, with its code already set by Fail. A 1 means that some items
        // failed; they wait in failedList for the retries.
        if (s.MoveAllItems() == 2)
            return false;
        for (;;) {
            // A retry often succeeds because folders sort before their items: a shared folder is
            // not yet empty when the first pass meets it, but is once its files have moved. The
            // list is copied and cleared first, since MoveItem adds to failedList again. If 3
            // failures shrink to 2 and the next pass leaves 2 again, the retries stop.
            while (!s.failedList.empty()) {
                const std::size_t n = s.failedList.size();
                s.moveList = s.failedList;
                s.failedList.clear();
                s.itemCount = s.PassItemCount();
                NotifyDialogAboutOperationChange("Retrying failed move operations...", s.itemCount, 0);
                if (s.MoveAllItems() == 2)
                    return false;
                if (s.failedList.size() == n)
                    break; // a pass that moved nothing ends the retries
            }
            // A retry does not clear the ambiguous and kept lists, so while either holds an item
            // the confirmation comes back even after every failed item has moved.
            if (s.failedList.empty() && s.ambiguousList.empty() && s.keptList.empty())
                break;
            const int answer = s.DoReleaseConfirmationDialog();
            // Checked before the answer: an error in the dialog step also returns kAbort and would
            // otherwise end as kCancelled.
            if (resultCode == kError)
                return false;
            if (answer == kRetryRelease)
                continue;
            if (answer != kContinueAnyway) {
                resultCode = kCancelled;
                return false;
            }
            break;
        }
        // After kContinueAnyway, the items still listed stay behind on the members removed here.
        if (!s.RemoveReleasedMembers()) {
            VPREL_LOG(QX_LOG_ERROR, "Unable to remove the released members");
            return false;
        }
        return true;
    };
    const bool released = release();
    // Joined before the mark is removed, so that no renewal follows the removal.
    s.StopHeartbeat();
    (void)VP::svc_PoolBusyListRemove(s.pool);
    // Clearing the flags lets the pool use the members again. If that fails, kError replaces the
    // earlier code, even kCancelled.
    if (!released && !s.SetBeingReleased(false)) {
        VPREL_LOG(QX_LOG_ERROR, "Unable to rollback release");
        resultCode = kError;
    }
    return nullptr;
}

bool ReleaseThread::State::SetPoolBusyStatus()
{
    unsigned status = 0;
    if (!VP::svc_PoolBusyListQuery(pool, status)) {
        VPREL_LOG(QX_LOG_ERROR, "Can't get pool busy status");
        Fail(kError);
        return false;
    }
    // Any mark refuses the release, not only another release's: a pool being optimized ends with
    // kPoolBusy too, and its mark stays.
    if (status != VP_POOL_NOT_BUSY) {
        VPREL_LOG(QX_LOG_ERROR, "Some pool members are already being released");
        Fail(kPoolBusy);
        return false;
    }
    if (!VP::svc_PoolBusyListAdd(pool, VP_POOL_BUSY_RELEASING_MEMBER)) {
        VPREL_LOG(QX_LOG_ERROR, "Can't set pool busy status");
        Fail(kError);
        return false;
    }
    return true;
}

bool ReleaseThread::State::StartHeartbeat()
{
    // Held locally until Start succeeds, so that the state never keeps a heartbeat that did not
    // start.
    auto beat = std::make_unique<VP::BusyMarkHeartbeat>(pool);
    if (const int error = beat->Start(); error != 0) {
        VPREL_LOG(QX_LOG_ERROR, "Unable to create the heartbeat thread, error code = %d", error);
        Fail(kError);
        return false;
    }
    heartbeat = std::move(beat);
    // The pool now shows as busy: the receiver has its owner refresh the pools.
    thread.PostToReceiver(std::make_unique<wxCommandEvent>(RefreshUIEvent, 0));
    return true;
}

void ReleaseThread::State::StopHeartbeat()
{
    // Only the worker starts and stops it; a join, so nothing beats after.
    heartbeat.reset();
}

// Sets or clears the flag on each member, then updates the driver once for all. A failure midway
// leaves some members changed; Entry then calls this again with false.
bool ReleaseThread::State::SetBeingReleased(bool releasing)
{
    for (void* member : members) {
        if (!VP::svc_SetVolumeBeingReleased(member, releasing)) {
            Fail(kError);
            return false;
        }
    }
    unsigned result = 0;
    if (!VP::svc_UpdatePoolPropertiesInDriver(pool, false, result)) {
        VPREL_LOG(QX_LOG_ERROR, "Unable to update pool's driver settings");
        Fail(kError);
        return false;
    }
    return true;
}

// Without a dialog the answer is yes. Once askAgain comes back false, lastAnswer decides for every
// later file without asking. MoveAsOnePiece calls this with the item locked, and a no puts the
// item in keptList.
bool ReleaseThread::State::ProceedWithRelease(const wxString& question)
{
    if (!thread.HasMasterDialog())
        return true;
    if (askAgain) {
        thread.ProceedWithOperation("Confirm Release", question,
                                    CONFIRM_YES_TO_ALL | CONFIRM_NO_TO_ALL | CONFIRM_QUESTION_ICON);
        askAgain = thread.askAgain;
        lastAnswer = thread.answer;
    }
    return lastAnswer;
}

// Returns kAbort both for a failure and for a refusal; only a failure also sets kError, which is
// how Entry tells them apart.
int ReleaseThread::State::DoReleaseConfirmationDialog()
{
    wxString mountPoint;
    if (!VP::svc_GetPoolMountPoint(pool, mountPoint)) {
        VPREL_LOG(QX_LOG_ERROR, "Unable to get the mount point of the given pool");
        Fail(kError);
        return kAbort;
    }
    std::map<void*, wxString> names;
    for (void* member : members) {
        if (!VP::svc_GetVolumeName(member, names[member])) {
            VPREL_LOG(QX_LOG_ERROR, "Unable to get the name of released member %p", member);
            Fail(kError);
            return kAbort;
        }
    }
    BuildReport(mountPoint, names);
    auto* event = new wxCommandEvent(DoReleaseConfirmationDialogEvent, 0);
    // The event carries a pointer to the report, not a copy, so the report must stay unchanged
    // while the worker waits; a receiver that needs it longer copies it.
    event->SetClientData(&report);
    // Reset for each round, so that a kRetryRelease from the round before cannot pass for a new
    // answer.
    answer = kAbort;
    // A stop while the confirmation waits (or without a dialog) aborts.
    if (!thread.AskOwnQuestion(event))
        return kAbort;
    return answer;
}

bool ReleaseThread::State::RemoveReleasedMembers()
{
    std::map<wxString, unsigned> removed; // mount point -> member type
    for (void* member : members) {
        wxString mountPoint;
        unsigned type = 0;
        // Mount point and type are read while the member is still in the pool, for showing it
        // again at the end. Failing to read them is only logged and does not stop the removal.
        if (!VP::svc_GetVolumeMountPoint(member, mountPoint))
            VPREL_LOG(QX_LOG_WARNING, "Unable to get the removed member's mount point");
        if (!VP::svc_GetVolumeType(member, type))
            VPREL_LOG(QX_LOG_WARNING, "Unable to get the type of removed member %s",
                      static_cast<const char*>(mountPoint.utf8_str()));
        // The call takes the handle's address, and the set's own element is const, so it gets a
        // copy.
        void* handle = member;
        if (!VP::svc_RemoveVolumeFromPool(&handle, true)) {
            VPREL_LOG(QX_LOG_ERROR, "Unable to remove released member");
            Fail(kError);
            return false;
        }
        removed[mountPoint] = type;
    }
    // Walked after the removal, so only members that stay are collected, sorted by their old
    // priority.
    std::multimap<unsigned, void*> byPriority; // equal priorities keep member order
    VP::PoolMembers walk(pool);
    for (void* member : walk) {
        unsigned priority = 0;
        if (!VP::svc_GetVolumePriority(member, priority)) {
            VPREL_LOG(QX_LOG_ERROR, "Unable to get the priority of left volume %p", member);
            Fail(kError);
            return false;
        }
        byPriority.emplace(priority, member);
    }
    // Tells a broken walk from a finished one; renumbering a partial list could give two members
    // the same priority.
    if (walk.Failed()) {
        VPREL_LOG(QX_LOG_ERROR, "Unable to iterate the volumes in pool %p", pool);
        Fail(kError);
        return false;
    }
    // Closes the gaps while keeping the order: members left with priorities 1 and 3 get 1 and 2.
    unsigned next = 1;
    for (const auto& [old, left] : byPriority) {
        if (!VP::svc_SetVolumePriority(left, next++)) {
            VPREL_LOG(QX_LOG_ERROR, "Unable to set new priority to left member %p", left);
            Fail(kError);
            return false;
        }
    }
    unsigned result = 0;
    if (!VP::svc_UpdatePoolPropertiesInDriver(pool, true, result)) {
        VPREL_LOG(QX_LOG_ERROR, "Unable to update pool's driver settings");
        Fail(kError);
        return false;
    }
    // The members have already left the pool, so a failure to show one is only a warning and the
    // release still counts as done.
    for (const auto& [mountPoint, type] : removed)
        if (!VP::svc_ShowVolume(mountPoint, nullptr, type, wxString()))
            VPREL_LOG(QX_LOG_WARNING, "Unable to show removed member %s",
                      static_cast<const char*>(mountPoint.utf8_str()));
    return true;
}

} // namespace VP_UI

// Member release: drains the chosen members of a mounted pool into the
// members that stay, through the mounted pool, then removes them from the
// pool. The pool carries a busy mark (kept alive by a heartbeat) and the
// members a being-released flag while it runs, so no new file lands on them.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <set>

#include "qx/qx_result.h"
#include "vpui/progress/operation_thread.h"
#include "vpui/release/release_report.h"

namespace VP {
class BusyMarkHeartbeat;
}

namespace VP_UI {

class ReleaseThread : public OperationThread {
  public:
    // resultCode when the thread has ended.
    enum Result : int {
        kReleased = 0,
        kPoolBusy = 1,
        kCancelled = 2,
        kError = 3,
        kNotEnoughSpace = 4,
        kMemberFull = 5,
    };
    // The answers to DoReleaseConfirmationDialogEvent.
    enum Answer : int { kContinueAnyway = 0, kRetryRelease = 1, kAbort = 2 };

    // GUI thread: `members` are copied.
    ReleaseThread(void* pool, const std::set<void*>& members);
    ~ReleaseThread() override;

    // GUI thread: the answer to the confirmation being shown; the thread
    // goes on. Nothing when no confirmation waits. A stop while the
    // confirmation waits answers kAbort.
    void AnswerReleaseConfirmation(int answer);

    // Finishes or undoes the release moves a crash interrupted (their
    // records). Run at the program's start and before every release.
    static qx_result RecoverInterruptedReleaseMoves();

    struct MovedItem {
        wxString sourcePath; // native path on its member; the pool path for an ambiguous item
        wxString poolPath;
        unsigned flags = 0;     // kMoveWhole, kFolder
        void* member = nullptr; // null inside a folder moved whole
        qx_result result = qx_success();
    };
    enum ItemFlags : unsigned { kMoveWhole = 1, kFolder = 2 };

  protected:
    ExitCode Entry() override;

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace VP_UI

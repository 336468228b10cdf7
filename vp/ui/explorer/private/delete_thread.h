// The explorer's Delete: the worker that removes the selected items of a
// pool from every shown member holding them. Each copy goes on its member,
// a file inside the pool file system's lock on its pool path, which is then
// told of the removal; a folder's contents go name by name first, and a
// member's copy of a folder only once it is empty.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include <set>
#include <vector>

#include "qx/qx_guid.h"
#include "vpui/explorer/operation_guard.h"
#include "vpui/progress/operation_thread.h"

namespace VP_UI {

class DeleteThread : public OperationThread {
  public:
    // The question kinds, each with its own "to All" answer.
    enum ConfirmationReason : int { kAmbiguous = 0, kHiddenOrReadOnly = 1 };

    // Result codes for the dialog.
    enum Result : int {
        kCancelledWhileCounting = 0, // nothing deleted
        kDone = 1,                   // ran to its end, or cancelled once started
        kNotCounted = 2,             // nothing deleted
        kItemFailed = 3,             // the items before the failing one were deleted
    };

    // GUI thread: the paths and the shown members are copied here.
    DeleteThread(const wxArrayString& selected, void* pool, const std::set<void*>& shown);

  protected:
    ExitCode Entry() override;

  private:
    bool CountItems(int& count);
    bool CountItemsInDir(const wxString& folder, int& count);
    bool DeleteVirtualItem(const wxString& path);
    // Each step asks again which shown members hold the name: an earlier
    // step may have removed some of the copies.
    bool DeleteVirtualFile(const wxString& path);
    bool DeleteVirtualDir(const wxString& path);
    // The shown members' copies of the name in ascending handle order;
    // false, logged, when a member cannot be looked at.
    bool ShownCopies(const wxString& path, std::vector<MemberCopy>& copies) const;
    bool ProceedWithDelete(const wxString& text, ConfirmationReason reason);

    wxArrayString m_selected;
    PoolOperationGuard m_guard;
    OperationQuestions m_questions;
    QXGUID m_poolGuid{};
    int m_total = 0;
    int m_processed = 0;
};

} // namespace VP_UI

// The explorer's Move To: the worker that moves the selected items of a
// pool to one of its members. For each item the copy the pool shows
// survives; the user is asked before copies go, before anything on the
// destination is replaced and before hidden, read-only or attribute-losing
// moves; the other copies go only once the survivor has arrived. Files move
// through the service, which locks them in the pool file system for the
// move; folders are walked on the shown members and removed from a member
// once the move has emptied them.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include <cstdint>
#include <set>
#include <vector>

#include "qx/qx_types.h"
#include "vpui/explorer/operation_guard.h"
#include "vpui/progress/operation_thread.h"

namespace VP_UI {

class MoveToThread : public OperationThread {
  public:
    // The question kinds, each with its own "to All" answer.
    enum MoveType : int {
        kHiddenOrReadOnly = 0,
        kAmbiguous = 1,
        kAttributesLost = 2,
        kDestinationExists = 3,
    };

    struct MovedItemInfo {
        wxString path; // the pool path
        std::uint64_t size = 0;
    };

    // Result codes for the dialog.
    enum Result : int { kAllDone = 0, kSomeFailed = 1, kNotStarted = 2, kCancelled = 3 };

    // GUI thread: the shown members are copied here.
    MoveToThread(const wxArrayString& selected, void* destination, void* pool, const std::set<void*>& shown);

    // The copy that survives among `copies` (a pool item's copies in the
    // pool's member order): the one the pool shows under `rule`. False
    // (logged) for no copies or a rule the pool does not know.
    static bool DetermineSourceItem(const std::vector<MemberCopy>& copies, const ExploredMembers& members,
                                    std::uint32_t rule, std::size_t& survivor);

    // The copy progress call-back; `thread` is the MoveToThread.
    static bool MoveCallback(qx_ui64 total, qx_ui64 copied, void* thread);

  protected:
    ExitCode Entry() override;

  private:
    bool GetMovedItemsInfo(int& count);
    bool GetMovedItemsInfoInDir(const wxString& folder, int& count, std::uint64_t& bytes);
    bool AmbiguityAwareMoveItem(const MovedItemInfo& item);
    bool ClearTheWay(const wxString& path, const std::vector<MemberCopy>& copies, const MemberCopy& survivor,
                     bool agreed, bool& overwrite);
    bool DeleteAmbiguousItems(const wxString& path, const std::vector<MemberCopy>& copies,
                              const MemberCopy& survivor);
    bool DeleteCopy(const MemberCopy& copy);
    bool DeleteNativeDir(const wxString& folder);
    bool MoveFile(const MovedItemInfo& item, void* source, bool overwrite, bool& arrived);
    bool MoveDir(const MovedItemInfo& item, const MemberCopy& survivor);
    bool RemoveEmptiedSourceFolders(const wxString& path);
    void RevalidateParentsOfFirstItem();
    void ReportProgress(std::uint64_t currentBytes);

    wxArrayString m_selected;
    std::vector<MovedItemInfo> m_items;
    void* m_destination;
    PoolOperationGuard m_guard;
    OperationQuestions m_questions;
    std::uint64_t m_totalSize = 0;
    std::uint64_t m_movedSoFar = 0;
    int m_itemCount = 0;
    int m_itemsDone = 0;
};

} // namespace VP_UI

// The release worker's own state and steps, shared by its source files.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "qx/qx_log.h"
#include "vplib/vp_busy_mark_heartbeat.h"
#include "vpui/explorer/operation_guard.h"
#include "vpui/release/release_thread.h"

#define VPREL_LOG(level, ...) QX_LOG(QX_LOG_CAT_MAIN, (level), __VA_ARGS__)

namespace VP_UI {

// Source-path order; equal source paths are one item.
struct MovedItemComparer {
    bool operator()(const ReleaseThread::MovedItem& a, const ReleaseThread::MovedItem& b) const
    {
        return a.sourcePath < b.sourcePath;
    }
};
using MovedItems = std::set<ReleaseThread::MovedItem, MovedItemComparer>;

// The temporary name of a moved item beside its own, within 255 bytes.
wxString ReleaseTemporaryPath(const wxString& poolPath);

struct ReleaseThread::State {
    State(ReleaseThread& thread, void* pool, const std::set<void*>& members)
        : thread(thread), pool(pool), members(members), guard(pool, members)
    {
    }

    // The stages, in the order Entry runs them.
    bool SetPoolBusyStatus();
    bool StartHeartbeat();
    void StopHeartbeat();
    bool SetBeingReleased(bool releasing);
    bool CreateMovedItemsList();
    bool InsertItemsFromDir(const wxString& folder);
    void AccumulateNumberAndSizeOfItemsInDir(const wxString& folder, int& count, std::uint64_t& bytes);
    bool CheckForSufficientFreeSpace(bool& sufficient);
    // The items a pass over the move list meets, entries of folders moved
    // whole included: the pass's total.
    int PassItemCount();
    int MoveAllItems();
    int MoveItem(const MovedItem& item);
    int MoveAsOnePiece(const MovedItem& item, bool package);
    int MoveFolder(const MovedItem& item);
    bool ProceedWithRelease(const wxString& question);
    int DoReleaseConfirmationDialog();
    void BuildReport(const wxString& mountPoint, const std::map<void*, wxString>& names);
    bool RemoveReleasedMembers();
    bool Stopped() { return thread.TestDestroy(); }
    void Fail(int code) { thread.resultCode = code; }

    ReleaseThread& thread;
    int answer = kAbort;
    void* pool;
    std::set<void*> members;
    int itemCount = 0;
    int processed = 0;
    std::uint64_t bytesToMove = 0;
    bool askAgain = true;
    bool lastAnswer = true;
    std::unique_ptr<VP::BusyMarkHeartbeat> heartbeat;
    PoolOperationGuard guard;
    MovedItems moveList, ambiguousList, failedList;
    // Items that stay where they are without a retry helping: declined
    // without their attributes, a copy whose name was taken, a package
    // removed in part. Always reported.
    MovedItems keptList;
    ReleaseReportData report;
};

} // namespace VP_UI

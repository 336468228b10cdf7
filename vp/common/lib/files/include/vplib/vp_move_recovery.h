// Moves interrupted by a crash. Between a move's copy getting its name and
// the source's removal, a crash would leave two whole copies that nothing can
// tell apart; so each move keeps a small synced record of itself in
// "<support>/Moves in Progress/" for that moment, and this finishes or undoes
// the moves that leftover records name. The optimizer runs it at start.
#pragma once

#include <string>
#include <vector>

#include <wx/string.h>

#include "qx/qx_result.h"

namespace VP {

struct InterruptedMove {
    wxString PoolPath; // the item's path inside the pool: what source and destination share
    wxString Source;
    wxString Destination;
    bool Finished = false; // true: the source was removed; false: the copy was
};

// Handles every record but those of moves still running (in this process or
// another): a move whose copy already has its name and whose
// source is unchanged is finished (the source removed); any other is undone
// (the copy removed, the source kept). Records that cannot be read are left
// in place and logged. Success, or the first failure met (the other records
// are still handled).
qx_result RecoverInterruptedMoves(std::vector<InterruptedMove>* handled = nullptr);

// Drops the record a finished move left for its caller
// (MoveFilePreservingPathAttributes with a record); empty: nothing.
void ForgetMoveRecord(const std::string& record);
// Leaves that record to recovery: the caller gives up the move's last step.
// Until either call, recovery (in any process) leaves the record alone.
void LeaveMoveRecordToRecovery(const std::string& record);
// For a caller that gave the moved copy its final name itself: drops the
// record once the folder of `named` (that name) is synced, and answers 0;
// a folder that cannot be synced leaves the record to recovery, which then
// gives the copy its name again after a crash, and answers the errno.
int ForgetMoveRecordOnceNamed(const std::string& record, const std::string& named);

} // namespace VP

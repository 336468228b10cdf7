// The mount and dismount loops as tables: from the flags of the last call
// and the service's answer to the next step (call again, ask the user, end),
// and from the user's answer to the next call. The worker thread runs them
// through RunMountLoop; the texts a running or ended operation shows come
// from here too.
#pragma once

#include <wx/string.h>

#include <functional>
#include <optional>

#include "qx/qx_result.h"

namespace VP_UI {

enum class MountOperation { kMount = 0, kDismount = 1 };

struct MountQuestion {
    const char* title;
    const char* text;
    long style;
};

struct MountLoopStep {
    enum class Kind { kCall, kAsk, kEnd };
    Kind kind = Kind::kEnd;
    unsigned flags = 0;                      // kCall: the flags of the call
    const MountQuestion* question = nullptr; // kAsk
    bool success = false;                    // kEnd
    qx_result result = 0;                    // kEnd
};

// The flags of the first call: mount 1 (refuse when any member is missing),
// dismount 4 (the caller asks before it forces; the failure's user-log line
// is then the caller's, see MountLoopDeclinedDismount).
unsigned MountLoopFirstFlags(MountOperation op);
// Whether a loop that ended so was a dismount whose forcing the user
// declined: the pool stays mounted, and the service wrote no failure line.
bool MountLoopDeclinedDismount(MountOperation op, bool success, qx_result result);
// After a call with `flags` answered `ok` with `result`.
MountLoopStep MountLoopAfterCall(MountOperation op, unsigned flags, bool ok, qx_result result);
// After the user answered the question that MountLoopAfterCall asked for the
// same flags and result. No ends as a success: mount 189, dismount 188.
MountLoopStep MountLoopAfterAnswer(MountOperation op, unsigned flags, qx_result result, bool yes);

// The service's call with the flags; true on success, `result` its answer.
using MountCall = std::function<bool(unsigned flags, qx_result& result)>;
// Asks the user; true for Yes.
using MountAsk = std::function<bool(const MountQuestion& question)>;
// Runs the loop to its end: the success and the result it ended with.
bool RunMountLoop(MountOperation op, const MountCall& call, const MountAsk& ask, qx_result& result);

// The Status column while the operation runs: counter 0..3 adds that many
// dots, then it starts again.
wxString MountingStatusText(MountOperation op, int counter);

// The box that reports how an operation ended; none when nothing is shown.
struct MountOutcomeBox {
    wxString title;
    wxString text;
    long style = 0;
};
std::optional<MountOutcomeBox> MountOutcomeFor(MountOperation op, bool success, qx_result result);

} // namespace VP_UI

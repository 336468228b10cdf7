// The rows of the mount and dismount loops and the texts of their outcomes.
#include "vpui/pool_mount/pool_mount_loops.h"

#include <wx/defs.h>

#include <array>
#include <span>

#include "vplib/vp_service_contract.h"

namespace VP_UI {
namespace {

// Works out, step by step, how a mount or dismount goes on after each service call. RunMountLoop
// makes the call and hands its flags and answer to MountLoopAfterCall; when that step asks, the
// user's reply goes to MountLoopAfterAnswer, which finds the same row again. The rows hold the
// refusals a user may override, and a refusal without a matching row ends the loop as a failure.
// No state is kept between calls, so the flags alone carry what the user has agreed to.
// MountOutcomeFor turns the final success and result into a box, or none.
constexpr long kYesNoQuestion = wxYES_NO | wxICON_QUESTION;

const MountQuestion kMembersMissing{
    "Mount Confirmation",
    "Not all pool members are available and online.\n\nDo you want to mount the pool anyway?",
    kYesNoQuestion};
const MountQuestion kMountFilesInUse{
    "Mount Confirmation",
    "An application is using files on some of the pool members.\n\nDo you want to mount it anyway?",
    kYesNoQuestion};
const MountQuestion kDismountFilesInUse{
    "Unmount Confirmation",
    "An application is using files on the pool.\n\nDo you want to dismount it anyway?", kYesNoQuestion};

bool internal(qx_result r, std::uint32_t code)
{
    return qx_is_code(r, code);
}

// A refusal the user may override: when it matches, the question; Yes sets
// the flags of the next call; No ends as the success `declined`.
struct LoopRow {
    // Tests the flags as well as the result: once a Yes has changed the flags, the same refusal no
    // longer matches and ends the loop instead of asking again.
    bool (*matches)(unsigned flags, qx_result result);
    const MountQuestion* question;
    unsigned (*afterYes)(unsigned flags);
    std::uint32_t declined;
};

// At most two questions and three calls: each Yes changes the bit its own row tests, and neither
// undoes the other's change. For example, Yes to missing members swaps the refuse-some bit for
// refuse-all, Yes to files in use then adds force, and a third refusal finds no row.
const std::array<LoopRow, 2> kMountRows{{
    {[](unsigned f, qx_result r) {
         return internal(r, QX_CODE_NOT_ONLINE) && (f & VP_MOUNT_REFUSE_SOME_MISSING) != 0;
     },
     &kMembersMissing,
     [](unsigned f) {
         // Only the two missing-member bits are replaced; a force bit agreed to earlier stays set.
         return (f & ~unsigned{VP_MOUNT_REFUSE_SOME_MISSING | VP_MOUNT_REFUSE_ALL_MISSING}) |
                VP_MOUNT_REFUSE_ALL_MISSING;
     },
     QX_CODE_POOL_NOT_MOUNTED},
    {[](unsigned f, qx_result r) { return internal(r, QX_CODE_BUSY) && (f & VP_MOUNT_FORCE) == 0; },
     &kMountFilesInUse, [](unsigned f) { return f | VP_MOUNT_FORCE; }, QX_CODE_POOL_NOT_MOUNTED},
}};

// Asked once: the flags force the next call whatever the answer.
const std::array<LoopRow, 1> kDismountRows{{
    {[](unsigned f, qx_result r) {
         return (f & VP_UNMOUNT_FORCED) == 0 && vp_unmount_refused_for_files_in_use(r);
     },
     &kDismountFilesInUse, [](unsigned f) { return f | VP_UNMOUNT_FORCED; }, QX_CODE_POOL_IS_MOUNTED},
}};

// The spans view arrays of static lifetime, so the row pointers handed out by matching_row stay
// valid.
std::span<const LoopRow> rows_of(MountOperation op)
{
    if (op == MountOperation::kMount)
        return kMountRows;
    return kDismountRows;
}

const LoopRow* matching_row(MountOperation op, unsigned flags, qx_result result)
{
    for (const LoopRow& row : rows_of(op))
        if (row.matches(flags, result))
            return &row;
    return nullptr;
}

// The kind stays at its default, kEnd.
MountLoopStep end(bool success, qx_result result)
{
    MountLoopStep step;
    step.success = success;
    step.result = result;
    return step;
}

} // namespace

unsigned MountLoopFirstFlags(MountOperation op)
{
    // The user is asked before a dismount is forced: the service leaves the
    // failure's line to us, written only when the pool stays mounted.
    return op == MountOperation::kMount ? unsigned{VP_MOUNT_REFUSE_SOME_MISSING}
                                        : unsigned{VP_UNMOUNT_CALLER_ASKS};
}

bool MountLoopDeclinedDismount(MountOperation op, bool success, qx_result result)
{
    // A declined dismount ends as a success with this code, so success alone does not mean the
    // pool was dismounted.
    return op == MountOperation::kDismount && success && qx_succeeded(result) &&
           qx_result_code(result) == QX_CODE_POOL_IS_MOUNTED;
}

MountLoopStep MountLoopAfterCall(MountOperation op, unsigned flags, bool ok, qx_result result)
{
    // The result is passed on unchanged because a success can still carry a code that
    // MountOutcomeFor warns about.
    if (ok)
        return end(true, result);
    const LoopRow* row = matching_row(op, flags, result);
    if (row == nullptr)
        return end(false, result);
    MountLoopStep step;
    step.kind = MountLoopStep::Kind::kAsk;
    // These are the flags of the refused call; the flags for the next one come only from
    // MountLoopAfterAnswer.
    step.flags = flags;
    step.question = row->question;
    return step;
}

MountLoopStep MountLoopAfterAnswer(MountOperation op, unsigned flags, qx_result result, bool yes)
{
    // The row is looked up again, not remembered, so the caller must pass the flags and result of
    // the refused call unchanged; a pair that matches no row ends as a failure.
    const LoopRow* row = matching_row(op, flags, result);
    if (row == nullptr)
        return end(false, result);
    // Counting No as a success keeps MountOutcomeFor from showing an error box for the user's own
    // choice.
    if (!yes)
        return end(true, qx_success(row->declined));
    MountLoopStep step;
    step.kind = MountLoopStep::Kind::kCall;
    step.flags = row->afterYes(flags);
    return step;
}

bool RunMountLoop(MountOperation op, const MountCall& call, const MountAsk& ask, qx_result& result)
{
    unsigned flags = MountLoopFirstFlags(op);
    for (;;) {
        // Cleared before each call, so a call that does not set it cannot leave the previous
        // refusal's result behind.
        result = 0;
        const bool ok = call(flags, result);
        MountLoopStep step = MountLoopAfterCall(op, flags, ok, result);
        if (step.kind == MountLoopStep::Kind::kAsk)
            step = MountLoopAfterAnswer(op, flags, result, ask(*step.question));
        if (step.kind == MountLoopStep::Kind::kEnd) {
            // After a No this replaces the service's refusal with the declined code; a caller that
            // needs the refusal must keep it during the call, as UnmountPool does.
            result = step.result;
            return step.success;
        }
        flags = step.flags;
    }
}

wxString MountingStatusText(MountOperation op, int counter)
{
    static const char* const kMounting[] = {"Mounting", "Mounting.", "Mounting..", "Mounting..."};
    static const char* const kDismounting[] = {"Dismounting", "Dismounting.", "Dismounting..",
                                               "Dismounting..."};
    // The second modulo keeps the index in 0..3 for negative counters too: 5 gives 1, and -1 gives
    // (-1 + 4) % 4 = 3.
    const int at = ((counter % 4) + 4) % 4;
    return op == MountOperation::kMount ? kMounting[at] : kDismounting[at];
}

std::optional<MountOutcomeBox> MountOutcomeFor(MountOperation op, bool success, qx_result result)
{
    const std::uint32_t code = qx_result_code(result);
    const long error = wxOK | wxICON_ERROR;
    if (op == MountOperation::kMount) {
        if (success) {
            if (code != QX_CODE_MOUNTED_WITHOUT_DISOWNED)
                return std::nullopt;
            return MountOutcomeBox{"Warning",
                                   "Some of the members of the mounted pool have been added to another pool "
                                   "(possibly on another machine).\nThose members have been removed from the "
                                   "pool and it has been mounted without them.",
                                   wxOK | wxICON_EXCLAMATION};
        }
        // Refusals that the rows ask about have no case here: files still in use after a forced
        // call, for instance, get the general text.
        switch (code) {
        case QX_CODE_WRONG_CREDENTIALS:
            return MountOutcomeBox{"Error", "Wrong username or password provided.", error};
        case QX_CODE_NO_FREE_DRIVE_LETTER:
            return MountOutcomeBox{"Error", "There is no free drive letter left. Unable to mount the pool.",
                                   error};
        case QX_CODE_ALL_MEMBERS_MISSING:
            return MountOutcomeBox{"Error", "Pool will not mount because all members are missing.", error};
        case QX_CODE_POOL_EMPTY:
            return MountOutcomeBox{
                "Error",
                "The pool cannot be mounted because it is empty. You must add some volumes "
                "to the pool before you can mount it.",
                error};
        default:
            return MountOutcomeBox{"Error", "Error mounting pool", error};
        }
    }
    // This covers a declined dismount too, so a No shows no box.
    if (success)
        return std::nullopt;
    if (internal(result, QX_CODE_POOL_OPTIMIZING))
        return MountOutcomeBox{
            "Incorrect Command",
            "The selected pool is being optimized. You cannot dismount pools during optimization.", error};
    if (internal(result, QX_CODE_POOL_RELEASING))
        return MountOutcomeBox{
            "Incorrect Command",
            "A member is being released from the selected pool.\nYou cannot dismount pools "
            "while a release operation is in progress.",
            error};
    return MountOutcomeBox{"Error", "Error dismounting pool.", error};
}

} // namespace VP_UI

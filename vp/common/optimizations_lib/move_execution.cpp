// The move execution: passes over the destinations by most free space, each
// walking its scheduled files largest first, until nothing is scheduled or a
// whole pass moved nothing.
#include <climits>

#include "vplib/vp_path_bytes.h"
#include "vpopt/vpopt_move_execution.h"
#include "vpopt_log.h"
#include "vpopt_policy_common.h"

namespace VP_OPT {
namespace {

// The index status a move's outcome leaves on its file.
std::int32_t StatusForMoveResult(qx_result result)
{
    // Tested before the success check, because a cancel code may come in a result that does not
    // count as failed and would then be recorded as moved.
    if (qx_result_code(result) == QX_CODE_CANCELLED)
        return PoolContents::STATUS_CANCELLED;
    if (!qx_failed(result))
        return PoolContents::STATUS_MOVED;
    // The codes below mean these things only in the internal result space. The same number from
    // another space falls through to STATUS_MOVE_FAILED, as does an internal code without a case
    // of its own.
    if (qx_result_space_of(result) == QX_SPACE_INTERNAL) {
        switch (qx_result_code(result)) {
        case QX_CODE_ACCESS_DENIED:
            return PoolContents::STATUS_ACCESS_DENIED;
        case QX_CODE_ATTRIBUTES_NOT_PRESERVED:
            return PoolContents::STATUS_SECURITY_NOT_SET;
        case QX_CODE_SHARING_VIOLATION:
            return PoolContents::STATUS_IN_USE;
        default:
            break;
        }
    }
    return PoolContents::STATUS_MOVE_FAILED;
}

OptimizeReturnCode CountRemaining(PoolContents& contents, std::uint64_t& remaining)
{
    OptimizeReturnCode code = contents.GetScheduledFilesCount(remaining);
    if (code != OPT_SUCCESS)
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the number of files scheduled for moving");
    return code;
}

// Linear search by handle that gives null for an unknown member. The pointer goes into
// image.Members, so it must not be kept across a sort of that list.
const PoolMember* FindMember(const PoolImage& image, VP_MEMBER_HANDLE handle)
{
    for (const PoolMember& member : image.Members)
        if (member.MemberHandle == handle)
            return &member;
    return nullptr;
}

// One run over one image. It holds references only, so the image and its Contents must outlive it.
// The thread may be null.
class MoveExecution {
  public:
    MoveExecution(OptimizationThreadBase* thread, PoolImage& image)
        : m_thread(thread), m_image(image), m_contents(*image.Contents)
    {
    }

    // Files whose source is already their destination are settled first, so that only real moves
    // are counted. Each round then sorts the members and walks them until one walk settles a file.
    // That ends the round, because the free space has changed and the order must be worked out
    // again.
    OptimizeReturnCode Run()
    {
        OptimizeReturnCode code = m_contents.MarkFilesScheduledForSourceMemberAsMoved();
        if (code != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to mark the files scheduled for their source member as moved");
            return code;
        }
        if ((code = CountRemaining(m_contents, m_remaining)) != OPT_SUCCESS)
            return code;
        if (m_thread != nullptr)
            m_thread->SendOperationUpdate(2, m_remaining);
        for (;;) {
            // The counter goes down once for each file that gets a final status, whether it was
            // moved or failed, so reaching zero means that nothing is left to try and not that
            // every move succeeded.
            if (m_remaining == 0)
                return OPT_SUCCESS;
            if (UserAborted(m_thread))
                return OPT_USER_ABORT;
            SortMembersForMoves(m_image.Members);
            bool progress = false;
            // The test of progress ends the round at the first useful destination. With members A,
            // B and C, where A has no room and B takes two files, C is not walked before the next
            // sort.
            for (std::size_t i = 0; i < m_image.Members.size() && !progress; ++i) {
                // A copy: the walk changes the member's free bytes in the list.
                if ((code = WalkDestination(m_image.Members[i], progress)) != OPT_SUCCESS)
                    return code;
            }
            if (!progress)
                break;
        }
        // Counted afresh from the index, which decides the outcome here instead of the running
        // counter.
        if ((code = CountRemaining(m_contents, m_remaining)) != OPT_SUCCESS)
            return code;
        if (m_remaining == 0)
            return OPT_SUCCESS;
        VPOPT_LOG(QX_LOG_ERROR, "Unable to realize the required file distribution");
        return OPT_MOVES_INCOMPLETE;
    }

  private:
    // OPT_SUCCESS covers both a finished walk and one left early; progress alone tells Run whether
    // a file was settled. Any other code ends the whole run.
    OptimizeReturnCode WalkDestination(PoolMember& destination, bool& progress)
    {
        PoolContents::FileEntry file;
        OptimizeReturnCode code = m_contents.GetFirstFileScheduledForMember(
            destination.MemberHandle, file, PoolContents::SORT_SIZE_DESCENDING);
        for (; code == OPT_SUCCESS; code = m_contents.GetNextFileScheduledForMember(file)) {
            // Nothing to move for this entry; the loop still steps on to the next one.
            if (file.SourceMember == file.CurrentMember)
                continue;
            // Sizes come in descending order and the walk stops at the first that does not fit.
            // With 10 bytes free and files of 12 and 3 bytes, neither is moved in this walk.
            if (destination.FreeBytes < file.Size)
                return OPT_SUCCESS; // its smaller files wait for a later pass
            if (UserAborted(m_thread))
                return OPT_USER_ABORT;
            if (!IsMountedFileSystemRoot(destination.MountPath)) {
                // Offline: its files stay scheduled rather than land in the bare folder.
                VPOPT_LOG(QX_LOG_ERROR, "Member %s is no longer mounted, no file is moved to it",
                          VP::DisplayTextOfBytes(destination.MountPath).c_str());
                return OPT_SUCCESS;
            }
            bool leave_walk = false;
            if ((code = MoveOne(file, destination, progress, leave_walk)) != OPT_SUCCESS)
                return code;
            if (leave_walk)
                return OPT_SUCCESS;
        }
        // The loop ends on any code but success, and only OPT_NO_MORE_ENTRIES is the normal end of
        // the list.
        if (code != OPT_NO_MORE_ENTRIES) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to retrieve the scheduled move commands");
            return code;
        }
        return OPT_SUCCESS;
    }

    // Tries one move and records its outcome in the index. It sets leave_walk when the file should
    // stay scheduled, and otherwise gives it a status. A failed move is not an error of this
    // method: only a status that cannot be stored or a cancel ends the run.
    OptimizeReturnCode MoveOne(const PoolContents::FileEntry& file, PoolMember& destination, bool& progress,
                               bool& leave_walk)
    {
        const std::string path = m_contents.GetFileFullPath(file);
        ShowItem(m_thread, path);
        // Starts as a failure, so that a source member that is unknown or not mounted goes through
        // the same failure path below without a move being tried.
        qx_result result = qx_error(QX_CODE_UNEXPECTED);
        const PoolMember* source = FindMember(m_image, file.SourceMember);
        if (source == nullptr || !IsMountedFileSystemRoot(source->MountPath)) {
            VPOPT_LOG(QX_LOG_ERROR, "The source member of file %s is no longer mounted",
                      VP::DisplayTextOfBytes(path).c_str());
        } else {
            // Never replace: an item that appeared at the destination since
            // indexing is someone's data.
            bool answered = m_image.Service->MoveFileToAnotherVolumeInPool(
                path, m_image.PoolHandle, file.SourceMember, destination.MemberHandle,
                VP::COPY_FILE_KEEP_ATTRIBUTES, result, OptimizationCopyCallback, m_thread);
            // A call that did not answer may leave a result that looks good. It is turned into an
            // error so that the file is not marked as moved.
            if (!answered && !qx_failed(result) && qx_result_code(result) != QX_CODE_CANCELLED)
                result = qx_error(QX_CODE_UNEXPECTED);
        }
        const bool failed = qx_failed(result) || qx_result_code(result) == QX_CODE_CANCELLED;
        // Progress was false when this walk began, so here it means that an earlier file of the
        // walk was settled. Without that, the file gets a failed status instead, since leaving it
        // scheduled could repeat the same attempt without end.
        if (failed && qx_result_code(result) == QX_CODE_NO_SPACE && progress) {
            leave_walk = true; // tried again in a later pass, on re-read free space
            return OPT_SUCCESS;
        }
        if (failed)
            VPOPT_LOG(QX_LOG_ERROR, "Unable to move file %s from %p to %p",
                      VP::DisplayTextOfBytes(path).c_str(), file.SourceMember, destination.MemberHandle);
        else
            destination.FreeBytes = SubtractToZero(destination.FreeBytes, file.Size);
        const std::int32_t status = StatusForMoveResult(result);
        if (OptimizeReturnCode code = m_contents.SetFileStatus(file, status); code != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to set move status for file %s",
                      VP::DisplayTextOfBytes(path).c_str());
            return code;
        }
        // Checked after the status is stored, so the index shows the cancelled file. It counts
        // neither as progress nor against the remaining files.
        if (status == PoolContents::STATUS_CANCELLED) {
            VPOPT_LOG(QX_LOG_ERROR, "User aborted the optimization");
            return OPT_USER_ABORT;
        }
        // The counter is unsigned, so a decrement at zero would wrap to a huge value.
        if (m_remaining > 0)
            --m_remaining;
        // Set for a failed file too: it has its final status, so the next round has less to do.
        progress = true;
        return OPT_SUCCESS;
    }

    OptimizationThreadBase* m_thread;
    PoolImage& m_image;
    PoolContents& m_contents;
    std::uint64_t m_remaining = 0;
};

} // namespace

OptimizeReturnCode MoveFilesAccordingToImage(OptimizationThreadBase* thread, PoolImage& image)
{
    return MoveExecution(thread, image).Run();
}

} // namespace VP_OPT

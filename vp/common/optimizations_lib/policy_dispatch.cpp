// The policy dispatchers: one per policy, and the file-type chain that lets
// the secondary policy place the untyped files in the room the typed ones
// leave.
#include <map>

#include "vpopt/vpopt_optimize_pool.h"
#include "vpopt/vpopt_policies.h"
#include "vpopt_log.h"
#include "vpopt_policy_common.h"

namespace VP_OPT {
namespace {

using SecondaryPolicy = OptimizeReturnCode (*)(OptimizationThreadBase*, PoolImage&, bool);

// Gives every member its limit and priority back, whatever order the
// secondary policy left the list in.
class SavedBudgets {
  public:
    // Must be made before the limits are changed. The image is held by reference and has to
    // outlive this object. Used is not saved, so changes to it remain.
    explicit SavedBudgets(PoolImage& image) : m_image(image)
    {
        for (const PoolMember& member : image.Members)
            m_saved[member.MemberHandle] = {member.Limit, member.Priority};
    }
    // Runs on every way out of the caller's scope, early error returns included. Members are
    // matched by handle and not by position, so a re-sorted list still gets the right values back.
    ~SavedBudgets()
    {
        for (PoolMember& member : m_image.Members) {
            auto it = m_saved.find(member.MemberHandle);
            if (it != m_saved.end()) {
                member.Limit = it->second.limit;
                member.Priority = it->second.priority;
            }
        }
    }
    // A copy would write the saved values back a second time, at the end of its own life.
    SavedBudgets(const SavedBudgets&) = delete;
    SavedBudgets& operator=(const SavedBudgets&) = delete;

  private:
    struct Budget {
        std::uint64_t limit;
        std::uint32_t priority;
    };
    PoolImage& m_image;
    std::map<VP_MEMBER_HANDLE, Budget> m_saved;
};

// The typed files keep the place the file-type policy gave them: each
// member's limit loses their bytes, and its used bytes are its untyped files.
OptimizeReturnCode LeaveRoomForUntypedFiles(PoolImage& image)
{
    // A failure part way leaves the earlier members already changed; the caller's SavedBudgets
    // puts their limits back.
    for (PoolMember& member : image.Members) {
        std::uint64_t typed = 0;
        std::uint64_t untyped = 0;
        OptimizeReturnCode rc =
            image.Contents->GetSizeOfOptimizedAffinityFilesOnMember(member.MemberHandle, typed);
        if (rc != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to get the size of optimized affinity files on member %p",
                      static_cast<void*>(member.MemberHandle));
            return rc;
        }
        rc = image.Contents->GetSizeOfOptimizedNonAffinityFilesOnMember(member.MemberHandle, untyped);
        if (rc != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to get the size of optimized non-affinity files on member %p",
                      static_cast<void*>(member.MemberHandle));
            return rc;
        }
        // With Limit 100, 30 typed bytes and 50 untyped, the member becomes Limit 70 and Used 50.
        // The free room is 20, the same as 100 less all 80 bytes, but the secondary policy now
        // sees only files it may place.
        member.Limit = SubtractToZero(member.Limit, typed);
        member.Used = untyped;
    }
    return OPT_SUCCESS;
}

// Members without affinity types first (1, 2, 3 ... in list order), then
// those with affinity types.
void RenumberPrioritiesForUntypedFiles(PoolImage& image)
{
    // Two passes share one counter, and the list itself is not reordered. For members A (typed),
    // B, C (typed), D the numbers are B 1, D 2, A 3, C 4. Lower numbers sort first, so untyped
    // files go to members without affinities before they take room on the others.
    std::uint32_t next = 1;
    for (bool with_affinity : {false, true})
        for (PoolMember& member : image.Members)
            if (member.AffinityTypes.empty() != with_affinity)
                member.Priority = next++;
}

} // namespace

// An unknown policy returns from the default branch, so rc has been set by one of the four
// policies whenever the common check below is reached.
OptimizeReturnCode ExecuteOptimizationOnPoolImage(OptimizationThreadBase* thread, PoolImage& image,
                                                  int policy)
{
    OptimizeReturnCode rc;
    switch (policy) {
    case POLICY_FILL_UP:
        rc = ExecuteFillUpOptimizationOnPoolImage(thread, image);
        break;
    case POLICY_HARMONIZE:
        rc = ExecuteHarmonizeOptimizationOnPoolImage(thread, image);
        break;
    case POLICY_FILE_TYPE:
        rc = ExecuteFileTypeOptimizationOnPoolImage(thread, image);
        break;
    case POLICY_LAST_MODIFIED:
        rc = ExecuteLastModifiedOptimizationOnPoolImage(thread, image);
        break;
    default:
        VPOPT_LOG(QX_LOG_ERROR, "Incorrect optimization policy type: %d", policy);
        return OPT_INVALID_ARGUMENT;
    }
    if (rc != OPT_SUCCESS)
        VPOPT_LOG(QX_LOG_ERROR, "Unable to execute optimization on virtual pool image");
    return rc;
}

OptimizeReturnCode ExecuteFillUpOptimizationOnPoolImage(OptimizationThreadBase* thread, PoolImage& image)
{
    // The false marks a run of the policy on its own; the file-type chain calls the same function
    // with true for the untyped files.
    OptimizeReturnCode rc = FillUpOptimization(thread, image, false);
    if (rc != OPT_SUCCESS)
        VPOPT_LOG(QX_LOG_ERROR, "Fill Up optimization failed");
    return rc;
}

OptimizeReturnCode ExecuteHarmonizeOptimizationOnPoolImage(OptimizationThreadBase* thread, PoolImage& image)
{
    OptimizeReturnCode rc = HarmonizeOptimization(thread, image, false);
    if (rc != OPT_SUCCESS)
        VPOPT_LOG(QX_LOG_ERROR, "Harmonize optimization failed");
    return rc;
}

// This policy takes no such flag, and the file-type chain does not accept it as a secondary
// policy.
OptimizeReturnCode ExecuteLastModifiedOptimizationOnPoolImage(OptimizationThreadBase* thread,
                                                              PoolImage& image)
{
    OptimizeReturnCode rc = LastModifiedOptimization(thread, image);
    if (rc != OPT_SUCCESS)
        VPOPT_LOG(QX_LOG_ERROR, "Last Modified optimization failed");
    return rc;
}

// The secondary policy is chosen before anything is scheduled, so a wrong setting returns
// OPT_POOL_SETTINGS with the image untouched. The order after that is fixed: the typed files are
// placed, the budgets saved, the limits cut, the priorities renumbered, and only then the untyped
// files placed.
OptimizeReturnCode ExecuteFileTypeOptimizationOnPoolImage(OptimizationThreadBase* thread, PoolImage& image)
{
    SecondaryPolicy secondary = nullptr;
    if (image.SecondaryPolicy == POLICY_FILL_UP)
        secondary = FillUpOptimization;
    else if (image.SecondaryPolicy == POLICY_HARMONIZE)
        secondary = HarmonizeOptimization;
    else {
        VPOPT_LOG(QX_LOG_ERROR, "Incorrect type of secondary policy: %d",
                  static_cast<int>(image.SecondaryPolicy));
        return OPT_POOL_SETTINGS;
    }

    OptimizeReturnCode rc = FileTypeOptimization(thread, image);
    if (rc != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "File Type optimization failed");
        return rc;
    }
    // Limits and priorities are the secondary policy's view only.
    SavedBudgets saved(image);
    // Needs the finished file-type plan, because the typed and untyped bytes per member are read
    // from it.
    if ((rc = LeaveRoomForUntypedFiles(image)) != OPT_SUCCESS)
        return rc;
    RenumberPrioritiesForUntypedFiles(image);
    // The limits and priorities are given back when this function returns, whether the secondary
    // policy succeeds or not.
    rc = secondary(thread, image, true);
    if (rc != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Secondary optimization(of type %d) failed",
                  static_cast<int>(image.SecondaryPolicy));
        return rc;
    }
    return OPT_SUCCESS;
}

} // namespace VP_OPT

// Reading the pool image: the index first, then the pool's facts and its
// members.
#include <sys/statvfs.h>

#include "vplib/vp_move_recovery.h"
#include "vplib/vp_path_bytes.h"
#include "vpopt/vpopt_pool_image.h"
#include "vpopt_log.h"
#include "vpopt_names.h"

namespace VP_OPT {
namespace {

// Builds an in-memory picture of a pool: its index, name, mount point, policies and members with
// their limits and space figures. The PoolImage constructor drives the work, and the order
// matters: interrupted moves are recovered first, the index is built next, and only then are the
// members read, because each PoolMember looks up type IDs and perhaps file sizes in that index.
// Recovered moves are announced last, when the members and mount point are known. A required fact
// that cannot be read ends construction with a ConstructionError carrying the return code.
[[noreturn]] void Fail(OptimizeReturnCode code)
{
    throw ConstructionError(code);
}

} // namespace

// Translates the stored strategy number into a policy. Zero means no policy and is accepted only
// as the secondary one, since a pool needs a primary policy. On false the output is left
// untouched.
bool MapStrategyToPolicy(std::uint32_t strategy, bool secondary, PolicyType& policy)
{
    switch (strategy) {
    case 0:
        if (!secondary)
            return false;
        policy = POLICY_NONE;
        return true;
    case 1:
        policy = POLICY_HARMONIZE;
        return true;
    case 2:
        policy = POLICY_FILL_UP;
        return true;
    case 3:
        policy = POLICY_FILE_TYPE;
        return true;
    case 4:
        policy = POLICY_LAST_MODIFIED;
        return true;
    default:
        return false;
    }
}

namespace {

// The pool file system saw neither the end of an interrupted move nor the
// folders it made on the destination: each recovered item of this pool and
// its folders up to the root are revalidated (failures only logged).
void AnnounceRecoveredMoves(const std::vector<VP::InterruptedMove>& moves, const PoolImage& image)
{
    for (const VP::InterruptedMove& move : moves) {
        const std::string source = VP::BytesFromPath(move.Source),
                          destination = VP::BytesFromPath(move.Destination);
        // A move belongs to this pool if either end lies on one of its members. The added "/"
        // makes the prefix end at a folder boundary, so a member at "/mnt/d1" does not claim
        // "/mnt/d10/x".
        bool ours = false;
        for (const PoolMember& member : image.Members)
            ours = ours || source.rfind(member.MountPath + "/", 0) == 0 ||
                   destination.rfind(member.MountPath + "/", 0) == 0;
        if (!ours)
            continue;
        // Cuts off the last component each time: "/a/b/c" gives "/a/b", then "/a", then an empty
        // string, which ends the loop. Every step is announced even if the one before it failed.
        for (std::string path = VP::BytesFromPath(move.PoolPath); path.size() > 1;
             path.erase(path.rfind('/'))) {
            if (!image.Service->RevalidateFileInDriver(image.PoolMountPoint + path, image.PoolHandle, false))
                VPOPT_LOG(QX_LOG_WARNING, "Unable to make the driver revalidate its handles for '%s'",
                          VP::DisplayTextOfBytes(image.PoolMountPoint + path).c_str());
        }
    }
}

} // namespace

// Returns false and leaves both outputs unchanged if the file system cannot be queried.
bool GetDiskSpace(const std::string& path, std::uint64_t& total, std::uint64_t& free_bytes)
{
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        return false;
    total = static_cast<std::uint64_t>(st.f_frsize) * st.f_blocks;
    // f_bavail counts the blocks open to unprivileged users, so space reserved for root is not
    // reported as free and later shows up as used.
    free_bytes = static_cast<std::uint64_t>(st.f_frsize) * st.f_bavail;
    return true;
}

// The product is formed in 128 bits, where a 64-bit total times a 32-bit percentage always fits,
// and is divided afterwards, rounding down: 50 percent of 999 is 499. The result can exceed 64
// bits only for percentages above 100 and is then capped.
std::uint64_t PercentOf(std::uint64_t total, std::uint32_t percent)
{
    // Whole hundreds and the rest apart: no overflow, no rounding in double.
    unsigned __int128 product = static_cast<unsigned __int128>(total) * percent / 100;
    return product > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(product);
}

// Reads one member's settings from the service and derives its space figures. The index must be
// complete before this runs. Failed settings throw, so no half-read member enters the pool image.
PoolMember::PoolMember(VP_MEMBER_HANDLE member, PoolContents& contents, PoolService& service)
    : MemberHandle(member)
{
    void* handle = static_cast<void*>(member);
    if (!service.GetVolumeMountPoint(member, MountPath)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the mount path of member %p", handle);
        Fail(OPT_UNEXPECTED_ERROR);
    }
    if (!service.GetVolumeName(member, Name)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the name of member %p", handle);
        Fail(OPT_UNEXPECTED_ERROR);
    }
    const char* path = MountPath.c_str();
    if (!service.GetVolumeType(member, Type)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the type of member %p(%s)", handle, path);
        Fail(OPT_UNEXPECTED_ERROR);
    }
    if (!service.GetVolumePriority(member, Priority)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the priority of member %p(%s)", handle, path);
        Fail(OPT_UNEXPECTED_ERROR);
    }
    if (!service.GetVolumeSoftLimit(member, SoftLimit)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the soft limit of member %p(%s)", handle, path);
        Fail(OPT_UNEXPECTED_ERROR);
    }
    if (!service.GetVolumeOptimizationLimit(member, OptimizationLimitPercent)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the optimization limit of member %p(%s)", handle, path);
        Fail(OPT_UNEXPECTED_ERROR);
    }
    if (!service.GetVolumeNearLineTarget(member, NearLineTarget)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the near line target of member %p(%s)", handle, path);
        Fail(OPT_UNEXPECTED_ERROR);
    }
    std::string affinity;
    if (!service.GetVolumeAffinity(member, affinity)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable ot get the affinity of member %p(%s)", handle, path);
        Fail(OPT_UNEXPECTED_ERROR);
    }
    std::vector<std::string> wildcards;
    ParseAffinitiesToWildcards(affinity, wildcards, true);
    for (const std::string& wildcard : wildcards) {
        std::uint64_t type_id = contents.GetTypeIdForExtension(wildcard);
        // Type ID 0 means that the index knows no such type. This stops construction, because
        // AffinityTypes would otherwise lack a rule the member is configured with.
        if (type_id == 0) {
            VPOPT_LOG(QX_LOG_ERROR, "Affinity type %s was not found in the pool contents",
                      VP::DisplayTextOfBytes(wildcard).c_str());
            Fail(OPT_UNEXPECTED_ERROR);
        }
        AffinityTypes.insert(type_id);
    }
    // Unlike the settings above, missing space figures are tolerated: the member stays in the
    // image with zero sizes.
    if (!GetDiskSpace(MountPath, TotalBytes, FreeBytes)) {
        TotalBytes = 0;
        FreeBytes = 0;
    }
    // For a network share the total is not taken from the file system but set to the indexed files
    // plus the free space. With 300 bytes of files and 700 free, the total is 1000 and Used below
    // comes out as 300, the pool's own files.
    if (Type == kNetworkShareMemberType) {
        std::uint64_t files = 0;
        if (contents.GetTotalSizeOfAllFilesOnMember(member, files) != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to get the size of all files on member %p(%s)", handle, path);
            Fail(OPT_UNEXPECTED_ERROR);
        }
        TotalBytes = files > UINT64_MAX - FreeBytes ? UINT64_MAX : files + FreeBytes;
    }
    // Has to follow the network share correction, since the limit is a share of the final total.
    Limit = PercentOf(TotalBytes, OptimizationLimitPercent);
    // The comparison keeps the unsigned subtraction from wrapping if more space is reported free
    // than exists in total.
    Used = TotalBytes >= FreeBytes ? TotalBytes - FreeBytes : 0;
}

PoolImage::PoolImage(VP_POOL_HANDLE pool, const std::string& root_path, OptimizationThreadBase* thread,
                     PoolService& service)
    : PoolHandle(pool), Service(&service)
{
    // A move a crash interrupted is finished or undone before anything is
    // indexed; what cannot be decided stays (logged) and indexes as ambiguous.
    std::vector<VP::InterruptedMove> recovered;
    if (qx_failed(VP::RecoverInterruptedMoves(&recovered)))
        VPOPT_LOG(QX_LOG_WARNING, "Some interrupted moves could not be recovered");
    // Must exist before the member loop, which hands *Contents to each PoolMember.
    Contents = std::make_unique<PoolContents>(pool, root_path, thread, service);
    if (!service.GetPoolName(pool, PoolName)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the optimized pool's name");
        Fail(OPT_UNEXPECTED_ERROR);
    }
    if (!service.GetPoolMountPoint(pool, PoolMountPoint)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the optimized pool's mount point");
        Fail(OPT_UNEXPECTED_ERROR);
    }
    std::uint32_t strategy = 0, secondary = 0;
    if (!service.GetPoolStrategy(pool, strategy)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the optimized pool's primary policy");
        Fail(OPT_UNEXPECTED_ERROR);
    }
    if (!service.GetPoolSecondaryStrategy(pool, secondary)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the optimized pool's secondary policy");
        Fail(OPT_UNEXPECTED_ERROR);
    }
    // An unknown strategy number is reported as OPT_POOL_SETTINGS, which sets a bad configuration
    // apart from a service call that failed.
    if (!MapStrategyToPolicy(strategy, false, PrimaryPolicy)) {
        VPOPT_LOG(QX_LOG_ERROR, "Incorrect primary policy type: %u", strategy);
        Fail(OPT_POOL_SETTINGS);
    }
    if (!MapStrategyToPolicy(secondary, true, SecondaryPolicy)) {
        VPOPT_LOG(QX_LOG_ERROR, "Incorrect secondary policy type: %u", secondary);
        Fail(OPT_POOL_SETTINGS);
    }
    // The handle is both input and output of the traversal: null asks for the first member, each
    // call replaces it with the next one, and null coming back marks the end.
    VP_MEMBER_HANDLE member = nullptr;
    for (;;) {
        if (!service.GetVolumeFromPool(pool, member)) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to traverse the pool members");
            Fail(OPT_UNEXPECTED_ERROR);
        }
        if (member == nullptr)
            break;
        Members.emplace_back(member, *Contents, service);
    }
    // Runs last because it compares the moves with Members and builds its paths from
    // PoolMountPoint.
    AnnounceRecoveredMoves(recovered, *this);
}

} // namespace VP_OPT

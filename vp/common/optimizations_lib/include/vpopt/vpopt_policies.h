// The placement policies. Each plans on the pool image only: it re-points
// files in the contents index and keeps the members' used bytes, and
// touches no member volume. Results are OptimizeReturnCode values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vpopt/vpopt_pool_image.h"

namespace VP_OPT {

// ---- Shared by every policy ----

// Limit minus used, or 0 when used has reached the limit.
std::uint64_t GetOptimizationFreeSizeOnMember(const PoolMember& member);
// Priority 1 first.
bool SortMembersByPriority(const PoolMember& a, const PoolMember& b);

// ---- Fill-up ----

// Sorts the members by priority (stable; it stays so for the run) and fills
// them one after another up to their limits.
OptimizeReturnCode FillUpOptimization(OptimizationThreadBase* thread, PoolImage& image, bool untyped_only);
OptimizeReturnCode FillUpOptimizationAlgorithm(OptimizationThreadBase* thread, PoolImage& image,
                                               bool untyped_only);
// Sheds files of the member at `index` onto later members while it is over
// its limit.
OptimizeReturnCode MoveFilesFromMember(OptimizationThreadBase* thread, PoolImage& image, std::size_t index,
                                       bool untyped_only);
// Pulls files of later members (the last first) onto the member at `index`.
OptimizeReturnCode MoveFilesToMember(OptimizationThreadBase* thread, PoolImage& image, std::size_t index,
                                     bool untyped_only);

// ---- Harmonize ----

struct HarmonizationBlock {
    enum Kind : std::uint32_t {
        KIND_SPLIT_FOLDER = 0, // a folder whose own files became single-file blocks (the root)
        KIND_FOLDER = 1,       // a folder whose own files stay with it
        KIND_FILE = 2,
    };
    HarmonizationBlock() = default;
    ~HarmonizationBlock(); // frees the subtree without recursion
    HarmonizationBlock(const HarmonizationBlock&) = delete;
    HarmonizationBlock& operator=(const HarmonizationBlock&) = delete;

    std::uint32_t Kind = KIND_SPLIT_FOLDER;
    std::string Name;
    std::uint64_t ID = 0;
    std::uint64_t ParentID = 0;
    std::uint64_t OwnBytes = 0;
    std::uint64_t TotalBytes = 0;
    std::vector<std::unique_ptr<HarmonizationBlock>> Children;
    std::map<VP_MEMBER_HANDLE, std::uint64_t> BytesByMember;
    VP_MEMBER_HANDLE Destination = nullptr;
};
using HarmonizationBlocks = std::vector<std::unique_ptr<HarmonizationBlock>>;

OptimizeReturnCode HarmonizeOptimization(OptimizationThreadBase* thread, PoolImage& image, bool untyped_only);
OptimizeReturnCode HarmonizeOptimizationAlgorithm(OptimizationThreadBase* thread, PoolImage& image,
                                                  bool untyped_only);
OptimizeReturnCode InitializeHarmonizedBlocksList(OptimizationThreadBase* thread, PoolImage& image,
                                                  bool untyped_only, HarmonizationBlocks& blocks);
// Gathers the folder `block` (ID, name and parent set) and its subtree.
OptimizeReturnCode GatherDirBlockData(OptimizationThreadBase* thread, PoolImage& image, bool untyped_only,
                                      bool is_root, std::uint64_t threshold, HarmonizationBlock& block);
// 0 with every destination set, 16 when no assignment exists, 1 on cancel.
OptimizeReturnCode DistributeBlocksToMembers(OptimizationThreadBase* thread, PoolImage& image,
                                             HarmonizationBlocks& blocks);
// 0 after a cut, 17 when nothing can be cut, 1 on cancel, 3 inconsistency.
OptimizeReturnCode SplitBlocks(OptimizationThreadBase* thread, HarmonizationBlocks& blocks);
OptimizeReturnCode ExecuteBlockDistribution(OptimizationThreadBase* thread, PoolImage& image,
                                            HarmonizationBlocks& blocks, bool untyped_only);
OptimizeReturnCode MoveFilesInBlock(OptimizationThreadBase* thread, PoolImage& image,
                                    HarmonizationBlock& block, bool untyped_only);
void SetChildrenDestinationMember(HarmonizationBlock& block);
bool HarmonizationBlockPointersCmp(const std::unique_ptr<HarmonizationBlock>& a,
                                   const std::unique_ptr<HarmonizationBlock>& b);

// The order of members for one block: more of the block's bytes first, then
// more projected free bytes, then more headroom.
class MembersCmp {
  public:
    MembersCmp(const HarmonizationBlock& block,
               const std::map<VP_MEMBER_HANDLE, std::int64_t>& projected_free)
        : m_block(block), m_projectedFree(projected_free)
    {
    }
    bool operator()(const PoolMember* a, const PoolMember* b) const;

  private:
    const HarmonizationBlock& m_block;
    const std::map<VP_MEMBER_HANDLE, std::int64_t>& m_projectedFree;
};

// ---- File type ----

struct FileTypeInfo {
    std::uint64_t TypeID = 0;
    std::string Extension;
    std::uint32_t Members = 0; // members that list the type
    std::uint64_t Bytes = 0;   // the type's files not yet scheduled by the policy
    std::uint64_t Files = 0;
};

// The unscheduled sizes of each type, smallest first: the full test of the
// passes reads the smallest in constant time instead of a walk per pass.
using UnscheduledSizes = std::map<std::uint64_t, std::multiset<std::uint64_t>>;

OptimizeReturnCode FileTypeOptimization(OptimizationThreadBase* thread, PoolImage& image);
OptimizeReturnCode BuildFileTypeInfoList(OptimizationThreadBase* thread, PoolImage& image,
                                         std::vector<FileTypeInfo>& types, UnscheduledSizes& sizes);
OptimizeReturnCode FileTypeOptimizationAlgorithm(OptimizationThreadBase* thread, PoolImage& image,
                                                 std::vector<FileTypeInfo>& types, UnscheduledSizes& sizes);
OptimizeReturnCode DistributeAffinityFilesToMembers(OptimizationThreadBase* thread, PoolImage& image,
                                                    std::vector<FileTypeInfo>& types,
                                                    UnscheduledSizes& sizes);
OptimizeReturnCode MoveFilesOfTypeToMember(OptimizationThreadBase* thread, PoolImage& image,
                                           PoolMember& member, FileTypeInfo& type, UnscheduledSizes& sizes);
OptimizeReturnCode BalanceDistributedAffinityFiles(OptimizationThreadBase* thread, PoolImage& image);
bool CompareMembersByAffinityCount(const PoolMember& a, const PoolMember& b);
bool CompareTypesByNumberOfMembers(const FileTypeInfo& a, const FileTypeInfo& b);

// ---- Last modified ----

// The default of the "LAGranularity" setting, in minutes.
inline constexpr std::uint32_t kDefaultLastModifiedMarginMinutes = 180;

struct Layer {
    std::vector<PoolMember*> Members; // in member-list order
    std::uint64_t Capacity = 0;       // the members' limits
};

struct LastModifiedMemberInfo {
    std::uint64_t AllocatedBytes = 0;
    std::uint64_t BorderlineBytes = 0;
    bool BoundaryValid = false;
    std::int64_t BoundaryTime = 0; // seconds, UTC
};
using LastModifiedInfo = std::map<VP_MEMBER_HANDLE, LastModifiedMemberInfo>;
using NearLineTargets = std::map<VP_MEMBER_HANDLE, PoolMember*>;

// The margin is the "LAGranularity" setting, in minutes (0 has a meaning of
// its own); the steps below take it as `margin_minutes`.
OptimizeReturnCode LastModifiedOptimization(OptimizationThreadBase* thread, PoolImage& image);
OptimizeReturnCode LastModifiedOptimizationAlgorithm(OptimizationThreadBase* thread, PoolImage& image,
                                                     std::uint32_t margin_minutes);
OptimizeReturnCode CreateMembersLayers(PoolImage& image, std::vector<Layer>& layers);
OptimizeReturnCode CreateNearLineTargetsMap(PoolImage& image, NearLineTargets& targets);
OptimizeReturnCode CalculateNeededInfoForMembers(OptimizationThreadBase* thread, PoolImage& image,
                                                 const std::vector<Layer>& layers, LastModifiedInfo& info,
                                                 std::uint32_t margin_minutes);
// The layer index of the file's current member (-1 when in no layer).
int GetSourceMemberAndLayerForFile(const PoolContents::FileEntry& file, const std::vector<Layer>& layers,
                                   PoolMember*& member);
bool SearchForDestinationInUpperLayers(const std::vector<Layer>& layers, const PoolContents::FileEntry& file,
                                       int layer_index, const LastModifiedInfo& info,
                                       std::uint32_t margin_minutes, PoolMember*& destination);
PoolMember* SelectDestinationFromPossibleDestinations(const std::vector<PoolMember*>& candidates,
                                                      const PoolContents::FileEntry& file,
                                                      const LastModifiedInfo& info,
                                                      std::uint32_t margin_minutes);
bool SearchForDestinationInNearLineTargetsChain(const PoolContents::FileEntry& file,
                                                const NearLineTargets& targets, PoolMember*& destination);
bool SearchForDestinationInAllMembers(const PoolContents::FileEntry& file, const std::vector<Layer>& layers,
                                      PoolMember*& destination);
// Limit - used - allocated (- borderline), signed and saturating.
std::int64_t GetMemberUnallocatedSize(const PoolMember& member, const LastModifiedInfo& info,
                                      bool with_borderline);

} // namespace VP_OPT

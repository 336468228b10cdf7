// The engine's picture of one pool at the start of a run: its name, mount
// point and policies, one PoolMember per member, and the contents index.
// Read from the service once; nothing is written back.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vpopt/vpopt_pool_contents.h"

namespace VP_OPT {

class PoolMember {
  public:
    PoolMember() = default;
    // Reads one member; throws ConstructionError(27) on every failure.
    PoolMember(VP_MEMBER_HANDLE member, PoolContents& contents, PoolService& service);
    PoolMember(const PoolMember&) = default;
    PoolMember& operator=(const PoolMember&) = default;

    VP_MEMBER_HANDLE MemberHandle = nullptr;
    std::string MountPath;
    std::string Name;
    std::uint32_t Type = 0;
    std::uint32_t Priority = 0;
    std::uint32_t SoftLimit = 0; // percent
    std::uint32_t OptimizationLimitPercent = 0;
    std::set<std::uint64_t> AffinityTypes; // type IDs; empty = no affinity
    VP_MEMBER_HANDLE NearLineTarget = nullptr;
    std::uint64_t TotalBytes = 0;
    std::uint64_t FreeBytes = 0;
    std::uint64_t Limit = 0; // optimization limit in bytes
    std::uint64_t Used = 0;  // bytes the plan places on the member
};

// A member of type 2 is a network share: its capacity is its indexed files
// plus its free space.
inline constexpr std::uint32_t kNetworkShareMemberType = 2;

// Total and free bytes of the file system at `path` (statvfs: f_frsize x
// f_blocks and f_frsize x f_bavail); false leaves both untouched.
bool GetDiskSpace(const std::string& path, std::uint64_t& total, std::uint64_t& free_bytes);

// The policy a pool strategy is planned with (1 -> 2, 2 -> 1, 3 -> 3,
// 4 -> 4; a secondary strategy 0 is none); false for any other value.
bool MapStrategyToPolicy(std::uint32_t strategy, bool secondary, PolicyType& policy);

// `total` x `percent` / 100 in integers (exact for every size).
std::uint64_t PercentOf(std::uint64_t total, std::uint32_t percent);

class PoolImage {
  public:
    // Builds the index, then reads the pool and its members. Throws
    // ConstructionError: the index's codes unchanged, 27 for a failing
    // service call, 8 for a strategy without a policy.
    PoolImage(VP_POOL_HANDLE pool, const std::string& root_path, OptimizationThreadBase* thread,
              PoolService& service);
    PoolImage(const PoolImage&) = delete;
    PoolImage& operator=(const PoolImage&) = delete;

    VP_POOL_HANDLE PoolHandle;
    PoolService* Service; // the service the image was read from; moves go through it
    std::string PoolName;
    std::string PoolMountPoint;
    PolicyType PrimaryPolicy = POLICY_NONE;
    PolicyType SecondaryPolicy = POLICY_NONE;
    std::vector<PoolMember> Members;
    std::unique_ptr<PoolContents> Contents;
    std::vector<std::string> OutOfSpaceAffinityMembers;
};

} // namespace VP_OPT

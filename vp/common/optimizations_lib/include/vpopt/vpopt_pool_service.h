// The pool and member facts the engine reads from the service. Each call
// answers true with its value or false after a failure; texts are UTF-8.
// ServiceOverRpc answers through the service RPC's proxies; tests fill the
// interface with a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qx/qx_result.h"
#include "qx/qx_rpc.h"
#include "vplib/vp_copy.h"
#include "vplib/vp_handles.h"

namespace VP_OPT {

class PoolService {
  public:
    virtual ~PoolService() = default;

    virtual bool GetPoolName(VP_POOL_HANDLE pool, std::string& name) = 0;
    virtual bool GetPoolMountPoint(VP_POOL_HANDLE pool, std::string& mount_point) = 0;
    virtual bool GetPoolStrategy(VP_POOL_HANDLE pool, std::uint32_t& strategy) = 0;
    virtual bool GetPoolSecondaryStrategy(VP_POOL_HANDLE pool, std::uint32_t& strategy) = 0;
    // False when the service cannot tell; `consistent` false when members are missing.
    virtual bool IsPoolConsistent(VP_POOL_HANDLE pool, bool& consistent) = 0;
    // Iterates the pool's members: null starts, a null answer ends.
    virtual bool GetVolumeFromPool(VP_POOL_HANDLE pool, VP_MEMBER_HANDLE& member) = 0;

    virtual bool GetVolumeMountPoint(VP_MEMBER_HANDLE member, std::string& mount_point) = 0;
    virtual bool GetVolumeName(VP_MEMBER_HANDLE member, std::string& name) = 0;
    virtual bool GetVolumeType(VP_MEMBER_HANDLE member, std::uint32_t& type) = 0;
    virtual bool GetVolumePriority(VP_MEMBER_HANDLE member, std::uint32_t& priority) = 0;
    virtual bool GetVolumeSoftLimit(VP_MEMBER_HANDLE member, std::uint32_t& percent) = 0;
    virtual bool GetVolumeOptimizationLimit(VP_MEMBER_HANDLE member, std::uint32_t& percent) = 0;
    virtual bool GetVolumeNearLineTarget(VP_MEMBER_HANDLE member, VP_MEMBER_HANDLE& target) = 0;
    virtual bool GetVolumeAffinity(VP_MEMBER_HANDLE member, std::string& affinity) = 0;
    virtual bool GetVolumeClusterSize(VP_MEMBER_HANDLE member, std::uint32_t& bytes) = 0;

    // What the move execution and the folder clean-up change through.
    // The move's own outcome is `result` (a cancel by `progress` is QX_CODE_CANCELLED).
    virtual bool MoveFileToAnotherVolumeInPool(const std::string& pool_path, VP_POOL_HANDLE pool,
                                               VP_MEMBER_HANDLE from, VP_MEMBER_HANDLE to,
                                               VP::CopyFileFlags flags, qx_result& result,
                                               VP::CopyProgressCallback progress, void* data) = 0;
    virtual bool ConvertVirtualPathToNative(const std::string& pool_path, VP_POOL_HANDLE pool,
                                            VP_MEMBER_HANDLE member, std::string& native_path) = 0;
    virtual bool LockFileInDriver(const std::string& pool_path) = 0;
    virtual bool UnlockFileInDriver(const std::string& pool_path) = 0;
    virtual bool RevalidateFileInDriver(const std::string& pool_path, VP_POOL_HANDLE pool,
                                        bool already_locked) = 0;
};

// The service reached through the RPC proxies with `context` (the caller
// keeps it alive).
std::unique_ptr<PoolService> MakeServiceOverRpc(qx_rpc_parameters* context);

} // namespace VP_OPT

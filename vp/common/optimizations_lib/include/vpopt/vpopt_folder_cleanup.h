// The folder clean-up after the moves: a folder with files on some members
// keeps no empty copies elsewhere, and a folder empty everywhere keeps one
// copy where the pool's policy wants it. Folders are created after the copy
// they stand for and removed with rmdir only, each change under the pool
// driver's lock of the folder's pool path. Defined in folder_cleanup.cpp,
// folder_presence.cpp and empty_dir_tree.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vpopt/vpopt_pool_image.h"
#include "vpopt/vpopt_thread_base.h"
#include "vpopt/vpopt_types.h"

namespace VP_OPT {

enum DirPresence : std::uint32_t {
    NotChecked = 0,
    DirAbsent = 1,
    DirEmpty = 2,
    DirHoldsFiles = 3,
    DirHoldsEmptySubdirs = 4,
};

struct DirPresenceInfoForMember {
    VP_MEMBER_HANDLE Member = nullptr;
    std::uint32_t Presence = NotChecked;
};
// One record per member, priority 1 first.
using DirPresenceList = std::vector<DirPresenceInfoForMember>;

OptimizeReturnCode DeleteEmptyDirectories(OptimizationThreadBase* thread, PoolImage& image);
OptimizeReturnCode DeleteEmptyDirectories(OptimizationThreadBase* thread, PoolImage& image,
                                          const PoolContents::DirNode& node, const std::string& path,
                                          DirPresenceList& presence);
OptimizeReturnCode DeleteEmptySubdirsAndDetermineMembersPresence(OptimizationThreadBase* thread,
                                                                 PoolImage& image,
                                                                 const PoolContents::DirNode& node,
                                                                 const std::string& path,
                                                                 DirPresenceList& presence);
OptimizeReturnCode MoveCurrentDirAccordingToMembersPresence(PoolImage& image, const std::string& path,
                                                            DirPresenceList& presence);
OptimizeReturnCode DeleteEmptyDirInstances(PoolImage& image, const std::string& path,
                                           DirPresenceList& presence);
OptimizeReturnCode ConsolidateDirInstancesWithEmptySubdirs(PoolImage& image, const std::string& path,
                                                           DirPresenceList& presence);
OptimizeReturnCode MoveDirToHighestPriorityNonReleasedMember(PoolImage& image, const std::string& path,
                                                             DirPresenceList& presence);
OptimizeReturnCode LeaveHighestPriorityDirInstanceOnly(PoolImage& image, const std::string& path,
                                                       DirPresenceList& presence);
OptimizeReturnCode MoveEmptyDirTreeToMember(PoolImage& image, const std::string& path,
                                            DirPresenceList& presence, std::uint32_t from, std::uint32_t to);
OptimizeReturnCode MoveEmptyDirTree(const std::string& source, const std::string& destination,
                                    const std::string& pool_path, PoolImage& image);

// Fill-up, last-modified, and file-type with fill-up as its second policy.
bool IsFillUpLikePool(const PoolImage& image);

} // namespace VP_OPT

// Carrying a plan out: every scheduled file moved to its planned member
// through the service's move, destination by destination (most free space
// first, largest file first), with each outcome recorded in the index.
// Defined in move_execution.cpp and member_order.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vpopt/vpopt_pool_image.h"
#include "vpopt/vpopt_thread_base.h"
#include "vpopt/vpopt_types.h"

namespace VP_OPT {

OptimizeReturnCode MoveFilesAccordingToImage(OptimizationThreadBase* thread, PoolImage& image);

// Reads every member's free bytes from its file system (unreadable: 0, with
// a log line). Done once before a sort, never inside the comparator.
void RefreshMembersFreeBytes(std::vector<PoolMember>& members);
// Most free bytes first, on the values read by RefreshMembersFreeBytes.
bool SortMembersByTheirPhysicalFreeSize(const PoolMember& a, const PoolMember& b);
// Refresh, then a stable sort.
void SortMembersForMoves(std::vector<PoolMember>& members);

// True while `root` is the root of a mounted file system; a member gone
// offline leaves its bare mount-point folder, which must never get files.
bool IsMountedFileSystemRoot(const std::string& root);

// The move's progress call-back: `context` is the OptimizationThreadBase;
// false (stop the copy) once the thread has been asked to stop.
bool OptimizationCopyCallback(std::uint64_t total, std::uint64_t copied, void* context);

} // namespace VP_OPT

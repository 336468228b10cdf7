// What the pool mount files share (pool_mount_support.cpp): what a mount
// reads of its pool, where a mounted pool is mounted, undoing a pool
// file-system mount and showing every member of a definition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qx/qx_guid.h"
#include "qx/qx_result.h"
#include "vplib/vp_handles.h"

namespace talvek::service {

// A member as a mount read it, with its stats (vp_impl_GetMemberStats) read once.
struct MemberFacts {
    VP_MEMBER_HANDLE handle = nullptr;
    // The stats call's result; sizes only when it was asked for them.
    qx_result stats_read = qx_success();
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint32_t status = 0; // VP_MEMBER_*
    // The status stands when only the free space could not be read: a real
    // volume's status is read before its statvfs.
    bool has_status() const;
};
using MemberFactsList = std::vector<MemberFacts>;

// What a mount reads of its pool, once: the GUID and name, the members walked
// once and each member's stats read once. The first step reads it and hands
// it to the second step it admits.
struct PoolFacts {
    VP_POOL_HANDLE pool = nullptr;
    QXGUID guid{};
    // The stored name's read; `name` is empty when it failed or the store has none.
    qx_result name_read = qx_success();
    std::string name;
    bool has_name = false;
    // The members in store order; a failed walk keeps those read before it.
    qx_result members_read = qx_success();
    MemberFactsList members;

    // The stored name, or "<Unknown Pool Name>".
    std::string display_name() const { return has_name ? name : "<Unknown Pool Name>"; }
};
// Reads the GUID, the name and, with `with_members`, walks the members (under
// the store's lock). Fails only when the GUID cannot be read.
qx_result read_pool_facts(VP_POOL_HANDLE pool, bool with_members, PoolFacts* facts);
// The pool's members in store order, under the store's lock; a failed walk
// is answered with the members read before it.
qx_result walk_members(VP_POOL_HANDLE pool, MemberFactsList* members);
// Reads each member's status and, with `with_sizes`, its total and used
// bytes, in one stats call per member.
void read_member_stats(void* context, MemberFactsList* members, bool with_sizes);
// The sum of the members' total bytes, as the pool's statistics count it: a
// member whose sizes could not be read counts 0. QX_CODE_UNEXPECTED when the
// totals are below the used bytes.
qx_result pool_total_of(const PoolFacts& facts, std::uint64_t* total);

// The pool's disk's BSD name (kovabd call 303), or a failure.
qx_result pool_disk_bsd_name(const QXGUID& pool, std::string* bsd_name);
// The mount point the store recorded for the pool; empty when it recorded
// none or cannot be read.
std::string stored_mount_point(VP_POOL_HANDLE pool);
// Where the pool is mounted: the mount point the store recorded, else (after
// a restart of the service) the fuse.kova mount of the pool's disk. QX_CODE_POOL_NOT_MOUNTED
// when neither is found.
qx_result pool_mount_point(VP_POOL_HANDLE pool, const QXGUID& guid, std::string* mount_point);
// Shows every member of the pool's definition that has a mount path (also
// those a descriptor leaves out); the first failure is returned, the others
// are tried anyway.
qx_result show_definition_members(VP_POOL_HANDLE pool);
// umount2 of the pool's mount, then a wait of up to 5 s until kova, which
// hears of it when the kernel ends the session, no longer counts the pool
// as mounted: a mount right after must not be refused as a second one.
qx_result unmount_pool_fs(const QXGUID& guid, const char* mount_point, std::uint32_t flags);
// Takes the pool file system off `mount_point` (forced), clears the store's
// mount point and shows the members: what a mount that must not stand undoes.
void undo_pool_mount(VP_POOL_HANDLE pool, const std::string& mount_point);
// With the pool's mount lock held: detaches the pool's fuse.kova mounts that
// answer ENOTCONN (kova ended under them), clears the store's mount point,
// destroys the disk, shows the members and writes the user-log line. False
// when the pool had no dead mount (pool_mount_recovery.cpp).
bool clear_dead_pool_mount(VP_POOL_HANDLE pool, const QXGUID& guid);
// With the pool's mount lock held, when kova does not answer: kova ended
// under the pool, and its mount turns dead once the kernel lets go of kova's
// device, a moment after the process (its rings' teardown holds the device).
// Waits for that, at most a few seconds, and clears the mount as above.
// False when kova answers, the pool has no mount or none turned dead.
bool clear_mount_of_ended_kova(VP_POOL_HANDLE pool, const QXGUID& guid);
// Removes an empty mount point folder of ours under <root>/Volumes.
void remove_mount_folder(const std::string& mount_point);

} // namespace talvek::service

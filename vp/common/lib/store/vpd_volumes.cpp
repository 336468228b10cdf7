// Volumes coming and going: matching a mounted volume to its member by the
// identity file, the clean-up of queued members, pools that are members,
// and the questions about who holds a volume or a pool.
#include <cstring>
#include <unordered_set>
#include <vector>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_string.h"
#include "vplib/vp_store_internal.h"
#include "vplib/vp_volume_environment.h"

namespace vpstore {

namespace {

// Keeps the loaded pools in step with the volumes and pools that come and go, and answers who
// holds them. Two records are compared throughout: the member lists in TheStore() and the identity
// file on each volume, which names the volume and its pool. Appearing volumes are matched by GUID
// and get a mount path in their member; disappearing ones lose it, and the online and consistency
// questions build on that path. The vpd_ functions take the StoreLock and also call one another,
// so the lock has to allow nesting in one thread.
bool pool_is_mounted(const PoolDef* pool)
{
    return pool->current_mount_point.has_value();
}

// Both answers are success codes, so a caller has to look at the code itself to tell a mounted
// pool from an unmounted one.
qx_result mount_answer(const PoolDef* pool)
{
    return qx_success(pool_is_mounted(pool) ? QX_CODE_MEMBER_OF_MOUNTED_POOL
                                            : QX_CODE_MEMBER_OF_UNMOUNTED_POOL);
}

// A network member matches only a network volume, any other only a volume
// that is not one.
bool passes_network_check(const MemberDef* member, const char* path)
{
    // Only a clear YES counts as a network volume; with any other answer the path is treated as
    // local and a network member does not match it.
    const bool network = qx_is_code(CurrentVolumeEnvironment().PathIsANetworkVolume(path), QX_CODE_YES);
    return (member->type == VP_MEMBER_TYPE_NETWORK) == network;
}

// The set holds the pools on the way from the starting pool down to the current one. It is passed
// by reference through the whole recursion, which is how a pool that contains itself is noticed.
bool consistent(const PoolDef* pool, std::unordered_set<const PoolDef*>& path);

// A pool as member counts as online only if that pool is loaded and consistent, so one missing
// volume deep inside takes it offline. Any other member needs just a mount path; its identity file
// is not read here.
bool online(const MemberDef* member, std::unordered_set<const PoolDef*>& path)
{
    if (member->type == VP_MEMBER_TYPE_POOL) {
        const PoolDef* member_pool = MemberPoolOf(member);
        return member_pool != nullptr && consistent(member_pool, path);
    }
    return member->mount_path.has_value();
}

// Walks the members depth first and stops at the first one that fails. A pool without members is
// consistent. A network member needs only a mount path, other volumes also need a readable
// identity file, and a pool as member must be consistent itself.
bool consistent(const PoolDef* pool, std::unordered_set<const PoolDef*>& path)
{
    // A failed insert means the pool is already on the way down. If A holds B and B holds A, the
    // walk enters A, then B, and the second insert of A fails, which makes B and then A
    // inconsistent instead of recursing without end.
    if (!path.insert(pool).second) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Pool %_g holds itself through its members; it is not consistent", pool->guid.bytes);
        return false;
    }
    bool ok = true;
    for (const auto& m : pool->members) {
        if (m->type == VP_MEMBER_TYPE_POOL) {
            const PoolDef* member_pool = MemberPoolOf(m.get());
            ok = member_pool != nullptr && consistent(member_pool, path);
        } else if (!m->mount_path) {
            ok = false;
        } else if (m->type != VP_MEMBER_TYPE_NETWORK) {
            const qx_result status = vpd_GetStatusOfGuidFileOnVolume(m->mount_path->c_str());
            if (qx_failed(status))
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                       "Unable to get the status of the guid file on volume %_s Result is %_r (%_z)",
                       m->mount_path->c_str(), &status, &status);
            // The status call can also succeed with a code that means no identity file or an
            // invalid one, so success alone is not enough; only RECHECKED keeps the pool
            // consistent.
            ok = qx_is_code(status, QX_CODE_RECHECKED) && qx_succeeded(status);
        }
        // ok is overwritten for each member, so without this stop a later good member would hide
        // an earlier bad one.
        if (!ok)
            break;
    }
    // Taken off again on the way back, so that the set marks only the current path. If A holds B
    // and C and both hold D, D is walked twice and is not mistaken for a loop.
    path.erase(pool);
    return ok;
}

// A value that is not set gives a null pointer and success, so the caller must be ready for null.
// A copy that was made belongs to the caller.
qx_result copy_out(qx_char** out, const OptString& value)
{
    *out = nullptr;
    return value ? qx_string_duplicate(out, value->c_str()) : qx_success();
}

} // namespace

bool IsMemberOnline(const MemberDef* member)
{
    std::unordered_set<const PoolDef*> path;
    return online(member, path);
}

// Starts with an empty path for each question, since entries left from another walk would look
// like loops.
bool IsPoolConsistent(const PoolDef* pool)
{
    std::unordered_set<const PoolDef*> path;
    return consistent(pool, path);
}

qx_result RequestRebuild(PoolDef* pool)
{
    return vpd_SetPoolRebuildSpotlightDatabase(HandleOf(pool), 1);
}

} // namespace vpstore

using namespace vpstore;

// Takes the member out of its pool and destroys it. With clear non-zero the pool info on the
// member is removed as well; with 0 the member's own record is left alone. On success *handle
// becomes null, on failure it is left unchanged.
qx_result vpd_RemoveMemberFromPool(VP_MEMBER_HANDLE* handle, std::int32_t clear)
{
    StoreLock lock;
    if (handle == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed as a pointer to the member handle");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    MemberDef* member = MemberHandleIsValid(*handle);
    if (member == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    // Read before the member is unlinked, because the pool is still needed after the member has
    // been destroyed.
    PoolDef* pool = member->parent;
    // The definition is rewritten first: until that succeeded nothing else
    // changes, and a failure puts the member back in its place.
    MemberList::iterator place;
    // From here owned is the only owner: leaving the function without InsertMember destroys the
    // member. place remembers where it stood, so that a failed removal does not change the order
    // of the list.
    std::unique_ptr<MemberDef> owned = UnlinkMember(member, &place);
    qx_result r = vpd_WriteVPD(HandleOf(pool));
    if (qx_failed(r)) {
        InsertMember(pool, place, std::move(owned));
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Couldn't update pool's VPD while removing member from pool %s Result is %_r (%_z)",
               pool->name ? pool->name->c_str() : "", &r, &r);
        return r;
    }
    if (clear != 0) {
        r = RemovePoolInfoFromMember(owned.get());
        if (qx_failed(r)) {
            // Neither cleared nor queued: the member stays, as it was.
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to remove the containing pool info from member %p Result is %_r (%_z)",
                   static_cast<void*>(*handle), &r, &r);
            MemberDef* back = InsertMember(pool, place, std::move(owned));
            // The definition on disk was already written without the member, so putting it back in
            // memory is not enough and the file is written again. If that fails too it is only
            // logged, and the caller gets the error that stopped the removal.
            const qx_result again = vpd_WriteVPD(HandleOf(pool));
            if (qx_failed(again))
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                       "Unable to restore member %p in the VPD Result is %_r (%_z)",
                       static_cast<void*>(HandleOf(back)), &again, &again);
            return r;
        }
    }
    // Has to come before the reset, as the GUID is read from the member that is about to be
    // destroyed.
    RemoveMemberFromPoolMembersList(owned->guid);
    owned.reset();
    *handle = nullptr;
    // The member is gone by now and cannot be brought back here, so a failed rebuild request is
    // logged but does not turn the removal into a failure.
    r = RequestRebuild(pool);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to request spotlight database rebuild for pool %s Result is %_r (%_z)",
               pool->name ? pool->name->c_str() : "", &r, &r);
    return qx_success();
}

// Works in three stages: finish a queued clean-up of the volume, match its GUID against the
// members of the loaded pools, and, if that gave no answer, try to recover a member by its
// suggested path. Bit 0 of flags turns on debug logging. NOT_POOLED is a success code and means
// that no stage claimed the volume.
qx_result vpd_VolumeAppear(const qx_char* mount_path, std::uint32_t flags, VP_MEMBER_HANDLE* out)
{
    StoreLock lock;
    const bool verbose = (flags & 1) != 0;
    if (out != nullptr)
        *out = nullptr;
    if (mount_path == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (verbose)
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Checking volume %_s", mount_path);
    qx_result result = qx_success(QX_CODE_NOT_POOLED);
    QXGUID volume{}, pool_guid{};
    bool have_pool = false;
    const qx_result has = VolumeHasGUID(mount_path, verbose);
    // A volume without an identity file is a normal case and goes on to the stages below, where it
    // ends as NOT_POOLED. Failures and unexpected codes go straight back to the caller.
    if (qx_failed(has) || (!qx_is_code(has, QX_CODE_YES) && !qx_is_code(has, QX_CODE_DOES_NOT_EXIST)))
        return has;
    if (qx_is_code(has, QX_CODE_YES)) {
        qx_result r =
            ReadContentsFromVolumeGuidFile(mount_path, &volume, &pool_guid, nullptr, nullptr, verbose);
        // DOES_NOT_EXIST is let through because a file may hold the volume's GUID but no pool
        // part. volume may then still be filled in, which is why have_volume also looks at the
        // GUID and not just at the result.
        if (qx_failed(r) && !qx_is_code(r, QX_CODE_DOES_NOT_EXIST)) {
            QX_LOG(
                QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                "Unable to retrieve the necessary data from the guid file on volume %_s Result is %_r (%_z)",
                mount_path, &r, &r);
            return r;
        }
        have_pool = qx_succeeded(r);
        const bool have_volume = have_pool || !qx_guid_is_null(&volume);
        if (have_volume) {
            r = MemberIsPendingPoolInfoRemoval(volume, verbose);
            if (qx_failed(r)) {
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                       "Unable to determine if the volume is pending pool info removal Result is %_r (%_z)",
                       &r, &r);
                return r;
            }
            if (qx_is_code(r, QX_CODE_YES)) {
                // The file is cleaned before the GUID leaves the queue. If cleaning fails the
                // entry is still queued, and the next appearance of the volume tries again; in the
                // opposite order the clean-up would be forgotten.
                r = RemovePoolInfoFromGUIDFile(mount_path);
                if (qx_failed(r)) {
                    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                           "Unable to delete the guid file from volume %_s Result is %_r (%_z)", mount_path,
                           &r, &r);
                    return qx_error(QX_CODE_GENERIC);
                }
                r = RemoveGuidFromPendingPoolInfoRemovalMembersFile(volume);
                if (qx_failed(r)) {
                    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                           "Unable to remove the guid of volume %_s from the guid-deletion pending volumes "
                           "file Result "
                           "is %_r (%_z)",
                           mount_path, &r, &r);
                    return qx_error(QX_CODE_GENERIC);
                }
                // What the file holds now decides, not what it held before.
                have_pool = false;
            }
        }
    }
    if (have_pool) {
        // Collected first: dropping a member changes the lists.
        std::vector<MemberDef*> matches;
        // The same volume GUID can be listed in several pools, for instance when a volume was
        // moved and an old definition still names it. At most one member per pool is collected.
        for (auto& p : TheStore().pools)
            if (MemberDef* m = GetMemberDefFromPoolDefByGUID(p.get(), volume))
                matches.push_back(m);
        for (MemberDef* m : matches) {
            PoolDef* pool = m->parent;
            // The identity file decides: the pool it names keeps the member and gets the mount
            // path, while any other pool that lists the volume loses it in the code below.
            if (qx_guid_equal(&pool->guid, &pool_guid)) {
                if (verbose)
                    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Volume %_s is a member of pool \"%_s\"(%p)",
                           mount_path, pool->name ? pool->name->c_str() : "",
                           static_cast<void*>(HandleOf(pool)));
                // A member of the wrong kind stays in the pool but gets no mount path. result is
                // not touched either, so the volume may still reach the recovery stage.
                if (!passes_network_check(m, mount_path))
                    continue;
                m->mount_path = mount_path;
                if (out != nullptr)
                    *out = HandleOf(m);
                result = mount_answer(pool);
                continue;
            }
            if (verbose)
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG,
                       "Volume %_s has been added to another pool, removing from pool \"%_s\"(%p)",
                       mount_path, pool->name ? pool->name->c_str() : "", static_cast<void*>(HandleOf(pool)));
            const std::string pool_name = pool->name ? *pool->name : "";
            VP_MEMBER_HANDLE handle = HandleOf(m);
            // clear is 0 because the identity file already names the volume's present pool, and
            // clearing it would undo that membership. The call destroys m, so only pool and the
            // values copied before may be used afterwards.
            qx_result r = vpd_RemoveMemberFromPool(&handle, 0);
            if (qx_failed(r)) {
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                       "Unable to remove volume %_s from pool %p (volume is now a member of another pool) "
                       "Result is %_r "
                       "(%_z)",
                       mount_path, static_cast<void*>(HandleOf(pool)), &r, &r);
                return r;
            }
            // In the user log and the debug log alike.
            for (std::uint32_t level : {QX_LOG_WARNING | QX_LOG_USER, std::uint32_t{QX_LOG_WARNING}})
                QX_LOG(QX_LOG_CAT_VPLIB, level,
                       "Pool member %s was removed from pool definition %s because it was added to another "
                       "pool.",
                       mount_path, pool_name.c_str());
            result = qx_success(QX_CODE_VOLUME_REMOVED);
        }
    }
    // Recovery is only for volumes that nothing above claimed; a matched volume or one dropped
    // from an old pool has its answer already.
    if (!qx_is_code(result, QX_CODE_NOT_POOLED))
        return result;
    // Recovery of a member whose identity lost its pool part: only a volume
    // whose own identity names that member is adopted, never a stranger
    // that happens to be mounted at the member's old path.
    if (verbose)
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG,
               "Pool %_s - VolumeGUID.vpg not found or corrupted, trying to recreate the file", mount_path);
    QXGUID identity{};
    QXGUID owner{};
    // Read again, since the clean-up above may have changed the file after the first read.
    const qx_result read =
        ReadContentsFromVolumeGuidFile(mount_path, &identity, &owner, nullptr, nullptr, false);
    // True only if the file still holds a volume GUID but no pool part. A complete file, such as
    // that of a volume whose pool is not loaded, makes it false, and so does a volume with no GUID
    // at all.
    const bool bare_identity = qx_is_code(read, QX_CODE_DOES_NOT_EXIST) && !qx_guid_is_null(&identity);
    for (auto& p : TheStore().pools) {
        for (auto& m : p->members) {
            // The suggested path only picks the candidates, by exact comparison; the GUID test
            // that follows decides whether the volume is adopted.
            if (!m->suggested_path || *m->suggested_path != mount_path ||
                !passes_network_check(m.get(), mount_path))
                continue;
            if (!bare_identity || !qx_guid_equal(&identity, &m->guid)) {
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                       "Volume %_s is mounted at the place of member %_g of pool \"%_s\" but is not that "
                       "member; it is "
                       "left alone",
                       mount_path, m->guid.bytes, p->name ? p->name->c_str() : "");
                continue;
            }
            m->mount_path = mount_path;
            qx_result r = UpdatePoolInfoForRealVolumeMember(m.get());
            if (qx_failed(r)) {
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                       "Unable to recreate the volume's guid file Result is %_r (%_z)", &r, &r);
                return r;
            }
            result = mount_answer(p.get());
        }
    }
    return result;
}

// Clears the path from every member mounted there. A null path is answered with NOT_POOLED, not
// with an error as in vpd_VolumeAppear, and if several pools match, the last one decides the
// answer.
qx_result vpd_VolumeDisappear(const qx_char* mount_path)
{
    StoreLock lock;
    qx_result result = qx_success(QX_CODE_NOT_POOLED);
    if (mount_path == nullptr)
        return result;
    for (auto& p : TheStore().pools)
        for (auto& m : p->members)
            if (m->mount_path && *m->mount_path == mount_path) {
                m->mount_path.reset();
                result = mount_answer(p.get());
            }
    return result;
}

// Forgets where members are mounted and which loaded pools stand behind them. The members stay in
// their pools, and vpd_VolumeAppear and vpd_PoolAppear fill these fields in again.
void vpd_ClearMembersMountPath()
{
    StoreLock lock;
    for (auto& p : TheStore().pools)
        for (auto& m : p->members) {
            m->mount_path.reset();
            m->member_pool_id = 0;
        }
}

// The counterpart of vpd_VolumeAppear for a pool that may itself be a member. If its GUID is
// queued for clean-up, only the parent info is removed and no member is linked; otherwise every
// pool member with this GUID is tied to the pool.
qx_result vpd_PoolAppear(VP_POOL_HANDLE handle)
{
    StoreLock lock;
    PoolDef* pool = PoolHandleIsValid(handle);
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    qx_result r = MemberIsPendingPoolInfoRemoval(pool->guid, false);
    if (qx_failed(r) || (!qx_is_code(r, QX_CODE_YES) && !qx_is_code(r, QX_CODE_NO))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to determine if pool %_g is pending pool-info removal Result is %_r (%_z)",
               pool->guid.bytes, &r, &r);
        // A success code other than YES or NO is turned into an error, so that the caller does not
        // take an unclear queue state for a finished call.
        return qx_failed(r) ? r : qx_error(QX_CODE_UNEXPECTED);
    }
    if (qx_is_code(r, QX_CODE_YES)) {
        r = RemovePoolInfoFromVPDFile(pool);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to remove the containing pool info from the VPD of pool %_g Result is %_r (%_z)",
                   pool->guid.bytes, &r, &r);
            return r;
        }
        // Changed only after the file was rewritten, so a failed write leaves memory as it was.
        // vpd_PoolIsAlreadyPooled reads this address and from now on reports the pool as free.
        pool->parent_pool_name.reset();
        pool->parent_pool_address = kNoParentAddress;
        // Comes last, so a failure in any step leaves the GUID queued and the clean-up is tried
        // again the next time the pool appears.
        r = RemoveGuidFromPendingPoolInfoRemovalMembersFile(pool->guid);
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to remove the pool's GUID from the pending members file Result is %_r (%_z)", &r,
                   &r);
        return r;
    }
    qx_char* suggested = nullptr;
    r = vp_impl_GetSuggestedMountPathForPool(handle, &suggested);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get a suggested mount path for pool %p Result is %_r (%_z)",
               static_cast<void*>(handle), &r, &r);
        return r;
    }
    for (auto& p : TheStore().pools)
        for (auto& m : p->members)
            if (m->type == VP_MEMBER_TYPE_POOL && qx_guid_equal(&m->guid, &pool->guid)) {
                // Both fields are set together: the id names the loaded pool behind the member,
                // and the path lets path-based lookups such as vpd_VolumeDisappear find it.
                m->member_pool_id = pool->id;
                m->mount_path = suggested;
            }
    qx_memory_deallocate(suggested);
    return qx_success();
}

// Without a clear YES from VolumeHasGUID its answer is returned as it is. Otherwise the file is
// read with no outputs, just to see whether it parses.
qx_result vpd_GetStatusOfGuidFileOnVolume(const qx_char* mount_path)
{
    StoreLock lock;
    if (mount_path == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed for volume path");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    const qx_result has = VolumeHasGUID(mount_path, false);
    if (!qx_is_code(has, QX_CODE_YES)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO,
               "Unable to determine if volume %_s has a guid file Result is %_r (%_z)", mount_path, &has,
               &has);
        return has;
    }
    const qx_result r = ReadContentsFromVolumeGuidFile(mount_path, nullptr, nullptr, nullptr, nullptr, false);
    // Only an invalid definition is told apart, and it is reported as a success code, so callers
    // must compare codes. A file that merely lacks its pool part counts as RECHECKED.
    return qx_is_code(r, QX_CODE_INVALID_DEFINITION) ? qx_success(QX_CODE_INVALID_DEFINITION)
                                                     : qx_success(QX_CODE_RECHECKED);
}

qx_result vpd_GetMemberInfoForVolume(const qx_char* mount_path, QXGUID* volume, QXGUID* pool_guid,
                                     qx_char** name, std::uint32_t* address)
{
    StoreLock lock;
    // Set before the first return, so that the caller can test name whatever the outcome.
    if (name != nullptr)
        *name = nullptr;
    if (mount_path == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "NULL pointer passed for volume path");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Getting member info for volume %_s", mount_path);
    if (!qx_is_code(VolumeHasGUID(mount_path, false), QX_CODE_YES)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Volume %_s has no guid file", mount_path);
        return qx_success(QX_CODE_NOT_MARKED);
    }
    QXGUID v{}, p{};
    qx_char* n = nullptr;
    std::uint32_t a = 0xFFFFFFFFu;
    qx_result r = ReadContentsFromVolumeGuidFile(mount_path, &v, &p, &n, &a, false);
    if (qx_failed(r) && !qx_is_code(r, QX_CODE_DOES_NOT_EXIST)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Attempting to get volume and parent pool GUIDs from the guid file on volume %_s failed "
               "Result is %_r (%_z)",
               mount_path, &r, &r);
        return r;
    }
    // The pool GUID and not the read result decides whether the volume is pooled. Without it only
    // volume is filled in; pool_guid and address keep what the caller had in them.
    if (qx_guid_is_null(&p)) {
        qx_memory_deallocate(n);
        if (qx_guid_is_null(&v)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "The volume has a guid file but does not have a guid, this shouldn't happen");
            return qx_error(QX_CODE_INVALID_DEFINITION);
        }
        if (volume != nullptr)
            *volume = v;
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Volume %_s is not a pool member", mount_path);
        return qx_success(QX_CODE_NOT_POOLED);
    }
    if (volume != nullptr)
        *volume = v;
    if (pool_guid != nullptr)
        *pool_guid = p;
    if (name != nullptr)
        *name = n;
    else
        qx_memory_deallocate(n);
    if (address != nullptr)
        *address = a;
    // The file may name a pool that this store has not loaded. The details are handed out all the
    // same, and only the code tells the caller that the pool is not here.
    const PoolDef* loaded = GetPoolDefByGUID(p);
    return loaded != nullptr ? mount_answer(loaded) : qx_success(QX_CODE_POOL_NOT_LOADED);
}

// Reads the file once for the pool GUID alone, then a second time only if the caller wants
// details. The detail outputs are not touched when the volume is not pooled, so they mean
// something only with *pooled set to 1.
qx_result vpd_VolumeIsAlreadyPooled(const qx_char* mount_path, std::int32_t* pooled, QXGUID* volume,
                                    QXGUID* pool_guid, qx_char** name, std::uint32_t* address)
{
    StoreLock lock;
    if (mount_path == nullptr || pooled == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               mount_path == nullptr ? "Null pointer passed as the volume's unique name"
                                     : "Null pointer passed for result output");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    *pooled = 0;
    if (!qx_is_code(VolumeHasGUID(mount_path, false), QX_CODE_YES))
        return qx_success();
    QXGUID p;
    qx_result r = ReadContentsFromVolumeGuidFile(mount_path, nullptr, &p, nullptr, nullptr, false);
    // A missing pool part and an invalid file both count as not pooled and not as failures;
    // *pooled stays 0.
    if (qx_is_code(r, QX_CODE_DOES_NOT_EXIST) || qx_is_code(r, QX_CODE_INVALID_DEFINITION))
        return qx_success();
    if (qx_failed(r))
        return r;
    *pooled = 1;
    if (volume == nullptr && pool_guid == nullptr && name == nullptr && address == nullptr)
        return qx_success();
    return ReadContentsFromVolumeGuidFile(mount_path, volume, pool_guid, name, address, false);
}

// Answers from the loaded definition without reading the disk. The parent address alone decides:
// kNoParentAddress means no parent, and then the other outputs are not written.
qx_result vpd_PoolIsAlreadyPooled(VP_POOL_HANDLE handle, std::int32_t* pooled, QXGUID* guid,
                                  qx_char** parent_name, std::uint32_t* parent_address)
{
    StoreLock lock;
    PoolDef* pool = PoolHandleIsValid(handle);
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    if (pooled == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed as an output for the result");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    *pooled = pool->parent_pool_address != kNoParentAddress ? 1 : 0;
    if (*pooled == 0)
        return qx_success();
    if (guid != nullptr)
        *guid = pool->guid;
    if (parent_name != nullptr) {
        qx_result r = copy_out(parent_name, pool->parent_pool_name);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to allocate memory for the parent pool name string Result is %_r (%_z)", &r, &r);
            return r;
        }
    }
    if (parent_address != nullptr)
        *parent_address = pool->parent_pool_address;
    return qx_success();
}

// Gives 0 for an invalid handle as well as for an inconsistent pool, so a caller that needs the
// difference has to check the handle first.
std::int32_t vpd_IsPoolConsistent(VP_POOL_HANDLE handle)
{
    StoreLock lock;
    const PoolDef* pool = PoolHandleIsValid(handle);
    return pool != nullptr && IsPoolConsistent(pool) ? 1 : 0;
}

bool vpd_IsMemberOnline(VP_MEMBER_HANDLE handle)
{
    StoreLock lock;
    const MemberDef* member = MemberHandleIsValid(handle);
    return member != nullptr && IsMemberOnline(member);
}

// One online member is enough, whereas vpd_IsPoolConsistent needs them all. A pool with no members
// is therefore consistent but not online.
bool vpd_IsPoolOnline(VP_POOL_HANDLE handle)
{
    StoreLock lock;
    const PoolDef* pool = PoolHandleIsValid(handle);
    if (pool == nullptr)
        return false;
    for (const auto& m : pool->members)
        if (IsMemberOnline(m.get()))
            return true;
    return false;
}

bool vpd_MemberIsIdenticalToPool(VP_MEMBER_HANDLE member_handle, VP_POOL_HANDLE pool_handle)
{
    StoreLock lock;
    const MemberDef* member = MemberHandleIsValid(member_handle);
    const PoolDef* pool = PoolHandleIsValid(pool_handle);
    return member != nullptr && pool != nullptr && member->type == VP_MEMBER_TYPE_POOL &&
           qx_guid_equal(&member->guid, &pool->guid);
}

bool vpd_MemberIsIdenticalToVolume(VP_MEMBER_HANDLE member_handle, const qx_char* mount_path)
{
    StoreLock lock;
    const MemberDef* member = MemberHandleIsValid(member_handle);
    // The cheap tests come first, so the volume is read only for a valid member that is not a
    // pool.
    if (mount_path == nullptr || member == nullptr || member->type == VP_MEMBER_TYPE_POOL ||
        !qx_is_code(VolumeHasGUID(mount_path, false), QX_CODE_YES))
        return false;
    QXGUID guid;
    if (qx_failed(GetVolumeGUID(&guid, mount_path))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the GUID from volume %_s", mount_path);
        return false;
    }
    return qx_guid_equal(&guid, &member->guid);
}

// Compares the owner named on the volume with the member's parent. Yes, no and not online are all
// success codes, so the caller must look at the code. A pool as member is answered with YES
// without any check.
qx_result vpd_MemberIsOwnedByParentPool(VP_MEMBER_HANDLE handle)
{
    StoreLock lock;
    const MemberDef* member = MemberHandleIsValid(handle);
    if (member == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    if (member->type == VP_MEMBER_TYPE_POOL)
        return qx_success(QX_CODE_YES);
    if (!member->mount_path)
        return qx_success(QX_CODE_NOT_ONLINE);
    QXGUID owner;
    qx_result r =
        ReadContentsFromVolumeGuidFile(member->mount_path->c_str(), nullptr, &owner, nullptr, nullptr, false);
    if (qx_is_code(r, QX_CODE_DOES_NOT_EXIST)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "No owner guid is stored in the guid file on volume %_s",
               member->mount_path->c_str());
        // A volume that names no owner is not claimed by another pool, so it counts as owned by
        // this one.
        return qx_success(QX_CODE_YES);
    }
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the guid of the owner of volume %_s Result is %_r (%_z)",
               member->mount_path->c_str(), &r, &r);
        return r;
    }
    return qx_success(qx_guid_equal(&owner, &member->parent->guid) ? QX_CODE_YES : QX_CODE_NO);
}

// For a pool as member the answer comes from memory and this machine; for other members it comes
// from the identity file on the volume, which therefore has to be mounted.
qx_result vpd_GetMemberOwnerDetails(VP_MEMBER_HANDLE handle, QXGUID* pool_guid, qx_char** name,
                                    std::uint32_t* address)
{
    StoreLock lock;
    const MemberDef* member = MemberHandleIsValid(handle);
    if (member == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    if (name != nullptr)
        *name = nullptr;
    if (member->type == VP_MEMBER_TYPE_POOL) {
        const PoolDef* pool = member->parent;
        if (pool_guid != nullptr)
            *pool_guid = pool->guid;
        if (name != nullptr) {
            // A pool without a name gives an empty string and not null, unlike copy_out.
            qx_result r = qx_string_duplicate(name, pool->name ? pool->name->c_str() : "");
            if (qx_failed(r)) {
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                       "Unable to allocate memory for the parent pool's name copy Result is %_r (%_z)", &r,
                       &r);
                return r;
            }
        }
        if (address != nullptr) {
            // The parent of a pool member is loaded in this store, so the owner's address is that
            // of this machine.
            qx_result r = CurrentVolumeEnvironment().FirstIPv4(address);
            if (qx_failed(r)) {
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                       "Unable to get the machine's first IP address Result is %_r (%_z)", &r, &r);
                // The name was already allocated for the caller; freeing it here means that a
                // failed call leaves nothing behind to release.
                if (name != nullptr) {
                    qx_memory_deallocate(*name);
                    *name = nullptr;
                }
                return r;
            }
        }
        return qx_success();
    }
    if (!member->mount_path) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Member is missing, unable to retrieve owner's details");
        return qx_error(QX_CODE_NOT_ONLINE);
    }
    qx_result r =
        ReadContentsFromVolumeGuidFile(member->mount_path->c_str(), nullptr, pool_guid, name, address, false);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to retrieve the requested owner details from the member Result is %_r (%_z)", &r, &r);
    return r;
}

// Writes the current parent info to where the member keeps it: the VPD file for a pool, the
// identity file for any other type. The error of the chosen writer is logged and returned
// unchanged.
qx_result vpd_UpdatePoolInfoForMember(VP_MEMBER_HANDLE handle)
{
    StoreLock lock;
    MemberDef* member = MemberHandleIsValid(handle);
    if (member == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    if (member->type == VP_MEMBER_TYPE_POOL) {
        qx_result r = UpdatePoolInfoForPoolMember(member);
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to update the pool's VPD file with current info about parent pool Result is %_r "
                   "(%_z)",
                   &r, &r);
        return r;
    }
    qx_result r = UpdatePoolInfoForRealVolumeMember(member);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to update the volume's guid file with current pool info Result is %_r (%_z)", &r, &r);
    return r;
}

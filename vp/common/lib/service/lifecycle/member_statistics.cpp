// Pool and member statistics and member names.
#include <sys/statvfs.h>

#include <cerrno>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_string.h"
#include "vplib/vp_kova_calls.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_volumes.h"

namespace {

// Reports size, use and state for pool members and whole pools, and the name a member is shown
// under. vp_impl_GetMemberStats chooses by member type: a real volume is measured through its
// mount path, a nested pool through vp_impl_GetPoolStats, which sums vp_impl_GetMemberStats over
// its own members. That recursion ends at pools that hold no further pools, so the nesting must
// contain no cycle. Output pointers of the statistics calls may be null, and passing null can
// spare the query behind that value. No results are kept here between calls.
std::uint32_t status_of_identity_answer(qx_result r)
{
    // Failure is tested before the code is read, so a failed result that carries, say,
    // QX_CODE_DOES_NOT_EXIST still gives VP_MEMBER_NOT_ONLINE. The cases below apply only to
    // results that did not fail.
    if (qx_failed(r))
        return VP_MEMBER_NOT_ONLINE;
    switch (qx_result_code(r)) {
    case QX_CODE_RECHECKED: // 181: a well-formed identity file
        return VP_MEMBER_ONLINE;
    case QX_CODE_DOES_NOT_EXIST:
    case QX_CODE_INVALID_DEFINITION:
        return VP_MEMBER_IDENTITY_MISSING;
    case QX_CODE_ACCESS_DENIED:
        return VP_MEMBER_ACCESS_DENIED;
    default:
        return VP_MEMBER_NOT_ONLINE;
    }
}

qx_result real_volume_member_stats(VP_MEMBER_HANDLE member, std::uint64_t* total, std::uint64_t* used,
                                   std::uint32_t* status)
{
    qx_char* raw = nullptr;
    // Success with a null path is a normal answer and means the member is not mounted now; only a
    // failed result ends the call here.
    qx_result r = vpd_GetMemberMountPath(member, &raw);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the mount point of member %p Result is %_r (%_z)", static_cast<void*>(member),
               &r, &r);
        return r;
    }
    qx_memory_ptr<qx_char> path(raw);
    if (path) {
        if (status != nullptr) {
            *status = VP_MEMBER_NOT_ONLINE;
            // A failed identity check does not fail the statistics: it is logged, turned into
            // VP_MEMBER_NOT_ONLINE, and the sizes are still measured below.
            const qx_result answer = vpd_GetStatusOfGuidFileOnVolume(path.get());
            if (qx_failed(answer))
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                       "Unable to get the status of the guid file on volume %_s Result is %_r (%_z)",
                       path.get(), &answer, &answer);
            *status = status_of_identity_answer(answer);
        }
        if (total != nullptr || used != nullptr) {
            struct statvfs st {};
            // By this point the status has been written, so a caller that gets
            // QX_CODE_FREE_SPACE_UNKNOWN may already hold a valid status, while total and used are
            // untouched.
            if (talvek::service::statvfs_of(path.get(), &st) != 0) {
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the free space of member %s",
                       path.get());
                return qx_error(QX_CODE_FREE_SPACE_UNKNOWN);
            }
            // The block counts are in units of f_frsize, and widening to 64 bits first keeps the
            // product from overflowing a narrower type. With f_frsize 4096, f_blocks 1000 and
            // f_bavail 300, capacity is 4096000, free is 1228800 and used becomes 2867200.
            const std::uint64_t capacity = std::uint64_t{st.f_frsize} * st.f_blocks;
            // f_bavail counts the blocks open to unprivileged users, so blocks reserved for root
            // end up in the used figure.
            const std::uint64_t free = std::uint64_t{st.f_frsize} * st.f_bavail;
            if (total != nullptr)
                *total = capacity;
            if (used != nullptr)
                *used = capacity - free; // a report with more free than total shows in the pool's check
        }
        return qx_success();
    }
    // An unmounted member has size zero and the call succeeds, so a pool with offline members can
    // still be summed.
    if (total != nullptr)
        *total = 0;
    if (used != nullptr)
        *used = 0;
    if (status != nullptr) {
        *status = VP_MEMBER_NOT_ONLINE;
        qx_char* last_seen = nullptr;
        r = vpd_GetMemberSuggestedPath(member, &last_seen);
        // Takes ownership before the result is tested, so the string is released on the failure
        // path too.
        qx_memory_ptr<qx_char> suggested(last_seen);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to get the suggested mount path of member %p Result is %_r (%_z)",
                   static_cast<void*>(member), &r, &r);
        } else if (suggested) {
            const std::uint32_t seen =
                status_of_identity_answer(vpd_GetStatusOfGuidFileOnVolume(suggested.get()));
            // Only these two answers replace the default. Even a well-formed identity file at the
            // suggested path leaves the member VP_MEMBER_NOT_ONLINE, because it has no mount path
            // yet.
            if (seen == VP_MEMBER_IDENTITY_MISSING || seen == VP_MEMBER_ACCESS_DENIED)
                *status = seen;
        }
    }
    return qx_success();
}

qx_result pool_member_stats(void* context, VP_MEMBER_HANDLE member, std::uint64_t* total, std::uint64_t* used,
                            std::uint32_t* status)
{
    VP_POOL_HANDLE pool = nullptr;
    qx_result r = vpd_GetHandleToMemberPool(member, &pool);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get a handle to the member pool Result is %_r (%_z)", &r, &r);
        return r;
    }
    // These defaults are the answer for a member whose pool handle comes back null: zero sizes,
    // VP_MEMBER_NOT_ONLINE and success. Working in locals also means the caller's outputs stay
    // unchanged if a call below fails.
    std::uint64_t t = 0, u = 0;
    std::uint32_t s = VP_MEMBER_NOT_ONLINE;
    if (pool != nullptr) {
        // The mount status is not requested, which spares the pool_mount_status query for every
        // nested pool; the member's state comes from the consistency check instead.
        r = vp_impl_GetPoolStats(context, pool, &t, &u, nullptr);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to get the stats for the member pool %p Result is %_r (%_z)",
                   static_cast<void*>(pool), &r, &r);
            return r;
        }
        // For a nested pool, online means consistent, whether or not that pool is itself mounted.
        s = vpd_IsPoolConsistent(pool) != 0 ? VP_MEMBER_ONLINE : VP_MEMBER_NOT_ONLINE;
    }
    if (total != nullptr)
        *total = t;
    if (used != nullptr)
        *used = u;
    if (status != nullptr)
        *status = s;
    return qx_success();
}

} // namespace

qx_result vp_impl_GetMemberStats(void* context, VP_MEMBER_HANDLE member, std::uint64_t* total,
                                 std::uint64_t* used, std::uint32_t* status)
{
    std::uint32_t type = 0;
    qx_result r = vpd_GetMemberType(member, &type);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the type of member %p Result is %_r (%_z)",
               static_cast<void*>(member), &r, &r);
        return r;
    }
    // Any type other than VP_MEMBER_TYPE_POOL, local and network volumes alike, is handled as a
    // real volume.
    if (type == VP_MEMBER_TYPE_POOL) {
        r = pool_member_stats(context, member, total, used, status);
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to get stats for pool member %p Result is %_r (%_z)", static_cast<void*>(member),
                   &r, &r);
        return r;
    }
    r = real_volume_member_stats(member, total, used, status);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get stats for real volume member %p Result is %_r (%_z)",
               static_cast<void*>(member), &r, &r);
    return r;
}

qx_result vp_impl_GetPoolStats(void* context, VP_POOL_HANDLE pool, std::uint64_t* total, std::uint64_t* used,
                               std::uint32_t* mount_status)
{
    // A caller that wants only the mount status, as vp_impl_RemovePool does, passes null for both
    // sizes and skips the member walk.
    if (total != nullptr || used != nullptr) {
        std::uint64_t sum_total = 0, sum_used = 0;
        // The handle is the cursor of the walk: null asks for the first member, and vpd_GetMember
        // sets it back to null after the last one.
        VP_MEMBER_HANDLE member = nullptr;
        for (;;) {
            qx_result r = vpd_GetMember(pool, &member);
            if (qx_failed(r)) {
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                       "Unable to get the members from pool %p Result is %_r (%_z)", static_cast<void*>(pool),
                       &r, &r);
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                       "Unable to get the stats for the members in pool %p Result is %_r (%_z)",
                       static_cast<void*>(pool), &r, &r);
                return r;
            }
            if (member == nullptr)
                break;
            std::uint64_t t = 0, u = 0;
            // Passing null for the status avoids an identity file check on each volume, since only
            // sizes are summed.
            r = vp_impl_GetMemberStats(context, member, &t, &u, nullptr);
            if (qx_failed(r)) {
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                       "Unable to get the stats of member %p Result is %_r (%_z)", static_cast<void*>(member),
                       &r, &r);
                // A member that cannot be measured counts as empty and does not fail the pool.
                // Members of 100 total and 40 used, one unreadable, and 50 total and 10 used give
                // 150 and 50.
                t = u = 0;
            }
            sum_total += t;
            sum_used += u;
        }
        // Equal sums pass, so an empty pool or one with all members offline reports 0 and 0 with
        // success.
        if (sum_total < sum_used) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Total size appears to be less than the used size?");
            return qx_error(QX_CODE_UNEXPECTED);
        }
        if (total != nullptr)
            *total = sum_total;
        if (used != nullptr)
            *used = sum_used;
    }
    // The status is asked for last, after the sizes are written, so an error from here can
    // accompany valid totals. vp_impl_GetPoolStatsAsShown builds on this order.
    if (mount_status != nullptr)
        return talvek::service::pool_mount_status(pool, mount_status);
    return qx_success();
}

// Variant for display: when kova cannot be reached, the pool is shown as not mounted and the call
// succeeds. Code that acts on the status must use vp_impl_GetPoolStats, as vp_impl_RemovePool
// does, because there an unknown state has to stop the removal.
qx_result vp_impl_GetPoolStatsAsShown(void* context, VP_POOL_HANDLE pool, std::uint64_t* total,
                                      std::uint64_t* used, std::uint32_t* mount_status)
{
    const qx_result r = vp_impl_GetPoolStats(context, pool, total, used, mount_status);
    if (mount_status != nullptr && talvek::service::kova_not_reachable(r)) {
        *mount_status = VP_POOL_NOT_MOUNTED;
        return qx_success();
    }
    return r;
}

qx_result vp_impl_GetMemberName(void*, VP_MEMBER_HANDLE member, qx_char** name)
{
    if (name == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed for name output");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    *name = nullptr;
    std::uint32_t type = 0;
    qx_result r = vpd_GetMemberType(member, &type);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to determine the type of member %p Result is %_r (%_z)", static_cast<void*>(member),
               &r, &r);
        return r;
    }
    if (type == VP_MEMBER_TYPE_POOL) {
        VP_POOL_HANDLE pool = nullptr;
        r = vpd_GetHandleToMemberPool(member, &pool);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to get a handle to the member pool Result is %_r (%_z)", &r, &r);
        } else if (pool == nullptr) {
            // A null pool handle is not an error: the member gets a fixed placeholder name, as an
            // unmounted volume gets "Offline" below.
            r = qx_string_duplicate(name, "N/A Pool");
            if (qx_failed(r))
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                       "Unable to allocate memory for offline name Result is %_r (%_z)", &r, &r);
        } else {
            r = vpd_GetPoolName(pool, name);
            if (qx_failed(r))
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the pool's name Result is %_r (%_z)",
                       &r, &r);
        }
        // The inner messages say which step failed; this one adds the member handle, which most of
        // them lack.
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to get a name for pool member %p Result is %_r (%_z)", static_cast<void*>(member),
                   &r, &r);
        return r;
    }
    qx_char* raw = nullptr;
    r = vpd_GetMemberMountPath(member, &raw);
    qx_memory_ptr<qx_char> path(raw);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the member's mount path Result is %_r (%_z)",
               &r, &r);
    } else if (!path) {
        r = qx_string_duplicate(name, "Offline");
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to allocate memory for the member's name Result is %_r (%_z)", &r, &r);
    } else {
        QX_VP_VOLUME_INFO info;
        r = qx_vp_GetVolumeInfo(nullptr, path.get(), &info);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get info for member %p Result is %_r (%_z)",
                   static_cast<void*>(member), &r, &r);
        } else {
            // info is a local, so the name has to be copied into memory that outlives this call.
            r = qx_string_duplicate(name, info.displayed_name);
            if (qx_failed(r))
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                       "Unable to allocate memory for the member's name Result is %_r (%_z)", &r, &r);
        }
    }
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get a name for real-volume member %p Result is %_r (%_z)",
               static_cast<void*>(member), &r, &r);
    return r;
}

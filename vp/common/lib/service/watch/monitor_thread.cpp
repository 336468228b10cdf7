// The monitor thread: soft limits passed and members run full, told once each
// in the user log.
#include <chrono>
#include <thread>

#include "qx/qx_log.h"
#include "store_hold.h"
#include "vplib/vp_kova_calls.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_volume_events.h"

namespace {

using talvek::service::store_text;
using talvek::service::StoreHold;

// Checks the online members of mounted pools at intervals and writes a user log line when one
// passes its soft limit or runs full. vp_LogThreadProc repeats monitor_pass until the host's stop
// value is non-zero; each pass goes from pools to members and runs two checks per online member.
// Both checks keep what was already told in the store, so a lasting condition is logged once and
// becomes reportable again after usage drops. The all-ones value defined here means "not full",
// both in the query's answer and in the stored record.
constexpr std::uint64_t kNotFull = ~std::uint64_t{0};
constexpr std::chrono::milliseconds kPassInterval{5000};
// The 5000 ms pause is slept in steps of 50 ms, so a stop during the pause is noticed after about
// 50 ms instead of up to 5 seconds.
constexpr std::chrono::milliseconds kStopCheck{50};

// Null selects vp_SYSCTL_GetAndResetVolumeDiskFullStatus.
std::atomic<talvek::service::DiskFullQuery> g_disk_full{nullptr};

// Acts on changes alone: the stored flag is compared with the present state, and nothing happens
// while the two agree.
void check_soft_limit(VP_MEMBER_HANDLE member, std::uint64_t total, std::uint64_t used,
                      const std::string& pool_name)
{
    std::uint32_t percent = 0;
    qx_result r = vpd_GetMemberSoftLimit(member, &percent);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the soft limit for real volume member %p Result is %_r (%_z)",
               static_cast<void*>(member), &r, &r);
        return;
    }
    std::int32_t reached = 0;
    r = vpd_GetSoftLimitReached(member, &reached);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the soft limit reached status for member %p Result is %_r (%_z)",
               static_cast<void*>(member), &r, &r);
        return;
    }
    const bool passed = talvek::service::soft_limit_passed(percent, total, used);
    if (passed && reached == 0) {
        // The flag is stored before the message is written. If storing fails, the message is held
        // back, because it would otherwise return with each pass.
        r = vpd_SetSoftLimitReached(member, 1);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to set the soft limit reached status for member %p Result is %_r (%_z)",
                   static_cast<void*>(member), &r, &r);
            return;
        }
        const std::string name =
            store_text([&](qx_char** out) { return vpd_GetMemberSuggestedName(member, out); },
                       "<Error getting member name>");
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO | QX_LOG_USER,
               "Member %_s of pool %_s has reached its soft limit.", name.c_str(), pool_name.c_str());
    } else if (!passed && reached != 0) {
        // Usage is back within the limit, so the flag is cleared without a user message and the
        // next crossing is told again.
        r = vpd_SetSoftLimitReached(member, 0);
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to change the soft limit reached status for member %p Result is %_r (%_z)",
                   static_cast<void*>(member), &r, &r);
    }
}

// Combines the file system's one-time event with the stored record, which holds the used bytes at
// the moment the member was reported full.
void check_disk_full(VP_POOL_HANDLE pool, VP_MEMBER_HANDLE member, std::uint64_t used,
                     const std::string& pool_name)
{
    QXGUID member_guid{}, pool_guid{};
    if (qx_failed(vpd_GetMemberGUID(member, &member_guid))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the GUID of member %p",
               static_cast<void*>(member));
        return;
    }
    if (qx_failed(vpd_GetPoolGUID(pool, &pool_guid))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the GUID of pool %p", static_cast<void*>(pool));
        return;
    }
    const talvek::service::DiskFullQuery query = g_disk_full.load();
    // Preset to "not full", so a query that succeeds without writing a value counts as no event.
    std::uint64_t event = kNotFull;
    qx_result r = (query != nullptr ? query : vp_SYSCTL_GetAndResetVolumeDiskFullStatus)(
        &pool_guid, &member_guid, &event);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the volume disk full status Result is %_r (%_z)", &r, &r);
        return;
    }
    std::uint64_t record = kNotFull;
    if (qx_failed(vpd_GetMemberFull(member, &record))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the MemberFull status of member %p",
               static_cast<void*>(member));
        return;
    }
    if (event == kNotFull) {
        // The record is dropped once usage falls below the recorded amount: with 900 recorded, 900
        // used keeps it and 899 clears it. The clearing call sits last in the condition and so
        // runs just when the other two tests hold.
        if (record != kNotFull && record > used && qx_failed(vpd_SetMemberFull(member, kNotFull)))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to set the status of member %p",
                   static_cast<void*>(member));
        return;
    }
    if (record != kNotFull)
        return; // already told; the driver's value was consumed by the read
    // The used bytes are stored, not the event's own value, so that later passes can compare them
    // with current usage. As with the soft limit, a failed store suppresses the message.
    if (qx_failed(vpd_SetMemberFull(member, used))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to set the status of member %p",
               static_cast<void*>(member));
        return;
    }
    const std::string name =
        store_text([&](qx_char** out) { return vpd_GetMemberSuggestedName(member, out); },
                   "<Error getting member name>");
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO | QX_LOG_USER, "Member %_s of pool %_s is full.", name.c_str(),
           pool_name.c_str());
}

void check_pool(VP_POOL_HANDLE pool)
{
    std::uint32_t status = 0;
    qx_result r = vp_impl_GetPoolStats(nullptr, pool, nullptr, nullptr, &status);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to determine the status of pool %p Result is %_r (%_z)", static_cast<void*>(pool), &r,
               &r);
        return;
    }
    if (status != VP_POOL_MOUNTED)
        return;
    // Read once per pool and passed to both checks for their messages.
    const std::string pool_name =
        store_text([&](qx_char** out) { return vpd_GetPoolName(pool, out); }, "<Error getting pool name>");
    talvek::service::for_each_member(
        pool, "Unable to iterate through the members of pool %p Result is %_r (%_z)",
        [&](VP_MEMBER_HANDLE member) {
            std::uint64_t total = 0, used = 0;
            std::uint32_t member_status = 0;
            const qx_result stats = vp_impl_GetMemberStats(nullptr, member, &total, &used, &member_status);
            if (qx_failed(stats)) {
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                       "Unable to get stats for real volume member %p Result is %_r (%_z)",
                       static_cast<void*>(member), &stats, &stats);
                // Returning true moves on to the next member, so one member without stats does not
                // end the pass for the others.
                return true;
            }
            // Offline members are skipped, and their stored flags stay as they are until they
            // return.
            if (member_status == VP_MEMBER_ONLINE) {
                check_soft_limit(member, total, used, pool_name);
                check_disk_full(pool, member, used, pool_name);
            }
            return true;
        });
}

} // namespace

void vp_LogThreadProc(VP_LOG_THREAD_CONTEXT* context)
{
    if (context == nullptr || context->stop == nullptr || context->mutex == nullptr)
        return;
    // Held until the function returns, so the host can lock the same mutex to wait for the
    // thread's end.
    std::lock_guard running(*context->mutex);
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Starting log thread");
    while (*context->stop == 0) {
        talvek::service::monitor_pass();
        // The pause counts from the end of a pass: after a pass of 2 seconds the next one starts
        // about 7 seconds after the first began. The steady clock keeps changes of the system time
        // from stretching or shortening it.
        const auto until = std::chrono::steady_clock::now() + kPassInterval;
        while (*context->stop == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(kStopCheck);
    }
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Exiting log thread");
}

namespace talvek::service {

void monitor_pass()
{
    // One consistent set of pools for the whole pass.
    StoreHold hold;
    for (VP_POOL_HANDLE pool : loaded_pools())
        check_pool(pool);
}

void set_disk_full_query(DiskFullQuery query)
{
    g_disk_full = query;
}

bool soft_limit_passed(std::uint32_t percent, std::uint64_t total, std::uint64_t used)
{
    // The product in 128 bits: 100 percent of 2^64-1 bytes does not fit 64.
    const unsigned __int128 limit = static_cast<unsigned __int128>(percent) * total / 100;
    // The limit itself does not count as passed: at 80 percent of 1000 bytes, 800 used is within
    // the limit and 801 is over. The division drops the fraction, so 33 percent of 10 bytes is 3
    // and a fourth byte passes it.
    return limit < used;
}

} // namespace talvek::service

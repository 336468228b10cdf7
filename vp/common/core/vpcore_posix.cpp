// The pool's "posix" table: mode, owner, group, size, times and durability
// of pool objects, answered by the members that hold them.
#include "vpcore_posix.h"

#include "vpcore_log.h"
#include "vpcore_native_volumes.h"
#include "vpcore_op_common.h"
#include "vpcore_pool.h"

using talvek::vpcore::ops::ReadLock;

namespace {

using Target = talvek::vpcore::ops::ExtensionTarget<qx_cp_posix_sink>;
using talvek::vpcore::ops::on_first_copy;
using talvek::vpcore::ops::on_fresh_copies;

// This binds the shared target lookup to the posix member table, so the helpers below reach a
// member's functions through t.member. The lookup's own failure is returned unchanged by each
// caller, before a member is asked.
constexpr auto target_of =
    talvek::vpcore::ops::extension_target_of<qx_cp_posix_sink, &qx_vpcore_context::member_posix>;

// A read answered by the file's first member copy.
template <class Use>
qx_result from_first_copy(void* context, qx_cp_volume_handle volume, const qx_cp_handle& handle, Use&& use)
{
    Target t;
    if (qx_result r = target_of(context, volume, handle, &t); qx_failed(r))
        return r;
    // The callback runs only once target_of has succeeded, so use may rely on t.member and on the
    // copy it is given.
    return on_first_copy(t, [&](const vpcore_native_file& nf) { return use(*t.member, nf); });
}

// A change made on every member copy, the file brought up to date with its
// members first; the first failure is the answer.
template <class Use>
qx_result on_every_copy(void* context, qx_cp_volume_handle volume, const qx_cp_handle& handle,
                        const char* what, Use&& use)
{
    // The target must outlive the callback below, which captures it by reference and walks
    // t.file's copies.
    Target t;
    if (qx_result r = target_of(context, volume, handle, &t); qx_failed(r))
        return r;
    return on_fresh_copies(t, [&] {
        // Starting from success means that a file with no copies answers success, and that a clean
        // pass over the copies needs no further step.
        qx_result first = qx_success();
        for (const vpcore_native_file& nf : t.file->native_files) {
            // A failure does not end the loop: with copies A, B and C where B fails, C is still
            // changed and B's result is returned. The copies before and after a failure keep the
            // change, since nothing here rolls it back.
            const qx_result r = use(*t.member, nf);
            if (qx_failed(r))
                VPCORE_LOG_E("%s() failed Result is %_r (%_z)", what, &r, &r);
            talvek::vpcore::ops::keep_first_failure(&first, r);
        }
        return first;
    });
}

} // namespace

// Merges the times of one encoded stat record into another, in place. Access, modification and
// change time are compared one by one, so the result may mix times of both records. All other
// fields of record stay as they were.
void vpcore_posix_take_later_times(std::uint8_t* record, const std::uint8_t* other)
{
    // Nanoseconds count only when the seconds are equal: 11 s 0 ns is later than 10 s 999 ns, and
    // 10 s 9 ns is later than 10 s 5 ns. Equal times are not later, so a tie keeps the value
    // already there.
    auto later = [](const qx_cp_posix_time& a, const qx_cp_posix_time& b) {
        return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanoseconds > b.nanoseconds;
    };
    qx_cp_posix_stat kept = qx_cp_posix_stat_decode(record);
    const qx_cp_posix_stat seen = qx_cp_posix_stat_decode(other);
    if (later(seen.access, kept.access))
        kept.access = seen.access;
    if (later(seen.modification, kept.modification))
        kept.modification = seen.modification;
    if (later(seen.change, kept.change))
        kept.change = seen.change;
    qx_cp_posix_stat_encode(kept, record);
}

// The first copy fills the whole record and its result is the answer. The other copies can only
// move the three times forward.
qx_result vpcore_posix_get_stat(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                qx_cp_handle handle, std::uint8_t* record)
{
    Target t;
    if (qx_result r = target_of(context, volume, handle, &t); qx_failed(r))
        return r;
    return on_first_copy(t, [&](const vpcore_native_file& front) {
        const qx_cp_posix_sink& m = *t.member;
        const qx_result r = m.get_stat(m.context, front.volume->volume, call, front.handle, record);
        // A merged folder's entry lands in one member's copy, whose times
        // alone move: the folder shows the latest of its copies.
        const auto& copies = t.file->native_files;
        // The loop starts at 1 because the first copy has already answered, so a file with a
        // single copy skips it. It also does not run when that first call failed, as record then
        // holds nothing to merge into.
        for (std::size_t i = 1; qx_succeeded(r) && i < copies.size(); ++i) {
            std::uint8_t other[QX_CP_POSIX_STAT_SIZE];
            // A copy that cannot be read is passed over: its times are missing from the merge, but
            // the call still succeeds with the first copy's record.
            if (qx_succeeded(
                    m.get_stat(m.context, copies[i].volume->volume, nullptr, copies[i].handle, other)))
                vpcore_posix_take_later_times(record, other);
        }
        return r;
    });
}

qx_result vpcore_posix_set_stat(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                qx_cp_handle handle, std::uint32_t valid, const std::uint8_t* record)
{
    // Each copy gets the same valid mask and the same record, so the copies agree on the fields
    // being set when every call succeeds.
    return on_every_copy(context, volume, handle, "set_stat",
                         [&](const qx_cp_posix_sink& m, const vpcore_native_file& nf) {
                             return m.set_stat(m.context, nf.volume->volume, call, nf.handle, valid, record);
                         });
}

qx_result vpcore_posix_sync(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                            qx_cp_handle handle, std::uint32_t how)
{
    // One callback serves both paths below, so a folder and a plain file pass the same how value
    // to the member.
    auto sync = [&](const qx_cp_posix_sink& m, const vpcore_native_file& nf) {
        return m.sync(m.context, nf.volume->volume, call, nf.handle, how);
    };
    // This target is resolved only to learn whether the handle names a folder. The helper chosen
    // below resolves its own from the same arguments.
    Target t;
    if (qx_result r = target_of(context, volume, handle, &t); qx_failed(r))
        return r;
    // A new entry of a merged folder may be on any member's copy of it.
    if (talvek::vpcore::ops::is_folder(t.file))
        return on_every_copy(context, volume, handle, "sync", sync);
    return from_first_copy(context, volume, handle, sync);
}

qx_result vpcore_posix_allocate(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                qx_cp_handle handle, std::uint32_t mode, std::uint64_t offset,
                                std::uint64_t length)
{
    // These are plain casts; core is first dereferenced inside the callback, which runs only after
    // target_of has succeeded.
    auto* pool = static_cast<vpcore_pool_volume*>(volume);
    auto* core = static_cast<qx_vpcore_context*>(context);
    return from_first_copy(
        context, volume, handle, [&](const qx_cp_posix_sink& m, const vpcore_native_file& nf) {
            const qx_result r =
                m.allocate(m.context, nf.volume->volume, call, nf.handle, mode, offset, length);
            // Running out of space is recorded against the member volume that reported it, not the
            // pool as a whole. The failure itself still goes back to the caller unchanged.
            if (qx_failed(r) && qx_is_code(r, QX_CODE_NO_SPACE))
                register_disk_full_condition(core->member_sink, pool, nf.volume->volume);
            return r;
        });
}

qx_result vpcore_posix_with_file(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                 qx_cp_handle handle, int (*use)(void* cookie, int fd), void* cookie)
{
    auto* pool = static_cast<vpcore_pool_volume*>(volume);
    auto* core = static_cast<qx_vpcore_context*>(context);
    return from_first_copy(
        context, volume, handle, [&](const qx_cp_posix_sink& m, const vpcore_native_file& nf) {
            // The member calls use with the cookie and a descriptor. A no-space result is recorded
            // for the member volume just as in vpcore_posix_allocate.
            const qx_result r = m.with_file(m.context, nf.volume->volume, call, nf.handle, use, cookie);
            if (qx_failed(r) && qx_is_code(r, QX_CODE_NO_SPACE))
                register_disk_full_condition(core->member_sink, pool, nf.volume->volume);
            return r;
        });
}

qx_result vpcore_posix_file_system_type(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                        qx_cp_handle handle, std::uint64_t* type)
{
    // The type is that of the file system under the first copy; other members are not asked, even
    // if theirs differs.
    return from_first_copy(context, volume, handle,
                           [&](const qx_cp_posix_sink& m, const vpcore_native_file& nf) {
                               return m.file_system_type(m.context, nf.volume->volume, call, nf.handle, type);
                           });
}

qx_result vpcore_posix_identity(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                qx_cp_handle handle, std::uint64_t* device, std::uint64_t* inode)
{
    // Device and inode come from the same copy in one call, so the two numbers belong together.
    return from_first_copy(
        context, volume, handle, [&](const qx_cp_posix_sink& m, const vpcore_native_file& nf) {
            return m.identity(m.context, nf.volume->volume, call, nf.handle, device, inode);
        });
}

qx_result vpcore_posix_get_file_counts(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                       std::uint64_t* files, std::uint64_t* free_files)
{
    // This call has no file handle and so does not go through target_of; it checks its arguments
    // and the member table itself.
    auto* core = static_cast<qx_vpcore_context*>(context);
    auto* pool = static_cast<vpcore_pool_volume*>(volume);
    if (core == nullptr || pool == nullptr || files == nullptr || free_files == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const qx_cp_posix_sink* member = core->member_posix;
    if (member == nullptr)
        return qx_error(QX_CODE_GENERIC);
    // A change of the pool's content holds this lock for writing, so the member list cannot be
    // replaced while it is summed.
    ReadLock pool_lock(pool->pool_lock);
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    if (pool->native_volumes) {
        for (const auto& e : pool->native_volumes->entries) {
            std::uint64_t member_files = 0;
            std::uint64_t member_free = 0;
            const qx_result r =
                member->get_file_counts(member->context, e.volume, call, &member_files, &member_free);
            // One failing member fails the whole call, and the caller's outputs are not written,
            // so a partial sum is never seen.
            if (qx_failed(r)) {
                VPCORE_LOG_E("get_file_counts() failed for volume with guid %_g. Result is %_r (%_z)",
                             &e.guid, &r, &r);
                return r;
            }
            // The sum stops at the largest 64-bit value instead of wrapping. ~total is the room
            // left: if it is 10 and a member reports 11, the total becomes the maximum; with 10 it
            // still fits exactly.
            total = member_files > ~total ? ~std::uint64_t(0) : total + member_files;
            free = member_free > ~free ? ~std::uint64_t(0) : free + member_free;
        }
    }
    *files = total;
    *free_files = free;
    return qx_success();
}

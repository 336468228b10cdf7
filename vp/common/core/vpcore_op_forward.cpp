// Operations forwarded to the member that holds a pool object: read, write,
// attributes and the listing of named streams.
#include "vpcore_op_common.h"
#include "vpcore_revalidate.h"

using namespace talvek::vpcore::ops;

// Forwards read, write, attribute and stream calls on an open pool file to the members that hold
// it. Read, write and stream listing hold the revalidation lock shared for the whole call, refuse
// a stale file with QX_CODE_STALE and use the front native file, the copy the pool shows. The two
// attribute calls go through FreshFile instead, and its result must be checked before native_files
// is used. Setting attributes is the one operation here that reaches every native file.
qx_result vpcore_read_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                               vpcore_pool_file* file, std::uint64_t offset, qx_cp_buffer* buffer,
                               std::uint64_t* bytes_read)
{
    ReadLock revalidation(pool->revalidation_lock);
    if (vpcore_pool_file_is_stale(file))
        return qx_error(QX_CODE_STALE);
    const vpcore_native_file& nf = file->native_files.front();
    return qx_cp_read(core->member_sink, nf.volume->volume, call, offset, buffer, bytes_read, nf.handle);
}

qx_result vpcore_write_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                vpcore_pool_file* file, std::uint64_t offset, const qx_cp_buffer* buffer)
{
    ReadLock revalidation(pool->revalidation_lock);
    if (vpcore_pool_file_is_stale(file))
        return qx_error(QX_CODE_STALE);
    const vpcore_native_file& nf = file->native_files.front();
    qx_result r = qx_cp_write(core->member_sink, nf.volume->volume, call, offset, buffer, nf.handle);
    // Running out of space is noted against this member, but nothing is retried elsewhere: the
    // caller still gets the member's own result.
    if (qx_is_code(r, QX_CODE_NO_SPACE) && qx_failed(r))
        register_disk_full_condition(core->member_sink, pool, nf.volume->volume);
    return r;
}

qx_result vpcore_get_attr_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                   vpcore_pool_file* file, qx_cp_attr** record)
{
    FreshFile fresh(pool, core->member_sink, file);
    qx_result r = fresh.result();
    if (qx_failed(r))
        return r;
    const vpcore_native_file& nf = file->native_files.front();
    r = qx_cp_get_attr(core->member_sink, nf.volume->volume, call, record, nf.handle);
    if (qx_failed(r))
        VPCORE_LOG_E("qx_cp_get_attr() failed. Result is %_r (%_z)", &r, &r);
    return r;
}

qx_result vpcore_set_attr_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                   vpcore_pool_file* file, std::uint32_t mask, const qx_cp_attr* record)
{
    const qx_cp_sink* sink = core->member_sink;
    // Held shared, while a rename holds this lock for writing, so no rename can move the copies
    // partway through the loop. It is taken before FreshFile, in the same order as in
    // vpcore_rename_internal.
    ReadLock names(pool->namespace_lock);
    FreshFile fresh(pool, sink, file);
    qx_result r = fresh.result();
    if (qx_failed(r))
        return r;
    // Every member gets the change even when one refuses; the caller learns
    // of the first refusal.
    qx_result first = qx_success();
    // With three members where the second answers "no space" and the third refuses for another
    // reason, the first keeps its change, both refusals are logged and "no space" is returned.
    for (const auto& nf : file->native_files) {
        r = qx_cp_set_attr(sink, nf.volume->volume, call, mask, record, nf.handle);
        if (!qx_failed(r))
            continue;
        VPCORE_LOG_E("qx_cp_set_attr() failed! Result is %_r (%_z)", &r, &r);
        if (qx_is_code(r, QX_CODE_NO_SPACE))
            register_disk_full_condition(sink, pool, nf.volume->volume);
        keep_first_failure(&first, r);
    }
    return first;
}

qx_result vpcore_enumerate_streams(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                   vpcore_pool_file* file, std::uint32_t* count, std::uint64_t* size,
                                   void** buffer)
{
    ReadLock revalidation(pool->revalidation_lock);
    if (vpcore_pool_file_is_stale(file))
        return qx_error(QX_CODE_STALE);
    const vpcore_native_file& nf = file->native_files.front();
    // The front member's answer is passed on as it is: no merging and no listing cache, unlike
    // vpcore_enumerate_internal.
    qx_result r = qx_cp_enumerate(core->member_sink, nf.volume->volume, call, count, size, buffer, nf.handle);
    if (qx_failed(r))
        VPCORE_LOG_E("Failed to enumerate file streams. Result is %_r (%_z)", &r, &r);
    return r;
}

// The pool's "posix" table: mode, owner, group, size, times and durability
// of pool objects, answered by the members that hold them.
#include "vpcore_posix.h"

#include "vpcore_log.h"
#include "vpcore_native_volumes.h"
#include "vpcore_op_common.h"
#include "vpcore_pool.h"

using talvek::vpcore::ops::FreshFile;
using talvek::vpcore::ops::ReadLock;

namespace {

using Target = talvek::vpcore::ops::ExtensionTarget<qx_cp_posix_sink>;

} // namespace

qx_result vpcore_posix_get_stat(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                qx_cp_handle handle, std::uint8_t* record)
{
    Target t;
    qx_result r =
        talvek::vpcore::ops::extension_target(context, volume, handle, &qx_vpcore_context::member_posix, &t);
    if (qx_failed(r))
        return r;
    ReadLock pool_lock(t.pool->pool_lock);
    ReadLock revalidation(t.pool->revalidation_lock);
    if (t.file->native_files.empty())
        return qx_error(QX_CODE_STALE);
    const vpcore_native_file& nf = t.file->native_files.front();
    return t.member->get_stat(t.member->context, nf.volume->volume, call, nf.handle, record);
}

qx_result vpcore_posix_set_stat(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                qx_cp_handle handle, std::uint32_t valid, const std::uint8_t* record)
{
    Target t;
    qx_result r =
        talvek::vpcore::ops::extension_target(context, volume, handle, &qx_vpcore_context::member_posix, &t);
    if (qx_failed(r))
        return r;
    ReadLock pool_lock(t.pool->pool_lock);
    ReadLock namespace_lock(t.pool->namespace_lock);
    FreshFile fresh(t.pool, t.core->member_sink, t.file);
    r = fresh.result();
    if (qx_failed(r))
        return r;
    qx_result first = qx_success();
    for (const vpcore_native_file& nf : t.file->native_files) {
        r = t.member->set_stat(t.member->context, nf.volume->volume, call, nf.handle, valid, record);
        if (qx_failed(r)) {
            VPCORE_LOG_E("set_stat() failed Result is %_r (%_z)", &r, &r);
            if (!qx_failed(first))
                first = r;
        }
    }
    return first;
}

qx_result vpcore_posix_sync(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                            qx_cp_handle handle, std::uint32_t how)
{
    Target t;
    qx_result r =
        talvek::vpcore::ops::extension_target(context, volume, handle, &qx_vpcore_context::member_posix, &t);
    if (qx_failed(r))
        return r;
    ReadLock pool_lock(t.pool->pool_lock);
    ReadLock revalidation(t.pool->revalidation_lock);
    if (t.file->native_files.empty())
        return qx_error(QX_CODE_STALE);
    const vpcore_native_file& nf = t.file->native_files.front();
    return t.member->sync(t.member->context, nf.volume->volume, call, nf.handle, how);
}

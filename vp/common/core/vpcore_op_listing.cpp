// The merged listing of a folder pool file, handed out page by page. On
// failure nothing is handed out (count and size 0, no buffer).
#include "vpcore_listing.h"
#include "vpcore_op_common.h"
#include "vpcore_revalidate.h"

using namespace talvek::vpcore::ops;

qx_result vpcore_enumerate_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                    vpcore_pool_file* file, std::uint32_t* count, std::uint64_t* size,
                                    void** buffer)
{
    const qx_cp_sink* sink = core->member_sink;
    const std::uint32_t most = *count;
    *count = 0;
    *size = 0;
    *buffer = nullptr;
    FreshFile fresh(pool, sink, file);
    qx_result r = fresh.result();
    if (qx_failed(r))
        return r;
    // The listing position moves with every page, so one page at a time per
    // pool file: the listing lock is held for writing throughout.
    WriteLock listing(pool->listing_lock);
    if (file->listing_cache.empty()) {
        // The members' own listing positions may have moved (a build that
        // failed halfway, a listing dropped by a remount while the folder
        // objects stayed open): each build reads every member from its start.
        for (const auto& nf : file->native_files) {
            r = qx_cp_rewind(sink, nf.volume->volume, call, nf.handle);
            if (qx_failed(r)) {
                VPCORE_LOG_E("qx_cp_rewind() failed! Result is %_r (%_z)", &r, &r);
                return r;
            }
        }
        r = create_readdir_cache(pool, file, sink, call);
        if (qx_failed(r)) {
            VPCORE_LOG_E("create_readdir_cache() failed! Result is %_r (%_z)", &r, &r);
            return r;
        }
        VPCORE_LOG_D("######## pool_file_ptr->cache_entries_count = %d",
                     int(file->listing_cache.entries.size()));
    }
    *count = most;
    r = create_readdir_buffer(file->listing_cache.entries, file->listing_position, count, size, buffer);
    if (qx_failed(r)) {
        VPCORE_LOG_E("create_readdir_buffer() failed! Result is %_r (%_z)", &r, &r);
        return r;
    }
    file->listing_position += *count;
    VPCORE_LOG_D("######## entries_count = %d", int(*count));
    return qx_success();
}

qx_result vpcore_rewind_internal(qx_vpcore_context* /*core*/, vpcore_pool_volume* pool,
                                 qx_cp_context /*call*/, vpcore_pool_file* file)
{
    ReadLock revalidation(pool->revalidation_lock);
    if (vpcore_pool_file_is_stale(file))
        return qx_error(QX_CODE_STALE);
    WriteLock listing(pool->listing_lock);
    file->listing_position = 0;
    return qx_success();
}

// Removing pool objects: a folder on every member that holds it, a file
// once or with all its same-named copies.
#include "vpcore_op_common.h"
#include "vpcore_revalidate.h"

using namespace talvek::vpcore::ops;

// Removes an open pool object from the members. A folder goes from each of its native files in
// turn; a file loses its front copy alone, or, when delete_all_ambiguous is set and no stream is
// named, its same-named copies as well. The id map is not touched here.
qx_result vpcore_remove_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                 vpcore_pool_file* file)
{
    const qx_cp_sink* sink = core->member_sink;
    FreshFile fresh(pool, sink, file);
    qx_result r = fresh.result();
    if (qx_failed(r))
        return r;

    if (is_folder(file)) {
        // The first refusal ends the loop without undoing anything: if the second of three members
        // refuses, the first has already lost its folder and the third keeps it.
        for (const auto& nf : file->native_files) {
            r = qx_cp_remove(sink, nf.volume->volume, call, nf.handle);
            if (qx_failed(r)) {
                VPCORE_LOG_E("qx_cp_remove() failed! Result is %_r (%_z)", &r, &r);
                return r;
            }
        }
        return qx_success();
    }

    const qx_char* stream = stream_name_of(call);
    if (stream != nullptr && (pool->extension_flags & QX_CP_EXTENSION_FLAG_STREAM) == 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);

    const vpcore_native_file& own = file->native_files.front();
    if (pool->settings.delete_all_ambiguous == 0 || stream != nullptr) {
        r = qx_cp_remove(sink, own.volume->volume, call, own.handle);
        if (qx_failed(r))
            VPCORE_LOG_E("qx_cp_remove() failed! Result is %_r (%_z)", &r, &r);
        return r;
    }

    std::vector<vpcore_native_file> copies;
    r = get_open_file_brothers_and_cousins(pool, sink, call, file, &copies);
    if (qx_failed(r)) {
        VPCORE_LOG_E("get_open_file_brothers_and_cousins() failed! Result is %_r (%_z)", &r, &r);
        return r;
    }
    // The shown copy goes last: when another copy cannot go, the name still
    // shows the copy the user knows.
    for (const auto& nf : copies) {
        r = qx_cp_remove(sink, nf.volume->volume, call, nf.handle);
        if (qx_failed(r))
            break;
    }
    // Reached with success also when no other copy was found, so a file with a single copy is
    // removed here.
    if (qx_succeeded(r))
        r = qx_cp_remove(sink, own.volume->volume, call, own.handle);
    if (qx_failed(r))
        VPCORE_LOG_E("Remove native file failed! Result is %_r (%_z)", &r, &r);
    // The copies were opened by the lookup, so they are closed whether or not the removals worked;
    // r keeps the removal's result.
    cleanup_dirty_objects(pool, sink, call, &copies);
    return r;
}

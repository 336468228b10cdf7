// get_extension of the pool sink: hands out the pool's "eattr" table, built
// on the member sink's own "eattr" table, which the pool core keeps.
#include <cstring>
#include <mutex>

#include "qx/qx_memory.h"
#include "qx/qx_thread.h"
#include "vpcore/vpcore_sink.h"
#include "vpcore_eattr.h"
#include "vpcore_log.h"
#include "vpcore_pool.h"
#include "vpcore_posix.h"
#include "vpcore_sink_operations.h"

namespace {

// The member sink's "eattr" table, fetched once and kept for the pool core's
// life: every pool table handed out calls through it, so it is never
// replaced or freed while one may be in use.
qx_result member_eattr_table(qx_vpcore_context* core, qx_cp_eattr_sink** table)
{
    std::lock_guard tables(core->member_tables_mutex);
    qx_result r = qx_success();
    if (core->member_eattr == nullptr) {
        void* fetched = nullptr;
        r = qx_cp_get_extension(core->member_sink, QX_CP_EXTENSION_EATTR, &fetched);
        if (qx_succeeded(r) && fetched == nullptr)
            r = qx_error(QX_CODE_UNEXPECTED);
        if (qx_succeeded(r))
            core->member_eattr = static_cast<qx_cp_eattr_sink*>(fetched);
    }
    *table = core->member_eattr;
    return r;
}

// The pool's "posix" table, over the member sink's.
qx_result posix_table(qx_vpcore_context* core, void** table)
{
    const qx_cp_posix_sink* member = nullptr;
    qx_result r = vpcore_member_posix_table(core, &member);
    if (qx_failed(r))
        return r;
    void* memory = nullptr;
    r = qx_memory_allocate(&memory, sizeof(qx_cp_posix_sink));
    if (qx_failed(r))
        return r;
    *static_cast<qx_cp_posix_sink*>(memory) = qx_cp_posix_sink{core,
                                                               vpcore_posix_get_stat,
                                                               vpcore_posix_set_stat,
                                                               vpcore_posix_sync,
                                                               vpcore_posix_get_file_counts,
                                                               vpcore_posix_allocate,
                                                               vpcore_posix_with_file,
                                                               vpcore_posix_file_system_type,
                                                               vpcore_posix_identity};
    *table = memory;
    return qx_success();
}

} // namespace

// Fetched once and kept like the "eattr" table. "Not offered" (QX_CODE_GENERIC) is
// kept too, so that creates do not ask a member sink that has none again;
// other failures may pass and are asked again.
qx_result vpcore_member_posix_table(qx_vpcore_context* core, const qx_cp_posix_sink** table)
{
    std::lock_guard tables(core->member_tables_mutex);
    if (qx_failed(core->member_posix_refusal))
        return core->member_posix_refusal;
    if (core->member_posix == nullptr) {
        void* fetched = nullptr;
        qx_result r = qx_cp_get_extension(core->member_sink, QX_CP_EXTENSION_POSIX, &fetched);
        if (qx_failed(r)) {
            if (qx_is_code(r, QX_CODE_GENERIC))
                core->member_posix_refusal = r;
            return r;
        }
        if (fetched == nullptr)
            return qx_error(QX_CODE_UNEXPECTED);
        core->member_posix = static_cast<qx_cp_posix_sink*>(fetched);
    }
    *table = core->member_posix;
    return qx_success();
}

qx_result vpcore_get_extension(void* context, const qx_char* name, void** table)
{
    auto* core = static_cast<qx_vpcore_context*>(context);
    if (core == nullptr || name == nullptr || table == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (std::strcmp(name, QX_CP_EXTENSION_POSIX) == 0)
        return posix_table(core, table);
    // Beside "posix" only "eattr" is offered: "mac" passes the other
    // platform's kernel attribute records, which do not exist here.
    if (std::strcmp(name, QX_CP_EXTENSION_EATTR) != 0)
        return qx_error(QX_CODE_GENERIC);

    qx_cp_eattr_sink* member = nullptr;
    qx_result r = member_eattr_table(core, &member);
    if (qx_failed(r))
        return r;
    void* memory = nullptr;
    r = qx_memory_allocate(&memory, sizeof(qx_cp_eattr_sink));
    if (qx_failed(r)) {
        VPCORE_LOG_E("qx_memory_allocate failed for %zu bytes. Result is %_r (%_z)", sizeof(qx_cp_eattr_sink),
                     &r, &r);
        return r;
    }
    *static_cast<qx_cp_eattr_sink*>(memory) = qx_cp_eattr_sink{core, vpcore_get_eattr, vpcore_set_eattr,
                                                               vpcore_enumerate_eattr, vpcore_remove_eattr};
    *table = memory;
    return qx_success();
}

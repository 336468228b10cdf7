// The pool file system's kernel calls on talvek_fs.lpc: pool status, a
// member's disk-full record, revalidation by path, and the locked files.
#include <cstring>
#include <span>
#include <string>

#include "kova/kova_call_blocks.h"
#include "kova_internal.h"
#include "platform/path_components.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "qx/qx_lpc_server.h"
#include "vfs2cp/qx_vfs2cp_fs.h"
#include "vpcore/vpcore_registry.h"

namespace {

// Answers six calls about mounted pools, each through a stub that is handed the caller's block. A
// stub checks the memory type and the size, decodes the block and only then calls the pool core or
// the file-object functions; the status and disk-full stubs write their answer into the same
// block. The status, disk-full and revalidation stubs find the core through the sink registered as
// their context. The server must therefore start after kova_init has created that sink and stop
// before it is destroyed.
constexpr std::uint32_t kLog = QX_LOG_CAT_OTHER;
constexpr const char* kResourceFork = "com.apple.ResourceFork";

// The registered context is the core's sink, and the sink's own context is the pool core. The
// casts hold only for rows registered with kova_g_core_sink_ptr, not for those with nullptr.
qx_vpcore_context* core(void* context)
{
    return static_cast<qx_vpcore_context*>(static_cast<qx_cp_sink*>(context)->context);
}

// The caller picks the log level: the fixed-size calls report a wrong type as an error, the path
// calls as a warning.
bool memtype_ok(std::uint32_t memory_type, std::uint32_t level)
{
    if (memory_type == QX_LPC_MEMTYPE_SERVER_COPY)
        return true;
    QX_LOG(kLog, level, "sysctl memtype is wrong, use auto memory!");
    return false;
}

// Has to pass before a stub lays a fixed-length span over the block, because the span takes its
// length as given.
bool exact_size(std::uint64_t size, std::uint64_t expected)
{
    if (size == expected)
        return true;
    // The sizes are narrowed for the message only; the comparison above used all 64 bits.
    QX_LOG(kLog, QX_LOG_ERROR, "sysctl params buffer has size %u instead of %u bytes",
           static_cast<unsigned>(size), static_cast<unsigned>(expected));
    return false;
}

qx_result invalid_size()
{
    QX_LOG(kLog, QX_LOG_WARNING, "sysctl params buffer has invalid size.");
    return qx_error(QX_CODE_INVALID_ARGUMENT);
}

// A path call's block, read by the one layout; its path points into the block.
qx_result path_block(std::uint32_t function, std::uint32_t memory_type, std::uint64_t size, void* block,
                     kova_path_call* call)
{
    if (!memtype_ok(memory_type, QX_LOG_WARNING))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Both faults end as QX_CODE_INVALID_ARGUMENT, but only a wrong size is logged here; a text
    // fault leaves the switch for the last return. `call` is meant to be read only after success.
    switch (kova_decode_path_call(
        function, std::span(static_cast<const std::uint8_t*>(block), static_cast<std::size_t>(size)), call)) {
    case kova_block_fault::none:
        return qx_success();
    case kova_block_fault::size:
        return invalid_size();
    case kova_block_fault::text:
        break;
    }
    return qx_error(QX_CODE_INVALID_ARGUMENT);
}

// The path as the pool core takes it: a C string inside the block.
const char* c_path(const kova_path_call& call)
{
    // A call without a path gives null, not an empty string; stub_revalidate pairs it with length
    // 0.
    return call.has_path ? call.path.data() : nullptr;
}

qx_result stub_get_pool_status(void* context, std::uint32_t memory_type, std::uint64_t size, void* block)
{
    if (!memtype_ok(memory_type, QX_LOG_ERROR) || !exact_size(size, KOVA_POOL_STATUS_BLOCK_SIZE))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::span<std::uint8_t, KOVA_POOL_STATUS_BLOCK_SIZE> b(static_cast<std::uint8_t*>(block),
                                                                 KOVA_POOL_STATUS_BLOCK_SIZE);
    // The GUID is copied out first, as the answer is later written into the same block. On failure
    // nothing is written, and the block stays as it was sent.
    const QXGUID guid = kova_decode_pool_status(b);
    std::uint32_t status = VPCORE_POOL_NOT_CONNECTED;
    qx_result r = vpcore_get_pool_status(core(context), &guid, &status);
    if (!qx_failed(r))
        kova_encode_pool_status_answer(status, b);
    return r;
}

qx_result stub_disk_full(void* context, std::uint32_t memory_type, std::uint64_t size, void* block)
{
    if (!memtype_ok(memory_type, QX_LOG_ERROR) || !exact_size(size, KOVA_DISK_FULL_BLOCK_SIZE))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::span<std::uint8_t, KOVA_DISK_FULL_BLOCK_SIZE> b(static_cast<std::uint8_t*>(block),
                                                               KOVA_DISK_FULL_BLOCK_SIZE);
    QXGUID pool, member;
    kova_decode_disk_full(b, &pool, &member);
    // Should the core succeed without setting a value, VPCORE_NO_DISK_FULL is what the caller
    // gets.
    std::uint64_t free_bytes = VPCORE_NO_DISK_FULL;
    qx_result r = vpcore_get_and_reset_volume_disk_full_status(core(context), &pool, &member, &free_bytes);
    if (!qx_failed(r))
        kova_encode_disk_full_answer(free_bytes, b);
    return r;
}

qx_result stub_revalidate(void* context, std::uint32_t memory_type, std::uint64_t size, void* block)
{
    kova_path_call call;
    if (qx_result r = path_block(VPCORE_SYSCTL_REVALIDATE_FILE_HANDLE, memory_type, size, block, &call);
        qx_failed(r))
        return r;
    // The length counts the ending zero, so "a/b" gives 4. Length 0 with a null path stands for
    // the pool's root.
    const std::uint32_t length = call.has_path ? static_cast<std::uint32_t>(call.path.size() + 1) : 0;
    const char* path = c_path(call);
    // Dot components are refused before the core sees the path. The length test keeps the root's
    // null path away from the check.
    if (length != 0 && talvek::has_dot_component(path))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_result r = vpcore_revalidate_pool_handles_by_full_path(core(context), &call.pool, length, path);
    if (qx_failed(r) || length == 0) // the root has no resource fork to extend
        return r;
    // The fork is addressed like a child of the file: "a/b" becomes "a/b/com.apple.ResourceFork",
    // which is 26 characters and is passed with length 27.
    std::string stream = std::string(path) + '/' + kResourceFork;
    QX_LOG(kLog, QX_LOG_DEBUG, "Stream full path is '%s'", stream.c_str());
    qx_result s = vpcore_revalidate_pool_handles_by_full_path(
        core(context), &call.pool, static_cast<std::uint32_t>(stream.size() + 1), stream.c_str());
    // A failure for the fork is only logged; the caller gets the result for the file itself.
    if (qx_failed(s))
        QX_LOG(kLog, QX_LOG_WARNING,
               "vpcore_revalidate_pool_handles_by_full_path() failed for path '%s' Result is %_r (%_z)",
               stream.c_str(), &s, &s);
    return r;
}

// This stub and the two after it differ in the function id, which tells path_block what to decode,
// and in the call they end in. They do not use the core, so their context is unnamed and
// registered as null.
qx_result stub_lock(void*, std::uint32_t memory_type, std::uint64_t size, void* block)
{
    kova_path_call call;
    qx_result r = path_block(VPCORE_SYSCTL_FILE_OBJECT_LOCK, memory_type, size, block, &call);
    return qx_failed(r) ? r : qx_vfs2cp_file_object_lock(c_path(call));
}

qx_result stub_unlock(void*, std::uint32_t memory_type, std::uint64_t size, void* block)
{
    kova_path_call call;
    qx_result r = path_block(VPCORE_SYSCTL_FILE_OBJECT_UNLOCK, memory_type, size, block, &call);
    return qx_failed(r) ? r : qx_vfs2cp_file_object_unlock(c_path(call));
}

qx_result stub_notify(void*, std::uint32_t memory_type, std::uint64_t size, void* block)
{
    kova_path_call call;
    qx_result r = path_block(VPCORE_SYSCTL_FILE_OBJECT_NOTIFY, memory_type, size, block, &call);
    return qx_failed(r) ? r
                        : qx_vfs2cp_file_object_notify(c_path(call), static_cast<std::uint32_t>(call.event));
}

} // namespace

qx_result volpool_sysctl_init()
{
    // The sink pointer is copied into the rows here, so a later change of the global would not
    // reach them.
    const qx_lpc_stub_descriptor rows[] = {
        {VPCORE_SYSCTL_GET_POOL_STATUS, 1, stub_get_pool_status, kova_g_core_sink_ptr},
        {VPCORE_SYSCTL_GET_AND_RESET_DISK_FULL, 1, stub_disk_full, kova_g_core_sink_ptr},
        {VPCORE_SYSCTL_REVALIDATE_FILE_HANDLE, 1, stub_revalidate, kova_g_core_sink_ptr},
        {VPCORE_SYSCTL_FILE_OBJECT_LOCK, 1, stub_lock, nullptr},
        {VPCORE_SYSCTL_FILE_OBJECT_UNLOCK, 1, stub_unlock, nullptr},
        {VPCORE_SYSCTL_FILE_OBJECT_NOTIFY, 1, stub_notify, nullptr},
    };
    // The 6 is the number of rows and has to change with the table.
    return qx_lpc_server_start(0, 6, rows);
}

qx_result volpool_sysctl_uninit()
{
    return qx_lpc_server_stop();
}

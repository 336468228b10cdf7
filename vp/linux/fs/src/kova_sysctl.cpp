// The pool file system's kernel calls on talvek_fs.lpc: pool status, a
// member's disk-full record, revalidation by path, and the locked files.
#include <cstring>
#include <string>

#include "kova_internal.h"
#include "platform/path_components.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "qx/qx_lpc_server.h"
#include "vfs2cp/qx_vfs2cp_fs.h"
#include "vpcore/vpcore_registry.h"

namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_OTHER;
constexpr const char* kResourceFork = "com.apple.ResourceFork";

qx_vpcore_context* core(void* context)
{
    return static_cast<qx_vpcore_context*>(static_cast<qx_cp_sink*>(context)->context);
}

bool memtype_ok(std::uint32_t memory_type, std::uint32_t level)
{
    if (memory_type == QX_LPC_MEMTYPE_SERVER_COPY)
        return true;
    QX_LOG(kLog, level, "sysctl memtype is wrong, use auto memory!");
    return false;
}

bool exact_size(std::uint64_t size, std::uint64_t expected)
{
    if (size == expected)
        return true;
    QX_LOG(kLog, QX_LOG_ERROR, "sysctl params buffer has size %u instead of %u bytes",
           static_cast<unsigned>(size), static_cast<unsigned>(expected));
    return false;
}

qx_result invalid_size()
{
    QX_LOG(kLog, QX_LOG_WARNING, "sysctl params buffer has invalid size.");
    return qx_error(QX_CODE_INVALID_ARGUMENT);
}

// A path of L bytes (NUL included) at `at`: its NUL is its last byte and it
// has no other. (The block may be longer than 4 + L or 8 + L.)
bool terminated(const std::uint8_t* at, std::uint32_t length)
{
    return length != 0 && at[length - 1] == 0 && std::memchr(at, 0, length) == at + length - 1;
}

qx_result stub_get_pool_status(void* context, std::uint32_t memory_type, std::uint64_t size, void* block)
{
    if (!memtype_ok(memory_type, QX_LOG_ERROR) || !exact_size(size, 16))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    QXGUID guid;
    std::memcpy(guid.bytes, block, 16);
    std::uint32_t status = VPCORE_POOL_NOT_CONNECTED;
    qx_result r = vpcore_get_pool_status(core(context), &guid, &status);
    if (!qx_failed(r))
        qx_put_le32(static_cast<std::uint8_t*>(block), status);
    return r;
}

qx_result stub_disk_full(void* context, std::uint32_t memory_type, std::uint64_t size, void* block)
{
    if (!memtype_ok(memory_type, QX_LOG_ERROR) || !exact_size(size, 32))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    QXGUID pool, member;
    std::memcpy(pool.bytes, block, 16);
    std::memcpy(member.bytes, static_cast<std::uint8_t*>(block) + 16, 16);
    std::uint64_t free_bytes = VPCORE_NO_DISK_FULL;
    qx_result r = vpcore_get_and_reset_volume_disk_full_status(core(context), &pool, &member, &free_bytes);
    if (!qx_failed(r))
        qx_put_le64(static_cast<std::uint8_t*>(block), free_bytes);
    return r;
}

qx_result stub_revalidate(void* context, std::uint32_t memory_type, std::uint64_t size, void* block)
{
    if (!memtype_ok(memory_type, QX_LOG_WARNING))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const auto* b = static_cast<const std::uint8_t*>(block);
    if (size < 20)
        return invalid_size();
    const std::uint32_t length = qx_get_le32(b + 16);
    if (size != 20ull + length)
        return invalid_size();
    const char* path = reinterpret_cast<const char*>(b + 20);
    if (length != 0 && !terminated(b + 20, length))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (length != 0 && talvek::has_dot_component(path))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    QXGUID guid;
    std::memcpy(guid.bytes, b, 16);
    qx_result r = vpcore_revalidate_pool_handles_by_full_path(core(context), &guid, length,
                                                              length != 0 ? path : nullptr);
    if (qx_failed(r) || length == 0) // the root has no resource fork to extend
        return r;
    std::string stream = std::string(path) + '/' + kResourceFork;
    QX_LOG(kLog, QX_LOG_DEBUG, "Stream full path is '%s'", stream.c_str());
    qx_result s = vpcore_revalidate_pool_handles_by_full_path(
        core(context), &guid, static_cast<std::uint32_t>(stream.size() + 1), stream.c_str());
    if (qx_failed(s))
        QX_LOG(kLog, QX_LOG_WARNING,
               "vpcore_revalidate_pool_handles_by_full_path() failed for path '%s' Result is %_r (%_z)",
               stream.c_str(), &s, &s);
    return r;
}

// Ids 7 and 8: u32 L, then the path.
qx_result lock_block(std::uint32_t memory_type, std::uint64_t size, void* block, const char** path)
{
    if (!memtype_ok(memory_type, QX_LOG_WARNING))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const auto* b = static_cast<const std::uint8_t*>(block);
    if (size < 4)
        return invalid_size();
    const std::uint32_t length = qx_get_le32(b);
    if (length == 0 || 4ull + length > size)
        return invalid_size();
    if (!terminated(b + 4, length))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *path = reinterpret_cast<const char*>(b + 4);
    return qx_success();
}

qx_result stub_lock(void*, std::uint32_t memory_type, std::uint64_t size, void* block)
{
    const char* path = nullptr;
    qx_result r = lock_block(memory_type, size, block, &path);
    return qx_failed(r) ? r : qx_vfs2cp_file_object_lock(path);
}

qx_result stub_unlock(void*, std::uint32_t memory_type, std::uint64_t size, void* block)
{
    const char* path = nullptr;
    qx_result r = lock_block(memory_type, size, block, &path);
    return qx_failed(r) ? r : qx_vfs2cp_file_object_unlock(path);
}

qx_result stub_notify(void*, std::uint32_t memory_type, std::uint64_t size, void* block)
{
    if (!memtype_ok(memory_type, QX_LOG_WARNING))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const auto* b = static_cast<const std::uint8_t*>(block);
    if (size < 8)
        return invalid_size();
    const std::uint32_t length = qx_get_le32(b + 4);
    if (length == 0 || 8ull + length > size)
        return invalid_size();
    if (!terminated(b + 8, length))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return qx_vfs2cp_file_object_notify(reinterpret_cast<const char*>(b + 8), qx_get_le32(b));
}

} // namespace

qx_result volpool_sysctl_init()
{
    const qx_lpc_stub_descriptor rows[] = {
        {4, 1, stub_get_pool_status, kova_g_core_sink_ptr},
        {5, 1, stub_disk_full, kova_g_core_sink_ptr},
        {6, 1, stub_revalidate, kova_g_core_sink_ptr},
        {7, 1, stub_lock, nullptr},
        {8, 1, stub_unlock, nullptr},
        {9, 1, stub_notify, nullptr},
    };
    return qx_lpc_server_start(0, 6, rows);
}

qx_result volpool_sysctl_uninit()
{
    return qx_lpc_server_stop();
}

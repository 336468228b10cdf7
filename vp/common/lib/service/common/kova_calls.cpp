// The kernel-call client of the pool file system.
#include "vplib/vp_kova_calls.h"

#include <atomic>

#include "qx/qx_log.h"
#include "qx/qx_lpc.h"
#include "vp_bd/vp_bd_lpc.h"

namespace {

// Written by vp_SYSCTL_Initialize before other threads call; atomics so a
// re-initialisation (kova restarted) is no data race.
std::atomic<int> g_mib0{0};
std::atomic<int> g_mib1{0};
// Set after both ids are stored, so on the first initialisation a thread that sees true also sees
// both ids.
std::atomic<bool> g_resolved{false};

// Common path of the kernel calls below. The block is sent and answered in place, so callers
// decode their answer from the same buffer, and it must stay alive until the call returns.
qx_result call_kova(std::uint32_t function, void* block, std::uint64_t size)
{
    if (!g_resolved.load())
        return qx_error(QX_CODE_INVALID_ARGUMENT); // as a node that does not exist
    const int mib[2] = {g_mib0.load(), g_mib1.load()};
    return qx_lpc_client_call(mib, function, QX_LPC_MEMTYPE_CALLER, block, size);
}

// Adapts vp_SYSCTL_GetPoolStatus, which takes a pointer, to the reference form of PoolStatusQuery,
// so that pool_mount_status can reach it once vp_SYSCTL_Initialize has installed it.
qx_result pool_status_query(const QXGUID& pool, std::uint32_t* status)
{
    return vp_SYSCTL_GetPoolStatus(&pool, status);
}

// Shared by the four file calls: builds the variable-length block, sends it, and on failure logs a
// message chosen by the function. The result goes back unchanged either way.
qx_result path_call(std::uint32_t function, const qx_char* path, const QXGUID* guid, std::int32_t event)
{
    std::vector<std::uint8_t> block;
    qx_result r = talvek::service::kova_path_block(function, path, guid, event, &block);
    if (qx_failed(r)) {
        // Only a null path is logged here; other encoding failures, such as a missing GUID for a
        // revalidation, are returned without a message.
        if (path == nullptr)
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Passed file path should not be NULL");
        return r;
    }
    r = call_kova(function, block.data(), block.size());
    if (!qx_failed(r))
        return r;
    switch (function) {
    // The guid can be printed here because kova_path_block has already refused a revalidation
    // without one.
    case VPCORE_SYSCTL_REVALIDATE_FILE_HANDLE:
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO,
               "Unable to revalidate handles of file '%s' on pool %_g Result is %_r (%_z)", path, guid, &r,
               &r);
        break;
    case VPCORE_SYSCTL_FILE_OBJECT_LOCK:
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Unable to lock file '%s' Result is %_r (%_z)", path, &r, &r);
        break;
    case VPCORE_SYSCTL_FILE_OBJECT_UNLOCK:
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Unable to unlock file '%s' Result is %_r (%_z)", path, &r, &r);
        break;
    // Of the functions passed in by this file, only the notification lands here, and it is the
    // only one whose event carries meaning; the others pass 0.
    default:
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO,
               "Unable to notify system for event %d about file '%s' Result is %_r (%_z)",
               static_cast<int>(event), path, &r, &r);
        break;
    }
    return r;
}

} // namespace

namespace talvek::service {

qx_result kova_path_block(std::uint32_t function, const qx_char* path, const QXGUID* guid, std::int32_t event,
                          std::vector<std::uint8_t>* out)
{
    if (path == nullptr || out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Only a revalidation names its pool. For the other functions a null guid is accepted and
    // call.pool keeps its default value.
    if (function == VPCORE_SYSCTL_REVALIDATE_FILE_HANDLE && guid == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    kova_path_call call;
    call.function = function;
    if (guid != nullptr)
        call.pool = *guid;
    call.event = event;
    call.path = path;
    return kova_encode_path_call(call, out);
}

} // namespace talvek::service

qx_result vp_lpc_module_map_id(std::uint32_t module, int mib[2])
{
    // The pointer is checked before the module number, so a null mib answers
    // QX_CODE_INVALID_ARGUMENT even for an unknown module.
    if (mib == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (module != VP_LPC_MODULE_KOVA)
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    return qx_lpc_mac_get_id("fs", mib);
}

// The order matters: the ids are looked up into locals first, so a failed lookup leaves the stored
// ones untouched, then they are published, then the placeholder-disk client starts. Calling it
// again repeats the lookup and replaces the ids.
qx_result vp_SYSCTL_Initialize()
{
    int mib[2] = {0, 0};
    qx_result r = vp_lpc_module_map_id(VP_LPC_MODULE_KOVA, mib);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "vp_lpc_module_map_id() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    g_mib0 = mib[0];
    g_mib1 = mib[1];
    // Must follow both id stores, because call_kova reads the ids as soon as it sees this flag.
    g_resolved = true;
    r = qx_lpc_vp_bd_client_init();
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "qx_lpc_vp_bd_client_init() failed. Result is %_r (%_z)", &r,
               &r);
        return r;
    }
    // Installed last, after the steps before it have succeeded. Until the first installation
    // pool_mount_status answers QX_CODE_NOT_IMPLEMENTED and reports the pool as not mounted.
    talvek::service::set_pool_status_query(pool_status_query);
    return qx_success();
}

qx_result vp_SYSCTL_Uninitialize()
{
    return qx_success();
}

qx_result vp_SYSCTL_GetPoolStatus(const QXGUID* pool, std::uint32_t* status)
{
    if (pool == nullptr || status == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // One fixed-size buffer serves both directions: the pool's GUID is encoded into it, and after
    // the call the status is decoded from it.
    std::uint8_t block[KOVA_POOL_STATUS_BLOCK_SIZE] = {};
    kova_encode_pool_status(*pool, block);
    qx_result r = call_kova(VPCORE_SYSCTL_GET_POOL_STATUS, block, sizeof block);
    // Returning before the decode leaves the caller's status untouched, since the block then holds
    // no answer to read.
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "qx_lpc_client_call sysctl failed. Result is %_r (%_z)", &r,
               &r);
        return r;
    }
    *status = kova_decode_pool_status_answer(block);
    // Returns r rather than a fresh success, so a result that is not a failure but carries a code
    // of its own still reaches the caller.
    return r;
}

qx_result vp_SYSCTL_GetAndResetVolumeDiskFullStatus(const QXGUID* pool, const QXGUID* member,
                                                    std::uint64_t* value)
{
    if (pool == nullptr || member == nullptr || value == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::uint8_t block[KOVA_DISK_FULL_BLOCK_SIZE] = {};
    kova_encode_disk_full(*pool, *member, block);
    // The call reads and resets in one go, so a value that is dropped cannot be asked for again; a
    // caller must act on what it gets.
    qx_result r = call_kova(VPCORE_SYSCTL_GET_AND_RESET_DISK_FULL, block, sizeof block);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "qx_lpc_client_call sysctl failed. Result is %_r (%_z)", &r,
               &r);
        return r;
    }
    *value = kova_decode_disk_full_answer(block);
    return r;
}

qx_result vp_SYSCTL_RevalidateFileHandle(const qx_char* path, const QXGUID* guid)
{
    // The guid names the pool whose handles are meant and must not be null; the 0 fills the unused
    // event field.
    return path_call(VPCORE_SYSCTL_REVALIDATE_FILE_HANDLE, path, guid, 0);
}

qx_result vp_SYSCTL_FileObjectLock(const qx_char* path)
{
    return path_call(VPCORE_SYSCTL_FILE_OBJECT_LOCK, path, nullptr, 0);
}

qx_result vp_SYSCTL_FileObjectUnlock(const qx_char* path)
{
    return path_call(VPCORE_SYSCTL_FILE_OBJECT_UNLOCK, path, nullptr, 0);
}

qx_result vp_SYSCTL_FileObjectNotify(const qx_char* path, std::int32_t event)
{
    // The event number is passed on unchecked and has no meaning to this code beyond the log line.
    return path_call(VPCORE_SYSCTL_FILE_OBJECT_NOTIFY, path, nullptr, event);
}

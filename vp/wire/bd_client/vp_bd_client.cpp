// The user side of the placeholder-disk kernel calls. Each function builds its
// block in its own memory (fixed part, then the inline data the block names),
// makes one call and copies answers out only on success, so a failed call
// never touches the caller's buffers.
#include "qx/qx_memory.h"
#include "vp_bd/vp_bd_lpc.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "qx/qx_log.h"
#include "qx/qx_lpc.h"
#include "vp_bd/vp_bd_blocks.h"

namespace {

// Guards both halves of g_module_id, so a call running beside a repeated init gets a pair from one
// lookup, never one old and one new number.
std::mutex g_module_lock;
// Stays {0, 0} until an init succeeds; a later init that fails leaves the earlier pair in place.
int g_module_id[2] = {0, 0};

std::uint64_t address_of(const void* p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}

// Both ends count: 1 and 1024 pass, 0 and 1025 do not.
bool inline_size_ok(std::uint32_t bytes)
{
    return bytes >= 1 && bytes <= VP_BD_MAX_INLINE;
}

// Sends the block and receives into it: callers with an answer to fetch read it from the same
// vector afterwards, so it must stay alive and keep its size until then.
qx_result call(std::uint32_t id, std::vector<std::uint8_t>& block)
{
    int mib[2];
    {
        // The lock covers only the copy, so a slow kernel call holds up neither other calls nor an
        // init.
        std::lock_guard guard(g_module_lock);
        mib[0] = g_module_id[0];
        mib[1] = g_module_id[1];
    }
    return qx_lpc_client_call(mib, id, QX_LPC_MEMTYPE_CALLER, block.data(), block.size());
}

// A block of `fixed` bytes followed by `extra` inline bytes, all zero; or
// QX_CODE_OUT_OF_MEMORY through `*result`.
bool make_block(std::vector<std::uint8_t>& block, std::size_t fixed, std::size_t extra, qx_result* result)
{
    // The zero fill matters beyond the reserved bytes: answer space goes out as zeros instead of
    // stale heap content. `*result` is written only on failure.
    const qx_result r = qx_guard_allocation([&] { block.assign(fixed + extra, 0); });
    if (qx_failed(r))
        *result = r;
    return qx_succeeded(r);
}

} // namespace

qx_result qx_lpc_vp_bd_client_init()
{
    int mib[2];
    // The lookup fills a local pair outside the lock; the shared pair changes only once the lookup
    // has succeeded.
    qx_result result = qx_lpc_mac_get_id(VP_BD_LPC_MODULE, mib);
    if (qx_failed(result)) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "couldn't get sysctl module id.");
        return result;
    }
    std::lock_guard guard(g_module_lock);
    g_module_id[0] = mib[0];
    g_module_id[1] = mib[1];
    return result;
}

qx_result qx_lpc_vp_bd_create_disk(const QXGUID* guid, const char* name, std::uint64_t size)
{
    if (guid == nullptr || name == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Counts the NUL, so a name may have at most 1023 characters. The limit is checked on the full
    // size_t, before the cast to 32 bits could cut a huge length down to a small one. For "disk",
    // length is 5 and the block 40 + 5 = 45 bytes.
    std::size_t length = std::strlen(name) + 1;
    if (length > VP_BD_MAX_INLINE)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    vp_bd_create_disk_args args{*guid, address_of(name), static_cast<std::uint32_t>(length), size};
    std::vector<std::uint8_t> block;
    qx_result result = 0;
    if (!make_block(block, VP_BD_CREATE_DISK_ARGS_SIZE, length, &result))
        return result;
    vp_bd_encode(args, block.data());
    std::memcpy(block.data() + VP_BD_CREATE_DISK_ARGS_SIZE, name, length);
    return call(QX_LPC_VP_BD_CREATE_DISK, block);
}

qx_result qx_lpc_vp_bd_destroy_disk(const QXGUID* guid)
{
    if (guid == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::vector<std::uint8_t> block;
    qx_result result = 0;
    if (!make_block(block, VP_BD_DESTROY_DISK_ARGS_SIZE, 0, &result))
        return result;
    // The pool GUID fills the whole 16-byte block and nothing comes back in it; the outcome is in
    // the result code alone.
    vp_bd_encode(vp_bd_destroy_disk_args{*guid}, block.data());
    return call(QX_LPC_VP_BD_DESTROY_DISK, block);
}

qx_result qx_lpc_vp_bd_get_bsdname(const QXGUID* guid, char* buffer, std::uint32_t capacity)
{
    if (guid == nullptr || buffer == nullptr || !inline_size_ok(capacity))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::vector<std::uint8_t> block;
    qx_result result = 0;
    if (!make_block(block, VP_BD_GET_BSDNAME_ARGS_SIZE, capacity, &result))
        return result;
    vp_bd_encode(vp_bd_get_bsdname_args{*guid, address_of(buffer), capacity}, block.data());
    result = call(QX_LPC_VP_BD_GET_BSDNAME, block);
    // Copies the full capacity, not just up to the NUL, so the caller's old bytes after the name
    // are replaced too.
    if (qx_succeeded(result))
        std::memcpy(buffer, block.data() + VP_BD_GET_BSDNAME_ARGS_SIZE, capacity);
    return result;
}

qx_result qx_lpc_vp_bd_get_device_count(std::uint32_t* count)
{
    if (count == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::vector<std::uint8_t> block;
    qx_result result = 0;
    if (!make_block(block, VP_BD_GET_DEVICE_COUNT_ARGS_SIZE, sizeof *count, &result))
        return result;
    vp_bd_encode(vp_bd_get_device_count_args{address_of(count)}, block.data());
    result = call(QX_LPC_VP_BD_GET_DEVICE_COUNT, block);
    // The answer follows the 8-byte fixed part and is read as little-endian, whatever the host's
    // byte order.
    if (qx_succeeded(result))
        *count = qx_get_le32(block.data() + VP_BD_GET_DEVICE_COUNT_ARGS_SIZE);
    return result;
}

qx_result qx_lpc_vp_bd_is_vp_disk(const char* bsd_name, std::uint32_t length)
{
    if (bsd_name == nullptr || !inline_size_ok(length))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::vector<std::uint8_t> block;
    qx_result result = 0;
    if (!make_block(block, VP_BD_IS_VP_DISK_ARGS_SIZE, length, &result))
        return result;
    vp_bd_encode(vp_bd_is_vp_disk_args{address_of(bsd_name), length}, block.data());
    // Takes the caller's length as it is, without a strlen, so `bsd_name` must have that many
    // readable bytes.
    std::memcpy(block.data() + VP_BD_IS_VP_DISK_ARGS_SIZE, bsd_name, length);
    return call(QX_LPC_VP_BD_IS_VP_DISK, block);
}

qx_result qx_lpc_vp_bd_get_guid(const char* bsd_name, std::uint32_t length, QXGUID* guid)
{
    if (bsd_name == nullptr || guid == nullptr || !inline_size_ok(length))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::vector<std::uint8_t> block;
    qx_result result = 0;
    if (!make_block(block, VP_BD_GET_GUID_ARGS_SIZE, length, &result))
        return result;
    vp_bd_get_guid_args args{address_of(bsd_name), length, {}};
    vp_bd_encode(args, block.data());
    std::memcpy(block.data() + VP_BD_GET_GUID_ARGS_SIZE, bsd_name, length);
    result = call(QX_LPC_VP_BD_GET_GUID, block);
    if (qx_succeeded(result)) {
        // Unlike the other answers, the GUID comes back inside the fixed part, at offset 12, so
        // the block is decoded again over `args` and only the GUID is used.
        vp_bd_decode(block.data(), &args);
        *guid = args.guid;
    }
    return result;
}

qx_result qx_lpc_vp_bd_get_diskname(const char* bsd_name, std::uint32_t length, char* buffer,
                                    std::uint32_t capacity)
{
    if (bsd_name == nullptr || buffer == nullptr || !inline_size_ok(length) || !inline_size_ok(capacity))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::vector<std::uint8_t> block;
    qx_result result = 0;
    // Name and answer share the inline area. With length 6 and capacity 64 the block is 32 + 6 +
    // 64 = 102 bytes: the name at 32 to 37, the answer from 38.
    if (!make_block(block, VP_BD_GET_DISKNAME_ARGS_SIZE, std::size_t{length} + capacity, &result))
        return result;
    vp_bd_encode(vp_bd_get_diskname_args{address_of(bsd_name), length, address_of(buffer), capacity},
                 block.data());
    std::memcpy(block.data() + VP_BD_GET_DISKNAME_ARGS_SIZE, bsd_name, length);
    result = call(QX_LPC_VP_BD_GET_DISKNAME, block);
    // Skips the name that was sent, since the answer starts right behind it.
    if (qx_succeeded(result))
        std::memcpy(buffer, block.data() + VP_BD_GET_DISKNAME_ARGS_SIZE + length, capacity);
    return result;
}

qx_result qx_lpc_vp_bd_set_disksize(const QXGUID* guid, std::uint64_t size)
{
    if (guid == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::vector<std::uint8_t> block;
    qx_result result = 0;
    if (!make_block(block, VP_BD_SET_DISKSIZE_ARGS_SIZE, 0, &result))
        return result;
    // The size is passed on unchecked, 0 included; accepting or refusing it is left to the server.
    vp_bd_encode(vp_bd_set_disksize_args{*guid, size}, block.data());
    return call(QX_LPC_VP_BD_SET_DISKSIZE, block);
}

// The stubs of the placeholder-disk kernel calls. Blocks come from outside the
// process: every size, length and text is checked before anything is read
// through it.
#include <cstring>
#include <new>
#include <vector>

#include "qx/qx_log.h"
#include "qx/qx_lpc_server.h"
#include "qx/qx_memory.h"
#include "vp_bd/vp_bd_blocks.h"
#include "vp_bd/vp_bd_server.h"
#include "vp_bd/vp_block_controller.h"

using talvek::bd::vp_block_controller_cls;

namespace {

// Logs the refusal under the calling stub's name and returns the error, so a stub can end with a
// single return statement at whichever check fails.
qx_result refuse(const char* function, std::uint64_t size, const char* why)
{
    QX_LOG_FN(QX_LOG_CAT_OTHER, QX_LOG_WARNING, function, "Argument block of %ll_u bytes refused: %s.",
              static_cast<unsigned long long>(size), why);
    return qx_error(QX_CODE_INVALID_ARGUMENT);
}

// The upper bound also limits what the two stubs with an answer buffer allocate, since a capacity
// passes through here first.
bool inline_size_ok(std::uint32_t bytes)
{
    return bytes >= 1 && bytes <= VP_BD_MAX_INLINE;
}

// A text of `length` bytes that ends with its NUL inside them.
bool terminated(const std::uint8_t* text, std::uint32_t length)
{
    // The search stops at `length`, so the block's size must already have been matched against
    // that length. The NUL may come early: in a 10-byte field holding "kovabd3", the two bytes
    // after the NUL are ignored.
    return std::memchr(text, 0, length) != nullptr;
}

// For texts that have passed `terminated`, because the controller receives a bare pointer without
// a length.
const char* text_at(const std::uint8_t* at)
{
    return reinterpret_cast<const char*>(at);
}

// The checks every stub shares: a controller and a block at least `fixed` long.
bool usable(void* context, std::uint64_t size, void* block, std::size_t fixed)
{
    // The fixed part must be there before vp_bd_decode reads it, so each stub calls this first. It
    // sets only a lower limit; the exact size is checked separately.
    return context != nullptr && block != nullptr && size >= fixed;
}

// The last column is the context, left null here because the controller is known only when serving
// starts.
const qx_lpc_stub_descriptor kRows[] = {
    {QX_LPC_VP_BD_CREATE_DISK, 1, qx_lpc_stub_vp_bd_create_disk, nullptr},
    {QX_LPC_VP_BD_DESTROY_DISK, 1, qx_lpc_stub_vp_bd_destroy_disk, nullptr},
    {QX_LPC_VP_BD_GET_BSDNAME, 1, qx_lpc_stub_vp_bd_get_bsdname, nullptr},
    {QX_LPC_VP_BD_GET_DEVICE_COUNT, 1, qx_lpc_stub_vp_bd_get_device_count, nullptr},
    {QX_LPC_VP_BD_IS_VP_DISK, 1, qx_lpc_stub_vp_bd_is_vp_disk, nullptr},
    {QX_LPC_VP_BD_GET_GUID, 1, qx_lpc_stub_vp_bd_get_guid, nullptr},
    {QX_LPC_VP_BD_GET_DISKNAME, 1, qx_lpc_stub_vp_bd_get_diskname, nullptr},
    {QX_LPC_VP_BD_SET_DISKSIZE, 1, qx_lpc_stub_vp_bd_set_disksize, nullptr},
};
constexpr std::uint32_t kRowCount = sizeof kRows / sizeof kRows[0];

} // namespace

qx_result qx_lpc_vp_bd_server_start(vp_block_controller_cls* controller)
{
    if (controller == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // A filled-in copy leaves the constant table as it is. The stubs cast this context back to the
    // controller and use it, so it must stay alive for as long as calls can arrive.
    qx_lpc_stub_descriptor rows[kRowCount];
    for (std::uint32_t i = 0; i < kRowCount; ++i) {
        rows[i] = kRows[i];
        rows[i].context = controller;
    }
    return qx_lpc_server_start_ex(VP_BD_LPC_MODULE, kRowCount, rows);
}

qx_result qx_lpc_vp_bd_server_stop()
{
    return qx_lpc_server_stop();
}

qx_result qx_lpc_stub_vp_bd_create_disk(void* context, std::uint32_t, std::uint64_t size, void* block)
{
    if (!usable(context, size, block, VP_BD_CREATE_DISK_ARGS_SIZE))
        return refuse(__func__, size, "shorter than its layout");
    auto* bytes = static_cast<std::uint8_t*>(block);
    vp_bd_create_disk_args args{};
    // Decoding comes before the length checks because the announced name length is itself in the
    // fixed part.
    vp_bd_decode(bytes, &args);
    if (!inline_size_ok(args.name_length))
        return refuse(__func__, size, "name length out of range");
    // An exact match means the name area neither runs past the block nor leaves bytes unaccounted
    // for. With a name length of 7, the block must be 7 bytes longer than the fixed part.
    if (size != VP_BD_CREATE_DISK_ARGS_SIZE + args.name_length)
        return refuse(__func__, size, "size does not match the name length");
    const std::uint8_t* name = bytes + VP_BD_CREATE_DISK_ARGS_SIZE;
    if (!terminated(name, args.name_length))
        return refuse(__func__, size, "name without its NUL");
    // `args.size` is the disk's size, read from the block; `size` is the length of the block
    // itself. The name is passed as a pointer into the block, not as a copy.
    return static_cast<vp_block_controller_cls*>(context)->create_disk(&args.guid, text_at(name), args.size);
}

qx_result qx_lpc_stub_vp_bd_destroy_disk(void* context, std::uint32_t, std::uint64_t size, void* block)
{
    // No inline data belongs to this call, so a longer block is refused just like a shorter one.
    if (!usable(context, size, block, VP_BD_DESTROY_DISK_ARGS_SIZE) || size != VP_BD_DESTROY_DISK_ARGS_SIZE)
        return refuse(__func__, size, "size does not match its layout");
    vp_bd_destroy_disk_args args{};
    vp_bd_decode(static_cast<const std::uint8_t*>(block), &args);
    // The controller's code goes back unchanged, as it tells the caller whether the disk went or
    // references remain.
    return static_cast<vp_block_controller_cls*>(context)->destroy_disk(&args.guid);
}

qx_result qx_lpc_stub_vp_bd_get_bsdname(void* context, std::uint32_t, std::uint64_t size, void* block)
{
    if (!usable(context, size, block, VP_BD_GET_BSDNAME_ARGS_SIZE))
        return refuse(__func__, size, "shorter than its layout");
    auto* bytes = static_cast<std::uint8_t*>(block);
    vp_bd_get_bsdname_args args{};
    vp_bd_decode(bytes, &args);
    if (!inline_size_ok(args.capacity))
        return refuse(__func__, size, "capacity out of range");
    if (size != VP_BD_GET_BSDNAME_ARGS_SIZE + args.capacity)
        return refuse(__func__, size, "size does not match the capacity");
    // The answer is built apart from the block, so a failed lookup leaves the block as it came.
    std::vector<char> answer;
    // If the allocation fails, the call ends with that result before the controller is asked.
    if (qx_result result = qx_guard_allocation([&] { answer.assign(args.capacity, 0); }); qx_failed(result)) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "Failed to allocate %d bytes. Result is %_r (%_z)",
                static_cast<int>(args.capacity), &result, &result);
        return result;
    }
    qx_result result =
        static_cast<vp_block_controller_cls*>(context)->get_bsdname(&args.guid, answer.data(), args.capacity);
    if (qx_failed(result)) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "Failed to get bsd name. Result is %_r (%_z)", &result,
                &result);
        return result;
    }
    // Copies the full capacity, not just the text, so the zeros after the name overwrite whatever
    // the caller had there. The size check above guarantees the room.
    std::memcpy(bytes + VP_BD_GET_BSDNAME_ARGS_SIZE, answer.data(), args.capacity);
    return result;
}

qx_result qx_lpc_stub_vp_bd_get_device_count(void* context, std::uint32_t, std::uint64_t size, void* block)
{
    // The answer is a 4-byte number right behind the fixed part, so the block has one valid size.
    const std::uint64_t expected = VP_BD_GET_DEVICE_COUNT_ARGS_SIZE + sizeof(std::uint32_t);
    if (!usable(context, size, block, VP_BD_GET_DEVICE_COUNT_ARGS_SIZE) || size != expected)
        return refuse(__func__, size, "size does not match its layout");
    std::uint32_t count = 0;
    qx_result result = static_cast<vp_block_controller_cls*>(context)->get_device_count(&count);
    if (qx_failed(result)) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "Failed to get device count. Result is %_r (%_z)", &result,
                &result);
        return result;
    }
    // Written byte by byte in little-endian order, so the place needs no alignment.
    qx_put_le32(static_cast<std::uint8_t*>(block) + VP_BD_GET_DEVICE_COUNT_ARGS_SIZE, count);
    return qx_success();
}

qx_result qx_lpc_stub_vp_bd_is_vp_disk(void* context, std::uint32_t, std::uint64_t size, void* block)
{
    if (!usable(context, size, block, VP_BD_IS_VP_DISK_ARGS_SIZE))
        return refuse(__func__, size, "shorter than its layout");
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    vp_bd_is_vp_disk_args args{};
    vp_bd_decode(bytes, &args);
    if (!inline_size_ok(args.name_length))
        return refuse(__func__, size, "name length out of range");
    if (size != VP_BD_IS_VP_DISK_ARGS_SIZE + args.name_length)
        return refuse(__func__, size, "size does not match the name length");
    const std::uint8_t* name = bytes + VP_BD_IS_VP_DISK_ARGS_SIZE;
    if (!terminated(name, args.name_length))
        return refuse(__func__, size, "name without its NUL");
    // The answer is the result code itself; nothing is written to the block.
    return static_cast<vp_block_controller_cls*>(context)->is_vp_disk(text_at(name));
}

qx_result qx_lpc_stub_vp_bd_get_guid(void* context, std::uint32_t, std::uint64_t size, void* block)
{
    if (!usable(context, size, block, VP_BD_GET_GUID_ARGS_SIZE))
        return refuse(__func__, size, "shorter than its layout");
    auto* bytes = static_cast<std::uint8_t*>(block);
    vp_bd_get_guid_args args{};
    vp_bd_decode(bytes, &args);
    if (!inline_size_ok(args.name_length))
        return refuse(__func__, size, "name length out of range");
    if (size != VP_BD_GET_GUID_ARGS_SIZE + args.name_length)
        return refuse(__func__, size, "size does not match the name length");
    const std::uint8_t* name = bytes + VP_BD_GET_GUID_ARGS_SIZE;
    if (!terminated(name, args.name_length))
        return refuse(__func__, size, "name without its NUL");
    // A separate GUID keeps the decoded arguments unchanged unless the lookup succeeds.
    QXGUID guid{};
    qx_result result =
        static_cast<vp_block_controller_cls*>(context)->get_guid_by_bsdname(text_at(name), &guid);
    if (qx_succeeded(result)) {
        args.guid = guid;
        // The GUID's place is in the fixed part, so the whole fixed part is encoded again, with
        // the name length as it was decoded. The name behind it stays untouched.
        vp_bd_encode(args, bytes);
    }
    return result;
}

qx_result qx_lpc_stub_vp_bd_get_diskname(void* context, std::uint32_t, std::uint64_t size, void* block)
{
    if (!usable(context, size, block, VP_BD_GET_DISKNAME_ARGS_SIZE))
        return refuse(__func__, size, "shorter than its layout");
    auto* bytes = static_cast<std::uint8_t*>(block);
    vp_bd_get_diskname_args args{};
    vp_bd_decode(bytes, &args);
    if (!inline_size_ok(args.name_length) || !inline_size_ok(args.capacity))
        return refuse(__func__, size, "name length or capacity out of range");
    // Two inline areas follow the fixed part: first the BSD name asked about, then room for the
    // answer. A name length of 8 and a capacity of 1024 need 1032 bytes beyond the fixed part.
    if (size != VP_BD_GET_DISKNAME_ARGS_SIZE + std::uint64_t{args.name_length} + args.capacity)
        return refuse(__func__, size, "size does not match the name length and capacity");
    const std::uint8_t* name = bytes + VP_BD_GET_DISKNAME_ARGS_SIZE;
    if (!terminated(name, args.name_length))
        return refuse(__func__, size, "name without its NUL");
    std::vector<char> answer;
    if (qx_result result = qx_guard_allocation([&] { answer.assign(args.capacity, 0); }); qx_failed(result)) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "Failed to allocate %ll_u byts. Result is %_r (%_z)",
                static_cast<unsigned long long>(args.capacity), &result, &result);
        return result;
    }
    qx_result result = static_cast<vp_block_controller_cls*>(context)->get_diskname(
        text_at(name), answer.data(), args.capacity);
    // The answer starts after the announced name length, not after the name's NUL, which may come
    // earlier. With a name length of 8 it begins 8 bytes past the fixed part. A failure leaves the
    // block unchanged.
    if (qx_succeeded(result))
        std::memcpy(bytes + VP_BD_GET_DISKNAME_ARGS_SIZE + args.name_length, answer.data(), args.capacity);
    return result;
}

qx_result qx_lpc_stub_vp_bd_set_disksize(void* context, std::uint32_t, std::uint64_t size, void* block)
{
    if (!usable(context, size, block, VP_BD_SET_DISKSIZE_ARGS_SIZE) || size != VP_BD_SET_DISKSIZE_ARGS_SIZE)
        return refuse(__func__, size, "size does not match its layout");
    vp_bd_set_disksize_args args{};
    vp_bd_decode(static_cast<const std::uint8_t*>(block), &args);
    // The new size is handed on as it came, zero included; this stub checks only the block's
    // shape.
    return static_cast<vp_block_controller_cls*>(context)->set_disksize(&args.guid, args.size);
}

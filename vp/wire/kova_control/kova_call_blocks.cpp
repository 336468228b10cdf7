// The path calls' blocks of talvek_fs.lpc: the one encoder and decoder.
#include "kova/kova_call_blocks.h"

#include <limits>

#include "qx/qx_memory.h"

std::size_t kova_path_head_size(std::uint32_t function)
{
    switch (function) {
    case VPCORE_SYSCTL_REVALIDATE_FILE_HANDLE:
        return KOVA_REVALIDATE_HEAD_SIZE;
    case VPCORE_SYSCTL_FILE_OBJECT_LOCK:
    case VPCORE_SYSCTL_FILE_OBJECT_UNLOCK:
        return KOVA_LOCK_HEAD_SIZE;
    case VPCORE_SYSCTL_FILE_OBJECT_NOTIFY:
        return KOVA_NOTIFY_HEAD_SIZE;
    default:
        return 0;
    }
}

qx_result kova_encode_path_call(const kova_path_call& call, std::vector<std::uint8_t>* out)
{
    const std::size_t head = kova_path_head_size(call.function);
    if (head == 0 || out == nullptr || call.path.find('\0') != std::string_view::npos ||
        call.path.size() >= std::numeric_limits<std::uint32_t>::max())
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::size_t length = call.has_path ? call.path.size() + 1 : 0;
    if (!call.has_path && call.function != VPCORE_SYSCTL_REVALIDATE_FILE_HANDLE)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return qx_guard_allocation([&] {
        out->assign(head + length, 0);
        std::uint8_t* at = out->data();
        if (call.function == VPCORE_SYSCTL_REVALIDATE_FILE_HANDLE)
            std::memcpy(at + KOVA_REVALIDATE_GUID, call.pool.bytes, sizeof call.pool.bytes);
        else if (call.function == VPCORE_SYSCTL_FILE_OBJECT_NOTIFY)
            qx_put_le32(at + KOVA_NOTIFY_EVENT, static_cast<std::uint32_t>(call.event));
        qx_put_le32(at + head - 4, static_cast<std::uint32_t>(length));
        if (length != 0)
            std::memcpy(at + head, call.path.data(), call.path.size());
    });
}

kova_block_fault kova_decode_path_call(std::uint32_t function, std::span<const std::uint8_t> block,
                                       kova_path_call* out)
{
    const std::size_t head = kova_path_head_size(function);
    if (head == 0 || block.size() < head)
        return kova_block_fault::size;
    const std::uint32_t length = qx_get_le32(block.data() + head - 4);
    const bool root = function == VPCORE_SYSCTL_REVALIDATE_FILE_HANDLE;
    // The revalidation's block ends with its path; the others may carry more.
    if (root ? block.size() - head != length : (length == 0 || block.size() - head < length))
        return kova_block_fault::size;
    const std::uint8_t* text = block.data() + head;
    if (length != 0 && (text[length - 1] != 0 || std::memchr(text, 0, length) != text + length - 1))
        return kova_block_fault::text;
    out->function = function;
    out->pool = QXGUID{};
    out->event = 0;
    if (function == VPCORE_SYSCTL_REVALIDATE_FILE_HANDLE)
        std::memcpy(out->pool.bytes, block.data() + KOVA_REVALIDATE_GUID, sizeof out->pool.bytes);
    else if (function == VPCORE_SYSCTL_FILE_OBJECT_NOTIFY)
        out->event = static_cast<std::int32_t>(qx_get_le32(block.data() + KOVA_NOTIFY_EVENT));
    out->has_path = length != 0;
    out->path =
        length != 0 ? std::string_view(reinterpret_cast<const char*>(text), length - 1) : std::string_view();
    return kova_block_fault::none;
}

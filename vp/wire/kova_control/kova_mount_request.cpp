// Encoder and decoder of the mount control request, version 1.
#include "kova/kova_mount_request.h"

#include <cstring>

#include "qx/qx_le.h"
#include "qx/qx_memory.h"

namespace {

// Offsets of the argument block (qx_vfs2cp_mount_args) inside the rest.
constexpr std::size_t kSourceAddress = 0;
constexpr std::size_t kGuid = 8;
constexpr std::size_t kDescriptorSize = 24;
constexpr std::size_t kDescriptorAddress = 28;
// The pool GUID's offset inside the descriptor.
constexpr std::size_t kDescriptorGuid = 4;

bool valid_header(std::uint32_t version, std::uint32_t operation, std::uint32_t flags)
{
    return version == KOVA_MOUNT_REQUEST_VERSION &&
           (operation == KOVA_MOUNT_OPERATION_MOUNT || operation == KOVA_MOUNT_OPERATION_REMOUNT) &&
           (flags & ~KOVA_MOUNT_FLAG_READ_ONLY) == 0;
}

} // namespace

qx_result kova_mount_request_encode(const kova_mount_request& request, std::vector<std::uint8_t>* out)
{
    if (request.source.find('\0') != std::string::npos || request.mount_point.find('\0') != std::string::npos)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::size_t source_size = request.has_source ? request.source.size() + 1 : 0;
    const std::size_t rest =
        KOVA_MOUNT_ARGS_SIZE + source_size + request.descriptor.size() + request.mount_point.size() + 1;
    if (rest > KOVA_MOUNT_REQUEST_MAX - KOVA_MOUNT_HEADER_SIZE)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return qx_guard_allocation([&] {
        out->assign(KOVA_MOUNT_HEADER_SIZE + rest, 0);
        std::uint8_t* p = out->data();
        qx_put_le32(p + 0, KOVA_MOUNT_REQUEST_VERSION);
        qx_put_le32(p + 4, request.operation);
        qx_put_le32(p + 8, request.flags);
        qx_put_le32(p + 12, static_cast<std::uint32_t>(rest));
        std::uint8_t* args = p + KOVA_MOUNT_HEADER_SIZE;
        // Addresses mean nothing across processes: 1 says "a source follows".
        qx_put_le64(args + kSourceAddress, request.has_source ? 1 : 0);
        std::memcpy(args + kGuid, request.pool_guid.bytes, 16);
        qx_put_le32(args + kDescriptorSize, static_cast<std::uint32_t>(request.descriptor.size()));
        qx_put_le64(args + kDescriptorAddress, 0);
        std::uint8_t* at = args + KOVA_MOUNT_ARGS_SIZE;
        if (request.has_source) {
            std::memcpy(at, request.source.data(), request.source.size());
            at += source_size;
        }
        if (!request.descriptor.empty())
            std::memcpy(at, request.descriptor.data(), request.descriptor.size());
        at += request.descriptor.size();
        std::memcpy(at, request.mount_point.data(), request.mount_point.size());
    });
}

qx_result kova_mount_request_header(std::span<const std::uint8_t> header, std::uint32_t* rest_size)
{
    if (header.size() != KOVA_MOUNT_HEADER_SIZE)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::uint32_t size = qx_get_le32(header.data() + 12);
    if (!valid_header(qx_get_le32(header.data()), qx_get_le32(header.data() + 4),
                      qx_get_le32(header.data() + 8)) ||
        size < KOVA_MOUNT_ARGS_SIZE + 2 || size > KOVA_MOUNT_REQUEST_MAX - KOVA_MOUNT_HEADER_SIZE)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *rest_size = size;
    return qx_success();
}

qx_result kova_mount_request_decode(std::span<const std::uint8_t> bytes, kova_mount_request* out)
{
    std::uint32_t rest = 0;
    if (bytes.size() < KOVA_MOUNT_HEADER_SIZE ||
        qx_failed(kova_mount_request_header(bytes.first(KOVA_MOUNT_HEADER_SIZE), &rest)) ||
        bytes.size() != KOVA_MOUNT_HEADER_SIZE + rest)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* args = p + KOVA_MOUNT_HEADER_SIZE;
    const std::uint8_t* end = bytes.data() + bytes.size();
    const std::uint64_t source_address = qx_get_le64(args + kSourceAddress);
    const std::uint32_t descriptor_size = qx_get_le32(args + kDescriptorSize);
    // The addresses are markers only: the encoder writes 0 or 1 for the
    // source and 0 for the descriptor, and nothing else is a request of ours.
    if (source_address > 1 || qx_get_le64(args + kDescriptorAddress) != 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::uint8_t* at = args + KOVA_MOUNT_ARGS_SIZE;
    return qx_guard_allocation([&]() -> qx_result {
        kova_mount_request r;
        r.operation = qx_get_le32(p + 4);
        r.flags = qx_get_le32(p + 8);
        std::memcpy(r.pool_guid.bytes, args + kGuid, 16);
        if (source_address != 0) {
            const void* nul = std::memchr(at, 0, static_cast<std::size_t>(end - at));
            if (nul == nullptr)
                return qx_error(QX_CODE_INVALID_ARGUMENT);
            r.has_source = true;
            r.source.assign(reinterpret_cast<const char*>(at));
            at = static_cast<const std::uint8_t*>(nul) + 1;
        }
        if (descriptor_size > static_cast<std::size_t>(end - at) || descriptor_size < kDescriptorGuid + 16)
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        r.descriptor.assign(at, at + descriptor_size);
        at += descriptor_size;
        if (std::memcmp(r.descriptor.data() + kDescriptorGuid, r.pool_guid.bytes, 16) != 0)
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        // The mount point fills the rest exactly, its NUL the last byte.
        if (at >= end || end[-1] != 0 || std::memchr(at, 0, static_cast<std::size_t>(end - at)) != end - 1)
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        r.mount_point.assign(reinterpret_cast<const char*>(at), static_cast<std::size_t>(end - at - 1));
        if (r.mount_point.empty() || r.mount_point[0] != '/')
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        *out = std::move(r);
        return qx_success();
    });
}

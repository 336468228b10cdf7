// The call record in its explicit little-endian form and the node names that
// both ends of a kernel call share.
#include <sys/un.h>

#include <cstring>

#include "lpc_internal.h"
#include "platform/paths.h"
#include "qx/qx_le.h"
#include "qx/qx_lpc.h"

namespace talvek::qx::lpc {

// Fixes the names and bytes on which a caller and a server must agree. node_path() takes a checked
// file name from qx_lpc_node_name() and places it in the run folder, writing *path only on
// success. The encode and decode functions mirror each other offset by offset, so a change to one
// needs the same change in the other.
qx_result node_path(const char* module, std::string* path)
{
    char name[128];
    qx_result result = qx_lpc_node_name(module, name, sizeof name);
    if (qx_failed(result))
        return result;
    std::string full = talvek::path_of(talvek::PathKind::Run, name);
    // Equal length is refused too, since the address needs room for the terminating zero: with the
    // 108 bytes of Linux, 107 characters fit.
    if (full.size() >= sizeof(sockaddr_un::sun_path))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *path = std::move(full);
    return qx_success();
}

} // namespace talvek::qx::lpc

using namespace talvek::qx::lpc;

void qx_lpc_call_descriptor_encode(const qx_lpc_call_descriptor* record,
                                   std::uint8_t out[QX_LPC_CALL_DESCRIPTOR_SIZE])
{
    qx_put_le32(out + 0, record->memory_type);
    qx_put_le32(out + 4, 0); // reserved
    // The pointer travels only as a number.
    qx_put_le64(out + 8, record->argument);
    qx_put_le64(out + 16, record->argument_size);
    qx_put_le32(out + 24, static_cast<std::uint32_t>(record->result));
    qx_put_le32(out + 28, record->function_id);
}

void qx_lpc_call_descriptor_decode(const std::uint8_t in[QX_LPC_CALL_DESCRIPTOR_SIZE],
                                   qx_lpc_call_descriptor* record)
{
    record->memory_type = qx_get_le32(in + 0);
    // The reserved word on the wire is ignored, whatever it holds.
    record->reserved = 0;
    record->argument = qx_get_le64(in + 8);
    record->argument_size = qx_get_le64(in + 16);
    // The signed result crosses as its unsigned bit pattern, so negative values survive.
    record->result = static_cast<std::int32_t>(qx_get_le32(in + 24));
    record->function_id = qx_get_le32(in + 28);
}

qx_result qx_lpc_node_name(const char* module, char* buffer, std::size_t size)
{
    if (module == nullptr || buffer == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::size_t length = std::strlen(module);
    // The word becomes part of a file name: nothing that could leave the run folder.
    if (length == 0 || length > 64)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    for (std::size_t i = 0; i < length; ++i) {
        char c = module[i];
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
        if (!allowed)
            return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    std::string name = std::string(QX_LPC_PRODUCT_WORD) + "_" + module + ".lpc";
    // The extra byte is the terminating zero, which the copy below includes.
    if (name.size() + 1 > size)
        return qx_error(QX_CODE_BUFFER_TOO_SMALL);
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return qx_success();
}

// The RPC header's byte layout: 16 little-endian bytes in front of the
// first data part (sequence, function id, flags).
#include "qx/qx_le.h"
#include "qx/qx_rpc.h"

static_assert(QX_RPC_HEADER_SIZE == 16, "an RPC header is 16 bytes on the wire");

void qx_rpc_header_write(const qx_rpc_header* header, std::uint8_t bytes[QX_RPC_HEADER_SIZE])
{
    qx_put_le64(bytes, header->sequence);
    qx_put_le32(bytes + 8, header->function_id);
    qx_put_le32(bytes + 12, header->flags);
}

void qx_rpc_header_read(const std::uint8_t bytes[QX_RPC_HEADER_SIZE], qx_rpc_header* header)
{
    *header = {qx_get_le64(bytes), qx_get_le32(bytes + 8), qx_get_le32(bytes + 12)};
}

// The frame header's byte layout: 16 little-endian bytes.
#include "qx/qx_le.h"
#include "qx/qx_messaging.h"

// The offsets below are literals. The fields take 1 + 1 + 2 + 4 + 4 + 4 = 16 bytes, so a changed
// size stops the build.
static_assert(QX_MESSAGE_HEADER_SIZE == 16, "a frame header is 16 bytes on the wire");

void qx_message_header_write(const qx_message_header* header, std::uint8_t bytes[QX_MESSAGE_HEADER_SIZE])
{
    bytes[0] = header->mport;
    bytes[1] = header->flags;
    // Low byte first: a counter of 0x0102 is stored as 02 01 at offsets 2 and 3.
    qx_put_le16(bytes + 2, header->counter);
    qx_put_le32(bytes + 4, header->version);
    qx_put_le32(bytes + 8, header->data1_size);
    qx_put_le32(bytes + 12, header->data2_size);
}

// Mirrors the writer offset by offset, so both must change together.
void qx_message_header_read(const std::uint8_t bytes[QX_MESSAGE_HEADER_SIZE], qx_message_header* header)
{
    header->mport = bytes[0];
    header->flags = bytes[1];
    header->counter = qx_get_le16(bytes + 2);
    header->version = qx_get_le32(bytes + 4);
    header->data1_size = qx_get_le32(bytes + 8);
    header->data2_size = qx_get_le32(bytes + 12);
}

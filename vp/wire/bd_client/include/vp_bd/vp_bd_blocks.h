// Call ids and argument blocks of the placeholder-disk kernel calls, shared
// by the client and the stubs. Blocks are little-endian with the fields at
// fixed offsets; reserved bytes are written as 0 and never read. A field that
// names data by address (a text, an output buffer) keeps the caller's
// address, but the data itself travels inline after the fixed part, in field
// order: the server reads only the inline copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qx/qx_guid.h"
#include "qx/qx_le.h"

enum QX_LPC_VP_BD_FUNCTION : std::uint32_t {
    QX_LPC_VP_BD_CREATE_DISK = 301,
    QX_LPC_VP_BD_DESTROY_DISK = 302,
    QX_LPC_VP_BD_GET_BSDNAME = 303,
    QX_LPC_VP_BD_GET_DEVICE_COUNT = 304,
    QX_LPC_VP_BD_IS_VP_DISK = 305,
    QX_LPC_VP_BD_GET_GUID = 306,
    QX_LPC_VP_BD_GET_DISKNAME = 307,
    QX_LPC_VP_BD_SET_DISKSIZE = 308,
};

// The node's module word: talvek_kovabd.lpc.
inline constexpr const char* VP_BD_LPC_MODULE = "kovabd";

// Texts and output buffers are 1 to 1024 bytes (a text's length counts its NUL).
inline constexpr std::uint32_t VP_BD_MAX_INLINE = 1024;

// Fixed sizes of the blocks, before their inline data.
inline constexpr std::size_t VP_BD_CREATE_DISK_ARGS_SIZE = 40;
inline constexpr std::size_t VP_BD_DESTROY_DISK_ARGS_SIZE = 16;
inline constexpr std::size_t VP_BD_GET_BSDNAME_ARGS_SIZE = 32;
inline constexpr std::size_t VP_BD_GET_DEVICE_COUNT_ARGS_SIZE = 8;
inline constexpr std::size_t VP_BD_IS_VP_DISK_ARGS_SIZE = 16;
inline constexpr std::size_t VP_BD_GET_GUID_ARGS_SIZE = 32;
inline constexpr std::size_t VP_BD_GET_DISKNAME_ARGS_SIZE = 32;
inline constexpr std::size_t VP_BD_SET_DISKSIZE_ARGS_SIZE = 24;

// 301: pool GUID, name address, name length with NUL, reserved, size in bytes.
// Inline: the name.
struct vp_bd_create_disk_args {
    QXGUID guid;
    std::uint64_t name_address;
    std::uint32_t name_length;
    std::uint64_t size;
};
// 302: pool GUID.
struct vp_bd_destroy_disk_args {
    QXGUID guid;
};
// 303: pool GUID, buffer address, capacity, reserved. Inline: capacity bytes back.
struct vp_bd_get_bsdname_args {
    QXGUID guid;
    std::uint64_t buffer_address;
    std::uint32_t capacity;
};
// 304: address of the caller's u32. Inline: the u32 back.
struct vp_bd_get_device_count_args {
    std::uint64_t count_address;
};
// 305: name address, name length with NUL, reserved. Inline: the name.
struct vp_bd_is_vp_disk_args {
    std::uint64_t name_address;
    std::uint32_t name_length;
};
// 306: name address, name length, out GUID (in the block), reserved. Inline: the name.
struct vp_bd_get_guid_args {
    std::uint64_t name_address;
    std::uint32_t name_length;
    QXGUID guid;
};
// 307: name address, name length, reserved, buffer address, capacity,
// reserved. Inline: the name, then capacity bytes back.
struct vp_bd_get_diskname_args {
    std::uint64_t name_address;
    std::uint32_t name_length;
    std::uint64_t buffer_address;
    std::uint32_t capacity;
};
// 308: pool GUID, new size in bytes.
struct vp_bd_set_disksize_args {
    QXGUID guid;
    std::uint64_t size;
};

// Encoders write exactly the fixed size (reserved bytes 0); decoders read it.
namespace vp_bd_codec {

inline void put_guid(std::uint8_t* at, const QXGUID& guid)
{
    std::memcpy(at, guid.bytes, sizeof guid.bytes);
}
inline QXGUID get_guid(const std::uint8_t* at)
{
    QXGUID guid;
    std::memcpy(guid.bytes, at, sizeof guid.bytes);
    return guid;
}

} // namespace vp_bd_codec

inline void vp_bd_encode(const vp_bd_create_disk_args& a, std::uint8_t* out)
{
    std::memset(out, 0, VP_BD_CREATE_DISK_ARGS_SIZE);
    vp_bd_codec::put_guid(out, a.guid);
    qx_put_le64(out + 16, a.name_address);
    qx_put_le32(out + 24, a.name_length);
    qx_put_le64(out + 32, a.size);
}
inline void vp_bd_decode(const std::uint8_t* in, vp_bd_create_disk_args* a)
{
    a->guid = vp_bd_codec::get_guid(in);
    a->name_address = qx_get_le64(in + 16);
    a->name_length = qx_get_le32(in + 24);
    a->size = qx_get_le64(in + 32);
}

inline void vp_bd_encode(const vp_bd_destroy_disk_args& a, std::uint8_t* out)
{
    vp_bd_codec::put_guid(out, a.guid);
}
inline void vp_bd_decode(const std::uint8_t* in, vp_bd_destroy_disk_args* a)
{
    a->guid = vp_bd_codec::get_guid(in);
}

inline void vp_bd_encode(const vp_bd_get_bsdname_args& a, std::uint8_t* out)
{
    std::memset(out, 0, VP_BD_GET_BSDNAME_ARGS_SIZE);
    vp_bd_codec::put_guid(out, a.guid);
    qx_put_le64(out + 16, a.buffer_address);
    qx_put_le32(out + 24, a.capacity);
}
inline void vp_bd_decode(const std::uint8_t* in, vp_bd_get_bsdname_args* a)
{
    a->guid = vp_bd_codec::get_guid(in);
    a->buffer_address = qx_get_le64(in + 16);
    a->capacity = qx_get_le32(in + 24);
}

inline void vp_bd_encode(const vp_bd_get_device_count_args& a, std::uint8_t* out)
{
    qx_put_le64(out, a.count_address);
}
inline void vp_bd_decode(const std::uint8_t* in, vp_bd_get_device_count_args* a)
{
    a->count_address = qx_get_le64(in);
}

inline void vp_bd_encode(const vp_bd_is_vp_disk_args& a, std::uint8_t* out)
{
    std::memset(out, 0, VP_BD_IS_VP_DISK_ARGS_SIZE);
    qx_put_le64(out, a.name_address);
    qx_put_le32(out + 8, a.name_length);
}
inline void vp_bd_decode(const std::uint8_t* in, vp_bd_is_vp_disk_args* a)
{
    a->name_address = qx_get_le64(in);
    a->name_length = qx_get_le32(in + 8);
}

inline void vp_bd_encode(const vp_bd_get_guid_args& a, std::uint8_t* out)
{
    std::memset(out, 0, VP_BD_GET_GUID_ARGS_SIZE);
    qx_put_le64(out, a.name_address);
    qx_put_le32(out + 8, a.name_length);
    vp_bd_codec::put_guid(out + 12, a.guid);
}
inline void vp_bd_decode(const std::uint8_t* in, vp_bd_get_guid_args* a)
{
    a->name_address = qx_get_le64(in);
    a->name_length = qx_get_le32(in + 8);
    a->guid = vp_bd_codec::get_guid(in + 12);
}

inline void vp_bd_encode(const vp_bd_get_diskname_args& a, std::uint8_t* out)
{
    std::memset(out, 0, VP_BD_GET_DISKNAME_ARGS_SIZE);
    qx_put_le64(out, a.name_address);
    qx_put_le32(out + 8, a.name_length);
    qx_put_le64(out + 16, a.buffer_address);
    qx_put_le32(out + 24, a.capacity);
}
inline void vp_bd_decode(const std::uint8_t* in, vp_bd_get_diskname_args* a)
{
    a->name_address = qx_get_le64(in);
    a->name_length = qx_get_le32(in + 8);
    a->buffer_address = qx_get_le64(in + 16);
    a->capacity = qx_get_le32(in + 24);
}

inline void vp_bd_encode(const vp_bd_set_disksize_args& a, std::uint8_t* out)
{
    vp_bd_codec::put_guid(out, a.guid);
    qx_put_le64(out + 16, a.size);
}
inline void vp_bd_decode(const std::uint8_t* in, vp_bd_set_disksize_args* a)
{
    a->guid = vp_bd_codec::get_guid(in);
    a->size = qx_get_le64(in + 16);
}

// The last field of each fixed part ends exactly at its size.
static_assert(32 + 8 == VP_BD_CREATE_DISK_ARGS_SIZE && 0 + 16 == VP_BD_DESTROY_DISK_ARGS_SIZE &&
                  28 + 4 == VP_BD_GET_BSDNAME_ARGS_SIZE && 0 + 8 == VP_BD_GET_DEVICE_COUNT_ARGS_SIZE &&
                  12 + 4 == VP_BD_IS_VP_DISK_ARGS_SIZE && 28 + 4 == VP_BD_GET_GUID_ARGS_SIZE &&
                  28 + 4 == VP_BD_GET_DISKNAME_ARGS_SIZE && 16 + 8 == VP_BD_SET_DISKSIZE_ARGS_SIZE,
              "fixed block sizes");

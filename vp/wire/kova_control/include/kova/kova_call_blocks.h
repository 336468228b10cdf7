// Call ids and argument blocks of the pool file system's kernel calls
// (talvek_fs.lpc), the one layout both the service's client and kova's stubs
// use. Blocks are little-endian with the fields at fixed offsets; a path
// travels inline after the fixed part as its byte length (NUL included) and
// its bytes, and must hold its NUL as its last byte and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "qx/qx_guid.h"
#include "qx/qx_le.h"
#include "qx/qx_result.h"

// Kernel-call function ids of talvek_fs.lpc.
enum VPCORE_SYSCTL_FUNCTION : std::uint32_t {
    VPCORE_SYSCTL_GET_POOL_STATUS = 4,
    VPCORE_SYSCTL_GET_AND_RESET_DISK_FULL = 5,
    VPCORE_SYSCTL_REVALIDATE_FILE_HANDLE = 6,
    VPCORE_SYSCTL_FILE_OBJECT_LOCK = 7,
    VPCORE_SYSCTL_FILE_OBJECT_UNLOCK = 8,
    VPCORE_SYSCTL_FILE_OBJECT_NOTIFY = 9,
};

// 4: the pool GUID; the answer puts the u32 status at offset 0.
inline constexpr std::size_t KOVA_POOL_STATUS_GUID = 0;
inline constexpr std::size_t KOVA_POOL_STATUS_ANSWER = 0;
inline constexpr std::size_t KOVA_POOL_STATUS_BLOCK_SIZE = 16;
static_assert(KOVA_POOL_STATUS_GUID + sizeof(QXGUID::bytes) == KOVA_POOL_STATUS_BLOCK_SIZE);
static_assert(KOVA_POOL_STATUS_ANSWER + 4 <= KOVA_POOL_STATUS_BLOCK_SIZE);

// 5: the pool GUID, the member GUID; the answer puts the u64 free bytes at offset 0.
inline constexpr std::size_t KOVA_DISK_FULL_POOL = 0;
inline constexpr std::size_t KOVA_DISK_FULL_MEMBER = 16;
inline constexpr std::size_t KOVA_DISK_FULL_ANSWER = 0;
inline constexpr std::size_t KOVA_DISK_FULL_BLOCK_SIZE = 32;
static_assert(KOVA_DISK_FULL_MEMBER + sizeof(QXGUID::bytes) == KOVA_DISK_FULL_BLOCK_SIZE);
static_assert(KOVA_DISK_FULL_ANSWER + 8 <= KOVA_DISK_FULL_BLOCK_SIZE);

// 6: the pool GUID, then the path. 7 and 8: the path. 9: the event (i32),
// then the path. The fixed part ends with the path's u32 length.
inline constexpr std::size_t KOVA_REVALIDATE_GUID = 0;
inline constexpr std::size_t KOVA_REVALIDATE_HEAD_SIZE = 20;
inline constexpr std::size_t KOVA_LOCK_HEAD_SIZE = 4;
inline constexpr std::size_t KOVA_NOTIFY_EVENT = 0;
inline constexpr std::size_t KOVA_NOTIFY_HEAD_SIZE = 8;
static_assert(KOVA_REVALIDATE_GUID + sizeof(QXGUID::bytes) + 4 == KOVA_REVALIDATE_HEAD_SIZE);
static_assert(KOVA_NOTIFY_EVENT + 4 + 4 == KOVA_NOTIFY_HEAD_SIZE);

// The fields of a path call (6 to 9); `pool` only for 6, `event` only for 9.
struct kova_path_call {
    std::uint32_t function = VPCORE_SYSCTL_FILE_OBJECT_LOCK;
    QXGUID pool{};
    std::int32_t event = 0;
    // Without its NUL. Decoded, it points into the block; empty with
    // `has_path` false for a revalidation of the pool's root (length 0).
    std::string_view path;
    bool has_path = true;
};

inline void kova_encode_pool_status(const QXGUID& pool,
                                    std::span<std::uint8_t, KOVA_POOL_STATUS_BLOCK_SIZE> out)
{
    std::memcpy(out.data() + KOVA_POOL_STATUS_GUID, pool.bytes, sizeof pool.bytes);
}
inline QXGUID kova_decode_pool_status(std::span<const std::uint8_t, KOVA_POOL_STATUS_BLOCK_SIZE> in)
{
    QXGUID pool;
    std::memcpy(pool.bytes, in.data() + KOVA_POOL_STATUS_GUID, sizeof pool.bytes);
    return pool;
}
inline void kova_encode_pool_status_answer(std::uint32_t status,
                                           std::span<std::uint8_t, KOVA_POOL_STATUS_BLOCK_SIZE> out)
{
    qx_put_le32(out.data() + KOVA_POOL_STATUS_ANSWER, status);
}
inline std::uint32_t
kova_decode_pool_status_answer(std::span<const std::uint8_t, KOVA_POOL_STATUS_BLOCK_SIZE> in)
{
    return qx_get_le32(in.data() + KOVA_POOL_STATUS_ANSWER);
}

inline void kova_encode_disk_full(const QXGUID& pool, const QXGUID& member,
                                  std::span<std::uint8_t, KOVA_DISK_FULL_BLOCK_SIZE> out)
{
    std::memcpy(out.data() + KOVA_DISK_FULL_POOL, pool.bytes, sizeof pool.bytes);
    std::memcpy(out.data() + KOVA_DISK_FULL_MEMBER, member.bytes, sizeof member.bytes);
}
inline void kova_decode_disk_full(std::span<const std::uint8_t, KOVA_DISK_FULL_BLOCK_SIZE> in, QXGUID* pool,
                                  QXGUID* member)
{
    std::memcpy(pool->bytes, in.data() + KOVA_DISK_FULL_POOL, sizeof pool->bytes);
    std::memcpy(member->bytes, in.data() + KOVA_DISK_FULL_MEMBER, sizeof member->bytes);
}
inline void kova_encode_disk_full_answer(std::uint64_t free_bytes,
                                         std::span<std::uint8_t, KOVA_DISK_FULL_BLOCK_SIZE> out)
{
    qx_put_le64(out.data() + KOVA_DISK_FULL_ANSWER, free_bytes);
}
inline std::uint64_t kova_decode_disk_full_answer(std::span<const std::uint8_t, KOVA_DISK_FULL_BLOCK_SIZE> in)
{
    return qx_get_le64(in.data() + KOVA_DISK_FULL_ANSWER);
}

// The fixed part's size of a path call; 0 for another function.
std::size_t kova_path_head_size(std::uint32_t function);
// The whole block of a path call. QX_CODE_INVALID_ARGUMENT for another function, a path with
// a NUL inside, or one whose length does not fit a u32.
qx_result kova_encode_path_call(const kova_path_call& call, std::vector<std::uint8_t>* out);
// What is wrong with a path call's block.
enum class kova_block_fault {
    none,
    // Another function, a block shorter than its fixed part, or a length
    // that runs past the block (for 6: that does not end it exactly; only 6
    // takes length 0, the pool's root).
    size,
    // A path that does not end with its NUL at its length, or has one before.
    text,
};
// Reads a path call's block; `out->path` points into `block`.
kova_block_fault kova_decode_path_call(std::uint32_t function, std::span<const std::uint8_t> block,
                                       kova_path_call* out);

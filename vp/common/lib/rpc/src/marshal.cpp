/*
 * Lays single values out as RPC bytes and reads them back, with one overload per type in each of
 * three families. Pack writes without checking for room, so the buffer must hold at least what
 * GetPackedSizeOf gives for the same values, and the two families must agree on each type. Unpack
 * is told how many bytes remain and returns the position after the value, or null when the value
 * does not fit or is malformed. Texts and volume tables follow a 64-bit byte count, where 0 means
 * null, and are read back as pointers into the buffer.
 */
#include "vplib/vp_rpc_marshal.h"

#include <cstring>

#include "qx/qx_le.h"

namespace VP {
namespace {

std::uint8_t* bytes(char* at)
{
    return reinterpret_cast<std::uint8_t*>(at);
}
const std::uint8_t* bytes(const char* at)
{
    return reinterpret_cast<const std::uint8_t*>(at);
}

// U must be 4 or 8 bytes wide: another width would still write 8 bytes while the returned position
// moved by sizeof(U).
template <typename U> char* pack_le(char* at, U value)
{
    if constexpr (sizeof(U) == 4)
        qx_put_le32(bytes(at), static_cast<std::uint32_t>(value));
    else
        qx_put_le64(bytes(at), static_cast<std::uint64_t>(value));
    return at + sizeof(U);
}

// A null position is refused like a short buffer, so a failure early in a chain of calls is passed
// on to its end. On failure `value` keeps what it held.
template <typename U> const char* unpack_le(const char* at, std::uint64_t remaining, U& value)
{
    if (at == nullptr || remaining < sizeof(U))
        return nullptr;
    if constexpr (sizeof(U) == 4)
        value = static_cast<U>(qx_get_le32(bytes(at)));
    else
        value = static_cast<U>(qx_get_le64(bytes(at)));
    return at + sizeof(U);
}

// A handle travels as a 64-bit number and becomes a pointer again without being dereferenced here.
const char* unpack_handle(const char* at, std::uint64_t remaining, void*& handle)
{
    std::uint64_t raw = 0;
    at = unpack_le(at, remaining, raw);
    if (at != nullptr)
        handle = reinterpret_cast<void*>(static_cast<std::uintptr_t>(raw));
    return at;
}

} // namespace

std::uint64_t GetPackedSizeOf(bool)
{
    return 1;
}
std::uint64_t GetPackedSizeOf(int)
{
    return 4;
}
std::uint64_t GetPackedSizeOf(unsigned int)
{
    return 4;
}
std::uint64_t GetPackedSizeOf(unsigned long)
{
    return 8;
}
std::uint64_t GetPackedSizeOf(unsigned long long)
{
    return 8;
}
std::uint64_t GetPackedSizeOf(const void*)
{
    return 8;
}
std::uint64_t GetPackedSizeOf(const QXGUID&)
{
    return 16;
}
// "abc" takes 8 + 3 + 1 = 12 bytes; a null text takes the 8 bytes of its count.
std::uint64_t GetPackedSizeOf(const char* text)
{
    return text == nullptr ? 8 : 8 + std::strlen(text) + 1;
}
// The count comes on top of the table's own size: two entries give 8 + 2616 = 2624 bytes, none
// still 8 + 1312 = 1320.
std::uint64_t GetPackedSizeOf(const QX_VP_VOLUMES_INFO_TABLE* table)
{
    return table == nullptr ? 8 : 8 + qx_vp_volume_table_size(table->count);
}

char* Pack(char* at, bool value)
{
    *at = value ? 1 : 0;
    return at + 1;
}
char* Pack(char* at, int value)
{
    return pack_le(at, static_cast<std::uint32_t>(value));
}
char* Pack(char* at, unsigned int value)
{
    return pack_le(at, value);
}
char* Pack(char* at, unsigned long value)
{
    return pack_le(at, static_cast<std::uint64_t>(value));
}
char* Pack(char* at, unsigned long long value)
{
    return pack_le(at, static_cast<std::uint64_t>(value));
}
char* Pack(char* at, const void* handle)
{
    return pack_le(at, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle)));
}
char* Pack(char* at, const QXGUID& value)
{
    // The 16 bytes go out as they lie in memory, with no byte swapping; Unpack mirrors this.
    std::memcpy(at, &value, 16);
    return at + 16;
}
char* Pack(char* at, const char* text)
{
    if (text == nullptr)
        return pack_le(at, std::uint64_t{0});
    // The count includes the NUL, so an empty text has count 1 and stays distinct from a null one.
    const std::uint64_t length = std::strlen(text) + 1;
    at = pack_le(at, length);
    std::memcpy(at, text, length);
    return at + length;
}
char* Pack(char* at, const QX_VP_VOLUMES_INFO_TABLE* table)
{
    if (table == nullptr)
        return pack_le(at, std::uint64_t{0});
    const std::uint64_t size = qx_vp_volume_table_size(table->count);
    at = pack_le(at, size);
    // A table whose count is 0 must still own one entry, since 1312 bytes are read from it.
    std::memcpy(at, table, size);
    return at + size;
}

const char* Unpack(const char* at, std::uint64_t remaining, bool& value)
{
    if (at == nullptr || remaining < 1)
        return nullptr;
    const auto byte = static_cast<std::uint8_t>(*at);
    // Only 0 and 1 are accepted, the two bytes Pack writes.
    if (byte > 1)
        return nullptr;
    value = byte == 1;
    return at + 1;
}
const char* Unpack(const char* at, std::uint64_t remaining, int& value)
{
    std::uint32_t raw = 0;
    at = unpack_le(at, remaining, raw);
    if (at != nullptr)
        value = static_cast<int>(raw);
    return at;
}
const char* Unpack(const char* at, std::uint64_t remaining, unsigned int& value)
{
    return unpack_le(at, remaining, value);
}
const char* Unpack(const char* at, std::uint64_t remaining, unsigned long& value)
{
    // Reads sizeof(unsigned long) bytes, which matches the 8 that Pack writes where that type is
    // 64 bits wide.
    return unpack_le(at, remaining, value);
}
const char* Unpack(const char* at, std::uint64_t remaining, unsigned long long& value)
{
    return unpack_le(at, remaining, value);
}
const char* Unpack(const char* at, std::uint64_t remaining, void*& handle)
{
    return unpack_handle(at, remaining, handle);
}
const char* Unpack(const char* at, std::uint64_t remaining, VP_POOL_HANDLE& handle)
{
    void* raw = nullptr;
    at = unpack_handle(at, remaining, raw);
    if (at != nullptr)
        handle = static_cast<VP_POOL_HANDLE>(raw);
    return at;
}
const char* Unpack(const char* at, std::uint64_t remaining, VP_MEMBER_HANDLE& handle)
{
    void* raw = nullptr;
    at = unpack_handle(at, remaining, raw);
    if (at != nullptr)
        handle = static_cast<VP_MEMBER_HANDLE>(raw);
    return at;
}
const char* Unpack(const char* at, std::uint64_t remaining, QXGUID& value)
{
    if (at == nullptr || remaining < 16)
        return nullptr;
    std::memcpy(&value, at, 16);
    return at + 16;
}
const char* Unpack(const char* at, std::uint64_t remaining, const char*& text)
{
    std::uint64_t length = 0;
    const char* data = unpack_le(at, remaining, length);
    if (data == nullptr)
        return nullptr;
    // Compared with what remains: a pointer sum could wrap.
    if (length > remaining - 8)
        return nullptr;
    if (length == 0) {
        text = nullptr;
        return data;
    }
    // The text must end inside its counted bytes.
    if (data[length - 1] != '\0')
        return nullptr;
    // No copy is made: the text is valid only as long as the buffer.
    text = data;
    return data + length;
}
const char* Unpack(const char* at, std::uint64_t remaining, const QX_VP_VOLUMES_INFO_TABLE*& table)
{
    std::uint64_t size = 0;
    const char* data = unpack_le(at, remaining, size);
    if (data == nullptr)
        return nullptr;
    if (size == 0) {
        table = nullptr;
        return data;
    }
    // unpack_le has shown that 8 bytes were there, so the subtraction cannot wrap. The lower bound
    // of 1312 makes the table's count readable below.
    if (size > remaining - 8 || size < qx_vp_volume_table_size(0))
        return nullptr;
    const std::uint32_t count = qx_get_le32(bytes(data));
    // The size must match the count exactly: 3 entries need 8 + 3 x 1304 = 3920 bytes. Readers can
    // then trust the count when they walk the entries.
    if (size != qx_vp_volume_table_size(count))
        return nullptr;
    table = reinterpret_cast<const QX_VP_VOLUMES_INFO_TABLE*>(data);
    return data + size;
}

} // namespace VP

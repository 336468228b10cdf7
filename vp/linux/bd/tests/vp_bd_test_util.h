// Helpers the kovabd tests share: GUIDs, result checks and block building.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "qx/qx_guid.h"
#include "qx/qx_result.h"

namespace vp_bd_test {

inline QXGUID guid_of(std::uint8_t seed)
{
    QXGUID guid{};
    for (int i = 0; i < 16; ++i)
        guid.bytes[i] = static_cast<std::uint8_t>(seed * 16 + i);
    return guid;
}

inline bool is(qx_result result, bool failure, std::uint32_t code)
{
    return qx_failed(result) == failure && qx_is_code(result, code);
}

// Plain success from any deliverable (the source is not compared).
inline bool ok(qx_result result)
{
    return is(result, false, 0);
}

// The space is compared as well as the code, so a failure from another space that happens to have
// the same number does not match.
inline bool is_errno(qx_result result, int error)
{
    return qx_failed(result) && qx_result_space_of(result) == QX_SPACE_ERRNO &&
           qx_result_code(result) == static_cast<std::uint32_t>(error);
}

// Little-endian bytes, appended field by field.
class Bytes {
  public:
    // Each call returns the object, so fields chain: u32(1).text("ab") gives 01 00 00 00 61 62 00.
    Bytes& u32(std::uint32_t v) { return put(v, 4); }
    Bytes& u64(std::uint64_t v) { return put(v, 8); }
    // Stores the address itself as 8 bytes; what it points at must stay alive while the block is
    // in use.
    Bytes& ptr(const void* p) { return u64(reinterpret_cast<std::uintptr_t>(p)); }
    Bytes& guid(const QXGUID& g) { return raw(g.bytes, 16); }
    Bytes& zeros(std::size_t n)
    {
        data_.insert(data_.end(), n, 0);
        return *this;
    }
    // The text and its NUL.
    Bytes& text(std::string_view t)
    {
        raw(t.data(), t.size());
        return zeros(1);
    }
    Bytes& raw(const void* p, std::size_t n)
    {
        auto* b = static_cast<const std::uint8_t*>(p);
        data_.insert(data_.end(), b, b + n);
        return *this;
    }
    const std::vector<std::uint8_t>& data() const { return data_; }
    // Copies, so the bytes outlast a temporary builder, unlike the reference data() returns.
    operator std::vector<std::uint8_t>() const { return data_; }

  private:
    Bytes& put(std::uint64_t v, int n)
    {
        // Shifting puts the low byte first on any host: 0x12345678 with n = 4 gives 78 56 34 12.
        for (int i = 0; i < n; ++i)
            data_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    std::vector<std::uint8_t> data_;
};

} // namespace vp_bd_test

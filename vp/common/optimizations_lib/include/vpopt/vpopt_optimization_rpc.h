// The optimization RPC between talvekcli and its optimization host: function
// ids, the request (u64 length, then the pool name and its NUL) and the
// 4-byte reply. Written and read little-endian on both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace VP_OPT {

inline constexpr std::uint32_t kStartOptimizationFunction = 1;
inline constexpr std::uint32_t kStopOptimizationFunction = 2;

inline constexpr std::size_t kOptimizationRequestHeaderSize = 8; // the u64 length
inline constexpr std::size_t kOptimizationReplySize = 4;         // the u32 result

// The request's size for a name of `name_size` bytes (its NUL added).
constexpr std::size_t OptimizationRequestSize(std::size_t name_size)
{
    return kOptimizationRequestHeaderSize + name_size + 1;
}

// Writes the request for `name` into `out`, which holds
// OptimizationRequestSize(name.size()) bytes.
void WriteOptimizationRequest(std::span<std::uint8_t> out, std::string_view name);

enum class RequestCheck {
    Ok,
    TooShort,     // fewer than the 8 bytes of the length
    SizeMismatch, // the buffer is not the length plus 8 bytes
    NotTerminated // the name does not end with its NUL (or is empty)
};

// Checks a received request; on Ok, `name` is the name without its NUL.
// `expected` is the length plus 8 whenever the length could be read (it
// saturates instead of wrapping).
RequestCheck ReadOptimizationRequest(std::span<const std::uint8_t> in, std::string_view& name,
                                     std::uint64_t& expected);

} // namespace VP_OPT

// The optimization RPC's request layout.
#include <cstring>
#include <limits>

#include "qx/qx_le.h"
#include "vpopt/vpopt_optimization_rpc.h"

namespace VP_OPT {

// The stored length counts the closing NUL, so "pool" is sent with length 5. The caller must
// supply room for the header, the name and that NUL, since nothing is checked here.
void WriteOptimizationRequest(std::span<std::uint8_t> out, std::string_view name)
{
    qx_put_le64(out.data(), name.size() + 1);
    std::memcpy(out.data() + kOptimizationRequestHeaderSize, name.data(), name.size());
    out[kOptimizationRequestHeaderSize + name.size()] = 0;
}

RequestCheck ReadOptimizationRequest(std::span<const std::uint8_t> in, std::string_view& name,
                                     std::uint64_t& expected)
{
    expected = 0;
    if (in.size() < kOptimizationRequestHeaderSize)
        return RequestCheck::TooShort;
    const std::uint64_t length = qx_get_le64(in.data());
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Held at the maximum instead of wrapping, so a huge length cannot appear as a small expected
    // size.
    expected =
        length > kMax - kOptimizationRequestHeaderSize ? kMax : length + kOptimizationRequestHeaderSize;
    // Subtracting the header, known to fit by now, avoids an addition that could overflow.
    if (in.size() - kOptimizationRequestHeaderSize != length)
        return RequestCheck::SizeMismatch;
    // The name is read as a C string: without its NUL it would run past
    // the buffer.
    if (length == 0 || in.back() != 0)
        return RequestCheck::NotTerminated;
    // The view points into the request buffer and must not outlive it. A length of 1 gives an
    // empty name.
    name = std::string_view(reinterpret_cast<const char*>(in.data()) + kOptimizationRequestHeaderSize,
                            static_cast<std::size_t>(length - 1));
    return RequestCheck::Ok;
}

} // namespace VP_OPT

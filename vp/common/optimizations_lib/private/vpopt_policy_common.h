// Helpers the policies share: the stop test with its log line, the current
// item, and arithmetic that saturates. Defined in policy_common.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "vpopt/vpopt_thread_base.h"

namespace VP_OPT {

// True (after "User aborted the optimization") when the run must stop.
bool UserAborted(OptimizationThreadBase* thread);
// Shows a pool path (bytes) as the current item.
void ShowItem(OptimizationThreadBase* thread, const std::string& path);

inline std::uint64_t AddSaturating(std::uint64_t a, std::uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
inline std::uint64_t SubtractToZero(std::uint64_t a, std::uint64_t b)
{
    return a < b ? 0 : a - b;
}
inline std::int64_t AddSigned(std::int64_t a, std::int64_t b)
{
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}
inline std::int64_t ToSigned(std::uint64_t value)
{
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
}

} // namespace VP_OPT

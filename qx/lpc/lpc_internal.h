// Pieces shared by the two ends of the kernel-call transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "qx/qx_le.h"
#include "qx/qx_result.h"

namespace talvek::qx::lpc {

using Clock = std::chrono::steady_clock;

// Status words of an answer beyond the errno values.
inline constexpr std::uint32_t kStatusAccepted = 0;

// The peer closed the connection before the whole count arrived.
inline constexpr int kClosedEarly = -1;

// Reads or writes exactly `size` bytes; 0, an errno, or kClosedEarly. With a
// deadline, ETIMEDOUT once it passes.
int read_all(int fd, void* data, std::size_t size, std::optional<Clock::time_point> deadline);
int write_all(int fd, const void* data, std::size_t size, std::optional<Clock::time_point> deadline);

// The socket path of a node name in the run folder; QX_CODE_INVALID_ARGUMENT when it does not
// fit a Unix socket address.
qx_result node_path(const char* module, std::string* path);

} // namespace talvek::qx::lpc

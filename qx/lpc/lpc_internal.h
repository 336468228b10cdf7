// Pieces shared by the two ends of the kernel-call transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qx/qx_le.h"
#include "qx/qx_result.h"

namespace talvek::qx::lpc {

// Status words of an answer beyond the errno values.
inline constexpr std::uint32_t kStatusAccepted = 0;

// The socket path of a node name in the run folder; QX_CODE_INVALID_ARGUMENT when it does not
// fit a Unix socket address.
qx_result node_path(const char* module, std::string* path);

} // namespace talvek::qx::lpc

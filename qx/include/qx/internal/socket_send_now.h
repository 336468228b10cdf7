// Sending without waiting, for callers that must not block (a sender that
// writes a frame itself and leaves the rest to its connection's send thread).
#pragma once

#include <cstdint>

#include "qx/qx_result.h"
#include "qx/qx_socket.h"

namespace qx_socket_detail {

// Writes as much of `bytes` as the connection takes now, never waiting;
// `*moved` is what left. Success with `*moved` < `count` means the socket is
// full; a failure is the system's error (QX_CODE_INVALID_ARGUMENT when not connected). The
// socket's counters count it as qx_socket_send would, and a send finished
// later with qx_socket_send_ex counts as the same one send.
qx_result send_now(qx_socket* socket, const void* bytes, std::uint64_t count, std::uint64_t* moved);

} // namespace qx_socket_detail

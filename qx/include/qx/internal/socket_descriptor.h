// The system descriptor of a connected or accepted socket, for callers that
// check the peer themselves (its credentials or address) before using it.
#pragma once

#include "qx/qx_socket.h"

namespace qx_socket_detail {

// -1 when the socket has none.
int descriptor_of(qx_socket* socket);

} // namespace qx_socket_detail

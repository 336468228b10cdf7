// Ending a connection at once, for a peer that stopped reading: a shutdown
// would queue its end behind the bytes the peer never takes, so the peer
// would go on writing into a connection nobody reads.
#pragma once

#include "qx/qx_socket.h"

namespace qx_socket_detail {

// Resets the connection (the peer sees it reset, and what waited to be sent
// is dropped) and then disconnects the socket as qx_socket_disconnect does;
// the descriptor stays until the socket is destroyed, so threads still at
// work on it meet a closed connection, never another one.
qx_result reset_now(qx_socket* socket);

} // namespace qx_socket_detail

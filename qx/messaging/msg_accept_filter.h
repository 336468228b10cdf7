// The accept filter that qx_messaging_set_accept_filter installs.
#pragma once

#include "qx/qx_socket.h"

namespace qx_msg {

// True when no filter is set or the filter accepts the connection.
bool accept_filter_allows(qx_socket* accepted);

} // namespace qx_msg

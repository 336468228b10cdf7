/*
 * Reads a socket's descriptor under its lock, answering -1 for a null socket.
 */
#include "qx/internal/socket_descriptor.h"

#include "socket_internal.h"

namespace qx_socket_detail {

int descriptor_of(qx_socket* socket)
{
    if (socket == nullptr)
        return -1;
    std::lock_guard guard(socket->lock);
    return socket->fd;
}

} // namespace qx_socket_detail

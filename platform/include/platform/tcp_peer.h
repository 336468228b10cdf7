// The owner of the other end of a local TCP connection, from the kernel's
// TCP socket table (sock_diag), for servers that serve only some users.
#pragma once

#include <sys/types.h>

namespace talvek {

// The uid that owns the socket at the other end of the connected TCP socket
// `fd`, found by an exact lookup of both ends in this network namespace's
// table. False when the peer is not found there (a peer on another machine
// or in another namespace, a connection already gone) or the lookup fails.
bool tcp_peer_uid(int fd, uid_t* uid);

} // namespace talvek

// The owner of the other end of a local TCP connection, from the kernel's
// TCP socket table (sock_diag), for servers that serve only some users.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace talvek {

// The uid that owns the socket at the other end of the connected TCP socket
// `fd`, found by an exact lookup of both ends in this network namespace's
// table. False when the peer is not found there (a peer on another machine
// or in another namespace, a connection already gone) or the lookup fails.
bool tcp_peer_uid(int fd, uid_t* uid);

// Whether a TCP socket of this network namespace whose own end is
// `ipv4`:`port` (host order) is in the established state: a client's end
// stays so while its process keeps the connection. Unknown when the table
// cannot be read.
enum class TcpEndState { Established, Gone, Unknown };
TcpEndState tcp_end_state(std::uint32_t ipv4, std::uint16_t port);

} // namespace talvek

/*
 * Asks the kernel's socket table, over sock_diag netlink, about one end of a TCP connection.
 * tcp_peer_uid takes a connected descriptor, swaps its two ends and looks up that single socket,
 * so it can answer only when the peer's socket is in the same table. tcp_end_state instead dumps
 * the established IPv4 sockets and searches them for a source address and port. Each call opens
 * its own netlink socket and keeps nothing afterwards; trouble is reported as false or Unknown.
 */
#include "platform/tcp_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace talvek {
namespace {

constexpr unsigned TCP_ESTABLISHED_STATE = 1; // TCP_ESTABLISHED of the kernel's TCP states

// Closes the netlink socket on each return path; -1 means that nothing was opened.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Copies an IPv4 or IPv6 socket address into the diag id's fields.
bool fill_end(const sockaddr_storage& address, std::uint8_t family, __be16* port, __be32 words[4])
{
    // An IPv4 address fills only the first of the four words. The rest must be zero, because the
    // reply is later compared over all 16 bytes. The size is written out since `words` is a
    // pointer here.
    std::memset(words, 0, 16);
    if (family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        *port = in.sin_port;
        words[0] = in.sin_addr.s_addr;
        return true;
    }
    if (family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        *port = in6.sin6_port;
        std::memcpy(words, &in6.sin6_addr, 16);
        return true;
    }
    return false;
}

} // namespace

// Writes `*uid` only when it returns true. Ports and addresses stay in network byte order
// throughout, as both getsockname and the diag request use it.
bool tcp_peer_uid(int fd, uid_t* uid)
{
    sockaddr_storage local{}, remote{};
    socklen_t local_size = sizeof local, remote_size = sizeof remote;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0 ||
        local.ss_family != remote.ss_family)
        return false;
    const auto family = static_cast<std::uint8_t>(local.ss_family);

    // The peer's own socket: its source is our peer, its destination us.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    // The length covers header and request together: 16 + 56 = 72 bytes.
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Matches a socket in whatever TCP state, so a peer that is already closing is not filtered
    // out.
    message.request.idiag_states = ~0u;
    // With us at port 80 and the peer at port 5000, the request asks for source 5000 and
    // destination 80. Unswapped, it would find our own socket and give our own uid.
    inet_diag_sockid& id = message.request.id;
    if (!fill_end(remote, family, &id.idiag_sport, id.idiag_src) ||
        !fill_end(local, family, &id.idiag_dport, id.idiag_dst))
        return false;
    // Without a known cookie the kernel matches by addresses and ports alone.
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    Descriptor link;
    link.fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (link.fd < 0)
        return false;
    // The kernel normally answers at once; after one second of silence recv fails and so does the
    // call.
    timeval limit{1, 0};
    setsockopt(link.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(link.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return false;

    alignas(nlmsghdr) char reply[8192];
    ssize_t got = recv(link.fd, reply, sizeof reply, 0);
    if (got <= 0)
        return false;
    int remaining = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return false; // NLMSG_ERROR: not in the table
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The lookup can fall back to a listener on the same port, whose owner need not be the
        // peer's, so both ends must match exactly before the uid is used.
        if (found->idiag_family != family || found->id.idiag_sport != id.idiag_sport ||
            found->id.idiag_dport != id.idiag_dport ||
            std::memcmp(found->id.idiag_src, id.idiag_src, 16) != 0 ||
            std::memcmp(found->id.idiag_dst, id.idiag_dst, 16) != 0)
            return false;
        *uid = found->idiag_uid;
        return true;
    }
    return false;
}

TcpEndState tcp_end_state(std::uint32_t ipv4, std::uint16_t port)
{
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask by state number, so state 1 becomes 1 << 1 = 2.
    message.request.idiag_states = 1u << TCP_ESTABLISHED_STATE;

    Descriptor link;
    link.fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (link.fd < 0)
        return TcpEndState::Unknown;
    timeval limit{1, 0};
    setsockopt(link.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(link.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return TcpEndState::Unknown;

    // The table holds network order, so the wanted values are converted once, before the loop.
    const __be16 wanted_port = htons(port);
    const __be32 wanted_address = htonl(ipv4);
    bool found = false;
    alignas(nlmsghdr) char reply[16384];
    for (;;) { // the dump comes in parts until NLMSG_DONE
        const ssize_t got = recv(link.fd, reply, sizeof reply, 0);
        if (got <= 0)
            return TcpEndState::Unknown;
        int remaining = static_cast<int>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, remaining);
             h = NLMSG_NEXT(h, remaining)) {
            // Only the end mark settles the answer. A match is remembered rather than returned, so
            // an error in a later part still gives Unknown.
            if (h->nlmsg_type == NLMSG_DONE)
                return found ? TcpEndState::Established : TcpEndState::Gone;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return TcpEndState::Unknown;
            const auto* socket_found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (socket_found->idiag_state == TCP_ESTABLISHED_STATE &&
                socket_found->id.idiag_sport == wanted_port &&
                socket_found->id.idiag_src[0] == wanted_address)
                found = true;
        }
    }
}

} // namespace talvek

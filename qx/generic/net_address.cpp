// IPv4 and Ethernet address texts, and host name lookups through the resolver.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "qx/qx_log.h"
#include "qx/qx_net.h"

qx_char* qx_string_from_ipv4(std::uint32_t address, qx_char* buffer)
{
    std::snprintf(buffer, QX_IPV4_STRING_SIZE, "%u.%u.%u.%u", (address >> 24) & 0xFFu,
                  (address >> 16) & 0xFFu, (address >> 8) & 0xFFu, address & 0xFFu);
    return buffer;
}

// Accepts exactly four decimal parts with nothing before, between or after them but the dots. The
// output is written only once the whole text has passed.
qx_result qx_string_to_ipv4(const qx_char* text, std::uint32_t* address)
{
    if (text == nullptr || address == nullptr)
        return qx_error(QX_CODE_GENERIC);
    std::uint32_t value = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.')
                return qx_error(QX_CODE_GENERIC);
            ++p;
        }
        unsigned number = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            // Stopping at the fourth digit keeps number at 999 or less, so it cannot wrap. Leading
            // zeros are read as decimal: "010" is 10.
            if (++digits > 3)
                return qx_error(QX_CODE_GENERIC);
            number = number * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        }
        if (digits == 0 || number > 255)
            return qx_error(QX_CODE_GENERIC);
        value = (value << 8) | number;
    }
    if (*p != '\0')
        return qx_error(QX_CODE_GENERIC);
    *address = value;
    return qx_success();
}

qx_result qx_string_hoststr_to_ipv4(const qx_char* text, std::uint32_t* address)
{
    if (text == nullptr || address == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (*text >= '0' && *text <= '9') {
        qx_result r = qx_string_to_ipv4(text, address);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
                   "\"%s\" cannot be interpreted as IP address in a.b.c.d form. Result is %_r (%_z)", text,
                   &r, &r);
            return qx_error(QX_CODE_IP_ADDRESS_HOSTNAME);
        }
        return qx_success(QX_CODE_IP_ADDRESS_HOSTNAME);
    }

    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Fixing the socket type avoids getting the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(text, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot resolve \"%s\". h_errno contains %u", text,
               static_cast<unsigned>(rc));
        if (found != nullptr)
            freeaddrinfo(found);
        return qx_error(QX_CODE_DNS_HOSTNAME);
    }
    qx_result result = qx_error(QX_CODE_DNS_HOSTNAME);
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in sin;
            // The copy reads the address without relying on the alignment of ai_addr.
            std::memcpy(&sin, ai->ai_addr, sizeof sin);
            *address = ntohl(sin.sin_addr.s_addr);
            result = qx_success(QX_CODE_DNS_HOSTNAME);
            break;
        }
    }
    freeaddrinfo(found);
    return result;
}

// Reverse lookup; name is written only on success.
qx_result qx_string_resolve_ipv4(std::uint32_t address, qx_char* name, std::size_t name_size)
{
    if (name == nullptr || name_size == 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(address);
    char host[NI_MAXHOST];
    // NI_NAMEREQD turns an address without a name into a failure; otherwise the numeric text would
    // come back as the host.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return qx_error(QX_CODE_DNS_HOSTNAME);
    const std::size_t length = std::strlen(host);
    // The terminator counts too: a name of 9 characters needs name_size 10.
    if (length + 1 > name_size)
        return qx_error(QX_CODE_BUFFER_TOO_SMALL);
    std::memcpy(name, host, length + 1);
    return qx_success(QX_CODE_DNS_HOSTNAME);
}

qx_char* qx_string_from_ethaddr(const std::uint8_t address[6], qx_char* buffer)
{
    std::snprintf(buffer, QX_ETHADDR_STRING_SIZE, "%02X:%02X:%02X:%02X:%02X:%02X", address[0], address[1],
                  address[2], address[3], address[4], address[5]);
    return buffer;
}

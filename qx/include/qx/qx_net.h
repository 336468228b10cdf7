// IPv4 addresses, host names, Ethernet addresses and the machine's network
// interfaces. An IPv4 address is an unsigned 32-bit number in host order:
// the first number of the dotted form is the top byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qx/qx_result.h"
#include "qx/qx_types.h"

inline constexpr std::size_t QX_IPV4_STRING_SIZE = 16;    // "255.255.255.255" and the terminator
inline constexpr std::size_t QX_ETHADDR_STRING_SIZE = 18; // "XX:XX:XX:XX:XX:XX" and the terminator
inline constexpr std::size_t QX_HOSTNAME_SIZE = 1026;     // the longest host name and the terminator

// "%u.%u.%u.%u", top byte first, into a buffer of 16 bytes; returns the buffer.
qx_char* qx_string_from_ipv4(std::uint32_t address, qx_char* buffer);
// Strict dotted form: four parts of 1 to 3 decimal digits (leading zeroes
// allowed, each at most 255) joined by single dots. Failure QX_CODE_GENERIC.
qx_result qx_string_to_ipv4(const qx_char* text, std::uint32_t* address);
// A text starting with a digit is the dotted form: success QX_CODE_IP_ADDRESS_HOSTNAME, or failure
// QX_CODE_IP_ADDRESS_HOSTNAME. Anything else is resolved as a host name (first IPv4 address): success
// QX_CODE_DNS_HOSTNAME, or failure QX_CODE_DNS_HOSTNAME.
qx_result qx_string_hoststr_to_ipv4(const qx_char* text, std::uint32_t* address);
// Reverse lookup: success QX_CODE_DNS_HOSTNAME with the host name in `name` (of `name_size`
// bytes); failure 27 when the lookup fails, failure 33 when the name does not
// fit (nothing is written past the buffer).
qx_result qx_string_resolve_ipv4(std::uint32_t address, qx_char* name, std::size_t name_size);
// "%02X:%02X:%02X:%02X:%02X:%02X" into a buffer of 18 bytes; returns the buffer.
qx_char* qx_string_from_ethaddr(const std::uint8_t address[6], qx_char* buffer);

// Which items of a NetworkInterface are valid (flags), or wanted (request mask).
enum : std::uint8_t {
    QX_NETIF_IPV4 = 0x01,
    QX_NETIF_NETMASK = 0x02,
    QX_NETIF_ETHADDR = 0x04,
    QX_NETIF_NAME = 0x08,
    QX_NETIF_INDEX = 0x10,
};

struct NetworkInterface {
    NetworkInterface* next;
    NetworkInterface* prev;
    std::uint8_t flags;
    std::uint32_t ipv4;    // host order
    std::uint32_t netmask; // host order
    std::uint8_t ethaddr[6];
    qx_char name[QX_HOSTNAME_SIZE];
    std::uint32_t index;
};

// The caller's list head; empty when both links are null.
struct NetworkInterfaceList {
    NetworkInterface* first;
    NetworkInterface* last;
};

// Fills the empty list (else failure QX_CODE_INVALID_ARGUMENT) with the interfaces and their IPv4
// addresses as `request_mask` asks: one entry per interface when a name,
// index or Ethernet address is wanted, and one more entry per further IPv4
// address. `count` (may be null) receives the number of entries. A failed
// listing leaves the list empty.
qx_result qx_GetInterfacesList(std::uint32_t request_mask, qx_bool skip_loopback, NetworkInterfaceList* list,
                               std::uint32_t* count);
// Frees every entry and empties the head.
void qx_FreeInterfacesList(NetworkInterfaceList* list);
// The IPv4 address of the first non-loopback entry that has one; failure QX_CODE_NO_USABLE_ADDRESS
// when there is none.
qx_result qx_GetFirstIPv4(std::uint32_t* address);

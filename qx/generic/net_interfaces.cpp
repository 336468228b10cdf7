// The machine's network interfaces and their IPv4 addresses, from
// getifaddrs: link entries (AF_PACKET) give names, indexes and Ethernet
// addresses; address entries (AF_INET) give addresses and masks. Each
// interface is followed by its addresses, as the list promises: one entry per
// interface, and one more per further address.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_net.h"

namespace {

// Builds a doubly linked list of interface entries out of one getifaddrs table.
// qx_GetInterfacesList walks the link entries, lets fill_link describe each one, and scans the
// table again for the IPv4 entries of that interface, which add_address stores or puts in a clone.
// A second pass picks up addresses that have no link entry. Builder appends to the caller's list
// and keeps the count and the failure; after a failure the partial list is freed. The caller
// releases a finished list with qx_FreeInterfacesList, as qx_GetFirstIPv4 does.
#define NETLOG(...) QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, __VA_ARGS__)

// The link group decides whether an interface gets an entry before its addresses are looked at;
// the address group decides whether they are looked at. With address bits alone, an interface
// without addresses yields no entry.
constexpr std::uint32_t kLinkItems = QX_NETIF_NAME | QX_NETIF_INDEX | QX_NETIF_ETHADDR;
constexpr std::uint32_t kAddressItems = QX_NETIF_IPV4 | QX_NETIF_NETMASK;

// The interface an address entry belongs to: its name, or an alias label
// "eth0:1" of it.
bool same_interface(std::string_view link, std::string_view address_name)
{
    if (address_name == link)
        return true;
    // The size test comes first so that the index link.size() is valid. The colon keeps "eth01"
    // from matching "eth0", while "eth0:1" does match.
    return address_name.size() > link.size() && address_name.substr(0, link.size()) == link &&
           address_name[link.size()] == ':';
}

std::uint32_t ipv4_of(const sockaddr* sa)
{
    if (sa == nullptr || sa->sa_family != AF_INET)
        return 0;
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    return ntohl(sin.sin_addr.s_addr);
}

// Appends entries to a list that it does not own, so they outlive the builder. After append
// returns null, failure() holds the reason.
class Builder {
  public:
    Builder(NetworkInterfaceList* list) : list_(list) {}

    // A new entry at the end of the list, a copy of `model` when given.
    NetworkInterface* append(const NetworkInterface* model)
    {
        void* memory = nullptr;
        // The memory is raw and filled by memcpy or memset, so NetworkInterface must stay a plain
        // structure. qx_FreeInterfacesList gives it back with the matching qx_memory_deallocate.
        qx_result r = qx_memory_allocate(&memory, sizeof(NetworkInterface));
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
                   "Cannot allocate memory for NetworkInterface structure. Result is %_r (%_z)", &r, &r);
            failure_ = r;
            return nullptr;
        }
        auto* entry = static_cast<NetworkInterface*>(memory);
        if (model != nullptr)
            std::memcpy(entry, model, sizeof *entry);
        else
            std::memset(entry, 0, sizeof *entry);
        // A copied model brings its own links along, so both must be set anew before the entry
        // joins the list.
        entry->next = nullptr;
        entry->prev = list_->last;
        if (list_->last != nullptr)
            list_->last->next = entry;
        else
            list_->first = entry;
        list_->last = entry;
        ++count_;
        return entry;
    }

    qx_result failure() const { return failure_; }
    std::uint32_t count() const { return count_; }

  private:
    NetworkInterfaceList* list_;
    qx_result failure_ = qx_success();
    std::uint32_t count_ = 0;
};

// The link must have passed is_link, since its ifa_addr is read as a sockaddr_ll. The entry must
// be zero-filled: the name copy stops one byte short and relies on that last zero as terminator.
void fill_link(NetworkInterface* entry, const ifaddrs* link, std::uint32_t mask)
{
    if (mask & QX_NETIF_NAME) {
        std::strncpy(entry->name, link->ifa_name, sizeof entry->name - 1);
        entry->flags |= QX_NETIF_NAME;
        NETLOG("Interface name: %s", entry->name);
    }
    sockaddr_ll sll;
    std::memcpy(&sll, link->ifa_addr, sizeof sll);
    NETLOG("Interface type: 0x%x", static_cast<unsigned>(sll.sll_hatype));
    if (mask & QX_NETIF_INDEX) {
        entry->index = static_cast<std::uint32_t>(sll.sll_ifindex);
        entry->flags |= QX_NETIF_INDEX;
        NETLOG("Interface index: %u", entry->index);
    }
    // Other hardware types, such as loopback, leave the flag clear, which tells the reader that
    // ethaddr holds nothing.
    if ((mask & QX_NETIF_ETHADDR) && sll.sll_hatype == ARPHRD_ETHER && sll.sll_halen == 6) {
        std::memcpy(entry->ethaddr, sll.sll_addr, 6);
        entry->flags |= QX_NETIF_ETHADDR;
        NETLOG("Interface with ethernet address");
    }
}

// One address entry of the current interface; `current` is the entry that
// addresses go into (null when the interface has none yet).
bool add_address(Builder& builder, NetworkInterface*& current, const ifaddrs* address, std::uint32_t mask)
{
    if (current != nullptr && (current->flags & kAddressItems) != 0) {
        NETLOG("Cloning interface");
        NetworkInterface* clone = builder.append(current);
        if (clone == nullptr)
            return false;
        // The clone must lose the first address and mask, because a value that reads as zero below
        // would not overwrite them.
        clone->ipv4 = 0;
        clone->netmask = 0;
        clone->flags &= static_cast<std::uint8_t>(~kAddressItems);
        current = clone;
    } else if (current == nullptr) {
        // No entry exists yet when no link item was requested or the interface has no link entry.
        // The new one carries address data only.
        current = builder.append(nullptr);
        if (current == nullptr)
            return false;
    }
    if (mask & QX_NETIF_IPV4) {
        NETLOG("Getting IPv4 address...");
        if (std::uint32_t a = ipv4_of(address->ifa_addr); a != 0) {
            current->ipv4 = a;
            current->flags |= QX_NETIF_IPV4;
        }
    }
    if (mask & QX_NETIF_NETMASK) {
        NETLOG("Getting IPv4 netmask...");
        if (std::uint32_t m = ipv4_of(address->ifa_netmask); m != 0) {
            current->netmask = m;
            current->flags |= QX_NETIF_NETMASK;
        }
    }
    return true;
}

bool is_link(const ifaddrs* ifa)
{
    return ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_PACKET;
}
bool is_ipv4(const ifaddrs* ifa)
{
    return ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET;
}

// Keeps the second pass from reporting an address twice. Links of skipped loopback interfaces
// count as well, so their addresses do not come back there.
bool has_link(const ifaddrs* table, const ifaddrs* address)
{
    for (const ifaddrs* link = table; link != nullptr; link = link->ifa_next)
        if (is_link(link) && same_interface(link->ifa_name, address->ifa_name))
            return true;
    return false;
}

} // namespace

qx_result qx_GetInterfacesList(std::uint32_t request_mask, qx_bool skip_loopback, NetworkInterfaceList* list,
                               std::uint32_t* count)
{
    // The list must start empty, because a failure frees everything in it.
    if (list == nullptr || list->first != nullptr || list->last != nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    NETLOG("Mask wanted: 0x%08X", request_mask);
    NETLOG(skip_loopback ? "Skip loopback interface" : "Don't skip loopback interface");

    ifaddrs* table = nullptr;
    if (getifaddrs(&table) != 0) {
        // errno is saved before the log call, which could change it.
        const int e = errno;
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot get interface table.");
        return qx_errno_failure(e);
    }

    Builder builder(list);
    bool ok = true;
    for (const ifaddrs* link = table; ok && link != nullptr; link = link->ifa_next) {
        if (!is_link(link)) {
            continue;
        }
        NETLOG("-------> Interface table entry with type 0x%02X", static_cast<unsigned>(AF_PACKET));
        const bool skipped = skip_loopback && (link->ifa_flags & IFF_LOOPBACK) != 0;
        if (skipped)
            NETLOG("loopback interface detected and marked for skip");
        // Starting from null for each link keeps addresses out of the previous interface's entry.
        NetworkInterface* current = nullptr;
        if (!skipped && (request_mask & kLinkItems) != 0) {
            current = builder.append(nullptr);
            if (current == nullptr) {
                ok = false;
                break;
            }
            fill_link(current, link, request_mask);
        }
        // The scan starts at the head of the table because an interface's addresses need not stand
        // next to its link entry; this is what groups them in the list.
        for (const ifaddrs* a = table; ok && a != nullptr; a = a->ifa_next) {
            if (!is_ipv4(a) || !same_interface(link->ifa_name, a->ifa_name))
                continue;
            if (skipped) {
                NETLOG("Skipping entry of skipped interface");
                continue;
            }
            if ((request_mask & kAddressItems) == 0) {
                NETLOG("Skipping entry because neighter IPv4 address or mask are requested");
                continue;
            }
            ok = add_address(builder, current, a, request_mask);
        }
    }
    // Addresses whose interface has no link entry get entries of their own.
    for (const ifaddrs* a = table; ok && a != nullptr; a = a->ifa_next) {
        if (!is_ipv4(a) || (request_mask & kAddressItems) == 0)
            continue;
        if (has_link(table, a) || (skip_loopback && (a->ifa_flags & IFF_LOOPBACK) != 0))
            continue;
        // Each of these addresses starts from null, so two of them on one interface give two
        // separate entries.
        NetworkInterface* current = nullptr;
        ok = add_address(builder, current, a, request_mask);
    }
    // The entries hold copies of names and addresses, so nothing in the list points into the
    // table.
    freeifaddrs(table);

    if (!ok) {
        // Leaves the list empty again; the failure code is kept in the builder, not in the list.
        qx_FreeInterfacesList(list);
        return builder.failure();
    }
    if (count != nullptr)
        *count = builder.count();
    return qx_success();
}

// Accepts null, and resets both ends so that a second call finds nothing to free.
void qx_FreeInterfacesList(NetworkInterfaceList* list)
{
    if (list == nullptr)
        return;
    for (NetworkInterface* e = list->first; e != nullptr;) {
        // The link is read before its entry is released.
        NetworkInterface* next = e->next;
        qx_memory_deallocate(e);
        e = next;
    }
    list->first = nullptr;
    list->last = nullptr;
}

// Gives the first non-loopback address in list order. The output stays untouched on failure.
qx_result qx_GetFirstIPv4(std::uint32_t* address)
{
    NetworkInterfaceList list{};
    qx_result r = qx_GetInterfacesList(QX_NETIF_IPV4, 1, &list, nullptr);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "GetInterfacesList() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    r = qx_error(QX_CODE_NO_USABLE_ADDRESS); // "Not usable IPs found"
    for (const NetworkInterface* e = list.first; e != nullptr; e = e->next) {
        // The flag is tested because an entry whose address read as zero is still in the list.
        if (e->flags & QX_NETIF_IPV4) {
            *address = e->ipv4;
            r = qx_success();
            break;
        }
    }
    qx_FreeInterfacesList(&list);
    return r;
}

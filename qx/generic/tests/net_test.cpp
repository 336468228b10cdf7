/*
 * Checks the conversions between addresses and text, the host lookups in both directions and the
 * listing of network interfaces. Conversions are compared with fixed values, while the listing is
 * compared with what the kernel reports under /sys/class/net. Tests that need a known set of
 * addresses run in a forked child with its own network namespace, which sends its findings back as
 * one string through a pipe, and the parent does the asserting. Each list that is filled must
 * start from an empty head and be freed by its caller.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qx/qx_net.h"

namespace {

TEST(NetAddress, DottedFormIsStrict)
{
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t value;
    };
    // Values carry the first number in the highest byte. Leading zeros do not mean octal, so 010
    // is 10, but a part may have at most three digits, which rules out 0001.
    const Case cases[] = {
        {"192.168.0.1", true, 0xC0A80001},
        {"010.0.0.1", true, 0x0A000001},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"192.168.0.256", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1..2.3", false, 0},
        {"1.2.3.4x", false, 0},
        {"0001.2.3.4", false, 0},
        {"", false, 0},
        {" 1.2.3.4", false, 0},
        {"1.2.3.", false, 0},
        {"-1.2.3.4", false, 0},
    };
    for (const Case& c : cases) {
        // A recognisable starting value shows that a refused text leaves the output untouched.
        std::uint32_t a = 0x12345678;
        const qx_result r = qx_string_to_ipv4(c.text, &a);
        if (c.ok) {
            EXPECT_FALSE(qx_failed(r)) << c.text;
            EXPECT_EQ(a, c.value) << c.text;
        } else {
            EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_GENERIC)) << c.text;
            EXPECT_EQ(a, 0x12345678u) << c.text;
        }
    }
    char text[QX_IPV4_STRING_SIZE];
    EXPECT_STREQ(qx_string_from_ipv4(0xC0A80001, text), "192.168.0.1");
    EXPECT_STREQ(qx_string_from_ipv4(0xFFFFFFFF, text), "255.255.255.255");

    const std::uint8_t mac[6] = {0x00, 0x1b, 0x63, 0xAB, 0xcd, 0xEF};
    char mac_text[QX_ETHADDR_STRING_SIZE];
    EXPECT_STREQ(qx_string_from_ethaddr(mac, mac_text), "00:1B:63:AB:CD:EF");
}

TEST(NetAddress, HostTextsAnswerWhichKindTheyWere)
{
    std::uint32_t a = 0;
    qx_result r = qx_string_hoststr_to_ipv4("10.0.0.1", &a);
    EXPECT_FALSE(qx_failed(r));
    EXPECT_TRUE(qx_is_code(r, QX_CODE_IP_ADDRESS_HOSTNAME));
    EXPECT_EQ(a, 0x0A000001u);

    // Text that looks like an address but is malformed is reported as a bad address and not tried
    // as a host name.
    r = qx_string_hoststr_to_ipv4("10.0.0.x", &a);
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_IP_ADDRESS_HOSTNAME));

    r = qx_string_hoststr_to_ipv4("localhost", &a);
    EXPECT_FALSE(qx_failed(r));
    EXPECT_TRUE(qx_is_code(r, QX_CODE_DNS_HOSTNAME));
    EXPECT_EQ(a, 0x7F000001u);

    // The top-level name invalid is reserved and never resolves, so this failure does not depend
    // on the network.
    r = qx_string_hoststr_to_ipv4("no-such-host.invalid", &a);
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_DNS_HOSTNAME));
}

TEST(NetAddress, ReverseLookupNeverOverflowsTheCallersBuffer)
{
    char name[QX_HOSTNAME_SIZE];
    qx_result r = qx_string_resolve_ipv4(0x7F000001, name, sizeof name);
    ASSERT_FALSE(qx_failed(r));
    EXPECT_TRUE(qx_is_code(r, QX_CODE_DNS_HOSTNAME));
    // The name must be longer than 3 characters, or the 3-byte buffer below would not be certain
    // to be too small.
    ASSERT_GT(std::strlen(name), 3u);

    char small[8];
    std::memset(small, '#', sizeof small);
    // Only 3 of the 8 bytes are offered. The marks in bytes 3 to 7 reveal a write past the stated
    // size.
    r = qx_string_resolve_ipv4(0x7F000001, small, 3);
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_BUFFER_TOO_SMALL));
    for (std::size_t i = 3; i < sizeof small; ++i)
        EXPECT_EQ(small[i], '#');
}

// Gives an empty string when the file cannot be opened, so the comparison fails instead of the
// program.
std::string read_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The pointers refer to the list's own entries and are valid only until the list is freed.
std::vector<const NetworkInterface*> entries_of(const NetworkInterfaceList& list)
{
    std::vector<const NetworkInterface*> out;
    for (const NetworkInterface* e = list.first; e != nullptr; e = e->next)
        out.push_back(e);
    return out;
}

// The list agrees with what the kernel shows in /sys/class/net.
TEST(NetInterfaces, LinksMatchTheKernelsInterfaces)
{
    NetworkInterfaceList list{};
    std::uint32_t count = 0;
    ASSERT_FALSE(
        qx_failed(qx_GetInterfacesList(QX_NETIF_NAME | QX_NETIF_INDEX | QX_NETIF_ETHADDR, 0, &list, &count)));
    const auto entries = entries_of(list);
    EXPECT_EQ(entries.size(), count);
    ASSERT_GT(count, 0u);
    for (const NetworkInterface* e : entries) {
        ASSERT_TRUE(e->flags & QX_NETIF_NAME);
        ASSERT_TRUE(e->flags & QX_NETIF_INDEX);
        // Fields that were not requested must not be flagged as filled in.
        EXPECT_FALSE(e->flags & (QX_NETIF_IPV4 | QX_NETIF_NETMASK));
        const std::string sys = std::string("/sys/class/net/") + e->name;
        EXPECT_EQ(read_line(sys + "/ifindex"), std::to_string(e->index)) << e->name;
        // The hardware address is compared only where the entry says it has one, since the flag
        // and not the request tells whether the field is filled.
        if (e->flags & QX_NETIF_ETHADDR) {
            char mac[QX_ETHADDR_STRING_SIZE];
            std::string expected = read_line(sys + "/address");
            // The kernel prints the address in lower case, while the conversion writes upper case.
            for (char& c : expected)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(qx_string_from_ethaddr(e->ethaddr, mac), expected) << e->name;
        }
    }
    // The head must be empty on entry.
    NetworkInterfaceList again = list;
    const qx_result r = qx_GetInterfacesList(QX_NETIF_NAME, 0, &again, nullptr);
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_INVALID_ARGUMENT));
    qx_FreeInterfacesList(&list);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
}

// Runs `body` in a child process inside a network namespace of its own and
// returns what it printed ("SKIP" when no namespace could be made).
std::string in_new_netns(const std::function<std::string()>& body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "SKIP";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // unshare affects only the child, so the test process keeps its own network. It fails
        // without sufficient rights, which turns into a skipped test.
        std::string out = unshare(CLONE_NEWNET) == 0 ? body() : "SKIP";
        (void)!write(fds[1], out.data(), out.size());
        // Leaves without running the exit handlers and stream flushes inherited from the test
        // process.
        _exit(0);
    }
    // The parent must close its copy of the write end, or the read loop below would never see the
    // end of the data.
    close(fds[1]);
    std::string out;
    char buffer[512];
    // Reads to the end before waiting for the child; waiting first could block both sides once the
    // output filled the pipe.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

// Turns a listing into one comparable string: the count, then name, address and mask per entry,
// with "-" for each field whose flag is missing. An entry with only a name reads "[lo -/-]".
std::string describe(std::uint32_t mask, qx_bool skip_loopback)
{
    NetworkInterfaceList list{};
    std::uint32_t count = 0;
    const qx_result r = qx_GetInterfacesList(mask, skip_loopback, &list, &count);
    if (qx_failed(r))
        return "failed";
    std::ostringstream out;
    out << count << ":";
    for (const NetworkInterface* e = list.first; e != nullptr; e = e->next) {
        // Two buffers are needed because both texts are used in the same output expression.
        char a[QX_IPV4_STRING_SIZE], m[QX_IPV4_STRING_SIZE];
        out << " [" << ((e->flags & QX_NETIF_NAME) ? e->name : "-") << " "
            << ((e->flags & QX_NETIF_IPV4) ? qx_string_from_ipv4(e->ipv4, a) : "-") << "/"
            << ((e->flags & QX_NETIF_NETMASK) ? qx_string_from_ipv4(e->netmask, m) : "-") << "]";
    }
    qx_FreeInterfacesList(&list);
    return out.str();
}

// With a null address it brings the interface up and ignores request; otherwise it applies request
// with the given address. Any failure gives false, which the caller turns into a skip.
bool interface_ioctl(unsigned long request, const char* name, const char* address)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    bool ok;
    if (address == nullptr) {
        // The current flags are read first so that setting them back adds IFF_UP without clearing
        // others.
        ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    } else {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, address, &sin.sin_addr);
        // In ifreq the address and the netmask share the same storage, so this one copy serves
        // both SIOCSIFADDR and SIOCSIFNETMASK.
        std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
        ok = ioctl(s, request, &ifr) == 0;
    }
    close(s);
    return ok;
}

TEST(NetInterfaces, LoopbackOnlyMachineHasNoUsableAddress)
{
    // A new namespace holds only a loopback interface that is down and has no address, so no first
    // address exists and the listing without loopback is empty. The "19" is just the text sent for
    // the expected code.
    const std::string out = in_new_netns([] {
        std::uint32_t a = 0;
        const qx_result r = qx_GetFirstIPv4(&a);
        return std::string(qx_failed(r) && qx_is_code(r, QX_CODE_NO_USABLE_ADDRESS) ? "19" : "other") + " " +
               describe(QX_NETIF_IPV4, 1);
    });
    if (out == "SKIP")
        GTEST_SKIP() << "no network namespace";
    EXPECT_EQ(out, "19 0:");
}

TEST(NetInterfaces, OneEntryPerAddressOfAnInterface)
{
    const std::string out = in_new_netns([] {
        // lo comes up with 127.0.0.1/8; a second address carries the label lo:1.
        if (!interface_ioctl(0, "lo", nullptr) || !interface_ioctl(SIOCSIFADDR, "lo:1", "10.1.2.3") ||
            !interface_ioctl(SIOCSIFNETMASK, "lo:1", "255.255.0.0"))
            return std::string("SKIP");
        return describe(QX_NETIF_NAME | QX_NETIF_IPV4 | QX_NETIF_NETMASK, 0) + " | " +
               describe(QX_NETIF_IPV4, 0) + " | " + describe(QX_NETIF_NAME, 0) + " | " +
               describe(QX_NETIF_NAME | QX_NETIF_IPV4, 1);
    });
    if (out == "SKIP")
        GTEST_SKIP() << "no network namespace with configurable loopback";
    // Two addresses give two entries under the plain name lo, even when the name is not requested.
    // Asking for the name alone gives one entry for the interface, and skipping loopback removes
    // both addresses.
    EXPECT_EQ(out, "2: [lo 127.0.0.1/255.0.0.0] [lo 10.1.2.3/255.255.0.0]"
                   " | 2: [- 127.0.0.1/-] [- 10.1.2.3/-]"
                   " | 1: [lo -/-]"
                   " | 0:");
}

} // namespace

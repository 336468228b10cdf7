// The 16-byte machine identity that scrambles stored credentials.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths.h"
#include "qx/qx_file.h"
#include "qx/qx_log.h"
#include "vplib/vp_stored_credentials.h"

namespace {

// Builds the 16 bytes that scrambling mixes into stored records, so the same machine must yield
// the same bytes each time or records written earlier no longer decode. GetUnique clears the
// buffer, asks the firmware option which source to use, and tries the machine-id text first unless
// the option is on. The Ethernet address is the fallback, and if no usable interface turns up
// those bytes stay zero.
constexpr const char kAlternativeSerialKey[] = "VordaAltSerLogic";

// A file shorter than `most` sets the stream's fail bit, so the length then comes from gcount(); a
// file that can't be opened gives an empty text.
std::string read_first(const std::string& path, std::size_t most)
{
    std::ifstream in(path, std::ios::binary);
    std::string text(most, '\0');
    in.read(text.data(), static_cast<std::streamsize>(most));
    text.resize(in ? most : static_cast<std::size_t>(in.gcount()));
    return text;
}

bool alternative_serial_logic_requested()
{
    const qx_result r = qx_is_nvram_entry_present(kAlternativeSerialKey);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "VORDA_GetNvramValue failed for key '%s'. Result is %_r (%_z)",
               kAlternativeSerialKey, &r, &r);
        return false;
    }
    const bool enabled = qx_is_code(r, QX_CODE_YES);
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG,
           enabled ? "Alternative serial logic is enabled." : "Alternative serial logic is disabled.");
    return enabled;
}

// Bytes 4-15: the machine's serial text, its first three bytes and then the
// non-zero ones among bytes 3-21, 11 at most. False when there is none.
bool serial_form(std::uint8_t unique[16])
{
    std::memset(unique + 4, 0, 12);
    const std::string path = talvek::root_prefix() + "/etc/machine-id";
    if (!std::filesystem::is_regular_file(path)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "VORDA_GetMacSerialNumber : IOServiceGetMatchingService ( iokitPort, IOServiceMatching ( "
               "\"%s\" ) "
               ")returned NULL\n",
               path.c_str());
        return false;
    }
    const std::string serial = read_first(path, 50);
    std::size_t taken = 0;
    // Byte 15 stays zero because at most 11 bytes go in from byte 4. A text without zero bytes
    // gives its first 11 characters: "0123456789abcdef" fills bytes 4-14 with "0123456789a".
    for (std::size_t i = 0; i < serial.size() && i < 22 && taken < 11; ++i)
        if (i < 3 || serial[i] != '\0')
            unique[4 + taken++] = static_cast<std::uint8_t>(serial[i]);
    return true;
}

// The primary Ethernet interface: the lowest interface index that has a device.
void primary_mac_address(std::uint8_t mac[6])
{
    std::memset(mac, 0, 6);
    namespace fs = std::filesystem;
    std::error_code error;
    long best = -1;
    for (const fs::directory_entry& entry : fs::directory_iterator("/sys/class/net", error)) {
        if (!fs::exists(entry.path() / "device", error))
            continue;
        long index = -1;
        unsigned v[6];
        if (std::sscanf(read_first((entry.path() / "ifindex").string(), 32).c_str(), "%ld", &index) != 1 ||
            (best >= 0 && index >= best))
            continue;
        if (std::sscanf(read_first((entry.path() / "address").string(), 32).c_str(), "%x:%x:%x:%x:%x:%x",
                        &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
            continue;
        // Set only once the address has parsed, so an interface without a readable address can't
        // shut out a later one. Indexes met in the order 3, 2, 5 end with 2.
        best = index;
        for (int i = 0; i < 6; ++i)
            mac[i] = static_cast<std::uint8_t>(v[i]);
    }
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Primary MAC address is %02X:%02X:%02X:%02X:%02X:%02X:\n", mac[0],
           mac[1], mac[2], mac[3], mac[4], mac[5]);
}

} // namespace

void GetUnique(std::uint8_t unique[16])
{
    std::memset(unique, 0, 16);
    if (!alternative_serial_logic_requested() && serial_form(unique))
        return;
    // Address 02:11:22:33:44:55 lands in bytes 10-15 and is then copied to bytes 4-9.
    primary_mac_address(unique + 10);
    std::memcpy(unique + 4, unique + 10, 6);
}

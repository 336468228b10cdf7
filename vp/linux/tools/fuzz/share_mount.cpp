// The share-mount request from a local client: any 1546 bytes either name an
// unterminated field or decode to texts that encode back to the same fields;
// the share URL inside is read or refused, and what is read makes a safe
// folder name, a mount type we know and a port of digits.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_runtime.h"
#include "tools/share_mount_protocol.h"
#include "tools/share_url.h"

namespace {

namespace tools = talvek::tools;

void check_url(std::string_view url)
{
    (void)tools::share_url_for_log(url);
    tools::ShareTarget target;
    if (tools::parse_share_url(url, &target) != tools::ShareUrlVerdict::Ok)
        return;
    talvek::testing::fuzz_check(target.type == "cifs" || target.type == "nfs");
    talvek::testing::fuzz_check(!target.name.empty() && target.name.front() != '.' &&
                                target.name.find('/') == std::string::npos);
    talvek::testing::fuzz_check(target.port.find_first_not_of("0123456789") == std::string::npos);
    talvek::testing::fuzz_check(tools::is_valid_utf8(target.source));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::array<std::uint8_t, tools::kShareMountRequestSize> request{};
    std::memcpy(request.data(), data, std::min(size, request.size()));
    tools::ShareMountRequest decoded;
    if (tools::decode_share_mount_request(request, &decoded) == tools::ShareMountField::None) {
        std::array<std::uint8_t, tools::kShareMountRequestSize> again{};
        talvek::testing::fuzz_check(tools::encode_share_mount_request(decoded, again));
        tools::ShareMountRequest back;
        talvek::testing::fuzz_check(tools::decode_share_mount_request(again, &back) ==
                                    tools::ShareMountField::None);
        talvek::testing::fuzz_check(back.share == decoded.share && back.user == decoded.user &&
                                    back.password == decoded.password && back.uid == decoded.uid &&
                                    back.gid == decoded.gid && back.hide == decoded.hide);
        check_url(decoded.share);
    }
    // The same bytes as a URL of their own, and as a folder name.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_url(text);
    const std::string folder = tools::safe_folder_name(text);
    talvek::testing::fuzz_check(!folder.empty() && folder.front() != '.' &&
                                folder.find('/') == std::string::npos);
    return 0;
}

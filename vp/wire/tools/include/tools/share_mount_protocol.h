// The share-mount daemon's request and reply: fixed layouts, little-endian
// numbers, texts NUL-terminated within their fields.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace talvek::tools {

inline constexpr std::size_t kShareMountRequestSize = 1546;
inline constexpr std::size_t kShareFieldOffset = 0;
inline constexpr std::size_t kShareFieldSize = 1024;
inline constexpr std::size_t kUserFieldOffset = 1024;
inline constexpr std::size_t kUserFieldSize = 255;
inline constexpr std::size_t kPasswordFieldOffset = 1279;
inline constexpr std::size_t kPasswordFieldSize = 255;
inline constexpr std::size_t kUidOffset = 1534;
inline constexpr std::size_t kGidOffset = 1538;
inline constexpr std::size_t kHideOffset = 1542;
static_assert(kHideOffset + 4 == kShareMountRequestSize);
static_assert(kPasswordFieldOffset + kPasswordFieldSize == kUidOffset);

inline constexpr std::size_t kShareMountReplySize = 6;

// How long a caller waits for the whole exchange: the daemon's connection
// process answers (or ends) within its alarm, which stays below this.
inline constexpr std::chrono::seconds kShareMountAnswerDeadline{130};

// Reply statuses of the daemon's own.
inline constexpr std::int32_t kShareMountInvalidRequest = -3221;
// The server refused the user name or password.
inline constexpr std::int32_t kShareMountAuthenticationFailed = -5023;

struct ShareMountRequest {
    std::string_view share;
    std::string_view user;
    std::string_view password;
    std::int32_t uid = 0;
    std::int32_t gid = 0;
    std::int32_t hide = 0;
};

struct ShareMountReply {
    std::int32_t status = 0;
    std::int16_t reference = 0;
};

// Fills all 1546 bytes; false (and the bytes zeroed) when a text does not
// fit its field with its NUL or holds a NUL itself.
bool encode_share_mount_request(const ShareMountRequest& request,
                                std::span<std::uint8_t, kShareMountRequestSize> out);

// The first text field without a NUL inside it, or None; `out` views the
// bytes of `in` and is filled only when every text is terminated.
enum class ShareMountField { None, Share, User, Password };
ShareMountField decode_share_mount_request(std::span<const std::uint8_t, kShareMountRequestSize> in,
                                           ShareMountRequest* out);

void encode_share_mount_reply(const ShareMountReply& reply,
                              std::span<std::uint8_t, kShareMountReplySize> out);
ShareMountReply decode_share_mount_reply(std::span<const std::uint8_t, kShareMountReplySize> in);

} // namespace talvek::tools

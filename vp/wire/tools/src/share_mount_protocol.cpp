/*
 * Converts share mount requests and replies to and from fixed-size byte buffers. Text sits in
 * fixed fields ended by a NUL, and numbers are written at set offsets. Encoding refuses text that
 * would not come back whole, and decoding names the first text field without a terminator.
 */
#include "tools/share_mount_protocol.h"

#include <algorithm>
#include <cstring>

#include "qx/qx_le.h"

namespace talvek::tools {

namespace {

bool put_text(std::string_view text, std::uint8_t* field, std::size_t size)
{
    // Equal length is refused too, because one byte must remain for the NUL: a 4-byte field holds
    // at most 3. An inner NUL would cut the text short on decoding. The terminator itself comes
    // from the caller having zeroed the buffer.
    if (text.size() >= size || text.find('\0') != std::string_view::npos)
        return false;
    std::memcpy(field, text.data(), text.size());
    return true;
}

// The text before the field's first NUL, or false when there is none.
bool get_text(const std::uint8_t* field, std::size_t size, std::string_view* text)
{
    const void* nul = std::memchr(field, 0, size);
    if (nul == nullptr)
        return false;
    *text =
        std::string_view(reinterpret_cast<const char*>(field), static_cast<const std::uint8_t*>(nul) - field);
    return true;
}

} // namespace

bool encode_share_mount_request(const ShareMountRequest& request,
                                std::span<std::uint8_t, kShareMountRequestSize> out)
{
    std::fill(out.begin(), out.end(), 0);
    std::uint8_t* p = out.data();
    if (!put_text(request.share, p + kShareFieldOffset, kShareFieldSize) ||
        !put_text(request.user, p + kUserFieldOffset, kUserFieldSize) ||
        !put_text(request.password, p + kPasswordFieldOffset, kPasswordFieldSize)) {
        // Clears fields already copied, so a refused request leaves no partial data behind.
        std::fill(out.begin(), out.end(), 0);
        return false;
    }
    // Signed values travel as their bit pattern: -1 becomes 0xFFFFFFFF and decodes to -1 again.
    qx_put_le32(p + kUidOffset, static_cast<std::uint32_t>(request.uid));
    qx_put_le32(p + kGidOffset, static_cast<std::uint32_t>(request.gid));
    qx_put_le32(p + kHideOffset, static_cast<std::uint32_t>(request.hide));
    return true;
}

ShareMountField decode_share_mount_request(std::span<const std::uint8_t, kShareMountRequestSize> in,
                                           ShareMountRequest* out)
{
    // The decoded texts are views into `in`, not copies, so the buffer must outlive the request.
    // `out` is written only on success.
    const std::uint8_t* p = in.data();
    ShareMountRequest request;
    if (!get_text(p + kShareFieldOffset, kShareFieldSize, &request.share))
        return ShareMountField::Share;
    if (!get_text(p + kUserFieldOffset, kUserFieldSize, &request.user))
        return ShareMountField::User;
    if (!get_text(p + kPasswordFieldOffset, kPasswordFieldSize, &request.password))
        return ShareMountField::Password;
    request.uid = static_cast<std::int32_t>(qx_get_le32(p + kUidOffset));
    request.gid = static_cast<std::int32_t>(qx_get_le32(p + kGidOffset));
    request.hide = static_cast<std::int32_t>(qx_get_le32(p + kHideOffset));
    *out = request;
    return ShareMountField::None;
}

void encode_share_mount_reply(const ShareMountReply& reply, std::span<std::uint8_t, kShareMountReplySize> out)
{
    qx_put_le32(out.data(), static_cast<std::uint32_t>(reply.status));
    // The reference follows the four status bytes, and decode_share_mount_reply must use the same
    // offset.
    qx_put_le16(out.data() + 4, static_cast<std::uint16_t>(reply.reference));
}

ShareMountReply decode_share_mount_reply(std::span<const std::uint8_t, kShareMountReplySize> in)
{
    return {static_cast<std::int32_t>(qx_get_le32(in.data())),
            static_cast<std::int16_t>(qx_get_le16(in.data() + 4))};
}

} // namespace talvek::tools

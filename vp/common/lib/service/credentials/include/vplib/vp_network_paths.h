// Share addresses: URL text of a mounted share, the server of a path, URL or
// UNC name, the mount of a URL; server address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mountinfo.h"
#include "qx/qx_result.h"
#include "qx/qx_types.h"

// QX_CODE_YES when the first ':' of `text` is directly followed by "//", else
// QX_CODE_NO; never fails.
qx_result vplib_CheckIfUrl(const qx_char* text);
// The server of a mount path (the share's host), a UNC path (\\server\...)
// or URL text. QX_CODE_GENERIC for a local volume, QX_CODE_UNEXPECTED for an unknown form.
qx_result vp_ExtractServerFromNetworkPath(qx_char** server, const qx_char* path);
// "smb://host/share" or "nfs://host/path" of the share holding `mount_path`.
qx_result vp_ExtractNetworkLocationFromMountPath(qx_char** url, const qx_char* mount_path);
// The mount id of the share mounted with URL text `url` when it fits an i16,
// else -1 (unmounts go by mount point). QX_CODE_NOT_FOUND when none has that text.
qx_result vplib_GetFSVolumeRefNumForMountWithStringURL(const qx_char* url, std::int16_t* volume_ref);
// The mount point of the share mounted with URL text `url`; QX_CODE_NOT_FOUND when none.
qx_result vplib_GetMountPathForURL(const qx_char* url, qx_char** mount_path);
// No server edition exists on this platform: always 0.
int vp_IsServerOS();
// Dotted text or a host name to an IPv4 address (host order); QX_CODE_GENERIC on failure.
qx_result vp_GetIPofServer(const qx_char* server, std::uint32_t* address);

namespace talvek::service {
// The URL text of a mount's source; false for a mount that is no share.
bool url_of_mount(const talvek::MountEntry& mount, std::string* url);
// The host part of URL text (no user, password or port); false when it has none.
bool host_of_url(std::string_view url, std::string* host);
// Where the mounts of shares are found by their URL: /proc/self/mountinfo
// unless tests stand a reader in that shows a local mount as a share (null
// restores the real one).
using MountTableReader = bool (*)(std::vector<talvek::MountEntry>* mounts);
void set_mount_table_reader(MountTableReader reader);
} // namespace talvek::service
